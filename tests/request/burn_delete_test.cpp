// A message burned after reading goes on the server too: the countdown of a
// received private message ends in one delete on the server (when the link
// and the navigation data allow it) before the local delete, and whatever
// becomes of the server side, the local copy goes and the host hears 0 once.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/request/message_peer_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

constexpr Millis kTick{50};

Timeouts burn_timeouts() {
  Timeouts t = test_timeouts();
  t.destruct_tick = kTick;
  return t;
}

// The remaining seconds the host's destructing listener heard.
class Heard {
 public:
  DestructContext::DestructingListener listener() {
    return [state = state_](MessageBox, std::int32_t remaining) {
      std::lock_guard lock(state->mutex);
      state->remaining.push_back(remaining);
      state->changed.notify_all();
    };
  }
  bool wait_zero() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(
        lock, kWait, [&] { return !state_->remaining.empty() && state_->remaining.back() == 0; });
  }
  std::vector<std::int32_t> remaining() const {
    std::lock_guard lock(state_->mutex);
    return state_->remaining;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> remaining;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A received private message from bob that burns `burn` seconds after it
// is started, stored.
MessageBox stored_burning(MessagePeer& peer, std::string uid, std::int32_t burn) {
  TextMessage content;
  content.content = "secret";
  content.base_info = BaseInfo{};
  content.base_info->burn_duration = burn;
  MessageBox m = MessageBox::new_(
      ConversationType::Private, "bob", "",
      into_message_content(std::move(content),
                           MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
  m.direction = MessageDirection::Receive;
  m.sender_id = "bob";
  m.sent_time = 10;
  m.message_uid = std::move(uid);
  m.message_id = peer.store({m}).at(0);
  return m;
}

// Starts the countdown of `m` and waits until the host hears 0.
void burn(MessagePeer& peer, const MessageBox& m, Heard& heard) {
  DestructContext& destruct = peer.fx.engine->destruct_context();
  peer.run(destruct.set_destructing_listener(heard.listener()));
  ASSERT_TRUE(peer.run(destruct.message_begin_destruct(
      peer.fx.engine, m,
      [](MessageBox) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; })));
  ASSERT_TRUE(heard.wait_zero());
}

TEST(BurnRemoteDelete, BurnDeletesOnTheServerThenLocally) {
  MessagePeer peer(burn_timeouts());
  peer.set_navi(true);
  Heard heard;
  const auto m = stored_burning(peer, "b1", 2);
  burn(peer, m, heard);
  EXPECT_EQ(peer.rows_of("b1"), 0);
  ASSERT_TRUE(peer.wait_frames("delMsg", 1));
  std::this_thread::sleep_for(kTick * 4);
  EXPECT_EQ(heard.remaining(), (std::vector<std::int32_t>{1, 0}));

  const auto deletes = peer.frames("delMsg");
  ASSERT_EQ(deletes.size(), 1u);
  const auto body = read_body<pb::PbDeleteMessageRequest>(deletes[0]);
  EXPECT_EQ(body.conv_type(), 1);
  EXPECT_EQ(body.target_id(), "bob");
  ASSERT_EQ(body.delete_msg_list_size(), 1);
  EXPECT_EQ(body.delete_msg_list(0).msg_uid(), "b1");
  EXPECT_TRUE(body.delete_msg_list(0).is_receive());
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// With the link down, or navigation data that does not allow it, nothing
// is sent; the failure is recorded, and the burn goes on.
TEST(BurnRemoteDelete, BurnWithoutTheServerStillDeletesLocally) {
  const struct {
    std::string name;
    bool connected;
    std::optional<std::optional<bool>> navi_history;  // outer none: no navigation data
    std::string record;
  } cases[] = {
      {"link down", false, std::optional<bool>(true), "Error: ConnectionClosed, "},
      {"no navigation data", true, std::nullopt, "Error: NaviReqFailed, "},
      {"no history in the cloud", true, std::optional<bool>(false),
       "Error: CloudStorageForHistoryMessageDisable, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePeer peer(burn_timeouts());
    auto& dev_log = DevLogRecorder::install();
    if (c.navi_history) peer.set_navi(*c.navi_history);
    if (!c.connected) peer.fx.set_status(ConnectionStatus::connecting());
    Heard heard;
    const auto m = stored_burning(peer, "b2", 2);
    burn(peer, m, heard);
    EXPECT_EQ(peer.rows_of("b2"), 0);
    EXPECT_TRUE(peer.frames("delMsg").empty());
    std::this_thread::sleep_for(kTick * 4);
    EXPECT_EQ(heard.remaining(), (std::vector<std::int32_t>{1, 0}));
    EXPECT_TRUE(peer.frames("delMsg").empty());
    int recorded = 0;
    for (const auto& r : dev_log.take()) {
      if (r.text.starts_with(c.record)) ++recorded;
    }
    EXPECT_EQ(recorded, 1);
    EXPECT_TRUE(peer.fx.server.no_errors());
  }
}

}  // namespace
}  // namespace vlim::test
