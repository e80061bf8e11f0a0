// The engine handle's app-state and network notices and push tokens.
#include <utility>
#include <vector>

#include "engine/src/engine_env/engine_env.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/push/push_token_agent.h"
#include "engine/src/status/app_state.h"

namespace vlim {

// The outcome is the return value of invoke, not a callback. The job holds its own copy of async_
// and not this.
Result<void> EngineSync::notify_app_state_changed(AppState state) const {
  return invoke("notify_app_state_changed",
                [async = async_, state] { return async->notify_app_state_changed(state); });
}

Result<void> EngineSync::notify_network_changed(NetworkType type) const {
  return invoke("notify_network_changed",
                [async = async_, type] { return async->notify_network_changed(type); });
}

// The lambda is mutable so that it can move the list on without copying the tokens' entries; after
// one run the list is spent, so the job must not be run again.
Result<void> EngineSync::set_push_token_info_vec(
    std::vector<push_token_agent::PushTokenInfo> list) const {
  return invoke("set_push_token_info_vec", [async = async_, list = std::move(list)]() mutable {
    return async->set_push_token_info_vec(std::move(list));
  });
}

}  // namespace vlim
