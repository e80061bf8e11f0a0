#include "engine/src/store/db_agent.h"

#include <utility>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/storage/sqldb/db_mapper.h"

namespace vlim {

namespace {

// Threads of the pool that opens databases and runs their statements.
constexpr std::size_t kBlockingThreads = 2;

}  // namespace

struct DbAgent::Impl {
  // Declared first: the open database uses it until it is dropped.
  BlockingPool blocking{kBlockingThreads};
  AsyncRwLock<std::optional<DbSqlite>> db;
};

DbAgent::DbAgent() : impl_(std::make_unique<Impl>()) {}
DbAgent::~DbAgent() = default;

asio::awaitable<std::optional<std::string>> DbAgent::get_user_id() {
  auto db = co_await impl_->db.read();
  if (!db->has_value()) co_return std::nullopt;
  co_return (*db)->get_user_id();
}

asio::awaitable<Result<void>> DbAgent::try_open(std::shared_ptr<EngineContext> engine,
                                                std::string app_folder, std::string user_id) {
  const auto open_user = co_await get_user_id();
  if (open_user == user_id) {
    log_fields(*engine, LogLevel::Debug, "P-db_open-S", "user_id", {user_id});
    co_return Result<void>{};
  }
  const EngineConfig& config = engine->engine_config();
  auto opened = co_await DbSqlite::try_open(engine, impl_->blocking, std::move(app_folder),
                                            config.builder_param.app_key, std::move(user_id),
                                            config.db_encrypted);
  if (!opened) {
    log_fields(*engine, LogLevel::Error, "P-connect_error-S", "error", {opened.error().name()});
    co_return std::unexpected(EngineError::from(opened.error()));
  }
  log_description(*engine, LogLevel::Debug, "P-db-S", "open database success");
  std::optional<DbSqlite> previous;
  {
    auto db = co_await impl_->db.write();
    previous = std::exchange(*db, std::move(*opened));
  }
  co_return Result<void>{};
}

asio::awaitable<void> DbAgent::close() {
  std::optional<DbSqlite> previous;
  auto db = co_await impl_->db.write();
  previous = std::exchange(*db, std::nullopt);
}

}  // namespace vlim
