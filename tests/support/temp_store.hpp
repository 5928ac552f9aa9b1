#pragma once

// A fresh store for one test: the program's own store, schema and all, opened in a private
// folder that is removed afterwards. For every suite whose code reads or writes the store.

#include <filesystem>

#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::test {

class TempStore {
 public:
  TempStore() : db_(store::open_db_at(file())) {}
  // Closed before its folder goes, unless the test still holds it elsewhere.
  ~TempStore() { db_.reset(); }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const store::DbHandle& db() const { return db_; }
  std::filesystem::path file() const { return dir_.path() / "mirvak.db"; }

 private:
  TempDir dir_;
  store::DbHandle db_;
};

}  // namespace mirvak::test
