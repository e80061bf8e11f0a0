// The handle's chat-room joins, quit and member info, against a real
// connected engine and the test servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/history_order.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/chatroom_api/chatroom_membership_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

using Strings = std::vector<std::string>;

// A std::string rather than a literal, so that the expected status lines can be built with +.
const std::string kRoomA = "room-a";

class ChatroomMembershipApi : public ChatroomMembership {};

class ChatroomSingleRoom : public ChatroomMembership {
 protected:
  // Set in the constructor, so that it holds before the fixture's SetUp runs. In this mode joining
  // a room makes the engine forget the room it was in.
  ChatroomSingleRoom() { multi_room_ = false; }
};

class ChatroomQuietRoom : public ChatroomMembership {
 protected:
  // Sets the wait before a joined room is pulled and synchronised again, which the last test
  // measures.
  ChatroomQuietRoom() { delayed_sync_ = Millis{300}; }
};

// The table runs each call in order and then looks at what the refusals left behind: no room, no
// frame, but a record and a line in the developer log. The order of the rows matters, because the
// records of the two refused join_existing calls are compared as a sequence.
TEST_F(ChatroomMembershipApi, ArgumentsAreCheckedBeforeTheLinkAndTheRoom) {
  // Installed before the first call, so that the lines of all the refused calls are captured.
  DevLogRecorder& dev = DevLogRecorder::install();
  const std::string longest(64, 'r');
  const std::string too_long(65, 'r');
  struct Case {
    const char* name;
    std::function<EngineError()> call;
    EngineError expected;
  };
  // Returns a closure, not a result: the call is made only when the loop below reaches its row.
  // Room, count and kind are captured by copy because the parameters are gone by then.
  auto join_code = [&](std::string room, std::uint32_t count, bool existing) {
    return [&, room, count, existing] {
      const auto got = call<Joined>([&](auto cb) {
        if (existing) {
          engine().join_existing_chatroom(room, count, std::move(cb));
        } else {
          engine().join_chatroom(room, count, std::move(cb));
        }
      });
      return got ? EngineError(EngineError::Success) : got.error();
    };
  };
  auto quit_code = [&](std::string room) {
    return [&, room] {
      const auto got = quit(room);
      return got ? EngineError(EngineError::Success) : got.error();
    };
  };
  auto info_code = [&](std::string room, std::uint32_t count) {
    return [&, room, count] {
      const auto got = call<Info>([&](auto cb) {
        engine().get_chatroom_info(room, count, HistoryOrder::Descending, std::move(cb));
      });
      return got ? EngineError(EngineError::Success) : got.error();
    };
  };
  // Each limit is tried on both sides: 64 and 65 bytes, counts 50 and 51 for a join, 20 and 21 for
  // the member info. Rows with two faults, such as a 65-byte room with count 51, fix the order:
  // the room is checked before the count.
  const Case cases[] = {
      {"join, 64-byte room, count 50", join_code(longest, 50, false), EngineError::Success},
      {"join, count 0", join_code("room-0", 0, false), EngineError::Success},
      {"join, count 51", join_code("room-51", 51, false), EngineError::InvalidArgumentCount},
      {"join, 65-byte room before the count", join_code(too_long, 51, false),
       EngineError::InvalidArgumentTargetId},
      {"join, empty room", join_code("", 0, false), EngineError::InvalidArgumentTargetId},
      {"join existing, count 51", join_code("room-51", 51, true),
       EngineError::InvalidArgumentCount},
      {"join existing, 65-byte room", join_code(too_long, 0, true),
       EngineError::InvalidArgumentTargetId},
      {"quit, 65-byte room", quit_code(too_long), EngineError::InvalidArgumentTargetId},
      {"quit, empty room", quit_code(""), EngineError::InvalidArgumentTargetId},
      {"info, count 0", info_code(kRoomA, 0), EngineError::Success},
      {"info, count 20", info_code(kRoomA, 20), EngineError::Success},
      {"info, count 21", info_code(kRoomA, 21), EngineError::InvalidArgumentCount},
      {"info, empty room before the count", info_code("", 21),
       EngineError::InvalidArgumentTargetId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  // The refused calls left no room behind and sent nothing.
  const auto known = rooms();
  EXPECT_EQ(known.count(too_long), 0u);
  EXPECT_EQ(known.count("room-51"), 0u);
  EXPECT_EQ(known.count(""), 0u);
  for (const auto& frame : vmsp.frames()) {
    EXPECT_NE(frame.target_id, "room-51") << frame.topic;
    EXPECT_NE(frame.target_id, too_long) << frame.topic;
  }
  // Two info calls were accepted, those with counts 0 and 20; a third query would mean that a
  // refused one went out.
  EXPECT_EQ(queries("queryChrmI").size(), 2u);
  ASSERT_TRUE(
      testing::wait_until([&] { return contents("P-join_existing_chatroom-R").size() == 2; }));
  const auto calls = contents("P-join_existing_chatroom-T");
  ASSERT_EQ(calls.size(), 2u);
  // The call is recorded with the arguments as given, even though 51 is then refused.
  EXPECT_EQ(calls[0], R"({"room_id":"room-51","msg_pull_count":51})");
  EXPECT_EQ(
      contents("P-join_existing_chatroom-R"),
      (Strings{R"({"result":"InvalidArgumentCount"})", R"({"result":"InvalidArgumentTargetId"})"}));
  // Each refused argument is named in the developer log.
  std::string lines;
  // The lines are joined into one text, so the search below depends neither on their order nor on
  // what else was logged.
  for (const auto& record : dev.take()) lines += record.text + "\n";
  for (const char* line : {"invalid 'room_id' length: 65", "invalid 'room_id' length: 0",
                           "invalid 'msg_pull_count': 51", "invalid 'query_count': 21"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  }
}

TEST_F(ChatroomMembershipApi, JoinAnswersTheRoomsInformationAndPullsItsMessages) {
  answer(&RoomPeer::join, [](const ReceivedFrame& frame) {
    pb::PbJoinChatroomResponse answer;
    answer.set_place_holder(0);
    answer.set_session_id("s-" + frame.target_id);
    answer.set_create_time(1234);
    answer.set_member_count(7);
    answer.set_ban_state(5);
    answer.set_whitelist_state(1);
    return Answer{.body = body_of(answer)};
  });
  // The four numbers are creation time, member count, ban state and whitelist state, each
  // different, so a mix-up between two of them would show.
  EXPECT_EQ(join(kRoomA, 10), Joined(ChatroomJoinedInfo::from_answer(1234, 7, 5, 1)));
  EXPECT_EQ(statuses_of(kRoomA, 2), (Strings{kRoomA + " Joining", kRoomA + " Joined"}));
  expect_content("P-join_chatroom-T", R"({"room_id":"room-a","msg_pull_count":10})");
  expect_content("P-join_chatroom-R", R"({"result":""})");
  // The join itself carries no count; the pull that follows it does.
  ASSERT_TRUE(testing::wait_until([&] { return !queries("chrmPull").empty(); }));
  // The 10 given to the join must turn up here, in the pull.
  const auto pull = RoomPeer::strict<pb::PbPullChatroomMessageRequest>(queries("chrmPull")[0]);
  EXPECT_EQ(pull.msg_count(), 10);
  EXPECT_EQ(queries("joinChrm").size(), 1u);
  EXPECT_TRUE(testing::wait_until([&] { return timer_runs(); }));

  // This kind of join goes out under a topic of its own, joinChrmR, so the server can tell it from
  // a plain join.
  const auto existing =
      call<Joined>([&](auto cb) { engine().join_existing_chatroom("room-b", 0, std::move(cb)); });
  EXPECT_TRUE(existing);
  expect_content("P-join_existing_chatroom-R", R"({"result":""})");
  ASSERT_EQ(queries("joinChrmR").size(), 1u);
  EXPECT_EQ(queries("joinChrmR")[0].target_id, "room-b");
}

TEST_F(ChatroomMembershipApi, CallsWhileDisconnectedFailAndKeepTheStoredData) {
  // Stored while the user is still connected. The two lookups at the end come after the next
  // connect and must find the same data.
  store_room_data(kRoomA);
  disconnect();
  EXPECT_EQ(join(kRoomA), Joined(std::unexpected(EngineError::ConnectionClosed)));
  EXPECT_EQ(quit(kRoomA), Quit(std::unexpected(EngineError::ConnectionClosed)));
  EXPECT_EQ(call<Info>([&](auto cb) {
              engine().get_chatroom_info(kRoomA, 1, HistoryOrder::Ascending, std::move(cb));
            }),
            Info(std::unexpected(EngineError::ConnectionClosed)));
  // Both records are written although nothing was sent: the call with its arguments, and the
  // result with the error's name.
  EXPECT_EQ(contents("P-join_chatroom-T"), Strings{R"({"room_id":"room-a","msg_pull_count":0})"});
  EXPECT_EQ(contents("P-join_chatroom-R"), Strings{R"({"result":"ConnectionClosed"})"});
  EXPECT_EQ(contents("P-quit_chatroom-R"), Strings{R"({"result":"ConnectionClosed"})"});
  EXPECT_EQ(contents("P-get_chatroom_info-T"),
            Strings{R"({"room_id":"room-a","query_count":1,"order":"Ascending"})"});
  // A failed check touches neither the room, nor the timer, nor the room's
  // data, found again by the next connect.
  EXPECT_EQ(rooms().count(kRoomA), 0u);
  EXPECT_TRUE(contents("P-chatroom_ack_pending-S").empty());
  EXPECT_FALSE(timer_runs());
  connect_user();
  EXPECT_TRUE(conversation_stored(kRoomA));
  EXPECT_TRUE(kv_stored(kRoomA));
}

TEST_F(ChatroomMembershipApi, InfoAnswersTheMembersInTheServersOrder) {
  answer(&RoomPeer::info, [](const ReceivedFrame& frame) {
    const auto asked = RoomPeer::strict<pb::PbGetChatroomInfoRequest>(frame);
    EXPECT_EQ(asked.query_count(), 2);
    EXPECT_EQ(asked.order(), 1);  // ascending on the wire
    pb::PbGetChatroomInfoResponse answer;
    answer.set_total_user_count(40);
    // The server lists time 200 before time 100 although ascending order was asked for. The result
    // must keep that sequence, which shows that the engine does not sort the members itself.
    for (const auto& [user, time] : {std::pair{"u2", 200}, std::pair{"u1", 100}}) {
      auto* member = answer.add_user_info_vec();
      member->set_user_id(user);
      member->set_join_time(time);
    }
    return Answer{.body = body_of(answer)};
  });
  const auto info = call<Info>([&](auto cb) {
    engine().get_chatroom_info(kRoomA, 2, HistoryOrder::Ascending, std::move(cb));
  });
  // 40 is the server's total for the room and is independent of the two members listed.
  EXPECT_EQ(info, Info(ChatroomInfo{kRoomA, {{"u2", 200}, {"u1", 100}}, 40, true}));
  expect_content("P-get_chatroom_info-R", R"({"result":""})");
  // The member info keeps no room state.
  EXPECT_EQ(rooms().count(kRoomA), 0u);

  // Replaces the handler above, so the second call of the same room meets a refusal.
  answer(&RoomPeer::info, [](const ReceivedFrame&) { return Answer{.status = 23410}; });
  EXPECT_EQ(call<Info>([&](auto cb) {
              engine().get_chatroom_info(kRoomA, 2, HistoryOrder::Descending, std::move(cb));
            }),
            Info(std::unexpected(EngineError::ChatroomNotExist)));
  expect_content("P-get_chatroom_info-R", R"({"result":"ChatroomNotExist"})");
}

// Each case uses a fresh room, so its first two status changes belong to this join alone. After
// Kicked and NotExist the engine drops the room's entry; after IsFull the entry stays, with the
// failed status.
TEST_F(ChatroomMembershipApi, JoinRefusalsFailTheRoomAndForgetAGoneOne) {
  struct Case {
    std::uint16_t status;
    EngineError error;
    bool entry_kept;
  };
  const Case cases[] = {
      {23409, EngineError::ChatroomKicked, false},
      {23410, EngineError::ChatroomNotExist, false},
      {23411, EngineError::ChatroomIsFull, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string room = "refused-" + std::to_string(++n);
    SCOPED_TRACE(room);
    // The status is copied into the handler, which stays registered after this iteration has
    // ended.
    answer(&RoomPeer::join,
           [status = c.status](const ReceivedFrame&) { return Answer{.status = status}; });
    EXPECT_EQ(join(room), Joined(std::unexpected(c.error)));
    EXPECT_EQ(statuses_of(room, 2),
              (Strings{room + " Joining", room + " JoinFailed " + std::string(c.error.name())}));
    EXPECT_EQ(rooms().count(room), c.entry_kept ? 1u : 0u);
  }
}

// The gate keeps the first join's answer back, so the second join certainly arrives while the
// first is under way.
TEST_F(ChatroomMembershipApi, TwoJoinsOfOneRoomGoOutOneAfterTheOther) {
  hold_joins();
  OneResult<Joined> first;
  OneResult<Joined> second;
  join(kRoomA, first);
  ASSERT_TRUE(gate.wait_entered());
  // Stored only after the first join has reached the server, so it is the second join that has to
  // clear it.
  store_room_data(kRoomA);
  join(kRoomA, second);
  // The second join clears the room's data at once and waits its turn.
  ASSERT_TRUE(testing::wait_until([&] { return parked(kRoomA) == Strings{"joinChrm"}; }));
  EXPECT_FALSE(conversation_stored(kRoomA));
  EXPECT_FALSE(kv_stored(kRoomA));
  gate.open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Joined comes between the two Joinings: the second join goes out only after the first one's
  // answer.
  EXPECT_EQ(statuses_of(kRoomA, 4), (Strings{kRoomA + " Joining", kRoomA + " Joined",
                                             kRoomA + " Joining", kRoomA + " Joined"}));
  EXPECT_EQ(queries("joinChrm").size(), 2u);
  EXPECT_TRUE(parked(kRoomA).empty());
}

// The quit must not overtake the join: it is parked until the answer arrives and then sent, so the
// room passes through Joined before Leaving.
TEST_F(ChatroomMembershipApi, QuitWhileJoiningWaitsForTheJoinsAnswer) {
  hold_joins();
  OneResult<Joined> joined;
  OneResult<Quit> quitted;
  join(kRoomA, joined);
  ASSERT_TRUE(gate.wait_entered());
  engine().quit_chatroom(kRoomA, quitted.callback());
  ASSERT_TRUE(testing::wait_until([&] { return parked(kRoomA) == Strings{"exitChrm"}; }));
  // Checked while the gate is still closed; after gate.open() the quit may be sent at any moment.
  EXPECT_TRUE(queries("exitChrm").empty());
  gate.open();
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(quitted.get(), Quit());
  EXPECT_EQ(statuses_of(kRoomA, 4), (Strings{kRoomA + " Joining", kRoomA + " Joined",
                                             kRoomA + " Leaving", kRoomA + " Left"}));
  expect_content("P-quit_chatroom-R", R"({"result":""})");
  // Searched for among all the marks, since other steps of the join and quit may have written
  // their own.
  const auto marks = contents("P-chatroom_ack_pending-S");
  EXPECT_NE(
      std::find(marks.begin(), marks.end(),
                R"({"room_id":"room-a","ack_pending":false,"method":"chatroom.quit_chatroom"})"),
      marks.end());
}

// A quit needs no entry for the room: it is sent all the same and gives the usual Leaving and
// Left. When the server refuses one, the host hears the error but the stored data is removed
// anyway.
TEST_F(ChatroomMembershipApi, QuitOfAnUnknownRoomIsSentAndAFailedOneStillClearsTheRoom) {
  EXPECT_EQ(quit("never-joined"), Quit());
  EXPECT_EQ(statuses_of("never-joined", 2), (Strings{"never-joined Leaving", "never-joined Left"}));
  EXPECT_EQ(queries("exitChrm").size(), 1u);

  ASSERT_TRUE(join(kRoomA));
  store_room_data(kRoomA);
  answer(&RoomPeer::quit, [](const ReceivedFrame&) { return Answer{.status = 23406}; });
  EXPECT_EQ(quit(kRoomA), Quit(std::unexpected(EngineError::NotInChatroom)));
  // The fourth change of this room: Joining, Joined, Leaving and then the failure.
  EXPECT_EQ(statuses_of(kRoomA, 4).back(), kRoomA + " LeaveFailed NotInChatroom");
  // The clean-up follows the callback.
  EXPECT_TRUE(
      testing::wait_until([&] { return !conversation_stored(kRoomA) && !kv_stored(kRoomA); },
                          testing::kDeadline, "the failed quit's clean-up"));
}

TEST_F(ChatroomMembershipApi, LogoutFailsTheRoomsDropsTheParkedJoinsAndEndsTheTimer) {
  ASSERT_TRUE(join(kRoomA));
  // The second room's join is never answered: a later join of it waits.
  answer(&RoomPeer::join, [](const ReceivedFrame&) { return Answer{.silent = true}; });
  OneResult<Joined> unanswered;
  OneResult<Joined> waiting;
  join("room-b", unanswered);
  // The first of the two queries is room-a's join, the second the unanswered one of room-b.
  // Waiting for it makes sure that the next join finds one under way.
  ASSERT_TRUE(testing::wait_until([&] { return queries("joinChrm").size() == 2; }));
  join("room-b", waiting);
  ASSERT_TRUE(testing::wait_until([&] { return parked("room-b") == Strings{"joinChrm"}; }));

  disconnect();
  // Dropped with the rooms, or, when the closing link answered the join under
  // way first, sent after it and refused for want of a link: once either way.
  const auto dropped = waiting.get();
  // Fatal, because error() may be read only when the result holds no value.
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error() == EngineError::RequestCanceled ||
              dropped.error() == EngineError::ConnectionClosed)
      << dropped.error().name();
  EXPECT_FALSE(unanswered.get());
  EXPECT_EQ(statuses_of(kRoomA, 3).back(), kRoomA + " JoinFailed ConnectionClosed");
  // The rooms and the timer go in the background of the logout, so both are waited for together.
  ASSERT_TRUE(testing::wait_until([&] { return rooms().empty() && !timer_runs(); }));
  EXPECT_TRUE(parked("room-b").empty());

  // Removes the silent handler, so that joins are answered again. The new join then has to bring
  // the timer back.
  answer(&RoomPeer::join, nullptr);
  connect_user();
  ASSERT_TRUE(join("room-c"));
  EXPECT_TRUE(testing::wait_until([&] { return timer_runs(); }));
}

// Three calls in different states are open at the stop: a join and an info query that the server
// has received, and a join still parked. Each has to end with EngineDropped, unlike the logout
// above, which ends its joins with other errors.
TEST_F(ChatroomMembershipApi, AnEngineStopAnswersEveryCallOnce) {
  answer(&RoomPeer::join, [](const ReceivedFrame&) { return Answer{.silent = true}; });
  answer(&RoomPeer::info, [](const ReceivedFrame&) { return Answer{.silent = true}; });
  OneResult<Joined> unanswered;
  OneResult<Joined> waiting;
  OneResult<Info> info;
  join(kRoomA, unanswered);
  engine().get_chatroom_info(kRoomA, 1, HistoryOrder::Descending, info.callback());
  // Both queries must have arrived before the stop, otherwise the test would not cover calls that
  // wait for an answer.
  ASSERT_TRUE(testing::wait_until(
      [&] { return queries("joinChrm").size() == 1 && queries("queryChrmI").size() == 1; }));
  join(kRoomA, waiting);
  ASSERT_TRUE(testing::wait_until([&] { return parked(kRoomA) == Strings{"joinChrm"}; }));
  shut_down();
  EXPECT_EQ(unanswered.get(), Joined(std::unexpected(EngineError::EngineDropped)));
  EXPECT_EQ(waiting.get(), Joined(std::unexpected(EngineError::EngineDropped)));
  EXPECT_EQ(info.get(), Info(std::unexpected(EngineError::EngineDropped)));
}

// First the plain case: the new room replaces the old one. Then the same with a join held at the
// server and a quit parked behind it, where each caller must still get one answer.
TEST_F(ChatroomSingleRoom, JoiningAnotherRoomForgetsTheFirstWithoutAQuit) {
  ASSERT_TRUE(join(kRoomA));
  ASSERT_TRUE(join("room-b"));
  auto known = rooms();
  EXPECT_EQ(known.count(kRoomA), 0u);
  EXPECT_EQ(known.count("room-b"), 1u);

  // A quit parked behind a join is dropped with its room: answered at once.
  hold_joins();
  OneResult<Joined> again;
  OneResult<Quit> quitting;
  OneResult<Joined> other;
  join(kRoomA, again);
  ASSERT_TRUE(gate.wait_entered());
  engine().quit_chatroom(kRoomA, quitting.callback());
  ASSERT_TRUE(testing::wait_until([&] { return parked(kRoomA) == Strings{"exitChrm"}; }));
  // Stored once the quit is parked, so its removal has to come from what happens afterwards.
  store_room_data(kRoomA);
  join("room-b", other);
  // Answered while the gate is still closed, so the dropped quit does not wait for the join it was
  // parked behind.
  EXPECT_EQ(quitting.get(), Quit(std::unexpected(EngineError::RequestCanceled)));
  gate.open();
  EXPECT_TRUE(other.get());
  // The server took the held join: its caller hears so, though the room's
  // stay it was sent in is gone.
  EXPECT_TRUE(again.get());
  EXPECT_TRUE(queries("exitChrm").empty());
  // The quit that never went out still deletes the room's data, and brings
  // back no entry for the forgotten room.
  EXPECT_TRUE(
      testing::wait_until([&] { return !conversation_stored(kRoomA) && !kv_stored(kRoomA); },
                          testing::kDeadline, "the dropped quit's clean-up"));
  EXPECT_EQ(rooms().count(kRoomA), 0u);
}

// A second join of the room forgets the first one's stay and goes out at
// once: the first join's held answer changes nothing of the new stay, but
// its caller hears what the server answered.
TEST_F(ChatroomSingleRoom, TwoJoinsOfOneRoomBothHearTheServer) {
  hold_joins();
  OneResult<Joined> first;
  OneResult<Joined> second;
  join(kRoomA, first);
  ASSERT_TRUE(gate.wait_entered());
  join(kRoomA, second);
  // Two Joinings in a row: here the second join does not wait for the first one's answer, unlike
  // in the multi-room test.
  EXPECT_EQ(statuses_of(kRoomA, 2), (Strings{kRoomA + " Joining", kRoomA + " Joining"}));
  gate.open();
  const Joined first_result = first.get();
  EXPECT_TRUE(first_result);
  EXPECT_EQ(first_result, second.get());
  // Only one Joined follows the two Joinings, although the server answered both joins.
  EXPECT_EQ(statuses_of(kRoomA, 3).back(), kRoomA + " Joined");
  EXPECT_EQ(queries("joinChrm").size(), 2u);
  const auto known = rooms();
  ASSERT_EQ(known.count(kRoomA), 1u);
  EXPECT_EQ(known.at(kRoomA).status.kind(), ChatroomStatus::Kind::Joined);
  EXPECT_EQ(contents("P-join_chatroom-R"), (Strings{R"({"result":""})", R"({"result":""})"}));
}

// The quit of a room is on the wire when another room is joined, which
// forgets the first one: the server's acceptance still reaches the caller,
// the room's data goes, and no entry comes back for it.
TEST_F(ChatroomSingleRoom, AQuitAcceptedAfterAnotherRoomWasJoinedSucceeds) {
  ASSERT_TRUE(join(kRoomA));
  store_room_data(kRoomA);
  // Blocks in the server's quit handler, so the quit has been received but stays unanswered until
  // the gate opens.
  answer(&RoomPeer::quit, [this](const ReceivedFrame&) {
    gate.pass();
    return Answer{};
  });
  OneResult<Quit> quitting;
  OneResult<Joined> other;
  engine().quit_chatroom(kRoomA, quitting.callback());
  // Without this wait, the other join could forget the room before its quit was sent, and the quit
  // would be dropped instead of accepted.
  ASSERT_TRUE(gate.wait_entered());
  join("room-b", other);
  EXPECT_EQ(statuses_of("room-b", 1), Strings{"room-b Joining"});
  gate.open();
  EXPECT_EQ(quitting.get(), Quit());
  EXPECT_TRUE(other.get());
  expect_content("P-quit_chatroom-R", R"({"result":""})");
  EXPECT_TRUE(
      testing::wait_until([&] { return !conversation_stored(kRoomA) && !kv_stored(kRoomA); },
                          testing::kDeadline, "the accepted quit's clean-up"));
  EXPECT_EQ(rooms().count(kRoomA), 0u);
  // The success goes to the caller only. The forgotten room has no entry whose status could
  // change, so Leaving remains its last status.
  EXPECT_EQ(statuses_of(kRoomA, 3).back(), kRoomA + " Leaving");
}

// The host enters the room again from the quit's callback: the quit's
// clean-up is over by then, so what the new stay pulls and synchronises
// stays stored.
TEST_F(ChatroomMembershipApi, ARejoinFromTheQuitsCallbackKeepsWhatItPulls) {
  ASSERT_TRUE(join(kRoomA));
  // The first stay's synchronisation must be over before data is stored, or its answer could still
  // write among the rows this test watches.
  ASSERT_TRUE(testing::wait_until([&] { return rooms()[kRoomA].is_kv_synced; }));
  store_room_data(kRoomA);
  // The new stay's first pull brings a message, once the room is Joined
  // again (a pull answer of a room not Joined is dropped); its
  // synchronisation brings an entry.
  answer(&RoomPeer::pull, [this](const ReceivedFrame& frame) {
    (void)statuses_of(kRoomA, 6);
    pb::PbPullMessageResponse page;
    pb::PbMessage* m = page.add_message_list();
    m->set_sender_id("bob");
    m->set_conversation_type(4);
    m->set_target_id(frame.target_id);
    m->set_object_name("VL:TxtMsg");
    m->set_content(R"({"content":"pulled"})");
    m->set_send_time(1'700'000'000'000);
    m->set_attr_status(0);
    m->set_msg_uid("pulled-1");
    page.set_recv_time(1'700'000'000'000);
    return Answer{.body = body_of(page)};
  });
  answer(&RoomPeer::kv, [](const ReceivedFrame&) {
    pb::PbChatroomGetKvResponse body;
    pb::PbChatroomKvInfo* e = body.add_kv_vec();
    e->set_key("k");
    e->set_value("synced");
    e->set_version(2);
    body.set_version(2);
    return Answer{.body = body_of(body)};
  });
  // The entries' lock, which the quit's removal of the room's entries
  // takes: held, the clean-up cannot end.
  auto& entries_lock = context()->chatroom_kv_sync_lock;
  // Taken before the quit, so that the clean-up is sure to be stopped halfway and a callback made
  // too early would find the data still there.
  auto held = entries_lock.try_lock();
  ASSERT_TRUE(held);
  // Shared by the test and the callback, which may run on different threads; the mutex covers both
  // fields, and the shared pointer keeps them alive for whichever ends last.
  struct AtCallback {
    std::mutex mutex;
    std::optional<Quit> result;
    bool data_left = false;
  };
  auto at = std::make_shared<AtCallback>();
  OneResult<Joined> rejoined;
  engine().quit_chatroom(kRoomA, [this, at, again = rejoined.callback()](Quit result) mutable {
    // Looked up before the rejoin, because a join clears the room's stored data itself and would
    // hide a clean-up that had not finished.
    const bool data_left = kv_stored(kRoomA);
    engine().join_chatroom(kRoomA, 5, std::move(again));
    std::lock_guard lock(at->mutex);
    at->result = result;
    at->data_left = data_left;
  });
  // A waiter on the lock shows that the quit's clean-up has reached the removal of the entries.
  // Only then is the lock released.
  ASSERT_TRUE(testing::wait_until([&] { return entries_lock.queued() >= 1; }));
  held->unlock();
  held.reset();
  EXPECT_TRUE(rejoined.get());
  {
    std::lock_guard lock(at->mutex);
    ASSERT_TRUE(at->result.has_value());
    EXPECT_EQ(*at->result, Quit());
    EXPECT_FALSE(at->data_left) << "the quit's callback came before its clean-up";
  }
  // Two levels are checked: the read itself has to succeed, and the optional inside it has to hold
  // a message.
  auto pulled_stored = [&] {
    auto found = run(db().get_message_by_uid("pulled-1"));
    return found && found->has_value();
  };
  auto synced_stored = [&] {
    // The value has to be the one from the new stay's synchronisation; an older entry under the
    // same key would not count.
    const auto found = run(db().get_chatroom_kv_by_keys(kRoomA, {"k"}));
    return found && found->size() == 1 && found->front().value == "synced";
  };
  EXPECT_TRUE(testing::wait_until([&] { return pulled_stored() && synced_stored(); },
                                  testing::kDeadline, "the rejoin's message and entry"));
  // The complete sequence of both stays: the rejoin starts only after Left.
  EXPECT_EQ(statuses_of(kRoomA, 6),
            (Strings{kRoomA + " Joining", kRoomA + " Joined", kRoomA + " Leaving", kRoomA + " Left",
                     kRoomA + " Joining", kRoomA + " Joined"}));
}

TEST_F(ChatroomQuietRoom, AJoinedRoomIsPulledAndSynchronisedAgainAfterTheDelay) {
  ASSERT_TRUE(join(kRoomA, 5));
  // The first pull and synchronisation belong to the join; nothing else in this test asks for a
  // second, so it has to come from the delay. Having two of each also makes sent[1] below valid.
  ASSERT_TRUE(testing::wait_until(
      [&] { return queries("chrmPull").size() >= 2 && queries("pullKV").size() >= 2; },
      testing::kDeadline, "the delayed pull and synchronisation"));
  for (const char* topic : {"chrmPull", "pullKV"}) {
    SCOPED_TRACE(topic);
    const auto sent = queries(topic);
    EXPECT_EQ(sent[1].target_id, kRoomA);
    // Measured by the arrival times at the server. Only the lower bound is checked, since a busy
    // machine can make the gap longer than 300 ms but a correct delay cannot make it shorter.
    EXPECT_GE(sent[1].received_at - sent[0].received_at, Millis{300});
  }
}

}  // namespace
}  // namespace vlim::test
