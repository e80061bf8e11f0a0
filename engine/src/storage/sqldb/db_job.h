#pragma once
// The operation pattern of the user database, for the files that define
// DbSqlite operations. An operation:
//
//   asio::awaitable<DbResult<R>> DbSqlite::op(const Arg& arg) const {
//     auto row = Row::try_from(arg);                 // 1. copy and convert
//     if (!row) return fail<R>(row.error());         //    (no statement runs)
//     auto engine = this->engine();                  // 2. only when needed:
//     if (!engine) return fail<R>(engine.error());   //    EngineDropped
//     return submit<R>([row = std::move(*row)](sql::Connection& conn) {
//       return op_statements(conn, row);             // 3. plain statements
//     });
//   }
//
// submit_with_engine does step 2 itself and hands the engine context to the
// statements. The statements are plain synchronous functions of a connection;
// the only coroutine is run_db_job, defined and compiled in db_job.cpp once
// per result type: an operation with a new result type adds it to the list
// there (the link fails until it does).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/sql/cut.h"
#include "common/sql/pool.h"
#include "common/sql/transaction.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/sql_build.h"

namespace vlim {

class BlockingPool;

template <class T>
using DbJob = UniqueFunction<DbResult<T>()>;

// Yields `early` at once when it is set (nothing reaches the pool); else runs
// `job` on a blocking-pool thread and yields its result. An exception that
// ends the job (statement code turns library exceptions into errors, so only
// std::bad_alloc) reaches the awaiting caller as an exception: the job
// failed, which is not a DbError.
template <class T>
asio::awaitable<DbResult<T>> run_db_job(BlockingPool& blocking, DbJob<T> job,
                                        std::optional<DbError> early);

// Awaits `job` and gives its DbError as an EngineError (converted, which
// logs it), for the few operations whose callers take engine errors.
template <class T>
asio::awaitable<Result<T>> engine_result(asio::awaitable<DbResult<T>> job);

// The pool's connection, checked out with its validity test; DatabaseIOError
// with the pool's error text when none can be had.
[[nodiscard]] DbResult<common::sql::PooledConnection> checkout_connection(
    common::sql::ConnectionPool& pool);

// Runs `work` (a callable giving a DbResult) in one transaction: BEGIN, the
// work, COMMIT. When the work fails the transaction is rolled back and the
// work's error returned, unless the rollback itself fails: then its error
// (a transaction SQLite already ended on its own needs no rollback, and the
// work's error stands). A failed BEGIN or COMMIT gives its own error.
template <class F>
auto db_transaction(common::sql::Connection& conn, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto tx = common::sql::Transaction::begin(conn);
  if (!tx) return R(std::unexpect, db_error_from_sql(tx.error()));
  R result = work();
  if (!result) {
    if (auto rolled = tx->rollback(); !rolled) {
      return R(std::unexpect, db_error_from_sql(rolled.error()));
    }
    return result;
  }
  if (auto done = tx->commit(); !done) return R(std::unexpect, db_error_from_sql(done.error()));
  return result;
}

template <class T>
asio::awaitable<DbResult<T>> DbSqlite::submit(Work<T> work, Written<T> written) const {
  DbJob<T> job = [pool = pool_, failures = write_failures_, cut = cut_, work = std::move(work),
                  written = std::move(written)]() mutable -> DbResult<T> {
    if (cut && cut->is_cut()) return std::unexpected(DbError::of(DbError::Kind::Cut));
    auto conn = checkout_connection(*pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    std::optional<common::sql::CutScope> cuts;
    if (cut) cuts.emplace(**conn, *cut);
    WriteFailureScope scope(*failures, **conn);
    auto result = work(**conn);
    // Whatever the work made of what the cut stopped, it is the cut's.
    if (!result && cut && cut->is_cut()) result = std::unexpected(DbError::of(DbError::Kind::Cut));
    scope.finish(result.has_value());
    if (written) written(result);
    return result;
  };
  return run_db_job<T>(*blocking_, std::move(job), std::nullopt);
}

template <class T>
asio::awaitable<DbResult<T>> DbSqlite::submit_with_engine(EngineWork<T> work) const {
  auto engine = this->engine();
  if (!engine) return fail<T>(std::move(engine.error()));
  return submit<T>([engine = std::move(*engine), work = std::move(work)](
                       common::sql::Connection& conn) mutable { return work(conn, *engine); });
}

template <class T>
asio::awaitable<DbResult<T>> DbSqlite::fail(DbError error) const {
  return run_db_job<T>(*blocking_, nullptr, std::move(error));
}

}  // namespace vlim
