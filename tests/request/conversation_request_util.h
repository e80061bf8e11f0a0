#pragma once
// What the conversation request tests share: a connected engine with the
// user's database and "user.kv" open in temporary folders, the answers the
// server gives, and blocking calls into the engine's stores.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_store.h"
#include "tests/request/request_test_util.h"

namespace vlim::test {

using Ids = std::vector<ConversationIdentifier>;

inline Timeouts conversation_timeouts(Millis resync_wait = Millis{30'000},
                                      Millis request = Millis{30'000}) {
  Timeouts t = test_timeouts();
  t.setting_resync_wait = resync_wait;
  t.request = request;
  return t;
}

// A status answer (also the answer of a pin or mute) with `sync_time`.
inline pb::PbPullConversationStatusResponse status_answer(std::int64_t sync_time) {
  pb::PbPullConversationStatusResponse answer;
  answer.set_sync_time(sync_time);
  return answer;
}

inline Answer answer_with(std::int64_t sync_time) {
  return Answer{.body = body_of(status_answer(sync_time))};
}

// The engine connected to the strict test server, as the user "test-user".
class ConversationPeer : public ServerPeer {
 public:
  explicit ConversationPeer(Timeouts timeouts = conversation_timeouts(), bool db_encrypted = false)
      : ServerPeer(timeouts, db_encrypted) {
    if (!fx.connect_user()) throw std::runtime_error("the test user did not connect");
    fx.engine->set_runtime(fx.runtime.executor());
    if (!run(fx.engine->user_store().try_open(user_dir.path()))) {
      throw std::runtime_error("user.kv did not open");
    }
    if (!run(fx.engine->db_agent().try_open(fx.engine, (fx.store.path() / "app-key").string(),
                                            "test-user"))) {
      throw std::runtime_error("the user database did not open");
    }
  }
  ~ConversationPeer() {
    try {
      run(fx.engine->user_store().close());
      run(fx.engine->db_agent().close());
    } catch (...) {
    }
  }

  std::int64_t stored_sync_time() {
    return run(fx.engine->user_store().get_conversation_status_sync_time()).value_or(-1);
  }
  void store_sync_time(std::int64_t time) {
    ASSERT_TRUE(run(fx.engine->user_store().set_conversation_status_sync_time(time)));
  }
  // Waits until the stored sync time is `time`.
  bool wait_sync_time(std::int64_t time) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (stored_sync_time() == time) return true;
      std::this_thread::sleep_for(Millis{5});
    }
    return false;
  }

  // A conversation row, made as a received message would make it.
  void add_conversation(const ConversationIdentifier& id) {
    ASSERT_TRUE(run(fx.engine->db_agent().for_host_call().insert_conversation(
        id.conv_type, id.target_id, id.channel_id, 100, 0, "", 0, 0, 0, 0, 0)));
  }
  bool has_conversation(const ConversationIdentifier& id) {
    auto found = run(fx.engine->db_agent().for_host_call().get_conversation(
        id.conv_type, id.target_id, id.channel_id));
    return found && found->has_value();
  }

  TempDir user_dir;
};

}  // namespace vlim::test
