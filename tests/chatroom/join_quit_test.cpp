// Chat-room join, quit and member page: what a join answer leaves in the
// room's state and stores, which first pull it starts, what it reports and
// in which order; the quit's status and session; the member page; all
// against the strict test server or through the answer handlers directly.
#include <gtest/gtest.h>

#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/chatroom/join_quit_support.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

pb::PbJoinChatroomResponse join_answer(std::optional<std::string> session,
                                       std::int64_t join_time = 0) {
  pb::PbJoinChatroomResponse answer;
  answer.set_place_holder(0);
  if (session) answer.set_session_id(*session);
  if (join_time != 0) answer.set_join_time(join_time);
  return answer;
}

class ChatroomJoin : public ::testing::Test, public JoinQuitFixture {
 protected:
  // Pulls stay unanswered: an answer would move the pull time the tests
  // look at.
  ChatroomJoin() {
    peer.answer = [](const SeenPull&) { return Answer{.silent = true}; };
  }

  // Runs the answer handler of a join of `room` and gives the callback's
  // result.
  Result<ChatroomJoinedInfo> answer_join(const std::string& room, EngineError status,
                                         std::optional<Bytes> body, std::uint64_t count = 0,
                                         bool is_rejoin = false, bool is_exist = false) {
    const std::string key = room + " join";
    VmspQuery query = fx.engine->request_builder.build_join_existing_chatroom(
        room, count, is_rejoin, is_exist, join_callback(key));
    run(query.request->deal_with_response(fx.engine, status, kAnswerTime, {}, std::move(body)));
    EXPECT_EQ(joins.count(key), 1u) << room;
    return joins.wait_for(key).value_or(std::unexpected(EngineError::NotSupportedYet));
  }
};

