#pragma once
// The host's two expansion listeners, recorded: for the tests of expansion
// changes, received or acknowledged.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::test {

struct ExpansionCalls {
  std::mutex mutex;
  std::vector<std::pair<std::vector<MessageExpansionKvInfo>, MessageBox>> updated;
  std::vector<std::pair<std::vector<std::string>, MessageBox>> removed;

  // Calls of both listeners so far.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return updated.size() + removed.size();
  }
};

// Sets both expansion listeners of `engine` to record into `calls`.
inline boost::asio::awaitable<void> record_expansion_calls(EngineContext& engine,
                                                           std::shared_ptr<ExpansionCalls> calls) {
  auto& status = engine.status_manager();
  co_await status.set_message_expansion_update_listener(
      [calls](std::vector<MessageExpansionKvInfo> entries, MessageBox m) {
        std::lock_guard lock(calls->mutex);
        calls->updated.emplace_back(std::move(entries), std::move(m));
      });
  co_await status.set_message_expansion_remove_listener(
      [calls](std::vector<std::string> keys, MessageBox m) {
        std::lock_guard lock(calls->mutex);
        calls->removed.emplace_back(std::move(keys), std::move(m));
      });
}

}  // namespace vlim::test
