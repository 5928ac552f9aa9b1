#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"

namespace mirvak::store {

// The database file: "mirvak.db" in the data folder "Mirvak POS" under
// $MIRVAK_DATA_DIR (taken as it stands) or the user's data folder. Makes the
// data folder when missing; nothing is cached between calls.
std::filesystem::path db_path();
// "logs" and "backups" beside the database file, made when missing.
std::filesystem::path logs_dir();
std::filesystem::path backups_dir();

struct Migration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;
};

// The schema's migrations, oldest first.
std::span<const Migration> builtin_migrations();

// Creates schema_migrations when missing, then applies, in list order, every
// migration newer than the recorded version, each in its own transaction.
void run_migrations(core::sqlite::Connection& conn);
void run_migrations(core::sqlite::Connection& conn, std::span<const Migration> migrations);

// The one connection of the process behind its mutex. Hold the lock for one
// statement or a short group of them, never across network I/O.
class Db {
 public:
  explicit Db(core::sqlite::Connection conn) : conn_(std::move(conn)) {}
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Access to the connection while the guard lives.
  class Guard {
   public:
    core::sqlite::Connection& conn() const noexcept { return *conn_; }
    core::sqlite::Connection& operator*() const noexcept { return *conn_; }
    core::sqlite::Connection* operator->() const noexcept { return conn_; }

   private:
    friend class Db;
    Guard(std::mutex& m, core::sqlite::Connection& c) : lock_(m), conn_(&c) {}
    std::unique_lock<std::mutex> lock_;
    core::sqlite::Connection* conn_;
  };

  [[nodiscard]] Guard lock() { return Guard(mutex_, conn_); }

 private:
  std::mutex mutex_;
  core::sqlite::Connection conn_;
};

using DbHandle = std::shared_ptr<Db>;

// db_path, open, pragmas, run_migrations.
DbHandle open_db();
// The same at a given file (the folder must exist).
DbHandle open_db_at(const std::filesystem::path& path);

// The installation's device id: the stored one, or a new UUID v4 stored now.
std::string ensure_device_id(const DbHandle& db);

}  // namespace mirvak::store
