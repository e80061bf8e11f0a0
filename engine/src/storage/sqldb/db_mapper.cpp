/*
 * Sets up the state that one user's database operations share, stores a message, reads one back by
 * id, and moves the write-ahead log into the file before a close. An operation first converts its
 * arguments or locks the engine on the calling thread; a failure there goes through fail, and
 * otherwise submit carries the statements to a pool thread. Copies share the pool and the
 * write-failure record through shared pointers, while the cut belongs to a single copy. A closing
 * thread and a stopping thread meet only in LogMove, under its mutex.
 */
#include "engine/src/storage/sqldb/db_mapper.h"

#include <sqlite3.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/forever.h"
#include "common/md5_hex.h"
#include "common/sql/connection.h"
#include "common/sql/write_failures.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

namespace sql = common::sql;

const std::string& select_message_by_id_sql() {
  static const std::string& text = common::forever<std::string>(
      "SELECT " + select_columns<TableMessage>() + " FROM `vlt_message` WHERE " +
      sqldb::qualified(kTableMessage, "id") + " = ? LIMIT 1");
  return text;
}

}  // namespace

std::string user_db_key(std::string_view app_key, std::string_view user_id) {
  // An empty key is refused when the connection is opened.
  return common::md5_hex({app_key, user_id}).value_or(std::string());
}

void db_mapper_log(logging::Logger& logger, std::string_view text) {
  logger.debug("P-db_mapper-S",
               logging::Logger::create_log_content("description", {nlohmann::json(text)}), 0,
               logging::log_location());
}

DbSqlite::DbSqlite(std::string user_id, std::weak_ptr<EngineContext> engine,
                   std::shared_ptr<sql::ConnectionPool> pool,
                   std::shared_ptr<logging::Logger> logger, BlockingPool& blocking)
    : user_id_(std::move(user_id)),
      engine_(std::move(engine)),
      pool_(std::move(pool)),
      logger_(std::move(logger)),
      blocking_(&blocking),
      answered_(std::make_shared<sqldb::AnsweredSends>()),
      write_failures_(std::make_shared<sql::WriteFailures>()) {}

// The new cut replaces one the copy already had; the two are not combined. Jobs submitted earlier
// keep the cut they captured.
DbSqlite DbSqlite::cut_by(std::shared_ptr<const sql::Cut> cut) const {
  DbSqlite copy = *this;
  copy.cut_ = std::move(cut);
  return copy;
}

// The flag stops a move that has not begun, the interrupt one that is running. Holding the mutex
// keeps the handle from being cleared, and its connection given back, between the test and the
// interrupt.
void LogMove::stop() noexcept {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (moving_ != nullptr) sqlite3_interrupt(moving_);
}

void DbSqlite::move_log_before_close(LogMove& move) const {
  if (!pool_) return;
  // Not waited for: a connection still in use closes as usual.
  auto conn = pool_->get(std::chrono::milliseconds(0));
  if (!conn) return;
  sqlite3* handle = (*conn)->handle();
  bool moved = false;
  {
    std::unique_lock lock(move.mutex_);
    if (!move.stopped_) {
      move.moving_ = handle;
      // The handle is published before the mutex is released, and the mutex stays free during the
      // checkpoint; otherwise stop() would block until the checkpoint ended and could not
      // interrupt it.
      lock.unlock();
      int in_log = -1;
      int copied = -1;
      const int rc =
          sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
      lock.lock();
      move.moving_ = nullptr;
      // A passive checkpoint can return SQLITE_OK with frames left over: 120 in the log and 80
      // copied is not a whole move, 120 and 120 is. A stop that came too late to interrupt still
      // counts as not moved.
      moved = rc == SQLITE_OK && copied == in_log && !move.stopped_;
    }
  }
  // Moved whole, the close finds nothing left to move and removes the log;
  // else it leaves the log as it is.
  if (!moved) (void)sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

DbResult<std::shared_ptr<EngineContext>> DbSqlite::engine() const {
  if (auto engine = engine_.lock()) return engine;
  return std::unexpected(raise_db_error(DbError::of(DbError::Kind::EngineDropped)));
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::insert_message(const MessageBox& message) const {
  auto row = TableMessageInsert::try_from(message);
  if (!row) return fail<std::int64_t>(std::move(row.error()));
  // This is an ordinary function, so the record is written at the call, even if the awaitable is
  // then dropped and no row is stored.
  db_mapper_log(*logger_, "insert_message: " + row->log_summary());
  return submit<std::int64_t>([row = std::move(*row)](sql::Connection& conn) {
    return sqldb::insert_message_row(conn, row);
  });
}

asio::awaitable<DbResult<std::optional<MessageBox>>> DbSqlite::get_message_by_id(
    std::int64_t id) const {
  auto engine = this->engine();
  if (!engine) return fail<std::optional<MessageBox>>(std::move(engine.error()));
  // The captured shared pointer keeps the engine context alive until the job is done with it,
  // though the database itself holds only a weak one.
  return submit<std::optional<MessageBox>>(
      [engine = std::move(*engine), id](sql::Connection& conn) {
        return select_message_by_id(*engine, conn, id);
      });
}

DbResult<std::optional<MessageBox>> DbSqlite::select_message_by_id(const EngineContext& engine,
                                                                   sql::Connection& conn,
                                                                   std::int64_t id) {
  auto stmt = conn.prepare(select_message_by_id_sql());
  if (!stmt) return std::unexpected(db_error_from_sql(stmt.error()));
  if (auto bound = (*stmt)->bind(1, id); !bound) {
    return std::unexpected(db_error_from_sql(bound.error()));
  }
  auto more = (*stmt)->step();
  if (!more) return std::unexpected(db_error_from_sql(more.error()));
  // No row is a success with an empty optional, not an error.
  if (!*more) return std::optional<MessageBox>();
  auto row = TableMessage::read(**stmt);
  if (!row) return std::unexpected(db_error_from_sql(row.error()));
  return MessageBox::from_db(engine, *row);
}

}  // namespace vlim
