#include "engine/src/module/conversation/pull_user_settings.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim::conversation {

boost::asio::awaitable<void> pull_user_settings(std::shared_ptr<EngineContext> engine,
                                                bool update_offline_state,
                                                std::shared_ptr<UserLogin> login) {
  if (!login) login = co_await engine->db_agent().login();
  // A closed user.kv has written its record; asking from 0 fetches all.
  const std::int64_t sync_time =
      (co_await engine->user_store().of(login).get_user_setting_sync_time()).value_or(0);
  VmspQuery query =
      engine->request_builder.build_pull_user_settings(sync_time, update_offline_state);
  query.request->bind_login(std::move(login));
  co_await engine->send_query(std::move(query));
}

}  // namespace vlim::conversation
