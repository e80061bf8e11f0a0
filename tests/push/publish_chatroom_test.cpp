// The chat-room and settings pushes: a joined room's notices pull it, a
// destroyed room is cleared, and a settings change pulls the settings.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/chatroom/chatroom_support.h"
#include "tests/platform/async_test_util.h"

namespace vlim::test {
namespace {

// Base time in milliseconds. The small offsets added to it decide whether a notice is newer or
// older than what a room has stored.
constexpr std::int64_t kRoomT = 1'700'000'050'000;

// An event type of 0 leaves the field unset. What a notify type does depends on the topic it is
// pushed under: type 2 leads to a message pull under s_ntf and to a key/value pull under s_cmd.
pb::PbRequestNotifyPullMessage room_notice(std::int32_t type, std::string room, std::int64_t time,
                                           std::int32_t event_type = 0) {
  pb::PbRequestNotifyPullMessage n;
  n.set_notify_type(type);
  n.set_ntf_time(time);
  n.set_room_id(std::move(room));
  if (event_type != 0) n.set_event_type(event_type);
  return n;
}

// The dispatch is installed in the constructor, so it is in place before a test pushes anything.
class RoomPushes : public ::testing::Test, public ChatroomFixture {
 protected:
  RoomPushes() { publish_handler::install_push_dispatch(*fx.engine); }

  // Returns once the push has been handled. A second push with a topic of its own follows it, and
  // its log record shows that the handler has got past the first. A failed ASSERT here leaves this
  // helper only, not the calling test.
  void push_and_settle(std::string topic, Bytes body) {
    fx.server.push(Push{.topic = std::move(topic), .message_id = 1, .body = std::move(body)});
    // The number must be new each time, or the record of an earlier marker would end the wait too
    // soon.
    const std::string marker = "mark" + std::to_string(++markers_);
    fx.server.push(Push{.topic = marker, .message_id = 2, .qos = 0});
    ASSERT_TRUE(fx.logs->wait_for("P-publish_handler-S", "handle_repost_msg: " + marker));
  }
  std::size_t notice_records(const std::string& room) {
    std::size_t n = 0;
    // The closing quote is part of the search text, so a room whose name merely starts the same is
    // not counted.
    for (const auto& r : records("P-publish_handler_ntf-S"))
      n += r.find("\"room_id\":\"" + room + "\"") != std::string::npos;
    return n;
  }

