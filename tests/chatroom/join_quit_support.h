#pragma once
// What the join and quit tests share: the chat-room fixture with the host's
// status listener and the requests' callbacks recorded in one ordered list,
// with the strict server side of the room operations answering "joinChrm",
// "joinChrmR", "exitChrm" and "queryChrmI" as the test scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_def/chatroom_info.h"
#include "tests/chatroom/chatroom_support.h"
#include "tests/support/room_peer.h"

namespace vlim::test {

// Whether `done` came true within `within`, looking every few milliseconds:
// for state that no notification announces, such as the server's frames.
template <class Done>
bool poll_until(Done done, Millis within = kWait) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis{5});
  }
  return true;
}

// What the host heard, in order: "<room> <status>" from the status listener
// and "<key> callback" from the requests' callbacks. The listener hears each
// change after it was made, in the order of the changes, from a reporting
// task of its own: a callback may come before the status that preceded it.
class RoomEvents {
 public:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // The statuses heard, with their payloads.
  void add_status(const std::string& room, const ChatroomStatus& status) {
    {
      std::lock_guard lock(mutex_);
      statuses_.emplace_back(room, status);
    }
    add(room + " " + std::string(status.name()));
  }
  bool wait(const std::string& event, Millis within = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  [[nodiscard]] std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Those of `room` and of keys that start with it.
  [[nodiscard]] std::vector<std::string> of(const std::string& room) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.rfind(room + " ", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // The statuses of `room` heard ("<room> <status>"), once `count` came.
  [[nodiscard]] std::vector<std::string> heard(const std::string& room, std::size_t count,
                                               Millis within = kWait) {
    std::vector<std::string> out;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [&] {
      out.clear();
      for (const auto& [r, s] : statuses_) {
        if (r == room) out.push_back(r + " " + std::string(s.name()));
      }
      return out.size() >= count;
    });
    return out;
  }
  // The callbacks of `room` ("<room> ... callback"), in order.
  [[nodiscard]] std::vector<std::string> callbacks(const std::string& room) const {
    std::vector<std::string> out;
    for (auto& e : of(room)) {
      if (e.ends_with(" callback")) out.push_back(std::move(e));
    }
    return out;
  }
  // The last status of `room` heard, once it is `expected` (whatever it is
  // by the deadline otherwise).
  [[nodiscard]] std::optional<ChatroomStatus> last_status(const std::string& room,
                                                          const ChatroomStatus& expected,
                                                          Millis within = kWait) {
    std::optional<ChatroomStatus> last;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [&] {
      last.reset();
      for (const auto& [r, s] : statuses_) {
        if (r == room) last = s;
      }
      return last == expected;
    });
    return last;
  }
  [[nodiscard]] std::vector<ChatroomStatus> statuses(const std::string& room) const {
    std::lock_guard lock(mutex_);
    std::vector<ChatroomStatus> out;
    for (const auto& [r, s] : statuses_) {
      if (r == room) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, ChatroomStatus>> statuses_;
};

class JoinQuitFixture : public ChatroomFixture {
 public:
  explicit JoinQuitFixture(Timeouts timeouts = test_timeouts()) : ChatroomFixture(timeouts) {
    fx.server.on_query("joinChrm", room_peer.join_script());
    fx.server.on_query("joinChrmR", room_peer.join_script());
    fx.server.on_query("exitChrm", room_peer.quit_script());
    fx.server.on_query("queryChrmI", room_peer.info_script());
    run(fx.engine->status_manager().set_chatroom_status_listener(
        [e = events](std::string room, ChatroomStatus status) { e->add_status(room, status); }));
  }

  // Callbacks that record their result under `key` and the moment they ran.
  JoinChatroomRequest::Callback join_callback(const std::string& key) {
    return [e = events, inner = joins.callback(key), key](Result<ChatroomJoinedInfo> r) mutable {
      e->add(key + " callback");
      inner(std::move(r));
    };
  }
  QuitChatroomRequest::Callback quit_callback(const std::string& key) {
    return [e = events, inner = quits.callback(key), key](Result<void> r) mutable {
      e->add(key + " callback");
      inner(std::move(r));
    };
  }

  // The join as the host's join sends it: Joining, then the query.
  void send_join(const std::string& room, std::uint64_t count, bool is_exist,
                 const std::string& key) {
    run(fx.engine->set_chatroom_status(room, ChatroomStatus::joining()));
    run(fx.engine->send_query(fx.engine->request_builder.build_join_existing_chatroom(
        room, count, false, is_exist, join_callback(key))));
  }

  // The queries the server received for `room`, their topics in order.
  std::vector<std::string> topics_of(const std::string& room) {
    std::vector<std::string> out;
    for (const auto& f : fx.server.frames()) {
      if (f.type == frame_type::kQuery && f.target_id == room) out.push_back(f.topic);
    }
    return out;
  }

  // Sends a pull of a room of its own and waits for it at the server: the
  // pulls that tasks started earlier had their turn first.
  void settle() {
    const std::string marker = "settle-" + std::to_string(++settles_);
    pull(marker, 1, 1);
    ASSERT_TRUE(wait_pulls_of(marker, 1)) << "the marker pull never came";
  }
  bool wait_pulls_of(const std::string& room, std::size_t count) {
    return poll_until([&] { return pulls_of(room).size() >= count; });
  }
  // The pulls the server received for `room`.
  std::vector<SeenPull> pulls_of(const std::string& room) {
    std::vector<SeenPull> out;
    for (const auto& p : peer.requests()) {
      if (p.room == room) out.push_back(p);
    }
    return out;
  }

  RoomPeer room_peer;
  std::shared_ptr<RoomEvents> events = std::make_shared<RoomEvents>();
  Outcomes<ChatroomJoinedInfo> joins;
  Outcomes<void> quits;
  Outcomes<ChatroomInfo> infos;

 private:
  int settles_ = 0;
};

}  // namespace vlim::test
