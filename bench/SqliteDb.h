#pragma once
// The SQLite peer of the memory-table benchmarks: one connection, closed on
// destruction; a failing statement ends the run, since its figures would lie.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvbench {

struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb() = default;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb() { sqlite3_close(db); }
  void Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", msg ? msg : "?");
      std::abort();
    }
  }
};

// Binds a text, or NULL for an empty one (the benches' rows keep NULL so).
inline void BindTextOrNull(sqlite3_stmt* stmt, int index, const std::string& text) {
  if (text.empty())
    sqlite3_bind_null(stmt, index);
  else
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace kvbench
