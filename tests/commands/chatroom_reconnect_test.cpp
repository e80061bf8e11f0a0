// A joined chat room across a lost link, end to end: the host's connect, a
// join, the server closing the link, the engine's own reconnect, and the
// room joined again on the new link as a rejoin.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/connection/connect_test_base.h"
#include "tests/request/request_test_util.h"

namespace vlim::testing {
namespace {

constexpr const char* kRoom = "room-r";
constexpr std::int64_t kJoinTime = kNow - 20'000;
// The first pull's page: one message newer than the page's own time, so a
// pull from the room's pull time would ask for it again.
constexpr std::int64_t kPageTime = kNow - 10'000;
constexpr std::int64_t kMessageTime = kNow - 5'000;

struct RoomTraffic {
  struct Pull {
    int connection = 0;
    std::int64_t time = 0;
    std::int32_t count = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> joins;  // connection, topic
  std::vector<Pull> pulls;
  std::vector<std::string> statuses;  // what the host's status listener heard

  template <class F>
  void add(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, done);
  }
};

// Polls `done` until it holds, at most a minute.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis{5});
  }
  return true;
}

// Only the link's own events move the rooms: no quiet step comes within a test.
Timeouts long_rejoin_steps() {
  Timeouts t = short_times();
  t.chatroom_rejoin_step = Millis{600'000};
  return t;
}

pb::PbMessage room_message() {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(4);
  m.set_target_id(kRoom);
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":"before the loss"})");
  m.set_send_time(kMessageTime);
  m.set_attr_status(0);
  m.set_msg_uid("kept-uid");
  return m;
}

class ChatroomReconnect : public ConnectTest {
 protected:
  ChatroomReconnect() {
    rebuild_hooked({}, long_rejoin_steps());
    for (const char* topic : {"joinChrm", "joinChrmR"}) {
      vmsp.on_query(topic, [t = traffic](const test::ReceivedFrame& frame) {
        t->add([&] { t->joins.emplace_back(frame.connection, frame.topic); });
        pb::PbJoinChatroomResponse join;
        join.set_place_holder(0);
        join.set_session_id("s-room");
        join.set_join_time(kJoinTime);
        return test::Answer{.body = test::body_of(join)};
      });
    }
    vmsp.on_query("chrmPull", [t = traffic](const test::ReceivedFrame& frame) {
      const auto body = test::read_body<pb::PbPullChatroomMessageRequest>(frame);
      bool first = false;
      t->add([&] {
        first = t->pulls.empty();
        t->pulls.push_back({frame.connection, body.pull_time(), body.msg_count()});
      });
      pb::PbPullMessageResponse page;
      if (first) {
        *page.add_message_list() = room_message();
        page.set_recv_time(kPageTime);
      } else {
        page.set_recv_time(body.pull_time());
      }
      return test::Answer{.body = test::body_of(page)};
    });
    rt.run([](std::shared_ptr<EngineContext> e,
              std::shared_ptr<RoomTraffic> t) -> asio::awaitable<void> {
      co_await e->status_manager().set_chatroom_status_listener(
          [t](std::string room, ChatroomStatus status) {
            std::string seen = room + " " + std::string(status.name());
            if (const auto error = status.error()) seen += " " + std::string(error->name());
            t->add([&] { t->statuses.push_back(std::move(seen)); });
          });
    }(engine, traffic));
  }
  ~ChatroomReconnect() override {
    rt.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      co_await e->status_manager().set_chatroom_status_listener(std::nullopt);
      co_await chatroom::stop_rejoin_chatroom_timer(e);
    }(engine));
  }

  ChatroomCacheInfo room() {
    return rt.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<ChatroomCacheInfo> {
      auto map = co_await e->chatroom_context().get_cache_info_map();
      co_return map[kRoom];
    }(engine));
  }

  std::shared_ptr<RoomTraffic> traffic = std::make_shared<RoomTraffic>();
};

TEST_F(ChatroomReconnect, ServerCloseRejoinsTheRoomOnTheNewLink) {
  const int first = vmsp.connection_count() + 1;
  ASSERT_TRUE(result(start()));
  EXPECT_EQ(heard_until(kConnected).back(), kConnected);
  // As the host's join does: the timer first, then the join.
  auto timer = rt.start(chatroom::start_rejoin_chatroom_timer(engine));
  rt.run(chatroom::join_chatroom_serialized(engine, kRoom, 10, false, false, {}));
  // Joined, and its first page stored and its pull time written.
  ASSERT_TRUE(traffic->wait([&] { return traffic->pulls.size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    const auto info = room();
    return info.status.kind() == ChatroomStatus::Kind::Joined && info.pull_time == kPageTime &&
           info.pull_message_trigger_tx.has_value();
  }));

  vmsp.close(first);
  EXPECT_EQ(heard_until(kConnected),
            (std::vector<ConnectionStatus>{kIdle, kConnecting, kConnected}));
  // The rejoin's pull, and the host told of the room joined again.
  ASSERT_TRUE(traffic->wait([&] { return traffic->pulls.size() == 2; }));
  ASSERT_TRUE(traffic->wait([&] { return traffic->statuses.size() >= 5; }));

  EXPECT_EQ(room().status.kind(), ChatroomStatus::Kind::Joined);

  std::lock_guard lock(traffic->mutex);
  // One join per link, both of an unknown room, the second on the new link.
  ASSERT_EQ(traffic->joins.size(), 2u);
  EXPECT_EQ(traffic->joins[0], (std::pair<int, std::string>{first, "joinChrm"}));
  EXPECT_EQ(traffic->joins[1], (std::pair<int, std::string>{first + 1, "joinChrm"}));
  // The join pulls from the start, the rejoin from the newest stored
  // message, which it kept; both with the room's count.
  EXPECT_EQ(traffic->pulls[0].time, 0);
  EXPECT_EQ(traffic->pulls[0].count, 10);
  EXPECT_EQ(traffic->pulls[1].connection, first + 1);
  EXPECT_EQ(traffic->pulls[1].time, kMessageTime);
  EXPECT_EQ(traffic->pulls[1].count, 10);
  const std::string r = kRoom;
  EXPECT_EQ(traffic->statuses, (std::vector<std::string>{r + " Joining", r + " Joined",
                                                         r + " JoinFailed ConnectionClosed",
                                                         r + " Joining", r + " Joined"}));
  auto kept = run_value(rt, engine->db_agent().for_host_call().get_message_by_uid("kept-uid"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
  EXPECT_EQ(timer.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace vlim::testing