 private:
  int markers_ = 0;
};

TEST_F(RoomPushes, NoticesPullOnlyAJoinedRoomThatIsBehind) {
  // The pull stays unanswered, so no reply can change the rooms while the test looks at them.
  peer.answer = [](const SeenPull&) { return Answer{.silent = true}; };
  run(fx.engine->set_chatroom_status("r-joining", ChatroomStatus::joining()));
  join("r-empty");
  join("r-ahead");
  store_room_message("r-ahead", "kept", kRoomT + 50);
  join("r-pending");
  run(rooms().set_ack_pending("r-pending", true, "test"));

  push_and_settle("s_ntf", body_of(room_notice(2, "r-joining", kRoomT)));
  push_and_settle("s_ntf", body_of(room_notice(2, "", kRoomT)));
  push_and_settle("s_ntf", body_of(room_notice(2, "r-ahead", kRoomT + 40)));
  push_and_settle("s_ntf", body_of(room_notice(2, "r-pending", kRoomT + 70)));
  // Of the five notices this one alone may pull. The others meet a room still joining, an empty
  // room ID, a stored message 10 ms newer than the notice, and a room with an ack pending.
  push_and_settle("s_ntf", body_of(room_notice(3, "r-empty", kRoomT + 30)));

  ASSERT_TRUE(peer.wait_requests(1));
  const auto pulls = peer.requests();
  ASSERT_EQ(pulls.size(), 1u);
  // Nothing stored and no pull time: the pull starts from the notice.
  EXPECT_EQ(pulls[0].room, "r-empty");
  EXPECT_EQ(pulls[0].pull_time, kRoomT + 30);
  EXPECT_EQ(pulls[0].count, 0);
  EXPECT_EQ(notice_records("r-joining"), 0u);
  // A joined room's notice is recorded even when it leads to no pull; the joining room's is not.
  EXPECT_EQ(notice_records("r-ahead"), 1u);
  // The pending room sends nothing but keeps the notice's time.
  EXPECT_EQ(entry("r-pending")->ntf_time, kRoomT + 70);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(RoomPushes, DestroyedRoomIsClearedAndItsQueueAnswered) {
  std::mutex mutex;
  std::vector<std::pair<std::string, ChatroomStatus>> statuses;
  // The lock is needed because the listener can run on another thread while the test reads the
  // list.
  run(fx.engine->status_manager().set_chatroom_status_listener(
      [&](std::string room, ChatroomStatus s) {
        std::lock_guard lock(mutex);
        statuses.emplace_back(std::move(room), s);
      }));
  join("r1");
  store_room_message("r1", "m1", kRoomT);
  // This query is still queued when the room ends, and must be answered with RequestCanceled
  // instead of being left waiting.
  run(rooms().add_request("r1", fx.query(41, "chrmKV")));
  run(fx.engine->set_chatroom_status("r-other", ChatroomStatus::joining()));

  // A room that is still joining is not cleared by the same notice; its status is checked below.
  push_and_settle("s_cmd", body_of(room_notice(4, "r-other", kRoomT)));
  push_and_settle("s_cmd", body_of(room_notice(4, "r1", kRoomT, 9)));

  const auto answer = fx.answers->wait_for(41);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, EngineError::RequestCanceled);
  EXPECT_FALSE(stored("m1"));
  EXPECT_FALSE(entry("r1"));
  EXPECT_EQ(await(rooms().get_status("r-other")).kind(), ChatroomStatus::Kind::Joining);
  // Reports reach the listener after their change.
  EXPECT_TRUE(vlim::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    // The empty check comes first, since back() on an empty vector is undefined.
    return !statuses.empty() && statuses.back().first == "r1" &&
           statuses.back().second == ChatroomStatus::destroy(3);
  })) << "the room's end was not reported last";
  EXPECT_TRUE(fx.server.no_errors());
}

// A key/value change of a joined room newer than its stored version
// synchronises the room from that version; an older one, or one for a room
// not joined, sends nothing.
TEST_F(RoomPushes, KeyValueChangeSynchronisesAJoinedRoomThatIsBehind) {
  fx.server.on_query("pullKV", Answer{.silent = true});
  join("r-kv");
  // Stores version 500 without any pairs. A notice of 500 is then not newer and sends nothing,
  // while 501 does.
  ASSERT_TRUE(await(fx.engine->db_agent().for_host_call().chatroom_sync_all_kvs("r-kv", {}, 500)));
  run(fx.engine->set_chatroom_status("r-kv-joining", ChatroomStatus::joining()));

  push_and_settle("s_cmd", body_of(room_notice(2, "r-kv", 500)));
  push_and_settle("s_cmd", body_of(room_notice(2, "r-kv-joining", 900)));
  push_and_settle("s_cmd", body_of(room_notice(2, "r-kv", 501)));

  ASSERT_TRUE(wait_query_frames(fx.server, "pullKV", 1));
  const auto frames = query_frames(fx.server, "pullKV");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].target_id, "r-kv");
  // The request carries the stored version 500, not the 501 of the notice, so the change itself is
  // still to be fetched.
  EXPECT_EQ(read_body<pb::PbChatroomGetKvRequest>(frames[0]).version(), 500);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(RoomPushes, SettingsChangePullsTheSettings) {
  // The silent answer ends the exchange at the request, which is all this test looks for.
  fx.server.on_query("pullUS", Answer{.silent = true});
  pb::PbPullMessageRequest body;
  body.set_recv_time(1);
  push_and_settle("s_us", body_of(body));
  ASSERT_TRUE(fx.server.wait_query_topics({"pullUS"}, kWait));
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
