/*
 * Both classes run their SQL through a borrowed Connection, which must outlive them, and use the
 * pointer to it as the open flag. Whichever of commit, release or rollback runs first takes that
 * pointer, so later calls and the destructor send no SQL. Each also checks autocommit() first,
 * since SQLite may have ended the transaction itself.
 */
#include "common/sql/transaction.h"

#include <atomic>

namespace vlim::common::sql {

namespace {

SqlError lost() {
  return SqlError::of(SqlError::Kind::TransactionLost,
                      "the transaction was already rolled back after an error");
}

// Shared by all connections; the first savepoint is vlim_sp_1, the next vlim_sp_2, so nested ones
// never share a name.
std::atomic<unsigned long> g_savepoint_index{0};

}  // namespace

SqlResult<Transaction> Transaction::begin(Connection& conn, TransactionMode mode) {
  const char* sql = mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE;"
                    : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE;"
                                                         : "BEGIN DEFERRED;";
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)rollback();
}

SqlResult<void> Transaction::commit() {
  // Cleared before COMMIT runs, so a failed commit also finishes the object and cannot be retried.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return std::unexpected(lost());
  if (conn->autocommit()) return std::unexpected(lost());
  auto r = conn->execute_batch("COMMIT;");
  // A failed COMMIT can leave the transaction open (SQLITE_BUSY): end it so
  // the connection is usable again.
  if (!r && !conn->autocommit()) (void)conn->execute_batch("ROLLBACK;");
  return r;
}

SqlResult<void> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || conn->autocommit()) return {};
  return conn->execute_batch("ROLLBACK;");
}

SqlResult<Savepoint> Savepoint::begin(Connection& conn) {
  std::string name = "vlim_sp_" + std::to_string(g_savepoint_index.fetch_add(1) + 1);
  // Must be read before SAVEPOINT runs: outside a transaction that statement opens one and turns
  // autocommit off.
  const bool nested = !conn.autocommit();
  if (auto r = conn.execute_batch("SAVEPOINT " + name + ";"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Savepoint(&conn, std::move(name), nested);
}

Savepoint::~Savepoint() {
  if (conn_ != nullptr) (void)rollback();
}

SqlResult<void> Savepoint::release() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || conn->autocommit()) return std::unexpected(lost());
  auto r = conn->execute_batch("RELEASE " + name_ + ";");
  // When nested, the enclosing transaction is left for its owner to end.
  if (!r && !nested_ && !conn->autocommit()) (void)conn->execute_batch("ROLLBACK;");
  return r;
}

SqlResult<void> Savepoint::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || conn->autocommit()) return {};
  // ROLLBACK TO undoes the work but keeps the savepoint on SQLite's stack; RELEASE then removes
  // it.
  auto r = conn->execute_batch("ROLLBACK TO " + name_ + "; RELEASE " + name_ + ";");
  if (!r && !nested_ && !conn->autocommit()) (void)conn->execute_batch("ROLLBACK;");
  return r;
}

}  // namespace vlim::common::sql
