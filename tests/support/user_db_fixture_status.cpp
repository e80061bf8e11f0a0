#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {

asio::awaitable<void> record_database_status(EngineContext& engine,
                                             std::shared_ptr<TestUserDb::Statuses> statuses) {
  // A named local: g++ 12 may destroy a temporary of a co_await twice.
  std::optional<std::function<void(DatabaseStatus)>> listener =
      [statuses = std::move(statuses)](DatabaseStatus status) {
        std::lock_guard lock(statuses->mutex);
        statuses->codes.push_back(status);
      };
  co_await engine.status_manager().set_database_status_listener(std::move(listener));
}

}  // namespace vlim::test
