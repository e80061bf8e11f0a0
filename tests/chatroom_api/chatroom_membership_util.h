#pragma once
// What the tests of the handle's chat-room joins, quit and member info
// share: a connected real engine whose navigation data switches the rooms'
// key/value storage on and one room at a time on or off, the strict server
// side of the room operations, the host's status listener recorded, and a
// gate that holds the server's join answers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/conversation_api/conversation_api_util.h"
#include "tests/support/gate.h"
#include "tests/support/heard.h"
#include "tests/support/room_peer.h"

namespace vlim::test {

using Joined = Result<ChatroomJoinedInfo>;
using Quit = Result<void>;
using Info = Result<ChatroomInfo>;

// "<room> <status>", with the error of a failed status.
inline std::string status_text(const std::string& room, const ChatroomStatus& status) {
  std::string out = room + " " + std::string(status.name());
  if (const auto error = status.error()) out += " " + std::string(error->name());
  return out;
}

class ChatroomMembership : public ConnectedEngine {
 protected:
  void SetUp() override {
    NaviAnswer answer;
    answer.join_m_chrm = multi_room_ ? "1" : "0";
    answer.kv_storage = "1";
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
    EngineFixtureOptions options;
    // Rooms move only through the link's own events and the test's calls.
    options.timeouts.chatroom_rejoin_step = std::chrono::minutes(10);
    options.timeouts.chatroom_delayed_sync = delayed_sync_;
    rebuild(std::move(options));
    peer.install(vmsp);
    ConnectedEngine::SetUp();
    ASSERT_TRUE(engine().set_chatroom_status_listener(
        [heard = statuses](std::string room, ChatroomStatus status) {
          heard->add(status_text(room, status));
        }));
  }
  void TearDown() override {
    // The server's scripts read this fixture: the engine goes first.
    shut_down();
    gate.open();
    ConnectedEngine::TearDown();
  }

  // Answers `which` topic with `script` from now on (none: the default).
  // Installed again, so that the server's thread, which looks its scripts up
  // under its lock, reads the new script after the test wrote it.
  void answer(AnswerScript RoomPeer::*which, AnswerScript script) {
    peer.*which = std::move(script);
    peer.install(vmsp);
  }
  // Holds every join answer at the gate, then answers as `peer` would.
  void hold_joins() {
    answer(&RoomPeer::join, [this](const ReceivedFrame& frame) {
      gate.pass();
      return RoomPeer::joined(frame);
    });
  }

  void join(const std::string& room, OneResult<Joined>& result, std::uint32_t count = 0) {
    engine().join_chatroom(room, count, result.callback());
  }
  Joined join(const std::string& room, std::uint32_t count = 0) {
    return call<Joined>([&](auto cb) { engine().join_chatroom(room, count, std::move(cb)); });
  }
  Quit quit(const std::string& room) {
    return call<Quit>([&](auto cb) { engine().quit_chatroom(room, std::move(cb)); });
  }

  std::map<std::string, ChatroomCacheInfo> rooms() {
    return run(context()->chatroom_context().get_cache_info_map());
  }
  // The topics of the queries parked for `room`.
  std::vector<std::string> parked(const std::string& room) {
    auto& room_map = context()->chatroom_context();
    return run([](ChatroomContext& c, std::string r) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto cache = co_await c.get_cache_request_map();
      if (const auto it = cache->find(r); it != cache->end()) {
        for (const auto& q : it->second) out.push_back(q.topic);
      }
      co_return out;
    }(room_map, room));
  }
  // Whether the rejoin timer runs.
  bool timer_runs() {
    return run([](ChatroomContext& c) -> asio::awaitable<bool> {
      co_return (co_await c.rejoin_sender().lock())->has_value();
    }(context()->chatroom_context()));
  }
  // Waits until the listener heard `count` statuses of `room`; those.
  std::vector<std::string> statuses_of(const std::string& room, std::size_t count) {
    std::vector<std::string> out;
    (void)testing::wait_until(
        [&] {
          out.clear();
          for (auto& s : statuses->items()) {
            if (s.rfind(room + " ", 0) == 0) out.push_back(s);
          }
          return out.size() >= count;
        },
        testing::kDeadline, room);
    return out;
  }
  // Stored data of the room: its conversation and a key/value entry.
  void store_room_data(const std::string& room) {
    store({ConversationType::Chatroom, room, ""}, 1000);
    ASSERT_TRUE(run(db().chatroom_add_kvs({TableChatroomKv{room, "k", "v", 1, "someone"}})));
  }
  bool conversation_stored(const std::string& room) {
    return stored({ConversationType::Chatroom, room, ""});
  }
  bool kv_stored(const std::string& room) {
    const auto found = run(db().get_chatroom_kv_by_keys(room, {"k"}));
    return found && !found->empty();
  }

  bool multi_room_ = true;
  Millis delayed_sync_ = std::chrono::minutes(10);
  RoomPeer peer;
  Gate gate;
  std::shared_ptr<Heard<std::string>> statuses = std::make_shared<Heard<std::string>>();
};

}  // namespace vlim::test
