// Races between a chat room's join, quit and key/value synchronisation: the
// synchronisation of a join or rejoin whose answer comes at once, a queued
// quit replayed while a join is under way, and a synchronisation answer
// that meets a quit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/navi/navi_data.h"
#include "tests/chatroom/join_quit_support.h"
#include "tests/chatroom/kv_support.h"

namespace vlim::test {
namespace {

pb::PbJoinChatroomResponse joined_answer(std::string session) {
  pb::PbJoinChatroomResponse answer;
  answer.set_place_holder(0);
  answer.set_session_id(std::move(session));
  return answer;
}

class ChatroomRace : public ::testing::Test, public KvFixtureOf<JoinQuitFixture> {
 protected:
  ChatroomRace() {
    NaviData navi;
    navi.chatroom_kv_storage = true;
    run(fx.engine->env().set_navi_data(fx.engine->status_manager(), std::move(navi)));
  }

  bool has_kv_delay(const std::string& room) {
    const auto e = entry(room);
    return e && e->sync_kv_trigger_tx.has_value();
  }
  // What the key/value listeners heard of `room`: "synced", "changed k=v".
  std::vector<std::string> heard_of(const std::string& room) {
    std::vector<std::string> out;
    for (const auto& r : reports->all()) {
      if (r.room != room) continue;
      std::string text = r.kind == KvReport::Kind::Synced    ? "synced"
                         : r.kind == KvReport::Kind::Changed ? "changed"
                                                             : "deleted";
      for (const auto& e : r.entries) text += " " + e.key + "=" + e.value;
      out.push_back(std::move(text));
    }
    return out;
  }
  // The room's queries on the link other than its key/value synchronisations.
  std::vector<std::string> joins_and_quits(const std::string& room) {
    auto topics = topics_of(room);
    std::erase(topics, "pullKV");
    return topics;
  }
  std::vector<std::string> rows_of(const std::string& room) {
    std::vector<std::string> out;
    for (const auto& r : stored_kvs(room)) {
      out.push_back(r.key + "=" + r.value + "@" + std::to_string(r.version));
    }
    return out;
  }
};

// The server answers each room's "pullKV" with its complete set, at once or
// 300 ms later. Every join and every rejoin stores the set, reports it after
// the sync listener, marks the room synchronised and arms the next
// synchronisation, however soon the answer comes after the join's.
TEST_F(ChatroomRace, JoinAndRejoinSynchroniseKeyValuesHoweverSoonTheServerAnswers) {
  kv.answer([](const SeenKv& seen) {
    return Answer{.body = body_of(kv_answer({wire_kv("k", "v-" + seen.room, 1)}, 5, 1)),
                  .delay = seen.room.starts_with("late-") ? Millis{300} : Millis{0}};
  });
  std::vector<std::string> all;
  for (const char* when : {"now-", "late-"}) {
    for (int i = 0; i < 20; ++i) {
      const std::string joined = std::string(when) + "join-" + std::to_string(i);
      run(chatroom::join_chatroom_serialized(fx.engine, joined, 0, false, false, {}));
      // A rejoin after a lost link: its first pull starts after the newest
      // stored message, read before the room is Joined.
      const std::string rejoined = std::string(when) + "rejoin-" + std::to_string(i);
      run(fx.engine->set_chatroom_status(
          rejoined, ChatroomStatus::join_failed(EngineError::ConnectionClosed)));
      store_room_message(rejoined, rejoined + "-m", 1000);
      run(chatroom::join_chatroom_serialized(fx.engine, rejoined, 0, true, false, {}));
      all.push_back(joined);
      all.push_back(rejoined);
    }
  }
  // Two reports per room; a room whose answer was dropped never gets them.
  (void)reports->wait(2 * all.size());
  std::vector<std::string> missed;
  for (const auto& room : all) {
    SCOPED_TRACE(room);
    if (heard_of(room) != std::vector<std::string>{"synced", "changed k=v-" + room}) {
      missed.push_back(room);
      continue;
    }
    EXPECT_TRUE(poll_until([&] { return has_kv_delay(room); })) << "not re-armed";
    EXPECT_EQ(rows_of(room), std::vector<std::string>{"k=v-" + room + "@1"});
    EXPECT_EQ(stored_version(room), 5);
    const auto e = entry(room);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->is_kv_synced);
    EXPECT_EQ(e->status.kind(), ChatroomStatus::Kind::Joined);
  }
  EXPECT_EQ(missed, std::vector<std::string>{}) << missed.size() << " of " << all.size();
  const auto seen = kv.requests();
  EXPECT_EQ(seen.size(), all.size());
  for (const auto& s : seen) EXPECT_EQ(KvPeer::version_of(s), 0) << s.room;
  EXPECT_TRUE(fx.server.no_errors());
}

// A quit queued behind a join waits while a join that began since (a
// rejoin, or the host's) is under way: it goes out after that join's
// answer, and the room ends Left. A quit's answer that finds its room no
// longer Leaving keeps the session of the join begun since.
TEST_F(ChatroomRace, QueuedQuitWaitsForAJoinUnderWay) {
  const std::string room = "busy";
  join(room);
  run(rooms().add_request(
      room, fx.engine->request_builder.build_quit_chatroom(room, quit_callback("busy quit"))));
  VmspQuery rejoin = fx.engine->request_builder.build_join_existing_chatroom(
      room, 0, true, false, join_callback("busy rejoin"));
  run(fx.engine->set_chatroom_status(room, ChatroomStatus::joining()));

  run(chatroom::execute_chatroom_request_cache(fx.engine, room));
  settle();
  EXPECT_EQ(joins_and_quits(room), std::vector<std::string>{});
  EXPECT_EQ(quits.count("busy quit"), 0u);
  EXPECT_EQ(entry(room)->status.kind(), ChatroomStatus::Kind::Joining);

  run(rejoin.request->deal_with_response(fx.engine, EngineError::Success, kAnswerTime, {},
                                         body_of(joined_answer("s-new"))));
  ASSERT_TRUE(quits.got_once("busy quit", Result<void>{}));
  EXPECT_EQ(joins_and_quits(room), std::vector<std::string>{"exitChrm"});
  EXPECT_TRUE(joins.got_once("busy rejoin", ChatroomJoinedInfo{}));
  EXPECT_EQ(events->heard(room, 6),
            (std::vector<std::string>{"busy Joining", "busy Joined", "busy Joining", "busy Joined",
                                      "busy Leaving", "busy Left"}));
  EXPECT_EQ(events->callbacks(room),
            (std::vector<std::string>{"busy rejoin callback", "busy quit callback"}));
  EXPECT_EQ(await(rooms().get_session_id(room)), "");

  const std::string again = "joined-again";
  join(again);
  run(rooms().set_session_id(again, "s-join"));
  run(fx.engine->set_chatroom_status(again, ChatroomStatus::joining()));
  VmspQuery late = fx.engine->request_builder.build_quit_chatroom(again, quit_callback("late"));
  run(late.request->deal_with_response(fx.engine, EngineError::Success, kAnswerTime, {}, {}));
  EXPECT_EQ(quits.count("late"), 1u);
  EXPECT_EQ(await(rooms().get_session_id(again)), "s-join");
  EXPECT_EQ(entry(again)->status.kind(), ChatroomStatus::Kind::Joining);
  EXPECT_TRUE(fx.server.no_errors());
}

// A synchronisation answer whose write waits while the room's quit is
// answered and followed up: nothing of the room is stored afterwards, the
// host hears nothing of it, and no delayed synchronisation is armed.
TEST_F(ChatroomRace, KeyValueAnswerMeetingAQuitLeavesNothing) {
  const std::string room = "leaving";
  join(room);
  kv.answer([](const SeenKv&) {
    return Answer{.body = body_of(kv_answer({wire_kv("k", "v", 1)}, 5, 1))};
  });
  auto& lock = fx.engine->chatroom_kv_sync_lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  run(chatroom::sync_kv(fx.engine, nullptr, room, 0, true));
  ASSERT_TRUE(poll_until([&] { return lock.queued() == 1; })) << "the answer never came";

  run(fx.engine->set_chatroom_status(room, ChatroomStatus::leaving()));
  VmspQuery quit = fx.engine->request_builder.build_quit_chatroom(room, quit_callback("quit"));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  fx.runtime.spawn([](std::shared_ptr<EngineContext> engine, std::unique_ptr<Request> request,
                      std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
    co_await request->deal_with_response(std::move(engine), EngineError::Success, kAnswerTime, {},
                                         {});
    done->store(true);
  }(fx.engine, std::move(quit.request), answered));
  // The quit's removal waits behind the synchronisation's answer.
  ASSERT_TRUE(poll_until([&] { return lock.queued() == 2; }));
  EXPECT_EQ(quits.count("quit"), 0u);
  held->unlock();
  held.reset();
  ASSERT_TRUE(quits.got_once("quit", Result<void>{}));
  ASSERT_TRUE(poll_until([&] { return answered->load(); }));

  EXPECT_TRUE(rows_of(room).empty());
  EXPECT_EQ(stored_version(room), 0);
  EXPECT_FALSE(has_kv_delay(room));
  EXPECT_TRUE(heard_of(room).empty());
  EXPECT_EQ(entry(room)->status.kind(), ChatroomStatus::Kind::Left);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