// A successful answer: the session decides whether the room's stored
// messages go, the pull time and the rejoin flag decide the first pull.
TEST_F(ChatroomJoin, SessionPullTimeAndFirstPull) {
  struct Case {
    const char* room;
    const char* stored_session;
    std::optional<std::string> answer_session;
    std::int64_t pull_time;      // the room's before the answer
    std::int64_t newest_stored;  // send time of the room's stored message
    bool is_rejoin;
    std::uint64_t count;
    bool messages_kept;
    std::optional<std::pair<std::int64_t, std::int32_t>> first_pull;  // time, count
    std::int64_t pull_time_after;
  };
  constexpr std::int64_t kJoinTime = 4000;
  const std::vector<Case> cases = {
      {"same-session", "s1", "s1", 0, 1000, false, 0, true, std::nullopt, kJoinTime},
      {"no-stored-session", "", "s2", 0, 1000, false, 0, true, std::nullopt, kJoinTime},
      {"new-session", "s1", "s2", 0, 1000, false, 0, false, std::nullopt, kJoinTime},
      {"answer-without-session", "s1", std::nullopt, 0, 1000, false, 0, false, std::nullopt,
       kJoinTime},
      {"first-join-pulls-count", "", "s1", 0, 1000, false, 10, true, {{0, 10}}, kJoinTime},
      // A plain join starts from 0 whatever the room holds.
      {"join-keeps-stored-pull-time", "s1", "s1", 2000, 3000, false, 0, true, {{2000, 0}}, 2000},
      {"rejoin-after-newest-message", "s1", "s1", 2000, 3000, true, 0, true, {{3000, 0}}, 2000},
      {"rejoin-after-pull-time", "s1", "s1", 2000, 1000, true, 5, true, {{2000, 5}}, 2000},
  };
  for (const Case& c : cases) {
    const std::string room = c.room;
    run(rooms().set_session_id(room, c.stored_session));
    if (c.pull_time != 0) run(rooms().set_pull_time(room, c.pull_time));
    run(rooms().set_ack_pending(room, true, "test"));
    store_room_message(room, room + "-m", c.newest_stored);
    run(fx.engine->set_chatroom_status(room, ChatroomStatus::joining()));

    const auto got =
        answer_join(room, EngineError::Success, body_of(join_answer(c.answer_session, kJoinTime)),
                    c.count, c.is_rejoin);
    ASSERT_TRUE(got) << room;
    const auto e = entry(room);
    ASSERT_TRUE(e) << room;
    EXPECT_EQ(e->session_id, c.answer_session.value_or("")) << room;
    EXPECT_EQ(stored(room + "-m").has_value(), c.messages_kept) << room;
    EXPECT_EQ(e->msg_pull_count, static_cast<std::int64_t>(c.count)) << room;
    EXPECT_EQ(e->status.kind(), ChatroomStatus::Kind::Joined) << room;
    if (c.first_pull) {
      ASSERT_TRUE(wait_pulls_of(room, 1)) << room;
    } else {
      // The mark the test set was cleared by the answer, not by a pull.
      EXPECT_FALSE(e->ack_pending) << room;
    }
    settle();
    const auto pulls = pulls_of(room);
    if (c.first_pull) {
      ASSERT_EQ(pulls.size(), 1u) << room;
      EXPECT_EQ(pulls[0].pull_time, c.first_pull->first) << room;
      EXPECT_EQ(pulls[0].count, c.first_pull->second) << room;
    } else {
      EXPECT_TRUE(pulls.empty()) << room;
    }
    EXPECT_EQ(await(rooms().get_pull_time(room)), c.pull_time_after) << room;
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// Only bits 0 to 2 of ban_state and bit 0 of whitelist_state count; the
// callback and the Joined status carry the same information.
TEST_F(ChatroomJoin, JoinedInformation) {
  struct Case {
    const char* room;
    std::optional<std::int32_t> ban_state, whitelist_state;
    ChatroomJoinedInfo expected;
  };
  const std::vector<Case> cases = {
      {"ban-5", 5, std::nullopt, {1234, 56, true, false, true, false}},
      {"ban-8", 8, 1, {1234, 56, false, false, false, true}},
      {"ban-2-whitelist-2", 2, 2, {1234, 56, false, true, false, false}},
      {"absent", std::nullopt, std::nullopt, {0, 0, false, false, false, false}},
  };
  for (const Case& c : cases) {
    pb::PbJoinChatroomResponse answer = join_answer("s");
    if (c.ban_state || c.whitelist_state) {
      answer.set_create_time(1234);
      answer.set_member_count(56);
    }
    if (c.ban_state) answer.set_ban_state(*c.ban_state);
    if (c.whitelist_state) answer.set_whitelist_state(*c.whitelist_state);
    run(fx.engine->set_chatroom_status(c.room, ChatroomStatus::joining()));
    EXPECT_EQ(answer_join(c.room, EngineError::Success, body_of(answer)),
              Result<ChatroomJoinedInfo>(c.expected))
        << c.room;
    EXPECT_EQ(events->last_status(c.room, ChatroomStatus::joined(c.expected)),
              ChatroomStatus::joined(c.expected))
        << c.room;
  }
}

// A failed join: JoinFailed with the code, reported before the callback;
// the room keeps its pull count and existence flag, unless the server says
// it is gone or the user was kicked.
TEST_F(ChatroomJoin, FailuresLeaveJoinFailedOrNoEntry) {
  pb::PbJoinChatroomResponse no_place_holder = join_answer("s");
  no_place_holder.clear_place_holder();
  struct Case {
    const char* room;
    EngineError status;
    std::optional<Bytes> body;
    EngineError expected;
    bool entry_kept;
  };
  const std::vector<Case> cases = {
      {"not-exist", EngineError::ChatroomNotExist, std::nullopt, EngineError::ChatroomNotExist,
       false},
      {"kicked", EngineError::ChatroomKicked, std::nullopt, EngineError::ChatroomKicked, false},
      {"timed-out", EngineError::SocketRecvTimeout, std::nullopt, EngineError::SocketRecvTimeout,
       true},
      {"refused-with-body", EngineError::ChatroomIsFull, body_of(join_answer("s")),
       EngineError::ChatroomIsFull, true},
      {"no-body", EngineError::Success, std::nullopt, EngineError::NetDataParserFailed, true},
      {"no-place-holder", EngineError::Success, body_of(no_place_holder),
       EngineError::NetDataParserFailed, true},
  };
  for (const Case& c : cases) {
    const std::string room = c.room;
    run(rooms().set_session_id(room, "kept"));
    run(fx.engine->set_chatroom_status(room, ChatroomStatus::joining()));
    const auto got = answer_join(room, c.status, c.body, 7, false, true);
    EXPECT_EQ(got, Result<ChatroomJoinedInfo>(std::unexpected(c.expected))) << room;
    EXPECT_EQ(events->heard(room, 2),
              (std::vector<std::string>{room + " Joining", room + " JoinFailed"}))
        << room;
    EXPECT_EQ(events->callbacks(room), std::vector<std::string>{room + " join callback"}) << room;
    EXPECT_EQ(events->statuses(room).back(), ChatroomStatus::join_failed(c.expected)) << room;
    const auto e = entry(room);
    ASSERT_EQ(e.has_value(), c.entry_kept) << room;
    if (!e) continue;
    EXPECT_EQ(e->status, ChatroomStatus::join_failed(c.expected)) << room;
    EXPECT_EQ(e->msg_pull_count, 7) << room;
    EXPECT_TRUE(e->is_exist) << room;
    EXPECT_EQ(e->session_id, "kept") << room;
  }
}

// Against the server: the topic and target of both joins, a new session
// wiping the room's messages, Joined heard, and the first pull with the
// join's count.
TEST_F(ChatroomJoin, JoinAgainstTheServer) {
  for (const bool is_exist : {false, true}) {
    const std::string room = is_exist ? "existing" : "plain";
    run(rooms().set_session_id(room, "s1"));
    store_room_message(room, room + "-m", 1000);
    room_peer.join = [](const ReceivedFrame&) {
      return Answer{.body = body_of(join_answer("s2", 5000))};
    };
    send_join(room, 10, is_exist, room + " join");
    ASSERT_TRUE(joins.got_once(room + " join", ChatroomJoinedInfo{})) << room;

    const auto frames = query_frames(fx.server, is_exist ? "joinChrmR" : "joinChrm");
    ASSERT_EQ(frames.size(), 1u) << room;
    EXPECT_EQ(frames[0].target_id, room);
    EXPECT_EQ(frames[0].qos, 1);
    EXPECT_EQ(decode_raw(frames[0].body), "1: 0\n");
    EXPECT_EQ(events->heard(room, 2),
              (std::vector<std::string>{room + " Joining", room + " Joined"}));
    EXPECT_EQ(events->callbacks(room), std::vector<std::string>{room + " join callback"});
    EXPECT_EQ(await(rooms().get_session_id(room)), "s2");
    EXPECT_FALSE(stored(room + "-m"));
    ASSERT_TRUE(wait_pulls_of(room, 1));
    settle();
    const auto pulls = pulls_of(room);
    ASSERT_EQ(pulls.size(), 1u) << room;
    EXPECT_EQ(pulls[0].pull_time, 0);
    EXPECT_EQ(pulls[0].count, 10);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// With local key/value storage on, the join synchronises the room's
// entries from version 0 whatever it holds, before the caller hears;
// with it off, or without navigation data, nothing is synchronised.
TEST_F(ChatroomJoin, KeyValueSynchronisationFollowsWithLocalStorageOn) {
  fx.server.on_query("pullKV", Answer{.silent = true});
  for (const std::optional<bool> on :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    const std::string room = !on ? "no-navi" : *on ? "kv-on" : "kv-off";
    if (on) {
      NaviData navi;
      navi.chatroom_kv_storage = *on;
      run(fx.engine->env().set_navi_data(fx.engine->status_manager(), std::move(navi)));
    } else {
      run(fx.engine->env().clear_navi_data());
    }
    ASSERT_TRUE(await(fx.engine->db_agent().for_host_call().chatroom_sync_all_kvs(
        room, {TableChatroomKv{room, "k", "v", 3, "op"}}, 9)));
    send_join(room, 0, false, room + " join");
    ASSERT_TRUE(joins.got_once(room + " join", ChatroomJoinedInfo{})) << room;
    // The synchronisation was handed over before the callback: the marker
    // pull comes after it on the link.
    settle();
    const auto frames = query_frames(fx.server, "pullKV");
    std::vector<std::string> bodies;
    for (const auto& f : frames) {
      if (f.target_id == room) bodies.push_back(decode_raw(f.body));
    }
    EXPECT_EQ(bodies,
              on.value_or(false) ? std::vector<std::string>{"1: 0\n"} : std::vector<std::string>{})
        << room;
  }
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(ChatroomJoin, FailedJoinAgainstTheServer) {
  room_peer.join = [](const ReceivedFrame& f) {
    return Answer{.status = static_cast<std::uint16_t>(f.target_id == "gone"
                                                           ? EngineError::ChatroomNotExist
                                                           : EngineError::ChatroomIsFull)};
  };
  send_join("gone", 0, false, "gone join");
  send_join("full", 0, false, "full join");
  EXPECT_TRUE(joins.got_once("gone join", std::unexpected(EngineError::ChatroomNotExist)));
  EXPECT_TRUE(joins.got_once("full join", std::unexpected(EngineError::ChatroomIsFull)));
  EXPECT_FALSE(entry("gone"));
  const auto full = entry("full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, ChatroomStatus::join_failed(EngineError::ChatroomIsFull));
  EXPECT_TRUE(fx.server.no_errors());
}

// A quit asked for while the join is under way waits in the room's queue
// and goes out once the join's answer has been handled.
TEST_F(ChatroomJoin, QueuedQuitGoesOutAfterTheJoin) {
  const std::string room = "busy";
  run(rooms().add_request(
      room, fx.engine->request_builder.build_quit_chatroom(room, quit_callback(room + " quit"))));
  send_join(room, 0, false, room + " join");
  ASSERT_TRUE(quits.got_once(room + " quit", Result<void>{}));
  EXPECT_EQ(topics_of(room), (std::vector<std::string>{"joinChrm", "exitChrm"}));
  EXPECT_EQ(decode_raw(query_frames(fx.server, "exitChrm").at(0).body), "1: 0\n");
  EXPECT_EQ(events->heard(room, 4), (std::vector<std::string>{room + " Joining", room + " Joined",
                                                              room + " Leaving", room + " Left"}));
  EXPECT_EQ(events->callbacks(room),
            (std::vector<std::string>{room + " join callback", room + " quit callback"}));
  EXPECT_EQ(await(rooms().get_session_id(room)), "");
  EXPECT_TRUE(fx.server.no_errors());
}

// A join answer whose status change the room's table refuses still calls
// back once and still sends the room's next queued request. (A room still
// Leaving would keep it for its quit's answer.)
TEST_F(ChatroomJoin, RefusedStatusChangeStillCallsBackAndReplays) {
  const std::string room = "left";
  run(fx.engine->set_chatroom_status(room, ChatroomStatus::joining()));
  run(fx.engine->set_chatroom_status(room, ChatroomStatus::joined({})));
  run(fx.engine->set_chatroom_status(room, ChatroomStatus::leaving()));
  run(fx.engine->set_chatroom_status(room, ChatroomStatus::left()));
  run(rooms().add_request(
      room, fx.engine->request_builder.build_quit_chatroom(room, quit_callback(room + " quit"))));
  EXPECT_TRUE(answer_join(room, EngineError::Success, body_of(join_answer("s"))));
  EXPECT_TRUE(fx.logs->wait_for("P-set_chatroom_status-E", R"("refused_status":"Joined")"));
  ASSERT_TRUE(quits.got_once(room + " quit", Result<void>{}));
  EXPECT_EQ(topics_of(room), std::vector<std::string>{"exitChrm"});
  EXPECT_TRUE(fx.server.no_errors());
}

class ChatroomQuit : public ::testing::Test, public JoinQuitFixture {
 protected:
  void send_quit(const std::string& room, const std::string& key, Millis timeout = kWait) {
    run(fx.engine->set_chatroom_status(room, ChatroomStatus::leaving()));
    VmspQuery query = fx.engine->request_builder.build_quit_chatroom(room, quit_callback(key));
    query.timeout = timeout;
    run(fx.engine->send_query(std::move(query)));
  }
};

TEST_F(ChatroomQuit, AnswersGiveLeftOrLeaveFailed) {
  join("left");
  join("refused");
  run(rooms().set_session_id("left", "s1"));
  run(rooms().set_session_id("refused", "s1"));
  room_peer.quit = [](const ReceivedFrame& f) {
    return Answer{.status = static_cast<std::uint16_t>(
                      f.target_id == "left" ? 0 : EngineError::ChatroomNotExist)};
  };
  send_quit("left", "left quit");
  send_quit("refused", "refused quit");
  ASSERT_TRUE(quits.got_once("left quit", Result<void>{}));
  ASSERT_TRUE(quits.got_once("refused quit", std::unexpected(EngineError::ChatroomNotExist)));
  EXPECT_EQ(events->heard("left", 4),
            (std::vector<std::string>{"left Joining", "left Joined", "left Leaving", "left Left"}));
  EXPECT_EQ(events->callbacks("left"), std::vector<std::string>{"left quit callback"});
  EXPECT_EQ(await(rooms().get_session_id("left")), "");
  EXPECT_EQ(
      events->last_status("refused", ChatroomStatus::leave_failed(EngineError::ChatroomNotExist)),
      ChatroomStatus::leave_failed(EngineError::ChatroomNotExist));
  EXPECT_EQ(await(rooms().get_session_id("refused")), "s1");
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(ChatroomQuit, TimedOutQuitLeavesLeaveFailed) {
  join("silent");
  room_peer.quit = [](const ReceivedFrame&) { return Answer{.silent = true}; };
  send_quit("silent", "silent quit", Millis{100});
  ASSERT_TRUE(quits.got_once("silent quit", std::unexpected(EngineError::SocketRecvTimeout)));
  EXPECT_EQ(
      events->last_status("silent", ChatroomStatus::leave_failed(EngineError::SocketRecvTimeout)),
      ChatroomStatus::leave_failed(EngineError::SocketRecvTimeout));
  EXPECT_EQ(events->callbacks("silent").back(), "silent quit callback");
  EXPECT_TRUE(fx.server.no_errors());
}

// A join or quit dropped from the room's queue was never sent: its caller
// hears RequestCanceled once, and the room is not brought back.
TEST_F(ChatroomQuit, DroppedQueuedRequestsAreCanceledOnce) {
  const std::string room = "dropped";
  join(room);
  run(rooms().add_request(room, fx.engine->request_builder.build_join_existing_chatroom(
                                    room, 3, false, false, join_callback("dropped join"))));
  run(rooms().add_request(
      room, fx.engine->request_builder.build_quit_chatroom(room, quit_callback("dropped quit"))));
  run(rooms().clear_room(fx.engine, room));
  EXPECT_TRUE(joins.got_once("dropped join", std::unexpected(EngineError::RequestCanceled)));
  EXPECT_TRUE(quits.got_once("dropped quit", std::unexpected(EngineError::RequestCanceled)));
  EXPECT_FALSE(entry(room));
  EXPECT_EQ(events->heard(room, 2),
            (std::vector<std::string>{"dropped Joining", "dropped Joined"}));
  EXPECT_EQ(events->callbacks(room),
            (std::vector<std::string>{"dropped join callback", "dropped quit callback"}));
  EXPECT_TRUE(topics_of(room).empty());
}

class ChatroomInfoPage : public ::testing::Test, public JoinQuitFixture {};

// The member page: the order asked for is sent as 1 or 2 and comes back as
// given; an absent total counts 0; members keep the server's order.
TEST_F(ChatroomInfoPage, PageAgainstTheServer) {
  pb::PbGetChatroomInfoResponse two;
  for (const auto& [user, time] : {std::pair{"zed", 20}, std::pair{"amy", 10}}) {
    auto& m = *two.add_user_info_vec();
    m.set_user_id(user);
    m.set_join_time(time);
  }
  pb::PbGetChatroomInfoResponse none;
  none.set_total_user_count(7);
  room_peer.info = [&](const ReceivedFrame& f) {
    return Answer{.body = body_of(f.target_id == "asc" ? two : none)};
  };
  for (const bool ascending : {true, false}) {
    const std::string room = ascending ? "asc" : "desc";
    run(fx.engine->send_query(fx.engine->request_builder.build_get_chatroom_info(
        room, 20, ascending, infos.callback(room))));
  }
  EXPECT_TRUE(infos.got_once("asc", ChatroomInfo{"asc", {{"zed", 20}, {"amy", 10}}, 0, true}));
  EXPECT_TRUE(infos.got_once("desc", ChatroomInfo{"desc", {}, 7, false}));
  const auto frames = query_frames(fx.server, "queryChrmI");
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(decode_raw(f.body), f.target_id == "asc" ? "1: 20\n2: 1\n" : "1: 20\n2: 2\n");
    EXPECT_EQ(f.qos, 1);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(ChatroomInfoPage, UnreadableAnswersFail) {
  pb::PbGetChatroomInfoResponse no_user_id;
  no_user_id.add_user_info_vec()->set_join_time(1);
  const struct {
    const char* name;
    EngineError status;
    std::optional<Bytes> body;
    EngineError expected;
  } cases[] = {
      {"no-body", EngineError::Success, std::nullopt, EngineError::NetDataParserFailed},
      {"member-without-user-id", EngineError::Success, body_of(no_user_id),
       EngineError::NetDataParserFailed},
      {"refused", EngineError::ChatroomNotExist, body_of(no_user_id),
       EngineError::ChatroomNotExist},
  };
  for (const auto& c : cases) {
    VmspQuery query =
        fx.engine->request_builder.build_get_chatroom_info("r", 5, true, infos.callback(c.name));
    run(query.request->deal_with_response(fx.engine, c.status, kAnswerTime, {}, c.body));
    EXPECT_TRUE(infos.got_once(c.name, std::unexpected(c.expected))) << c.name;
  }
}

}  // namespace
}  // namespace vlim::test
