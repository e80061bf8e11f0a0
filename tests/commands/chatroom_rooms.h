#pragma once
// What the chat-room command and rejoin tests share: a connected engine of
// user "test-user" with the built-in content kinds and an encrypted user
// database; a strict test server that records every "joinChrm", "joinChrmR"
// and "exitChrm" and answers them as the test scripts; the chat-room
// listeners recorded; blocking access to the rooms' state.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/request/request_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/transport_fixture.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {

// Values heard by a listener or seen by the server, in order.
template <class T>
class Seen {
 public:
  void add(T value) {
    {
      std::lock_guard lock(mutex_);
      all_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  bool wait(std::size_t count, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return all_.size() >= count; });
  }
  [[nodiscard]] std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return all_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> all_;
};

// Polls `done` until it holds, at most `within`.
inline bool eventually(const std::function<bool()>& done, Millis within = kWait) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(5));
  }
  return true;
}

// Watches the developer log from its construction on.
class DevLogLines {
 public:
  // Waits for a line containing `text`.
  bool wait_for(const std::string& text) {
    return eventually([&] {
      for (auto& rec : dev_.take()) seen_.push_back(std::move(rec.text));
      for (const auto& line : seen_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  DevLogRecorder& dev_ = DevLogRecorder::install();
  std::vector<std::string> seen_;
};

// The server's connect time.
inline constexpr std::int64_t kConnectTime = 1'700'000'000'000;

// One message pull of a room the server received.
struct RoomPull {
  std::string room;
  std::int64_t pull_time = 0;
  std::int32_t count = 0;
};

// One join or quit the server received.
struct RoomQuery {
  std::string topic;
  std::string room;
  Bytes body;
};
inline std::ostream& operator<<(std::ostream& os, const RoomQuery& q) {
  return os << q.topic << "(" << q.room << ")";
}

// What the host's chat-room listeners heard, in one order across listeners
// ("status <room> <name>", "blocked <room>", ...) and each record whole.
struct RoomListeners {
  Seen<std::string> order;
  Seen<std::pair<std::string, ChatroomStatus>> statuses;
  Seen<ChatroomMemberChangeInfo> changed;
  Seen<ChatroomMemberBannedInfo> banned;
  Seen<ChatroomMemberBlockedInfo> blocked;
  Seen<ChatroomMultiClientSyncInfo> synced;
};

// A listener that records its record under `seen` and "<kind> <room>" in
// the common order.
template <class Info>
std::function<void(Info)> recorder(std::shared_ptr<RoomListeners> heard,
                                   Seen<Info> RoomListeners::*seen, std::string kind) {
  return [heard, seen, kind](Info info) {
    heard->order.add(kind + " " + info.room_id);
    ((*heard).*seen).add(std::move(info));
  };
}

class RoomsFixture {
 public:
  explicit RoomsFixture(Timeouts timeouts = test_timeouts())
      : fx(std::move(timeouts), {}, 4, true, InnerMessageContentRegister::support_message_type()) {
    fx.engine->set_runtime(fx.runtime.executor());
    // Every message pull gets the page set for it (an empty one at its own
    // time unless a test sets one), after any hold.
    fx.server.on_query("chrmPull", [this](const ReceivedFrame& frame) {
      const auto body = read_body<pb::PbPullChatroomMessageRequest>(frame);
      const RoomPull pull{frame.target_id, body.pull_time(), body.msg_count()};
      pulls.add(pull);
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return !hold_pulls_; });
      if (page_) return Answer{.body = body_of(page_(pull))};
      pb::PbPullMessageResponse empty;
      empty.set_recv_time(body.pull_time());
      return Answer{.body = body_of(empty)};
    });
    for (const char* topic : {"joinChrm", "joinChrmR", "exitChrm"}) {
      fx.server.on_query(topic, [this](const ReceivedFrame& frame) { return answer(frame); });
    }
    auto& status = fx.engine->status_manager();
    fx.runtime.run(
        status.set_chatroom_status_listener([h = heard](std::string room, ChatroomStatus s) {
          h->order.add("status " + room + " " + std::string(s.name()));
          h->statuses.add({std::move(room), s});
        }));
    fx.runtime.run(status.set_chatroom_member_changed_listener(
        recorder(heard, &RoomListeners::changed, "changed")));
    fx.runtime.run(status.set_chatroom_member_banned_listener(
        recorder(heard, &RoomListeners::banned, "banned")));
    fx.runtime.run(status.set_chatroom_member_blocked_listener(
        recorder(heard, &RoomListeners::blocked, "blocked")));
    fx.runtime.run(status.set_chatroom_multi_client_sync_listener(
        recorder(heard, &RoomListeners::synced, "synced")));
    EXPECT_TRUE(fx.connect_user());
    // The user id a connect leaves in the login cache.
    auto store = fx.engine->global_store();
    EXPECT_TRUE(store);
    fx.runtime.run([](GlobalStore s) -> asio::awaitable<void> {
      co_await s.set_cache_md5(GlobalStore::gen_md5("app-key", "token"));
      EXPECT_TRUE(co_await s.set_login_cache_user_id("test-user"));
    }(*store));
  }
  ~RoomsFixture() {
    release();
    release_pulls();
  }

  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> out;
    fx.runtime.run(keep_result(std::move(task), &out));
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { fx.runtime.run(std::move(task)); }

  // Runs the received-command dispatch on `message`.
  Result<void> dispatch(const MessageBox& message) {
    return await(MessageHandler::handle_receive_cmd_message(message, fx.engine));
  }

  ChatroomContext& rooms() { return fx.engine->chatroom_context(); }
  ChatroomStatus status(const std::string& room) { return await(rooms().get_status(room)); }
  std::optional<ChatroomCacheInfo> entry(const std::string& room) {
    auto map = await(rooms().get_cache_info_map());
    const auto it = map.find(room);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  // The room's queued queries, by topic.
  std::vector<std::string> queued(const std::string& room) {
    std::vector<std::string> out;
    run([](ChatroomContext& c, std::string r,
           std::vector<std::string>* o) -> asio::awaitable<void> {
      auto map = co_await c.get_cache_request_map();
      if (const auto it = map->find(r); it != map->end()) {
        for (const auto& q : it->second) o->push_back(q.topic);
      }
    }(rooms(), room, &out));
    return out;
  }
  // Moves the room to `status` as the join and quit answers do. The status
  // listener hears changes from a reporting task of its own; an accepted
  // change is waited for here, so that a test counting what is heard
  // afterwards does not count this one.
  void set_status(const std::string& room, ChatroomStatus status) {
    const std::string text = "status " + room + " " + std::string(status.name());
    const auto heard_text = [&] {
      const auto order = heard->order.all();
      return std::count(order.begin(), order.end(), text);
    };
    const auto before = heard_text();
    const bool accepted = await([](std::shared_ptr<EngineContext> e, std::string r,
                                   ChatroomStatus s) -> asio::awaitable<bool> {
      co_return co_await e->set_chatroom_status(std::move(r), s);
    }(fx.engine, room, status));
    if (accepted) EXPECT_TRUE(eventually([&] { return heard_text() > before; })) << text;
  }
  void set_joined(const std::string& room) {
    set_status(room, ChatroomStatus::joining());
    set_status(room, ChatroomStatus::joined(ChatroomJoinedInfo::from_answer(1, 2, 0, 0)));
  }
  void set_multi_chatroom(bool on) {
    NaviData navi;
    navi.multi_chatroom = on;
    run(fx.engine->env().set_navi_data(fx.engine->status_manager(), std::move(navi)));
  }

  // Joins and quits the server received so far, as "topic room".
  [[nodiscard]] std::vector<std::string> room_queries() const {
    std::vector<std::string> out;
    for (const auto& q : queries.all()) out.push_back(q.topic + " " + q.room);
    return out;
  }
  bool wait_room_queries(std::size_t count) { return queries.wait(count); }

  // The server's answer status to the n-th join or quit (0-based) it gets;
  // 0 unless set. A join's success carries session "s-<room>".
  void answer_status(std::size_t n, std::uint16_t status) {
    std::lock_guard lock(mutex_);
    statuses_[n] = status;
  }
  // While held, joins and quits are recorded but their answers wait (the
  // server's thread waits with them) until release().
  void hold_answers() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }

  // The page every later pull gets.
  void set_page(std::function<pb::PbPullMessageResponse(const RoomPull&)> page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
  }
  // While held, message pulls are recorded but answered only after
  // release_pulls().
  void hold_pulls() {
    std::lock_guard lock(mutex_);
    hold_pulls_ = true;
  }
  void release_pulls() {
    {
      std::lock_guard lock(mutex_);
      hold_pulls_ = false;
    }
    released_.notify_all();
  }

  Seen<RoomPull> pulls;
  std::shared_ptr<RoomListeners> heard = std::make_shared<RoomListeners>();
  Seen<RoomQuery> queries;

 private:
  Answer answer(const ReceivedFrame& frame) {
    queries.add({frame.topic, frame.target_id, frame.body});
    std::unique_lock lock(mutex_);
    const std::size_t n = answered_++;
    released_.wait(lock, [&] { return !hold_; });
    const auto it = statuses_.find(n);
    Answer out{.status = it == statuses_.end() ? std::uint16_t{0} : it->second};
    if (out.status == 0 && frame.topic != "exitChrm") {
      pb::PbJoinChatroomResponse join;
      join.set_place_holder(0);
      join.set_session_id("s-" + frame.target_id);
      out.body = body_of(join);
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::size_t, std::uint16_t> statuses_;
  std::size_t answered_ = 0;
  bool hold_ = false;
  bool hold_pulls_ = false;
  std::function<pb::PbPullMessageResponse(const RoomPull&)> page_;

 public:
  // Declared last, so destroyed first: its server's threads answer through
  // the members above until it is gone.
  TransportFixture fx;
};

}  // namespace vlim::test
