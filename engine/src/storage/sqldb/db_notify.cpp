// The database-status notice, apart from the open: the listener registry is
// costly to compile.

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/db_mapper.h"

namespace vlim {

asio::awaitable<void> DbSqlite::notify_database_listener(std::shared_ptr<EngineContext> engine,
                                                         DatabaseStatus status) {
  auto guard = co_await engine->status_manager().get_database_status_listener_lock();
  if (*guard) (**guard)(status);
}

}  // namespace vlim
