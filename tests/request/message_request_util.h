#pragma once
// What the send and recall tests share: contents of any message type, a
// connected engine with an encrypted user database, stored messages, and
// the continuation of a send recorded.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/publish.h"
#include "tests/request/request_test_util.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {

// A text content ("hello") under `type`, mentioning someone when `mention`.
inline MessageContent content_of(MessageType type, bool mention = false) {
  TextMessage text;
  text.content = "hello";
  if (mention) text.base_info = BaseInfo{.mentioned_info = MentionedInfo{}};
  return MessageContent(std::move(type), std::nullopt,
                        std::make_unique<TextMessage>(std::move(text)));
}

// The user's own message to `target_id`, waiting to be sent.
inline MessageBox outgoing(ConversationType type, std::string target_id, MessageContent content) {
  MessageBox m = MessageBox::new_(type, std::move(target_id), "", std::move(content));
  m.direction = MessageDirection::Send;
  m.sender_id = "test-user";
  m.sent_status = SentStatus::SENDING;
  m.message_cuid = 4242;
  return m;
}

// What one send's continuation got.
struct SendOutcome {
  EngineError status = EngineError::Success;
  MessageBox message;
};

// The continuations of the sends of one test, in arrival order.
class SendOutcomes {
 public:
  [[nodiscard]] PostMessageRequest::Callback callback() const {
    return [state = state_](EngineError status,
                            MessageBox message) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(state->mutex);
        state->got.push_back({status, std::move(message)});
      }
      state->changed.notify_all();
      co_return;
    };
  }
  // The `n`-th outcome (from 1), waiting for it.
  std::optional<SendOutcome> wait(std::size_t n, Millis within = kWait) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, within, [&] { return state_->got.size() >= n; }))
      return std::nullopt;
    return state_->got[n - 1];
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->got.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SendOutcome> got;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A connected engine whose user database is encrypted.
class MessageRequestFixture : public ServerPeer {
 public:
  MessageRequestFixture() : ServerPeer(test_timeouts(), true) {
    fx.engine->set_runtime(fx.runtime.executor());
    EXPECT_TRUE(fx.connect_user());
  }

  // A client uid no other message of the test has: the store takes two
  // messages of one conversation with the same one for the same message.
  std::int64_t next_cuid() { return ++last_cuid_; }

  // Stores `message` as the send flow does before it sends; its local id.
  std::int64_t store(MessageBox message) {
    auto stored =
        run(fx.engine->db_agent().for_host_call().insert_local_message(std::move(message)));
    EXPECT_TRUE(stored);
    return stored ? stored->message_id : 0;
  }

  std::optional<MessageBox> stored(std::int64_t id) {
    auto got = run(fx.engine->db_agent().for_host_call().get_message_by_id(id));
    if (got && *got) return std::move(**got);
    return std::nullopt;
  }

  std::int64_t pull_send_time() {
    return run(fx.engine->user_store().get_pull_message_send_time()).value_or(-1);
  }

  using ServerPeer::send;
  void send(VmspPublish publish) { fx.runtime.run(fx.engine->send_publish(std::move(publish))); }

 private:
  std::int64_t last_cuid_ = 1000;
};

}  // namespace vlim::test
