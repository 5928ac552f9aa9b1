// Another program holding a store file locked: switches it to a rollback journal, takes an
// exclusive lock, creates argv[2] to say so, and keeps the lock until it is killed.
// argv[1]: the store file.

#include <unistd.h>

#include <fstream>

#include "core/sqlite.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  namespace sq = mirvak::core::sqlite;
  auto conn = sq::Connection::open(argv[1], sq::open_flags::read_write);
  conn.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE;");
  std::ofstream(argv[2]) << "locked\n";
  for (;;) ::pause();
}
