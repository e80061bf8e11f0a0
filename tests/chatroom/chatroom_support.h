#pragma once
// What the chat-room tests share: a connected engine with an encrypted user
// database, a strict test server that records each "chrmPull" and answers it
// as the test scripts, the host's message listener recorded, and blocking
// access to the engine's chat-room state and stores.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/request/request_test_util.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {

// The server's connect time: messages sent before it are offline.
inline constexpr std::int64_t kConnectTime = 1'700'000'000'000;
// The server time of every answer (its seconds × 1000).
inline constexpr std::int64_t kAnswerTime = 1'700'000'000'000;

// Object names the fixture registers.
inline constexpr const char* kText = "VL:TxtMsg";       // Count
inline constexpr const char* kSaved = "X:Saved";        // Save
inline constexpr const char* kStatusKind = "X:Status";  // Status
inline constexpr const char* kCmdNone = "X:CmdNone";    // command, None
inline constexpr const char* kCmdSaved = "X:CmdSaved";  // command, Save

// One pull the server received.
struct SeenPull {
  std::string room;
  std::int64_t pull_time = 0;
  std::int32_t count = 0;
  std::chrono::steady_clock::time_point at;
};

// The server's side of "chrmPull": every request recorded, each answered by
// `answer` (an empty batch at the request's time unless a test sets one).
class ChatroomPeer {
 public:
  std::function<Answer(const SeenPull&)> answer;
  // Runs on the server's thread before the answer.
  std::function<void(const SeenPull&)> on_request;

  AnswerScript script() {
    return [this](const ReceivedFrame& frame) {
      const auto body = read_body<pb::PbPullChatroomMessageRequest>(frame);
      const SeenPull seen{frame.target_id, body.pull_time(), body.msg_count(), frame.received_at};
      if (on_request) on_request(seen);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      changed_.notify_all();
      if (answer) return answer(seen);
      pb::PbPullMessageResponse empty;
      empty.set_recv_time(seen.pull_time);
      return Answer{.body = body_of(empty)};
    };
  }
  bool wait_requests(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return seen_.size() >= count; });
  }
  [[nodiscard]] std::vector<SeenPull> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenPull> seen_;
};

// One message the host's listener heard.
struct Heard {
  std::string uid;
  ReceivedInfo info;
  std::int64_t received_time = 0;
};

class HeardMessages {
 public:
  void add(const MessageBox& m, ReceivedInfo info) {
    {
      std::lock_guard lock(mutex_);
      heard_.push_back({m.message_uid, info, m.received_time});
    }
    changed_.notify_all();
  }
  bool wait(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return heard_.size() >= count; });
  }
  [[nodiscard]] std::vector<Heard> all() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Heard> heard_;
};

// A message of `room` as the server sends it.
inline pb::PbMessage room_message(const std::string& room, std::string uid, std::int64_t send_time,
                                  std::string object_name = kText) {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(4);
  m.set_target_id(room);
  m.set_object_name(std::move(object_name));
  m.set_content(R"({"content":")" + uid + R"("})");
  m.set_send_time(send_time);
  m.set_attr_status(0);
  m.set_msg_uid(std::move(uid));
  return m;
}

inline pb::PbPullMessageResponse batch_of(std::vector<pb::PbMessage> messages,
                                          std::int64_t recv_time) {
  pb::PbPullMessageResponse answer;
  for (auto& m : messages) *answer.add_message_list() = std::move(m);
  answer.set_recv_time(recv_time);
  return answer;
}

class ChatroomFixture {
 public:
  explicit ChatroomFixture(Timeouts timeouts = test_timeouts()) : fx(timeouts, {}, 4, true) {
    fx.engine->set_runtime(fx.runtime.executor());
    auto& types = fx.engine->message_context;
    types.register_message_type(MessageType{kText, MessageFlag::Count, false, false, false});
    types.register_message_type(MessageType{kSaved, MessageFlag::Save, false, false, false});
    types.register_message_type(MessageType{kStatusKind, MessageFlag::Status, false, false, false});
    types.register_message_type(MessageType{kCmdNone, MessageFlag::None, false, true, false});
    types.register_message_type(MessageType{kCmdSaved, MessageFlag::Save, false, true, false});
    fx.server.on_query("chrmPull", peer.script());
    fx.runtime.run(fx.engine->status_manager().set_message_received_listener(
        [h = heard](MessageBox m, ReceivedInfo info) { h->add(m, info); }));
    EXPECT_TRUE(fx.connect_user());
  }

  // The value of `task`, run on the engine's runtime.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> out;
    fx.runtime.run([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { fx.runtime.run(std::move(task)); }
  // A task whose value the test does not need.
  template <class T>
  void run(asio::awaitable<T> task) {
    (void)await(std::move(task));
  }

  ChatroomContext& rooms() { return fx.engine->chatroom_context(); }

  // Puts the room into `Joined`, as a join does.
  void join(const std::string& room) {
    run(fx.engine->set_chatroom_status(room, ChatroomStatus::joining()));
    run(fx.engine->set_chatroom_status(
        room, ChatroomStatus::joined(ChatroomJoinedInfo::from_answer(1, 2, 0, 0))));
  }

  // The room's entry, none without one.
  std::optional<ChatroomCacheInfo> entry(const std::string& room) {
    auto map = await(rooms().get_cache_info_map());
    const auto it = map.find(room);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  bool has_delay(const std::string& room) {
    const auto e = entry(room);
    return e && e->pull_message_trigger_tx.has_value();
  }

  void pull(const std::string& room, std::int64_t time, std::int32_t count) {
    run(chatroom::pull_message(fx.engine, nullptr, room, time, count));
  }

  // Runs the answer handler of a pull of `room` sent from `request_time`.
  void answer(const std::string& room, std::int64_t request_time, EngineError status,
              std::int64_t server_time, std::optional<pb::PbPullMessageResponse> body) {
    VmspQuery query = fx.engine->request_builder.build_pull_chatroom_msg(room, request_time, 0);
    std::optional<Bytes> bytes;
    if (body) bytes = body_of(*body);
    run(query.request->deal_with_response(fx.engine, status, server_time, {}, std::move(bytes)));
  }

  // A received text message of `room`, stored as a pull stores it.
  void store_room_message(const std::string& room, std::string uid, std::int64_t send_time) {
    MessageBox m = MessageBox::new_(
        ConversationType::Chatroom, room, "",
        UndefMessage::new_content(MessageType{kText, MessageFlag::Count, false, false, false},
                                  R"({"content":"kept"})"));
    m.direction = MessageDirection::Receive;
    m.sender_id = "bob";
    m.sent_time = send_time;
    m.message_uid = std::move(uid);
    ASSERT_TRUE(
        await(fx.engine->db_agent().for_host_call().insert_messages({std::move(m)}, true, true)));
  }

  std::optional<MessageBox> stored(const std::string& uid) {
    auto got = await(fx.engine->db_agent().for_host_call().get_message_by_uid(uid));
    return got ? *got : std::nullopt;
  }

  // The records of `tag`, their contents in order.
  std::vector<std::string> records(std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& r : fx.logs->all()) {
      if (r.tag == tag) out.push_back(r.content);
    }
    return out;
  }

  // Before the fixture: the server's script and the listener use them until
  // the fixture has gone.
  ChatroomPeer peer;
  std::shared_ptr<HeardMessages> heard = std::make_shared<HeardMessages>();
  TransportFixture fx;
};

}  // namespace vlim::test
