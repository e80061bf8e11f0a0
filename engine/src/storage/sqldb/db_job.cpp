// The one coroutine of the operation pattern, compiled once per result type.

#include "engine/src/storage/sqldb/db_job.h"

#include "engine/src/engine_def/conversation.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/storage/sqldb/message_rows.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/received_page.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

// The part of every job that does not depend on its result type, compiled
// once: each result type then costs only a small frame of its own.
asio::awaitable<void> run_on_pool(BlockingPool& blocking, UniqueFunction<void()> run) {
  // No typed value comes back through here: the closure made in run_db_job puts the result into
  // its slot itself, so this await reports only that the run ended.
  co_await run_blocking(blocking, std::move(run));
}

}  // namespace

// The job and the early error are taken by value so that they live in the coroutine frame: an asio
// awaitable starts only when awaited, and by then the operation that built the job has returned.
// The pool is held by reference and must outlive the await.
template <class T>
asio::awaitable<DbResult<T>> run_db_job(BlockingPool& blocking, DbJob<T> job,
                                        std::optional<DbError> early) {
  // This has to come before any use of the job: fail passes nullptr for it, so there the callable
  // is empty and must not be called.
  if (early) co_return std::unexpected(std::move(*early));
  // The slot outlives this frame: a job that finishes after its awaiting
  // task was destroyed still has somewhere to put its value.
  auto slot = std::make_shared<std::optional<DbResult<T>>>();
  // Wrapping the typed job as void() is what lets run_on_pool be compiled once. A job giving 42
  // leaves a DbResult holding 42 in the slot, and one giving an error leaves that error there;
  // only an exception leaves the slot empty.
  UniqueFunction<void()> run = [slot, job = std::move(job)]() mutable { slot->emplace(job()); };
  co_await run_on_pool(blocking, std::move(run));
  // Reached only once the job has returned, so the slot is filled: the first star goes through the
  // shared pointer, the second through the optional, and the DbResult is moved out with its value
  // or error.
  co_return std::move(**slot);
}

// The job starts only when this coroutine awaits it, so dropping the outer awaitable runs nothing.
// The body moves a value out of the result, so it does not fit a T of void.
template <class T>
asio::awaitable<Result<T>> engine_result(asio::awaitable<DbResult<T>> job) {
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(EngineError::from(result.error()));
  co_return std::move(*result);
}

// submit calls this inside its job, so any wait for the connection takes up a pool thread and not
// the awaiting task.
DbResult<common::sql::PooledConnection> checkout_connection(common::sql::ConnectionPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(db_error_from_sql(conn.error()));
  return std::move(*conn);
}

// Every result type of the operations.
template asio::awaitable<DbResult<void>> run_db_job(BlockingPool&, DbJob<void>,
                                                    std::optional<DbError>);
template asio::awaitable<DbResult<std::int64_t>> run_db_job(BlockingPool&, DbJob<std::int64_t>,
                                                            std::optional<DbError>);
// An empty optional is a success: get_message_by_id gives it for an id without a row, while a
// failed statement gives a DbError. The slot holds the result by value, so MessageBox must be
// complete here, and db_mapper.h only forward-declares it.
template asio::awaitable<DbResult<std::optional<MessageBox>>> run_db_job(
    BlockingPool&, DbJob<std::optional<MessageBox>>, std::optional<DbError>);
template asio::awaitable<DbResult<DbSqlite>> run_db_job(BlockingPool&, DbJob<DbSqlite>,
                                                        std::optional<DbError>);
// A failed operation and a successful one that answers false are different results. submit tests
// has_value(), so a false answer still finishes as a success.
template asio::awaitable<DbResult<bool>> run_db_job(BlockingPool&, DbJob<bool>,
                                                    std::optional<DbError>);
template asio::awaitable<DbResult<std::uint64_t>> run_db_job(BlockingPool&, DbJob<std::uint64_t>,
                                                             std::optional<DbError>);
template asio::awaitable<DbResult<std::optional<std::int64_t>>> run_db_job(
    BlockingPool&, DbJob<std::optional<std::int64_t>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::optional<std::string>>> run_db_job(
    BlockingPool&, DbJob<std::optional<std::string>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<std::int64_t>>> run_db_job(
    BlockingPool&, DbJob<std::vector<std::int64_t>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<MessageBox>>> run_db_job(
    BlockingPool&, DbJob<std::vector<MessageBox>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<ConversationSearchResult>>> run_db_job(
    BlockingPool&, DbJob<std::vector<ConversationSearchResult>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<TableChatroomKv>>> run_db_job(
    BlockingPool&, DbJob<std::vector<TableChatroomKv>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::optional<TableUser>>> run_db_job(
    BlockingPool&, DbJob<std::optional<TableUser>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<TableUser>>> run_db_job(BlockingPool&,
                                                                      DbJob<std::vector<TableUser>>,
                                                                      std::optional<DbError>);
template asio::awaitable<DbResult<std::string>> run_db_job(BlockingPool&, DbJob<std::string>,
                                                           std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<std::string>>> run_db_job(
    BlockingPool&, DbJob<std::vector<std::string>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<LocalExistMessage>>> run_db_job(
    BlockingPool&, DbJob<std::vector<LocalExistMessage>>, std::optional<DbError>);
template asio::awaitable<DbResult<sqldb::DeletedRows>> run_db_job(BlockingPool&,
                                                                  DbJob<sqldb::DeletedRows>,
                                                                  std::optional<DbError>);
template asio::awaitable<DbResult<ReceivedPageOutcome>> run_db_job(BlockingPool&,
                                                                   DbJob<ReceivedPageOutcome>,
                                                                   std::optional<DbError>);
template asio::awaitable<DbResult<std::optional<ConversationEntry>>> run_db_job(
    BlockingPool&, DbJob<std::optional<ConversationEntry>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<ConversationEntry>>> run_db_job(
    BlockingPool&, DbJob<std::vector<ConversationEntry>>, std::optional<DbError>);
template asio::awaitable<DbResult<std::int32_t>> run_db_job(BlockingPool&, DbJob<std::int32_t>,
                                                            std::optional<DbError>);
template asio::awaitable<DbResult<PushNotificationMuteLevel>> run_db_job(
    BlockingPool&, DbJob<PushNotificationMuteLevel>, std::optional<DbError>);
template asio::awaitable<DbResult<std::vector<ConversationIdentifier>>> run_db_job(
    BlockingPool&, DbJob<std::vector<ConversationIdentifier>>, std::optional<DbError>);

// Both operations that DbSqlite declares with Result, get_max_message_sent_time and
// get_read_receipt_time, yield this type.
template asio::awaitable<Result<std::optional<std::int64_t>>> engine_result(
    asio::awaitable<DbResult<std::optional<std::int64_t>>>);

}  // namespace vlim
