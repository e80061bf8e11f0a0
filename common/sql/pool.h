#pragma once
// A pool of one connection: every user of a database file takes the
// connection in turn, waiting up to the pool's checkout time for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/sql/connection.h"

namespace vlim::common::sql {

class ConnectionPool;

// The checked-out connection; goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() noexcept { return *conn_; }
  Connection* operator->() noexcept { return &*conn_; }

  // Closes the connection instead of returning it (after a fault that leaves
  // it unusable); the pool opens a new one on the next checkout.
  void discard() noexcept { conn_.reset(); }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, Connection conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::optional<Connection> conn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Factory = std::function<SqlResult<Connection>()>;
  // Checks a connection that was idle in the pool before it is handed out.
  using Validator = std::function<SqlResult<void>(Connection&)>;

  // Opens the connection at once, so a file that cannot be opened fails here.
  // With a validator, every checkout of a connection that was idle runs it
  // first; a connection that fails it is closed and its error returned (the
  // next checkout opens a new one).
  [[nodiscard]] static SqlResult<std::shared_ptr<ConnectionPool>> open(
      Factory factory, std::chrono::milliseconds checkout_timeout, Validator validator = {});

  // Waits up to the checkout time; PoolTimeout when the connection stays in use.
  SqlResult<PooledConnection> get() { return get(checkout_timeout_); }
  SqlResult<PooledConnection> get(std::chrono::milliseconds timeout);

  [[nodiscard]] std::chrono::milliseconds checkout_timeout() const noexcept {
    return checkout_timeout_;
  }

 private:
  friend class PooledConnection;
  struct Private {};

 public:
  ConnectionPool(Private, Factory factory, std::chrono::milliseconds timeout, Validator validator)
      : factory_(std::move(factory)),
        validator_(std::move(validator)),
        checkout_timeout_(timeout) {}

 private:
  void give_back(std::optional<Connection> conn);

  Factory factory_;
  Validator validator_;
  std::chrono::milliseconds checkout_timeout_;
  std::mutex mutex_;
  std::condition_variable returned_;
  bool in_use_ = false;
  std::optional<Connection> idle_;
};

}  // namespace vlim::common::sql
