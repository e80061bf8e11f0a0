#pragma once
// Transactions and savepoints.
//
// Rules: an object that goes out of scope without commit() / release() rolls
// its work back. When SQLite has already rolled the transaction back itself
// (some errors do: SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM, SQLITE_BUSY in
// some states), commit() and release() fail with TransactionLost instead of
// silently committing what was left, and rollback() is a no-op.

#include <string>
#include <type_traits>
#include <utility>

#include "common/sql/connection.h"

namespace vlim::common::sql {

enum class TransactionMode { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  [[nodiscard]] static SqlResult<Transaction> begin(
      Connection& conn, TransactionMode mode = TransactionMode::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  SqlResult<void> commit();
  SqlResult<void> rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once finished
};

// A named savepoint; nests inside a transaction or another savepoint, and
// outside any transaction acts as one.
class Savepoint {
 public:
  [[nodiscard]] static SqlResult<Savepoint> begin(Connection& conn);

  Savepoint(Savepoint&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        name_(std::move(other.name_)),
        nested_(other.nested_) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  // Keeps the work (it commits when this savepoint is the outermost).
  SqlResult<void> release();
  // Undoes the work since the savepoint and ends it.
  SqlResult<void> rollback();

 private:
  Savepoint(Connection* conn, std::string name, bool nested)
      : conn_(conn), name_(std::move(name)), nested_(nested) {}
  Connection* conn_;
  std::string name_;
  bool nested_;  // opened inside a transaction
};

// Runs `work` (returning a SqlResult or any std::expected whose error is
// constructible from SqlError) in one transaction: commits on success, rolls
// back on error.
template <class F>
auto in_transaction(Connection& conn, TransactionMode mode, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto tx = Transaction::begin(conn, mode);
  if (!tx) return R(std::unexpect, std::move(tx.error()));
  R result = work();
  if (!result) return result;  // the destructor rolls back
  if (auto done = tx->commit(); !done) return R(std::unexpect, std::move(done.error()));
  return result;
}

}  // namespace vlim::common::sql
