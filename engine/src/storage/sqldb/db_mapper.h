#pragma once
// DbSqlite: the open user database of one signed-in user, and every
// operation on it.
//
// The file is <app folder>/<user id>/"storage.db" (SQLCipher, with a key
// derived at run time from the app key and the user id) or ".../storage"
// (plain), in WAL mode, behind a pool of one connection. Opening brings the
// schema up to date with the embedded migration sets and tells the host's
// database-status listener about upgrades.
//
// Every operation follows one pattern (see db_job.h): an ordinary call that
// copies its arguments into a job and returns an awaitable; awaiting it runs
// the job's statements on a blocking-pool thread with the pool's connection
// and yields the value or a DbError (an awaitable dropped unawaited runs
// nothing). Operations that need the engine context fail with EngineDropped,
// before any statement, once the engine is gone. Copies of a DbSqlite share
// its pool; the last one gone closes the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/database_status.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace asio = boost::asio;

namespace common::sql {
class Connection;
class ConnectionPool;
}  // namespace common::sql

namespace logging {
class Logger;
}

class BlockingPool;
class EngineContext;
struct MessageBox;
template <class Sig>
class UniqueFunction;

inline constexpr std::string_view kEncryptedDbFileName = "storage.db";
inline constexpr std::string_view kPlainDbFileName = "storage";

// The SQLCipher key of a user's database: lower-case hex MD5 of the app key
// followed by the user id. Derived when needed, never stored or logged.
[[nodiscard]] std::string user_db_key(std::string_view app_key, std::string_view user_id);

// Writes `text` as a debug record of the engine's structured log under the
// tag "P-db_mapper-S" (content {"description": text}).
void db_mapper_log(logging::Logger& logger, std::string_view text);

class DbSqlite {
 public:
  // Work on the checked-out connection: the statements of one operation.
  template <class T>
  using Work = UniqueFunction<DbResult<T>(common::sql::Connection&)>;

  // Opens (creating when missing) the database of `user_id` in
  // <app_folder>/<user_id>. The folder work runs on the calling task; the
  // pool, the key, WAL and the migrations run as one job on `blocking`,
  // which the call awaits. Status codes go to the host listener from tasks
  // on the calling task's executor. OpenFailed when the app key or the user
  // id cannot name a folder (nothing is created then), when the folder or
  // the file cannot be made or read with the key, or when a migration fails.
  // `blocking` must outlive the returned database.
  static asio::awaitable<DbResult<DbSqlite>> try_open(
      std::shared_ptr<EngineContext> engine, BlockingPool& blocking, std::string app_folder,
      std::string app_key, std::string user_id, bool db_encrypted,
      const UserDbMigrations& migrations = user_db_migrations());

  // Calls the host's database-status listener, if one is set, under its
  // slot's read guard. The open starts it as a task of its own per code.
  static asio::awaitable<void> notify_database_listener(std::shared_ptr<EngineContext> engine,
                                                        DatabaseStatus status);

  [[nodiscard]] const std::string& get_user_id() const noexcept { return user_id_; }
  // The shared pool handle; a job keeps its own copy while it runs.
  [[nodiscard]] const std::shared_ptr<common::sql::ConnectionPool>& pool() const noexcept {
    return pool_;
  }

  // Stores one message; yields the new row's id. ContentTooLarge (nothing
  // written) when its content is over the limit.
  asio::awaitable<DbResult<std::int64_t>> insert_message(const MessageBox& message) const;
  // The message with local id `id`, or none.
  asio::awaitable<DbResult<std::optional<MessageBox>>> get_message_by_id(std::int64_t id) const;

  // Connection-level: the message with local id `id`, or none; runs on the
  // caller's connection, inside its transaction when there is one.
  [[nodiscard]] static DbResult<std::optional<MessageBox>> select_message_by_id(
      const EngineContext& engine, common::sql::Connection& conn, std::int64_t id);

 private:
  DbSqlite(std::string user_id, std::weak_ptr<EngineContext> engine,
           std::shared_ptr<common::sql::ConnectionPool> pool,
           std::shared_ptr<logging::Logger> logger, BlockingPool& blocking);

  // The operation pattern (defined in db_job.h).
  template <class T>
  asio::awaitable<DbResult<T>> submit(Work<T> work) const;
  template <class T>
  asio::awaitable<DbResult<T>> fail(DbError error) const;
  // The engine context, or EngineDropped (after its developer record).
  [[nodiscard]] DbResult<std::shared_ptr<EngineContext>> engine() const;

  std::string user_id_;
  std::weak_ptr<EngineContext> engine_;
  std::shared_ptr<common::sql::ConnectionPool> pool_;
  std::shared_ptr<logging::Logger> logger_;
  BlockingPool* blocking_;
};

}  // namespace vlim
