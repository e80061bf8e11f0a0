/*
 * Lends a single connection to one user at a time, with in_use_ and idle_ guarded by the mutex. A
 * checkout claims in_use_ under the lock, then opens or validates outside it, and the handle's
 * destructor gives the connection back and wakes a waiter.
 */
#include "common/sql/pool.h"

namespace vlim::common::sql {

PooledConnection::~PooledConnection() {
  // A moved-from handle has a null pool_ and returns nothing; after discard() an empty optional
  // goes back, which still frees the slot.
  if (pool_) pool_->give_back(std::move(conn_));
}

SqlResult<std::shared_ptr<ConnectionPool>> ConnectionPool::open(
    Factory factory, std::chrono::milliseconds checkout_timeout, Validator validator) {
  auto pool = std::make_shared<ConnectionPool>(Private{}, std::move(factory), checkout_timeout,
                                               std::move(validator));
  auto conn = pool->factory_();
  if (!conn) return std::unexpected(std::move(conn.error()));
  pool->idle_.emplace(std::move(*conn));
  return pool;
}

SqlResult<PooledConnection> ConnectionPool::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!returned_.wait_for(lock, timeout, [&] { return !in_use_; })) {
    return std::unexpected(
        SqlError::of(SqlError::Kind::PoolTimeout, "timed out waiting for the database connection"));
  }
  in_use_ = true;
  std::optional<Connection> conn = std::move(idle_);
  // A moved-from optional still holds a value, so it must be emptied explicitly.
  idle_.reset();
  lock.unlock();
  if (!conn) {
    // The last one was discarded: open a fresh one outside the lock.
    auto fresh = factory_();
    if (!fresh) {
      // Without this in_use_ would stay true and every later checkout would time out.
      give_back(std::nullopt);
      return std::unexpected(std::move(fresh.error()));
    }
    conn.emplace(std::move(*fresh));
  } else if (validator_) {
    if (auto valid = validator_(*conn); !valid) {
      conn.reset();
      give_back(std::nullopt);
      return std::unexpected(std::move(valid.error()));
    }
  }
  return PooledConnection(shared_from_this(), std::move(*conn));
}

void ConnectionPool::give_back(std::optional<Connection> conn) {
  {
    std::lock_guard lock(mutex_);
    idle_ = std::move(conn);
    in_use_ = false;
  }
  returned_.notify_one();
}

}  // namespace vlim::common::sql
