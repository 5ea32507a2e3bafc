#pragma once
// Connections of departed users kept open for the next users of the same
// database: a new user then neither opens a file and reads its schema
// (SQLite) nor starts a server process of its own (PostgreSQL), and finds
// the database's pages already read. A connection is kept only when its
// driver could make it fit for another user (TSqlConnection::Reset), and
// only given to a database whose connection would be opened the same way
// (driver, place, parameters, read-only or not). After a burst of users the
// pool keeps what it kept for them only until a quiet spell (SetQuietTime).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sql/SqlDriver.h"

namespace kv {

class TSqlConnectionPool : public std::enable_shared_from_this<TSqlConnectionPool> {
public:
  // At most aMaxIdle connections are kept; 0 keeps none.
  explicit TSqlConnectionPool(size_t aMaxIdle) : maxIdle_(aMaxIdle) {}
  // Closes the connections it keeps.
  ~TSqlConnectionPool() { Clear(); }
  TSqlConnectionPool(const TSqlConnectionPool&) = delete;
  TSqlConnectionPool& operator=(const TSqlConnectionPool&) = delete;

  // The connection last kept for aInfo that still resets, or nullptr.
  std::unique_ptr<TSqlConnection> Take(const TSqlConnectInfo& aInfo);
  // Keeps aConnection for aInfo when it resets and there is room; closes it
  // otherwise.
  void Give(const TSqlConnectInfo& aInfo, std::unique_ptr<TSqlConnection> aConnection);
  // Closes every kept connection.
  void Clear();
  size_t IdleCount();
  size_t MaxIdle();
  void SetMaxIdle(size_t aValue);
  // Once no connection was given or taken for aMs, the pool closes all but
  // the connection given last, on the main loop (0, the default: never).
  // Only a pool held by a shared_ptr sheds.
  void SetQuietTime(uint32_t aMs);

private:
  using Clock = std::chrono::steady_clock;
  static std::string Key(const TSqlConnectInfo& aInfo);
  // The caller holds the lock: sets the timer for the quiet check.
  void ArmShed(uint32_t aDelayMs);
  void ShedWhenQuiet();

  std::mutex lock_;
  size_t maxIdle_;
  uint32_t quietMs_ = 0;
  bool shedArmed_ = false;
  Clock::time_point lastUse_{};
  // Most recently given last.
  std::vector<std::pair<std::string, std::unique_ptr<TSqlConnection>>> idle_;
};

}  // namespace kv
