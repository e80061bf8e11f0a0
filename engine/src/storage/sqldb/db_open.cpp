// Opening a user database: the coroutine side (folder work on the calling
// task, the blocking open job awaited, status codes told from tasks).

#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "common/path_component.h"
#include "common/utf8.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_migrate.h"

namespace vlim {

namespace {

// A refusal of names that cannot be one folder: nothing is created.
std::optional<DbError> check_names(std::string_view app_folder, std::string_view app_key,
                                   std::string_view user_id) {
  // The texts stay out of the error: they come from outside and may be long.
  if (!common::is_plain_path_component(app_key)) {
    return raise_db_error(DbError::open_failed("app key cannot name a folder"));
  }
  if (!common::is_plain_path_component(user_id)) {
    return raise_db_error(DbError::open_failed("user id cannot name a folder"));
  }
  if (!common::utf8::is_valid(app_folder) || !common::utf8::is_valid(user_id)) {
    return raise_db_error(DbError::open_failed("database path is not valid UTF-8"));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<DbResult<DbSqlite>> DbSqlite::try_open(std::shared_ptr<EngineContext> engine,
                                                       BlockingPool& blocking,
                                                       std::string app_folder, std::string app_key,
                                                       std::string user_id, bool db_encrypted,
                                                       const UserDbMigrations& migrations) {
  if (auto refused = check_names(app_folder, app_key, user_id)) co_return std::unexpected(*refused);
  const std::filesystem::path folder = std::filesystem::path(app_folder) / user_id;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return std::unexpected(raise_db_error(DbError::open_failed(ec.message())));

  UserDbFile file;
  file.path = (folder / (db_encrypted ? kEncryptedDbFileName : kPlainDbFileName)).string();
  file.encrypted = db_encrypted;
  file.app_key = std::move(app_key);
  file.user_id = user_id;

  auto executor = co_await asio::this_coro::executor;
  DbJob<DbSqlite> job = [engine, &blocking, migrations, file = std::move(file),
                         user_id = std::move(user_id), executor]() -> DbResult<DbSqlite> {
    // Each code is told by a task of its own; the open does not wait for it.
    DbStatusNotifier notify = [&engine, &executor](DatabaseStatus status) {
      spawn(executor, DbSqlite::notify_database_listener(engine, status),
            "notify_database_listener");
    };
    auto pool = open_user_db_pool(file, *engine->logger, migrations, notify);
    if (!pool) return std::unexpected(std::move(pool.error()));
    return DbSqlite(std::move(user_id), engine, std::move(*pool), engine->logger, blocking);
  };
  co_return co_await run_db_job<DbSqlite>(blocking, std::move(job), std::nullopt);
}

}  // namespace vlim
