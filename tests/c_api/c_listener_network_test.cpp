// The host's event listeners of a connected C engine, each event raised
// through the engine's own paths: commands and notices the link server
// pushes, pulls it answers, navigation answers and the engine's own timers.
// Each C listener records its arguments as the host sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_listener_recording.h"
#include "tests/message_api/message_api_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/pb_body.h"
#include "tests/support/room_peer.h"
#include "tests/support/vmsp_test_server.h"
#include "vlim.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

// The sent time of the commands and the time the conversation-status
// notice carries.
constexpr std::int64_t kCommandTime = kFixtureNow + 1'000;

void on_events_connected(void* c, std::int32_t code, const char* user) {
  recorder_of(c).add(c, code, c_text(user));
}

// A message the link server pushes, received from `sender` in the
// conversation (`type`, `target`); a private one names no target.
pb::PbMessage pushed_message(std::string uid, std::string object_name, std::string content,
                             std::string sender = "peer", std::int32_t type = 1,
                             std::string target = "") {
  pb::PbMessage m;
  m.set_sender_id(std::move(sender));
  m.set_conversation_type(type);
  if (!target.empty()) m.set_target_id(std::move(target));
  m.set_object_name(std::move(object_name));
  m.set_content(std::move(content));
  m.set_send_time(kCommandTime);
  m.set_attr_status(0);
  m.set_msg_uid(std::move(uid));
  return m;
}

// A server command of `notify_type` ("s_cmd").
pb::PbRequestNotifyPullMessage pushed_command(std::int32_t notify_type, std::int64_t ntf_time,
                                              std::string room = "",
                                              std::optional<std::int32_t> event_type = {}) {
  pb::PbRequestNotifyPullMessage command;
  command.set_notify_type(notify_type);
  command.set_ntf_time(ntf_time);
  if (!room.empty()) command.set_room_id(std::move(room));
  if (event_type) command.set_event_type(*event_type);
  return command;
}

class CListenerEvents : public CListeners {
 protected:
  // A C engine with `timeouts`, not connected yet: the test sets its
  // listeners first.
  VlimEngine* events_engine(Timeouts timeouts = fixture_timeouts()) {
    return keep_engine(build(builder_for_servers(true, "events"), std::move(timeouts)));
  }
  // Connects `engine` as a host does and waits for its success.
  void connect_events_engine(VlimEngine* engine) {
    auto& connected = outliving<CCallRecorder>();
    keep_secret(kFixtureToken);
    vlim_engine_connect(engine, kFixtureToken, 0, &connected, on_events_connected);
    ASSERT_TRUE(connected.wait_for(1));
    ASSERT_EQ(connected.calls()[0].code, 0);
  }
  static EngineContext& engine_context(VlimEngine* engine) { return *engine->sync.context(); }

  // Pushes `body` on `topic` with a message id of its own.
  void push_body(std::string topic, const google::protobuf::Message& body) {
    vmsp.push(Push{.topic = std::move(topic), .message_id = ++push_id_, .body = body_of(body)});
  }

  // Waits for the `n`th call of `got` (from 1); its values.
  static std::string nth_values(CCallRecorder& got, std::size_t n) {
    if (!got.wait_for(n)) return "<no call " + std::to_string(n) + ">";
    return got.calls()[n - 1].values;
  }

  // The server side of the chat-room topics; a member, so that it outlives
  // the engine that queries it.
  RoomPeer room_peer;

 private:
  std::uint16_t push_id_ = 0;
};

// Recalls, read receipts and expansion changes pushed by the server as
// command messages: each reaches its C listener with the stored message or
// the command, its conversation and its values.
TEST_F(CListenerEvents, PushedCommandsReachTheirListeners) {
  NaviAnswer answer;
  answer.grp_rr_ver = "1";
  navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  VlimEngine* engine = events_engine();
  auto& got = outliving<CCallRecorder>();
  void* c = &got;
  ASSERT_EQ(vlim_engine_set_message_recalled_listener(engine, c, on_recalled), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_received_listener(engine, c, on_receipt), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_request_listener(engine, c, on_receipt_request), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_response_listener(engine, c, on_receipt_response), 0);
  ASSERT_EQ(vlim_engine_set_read_receipt_response_v2_listener(engine, c, on_receipt_v2), 0);
  ASSERT_EQ(vlim_engine_set_message_expansion_update_listener(engine, c, on_expansion_update), 0);
  ASSERT_EQ(vlim_engine_set_message_expansion_remove_listener(engine, c, on_expansion_remove), 0);
  connect_events_engine(engine);

  // What the commands act on: the peer's message, this user's group
  // message and an expandable message of the private conversation.
  EngineContext& e = engine_context(engine);
  store(e, uid_message(e, ConversationType::Private, "peer", "recalled-uid",
                       MessageDirection::Receive, "peer"));
  store(e, uid_message(e, ConversationType::Group, "group-1", "group-uid", MessageDirection::Send));
  auto expandable = uid_message(e, ConversationType::Private, "peer", "expandable-uid",
                                MessageDirection::Receive, "peer");
  expandable.is_ext_supported = true;
  expandable.ext_content = {{"a", "1"}};
  store(e, std::move(expandable));

  const std::string time = std::to_string(kCommandTime);
  struct Case {
    const char* name;
    pb::PbMessage command;
    std::string expected;
  };
  const Case cases[] = {
      {"recall",
       pushed_message(
           "recall-cmd", "VL:RcCmd",
           R"({"conversationType":1,"targetId":"peer","messageUId":"recalled-uid","sentTime":)" +
               time + "}"),
       "recalled recalled-uid/peer peer," + time + ",0"},
      {"private receipt",
       pushed_message("receipt-cmd", "VL:ReadNtf",
                      R"({"lastMessageSendTime":)" + time + R"(,"type":1})"),
       "receipt receipt-cmd/peer"},
      {"group receipt request",
       pushed_message("request-cmd", "VL:RRReqMsg", R"({"messageUId":"group-uid"})", "amy", 3,
                      "group-1"),
       "request 3,group-1,,group-uid"},
      {"group receipt response",
       pushed_message("response-cmd", "VL:RRRspMsg",
                      R"({"receiptMessageDic":{"test-user":["group-uid"]}})", "amy", 3, "group-1"),
       "response 3,group-1,,group-uid [amy@" + time + ";]"},
      {"group read counts",
       pushed_message("counts-cmd", "VL:RRMsg", R"({"msgId":"group-uid","rrn":2,"tmn":9})", "amy",
                      3, "group-1"),
       "v2 3,group-1,,group-uid,2/9"},
      {"expansion update",
       pushed_message("put-cmd", "VL:MsgExMsg", R"({"mid":"expandable-uid","put":{"b":"2"}})"),
       "update [b=2;] expandable-uid/peer"},
      {"expansion remove",
       pushed_message("del-cmd", "VL:MsgExMsg", R"({"mid":"expandable-uid","del":["a"]})"),
       "remove [a;] expandable-uid/peer"},
  };
  std::size_t n = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    push_body("s_msg", each.command);
    EXPECT_EQ(nth_values(got, ++n), each.expected);
  }
  for (const auto& call : got.calls()) EXPECT_EQ(call.context, c);
}

// A burn countdown counts down to zero through the countdown listener, with
// a shortened tick; a stopped countdown reaches the stop listener.
TEST_F(CListenerEvents, BurnCountdownAndItsStop) {
  NaviAnswer answer;
  answer.history_msg = "1";
  navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  vmsp.on_publish("ppMsgP", Answer{});
  vmsp.on_query("delMsg", Answer{});
  Timeouts timeouts = fixture_timeouts();
  timeouts.destruct_tick = 50ms;
  VlimEngine* engine = events_engine(timeouts);
  auto& burning = outliving<CCallRecorder>();
  auto& stopped = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_message_destructing_listener(engine, &burning, on_destructing), 0);
  ASSERT_EQ(
      vlim_engine_set_message_destruction_stop_listener(engine, &stopped, on_destruction_stop), 0);
  connect_events_engine(engine);

  EngineContext& e = engine_context(engine);
  auto burnable = [&](std::string uid, std::int32_t seconds) {
    auto m = MessageBox::new_(
        ConversationType::Private, "peer", "",
        content_of(e, "VL:TxtMsg",
                   R"({"content":"secret","burnDuration":)" + std::to_string(seconds) + "}"));
    m.message_uid = std::move(uid);
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.sender_id = "peer";
    m.sent_time = kFixtureNow;
    return store(e, std::move(m));
  };
  auto outcome = [&](bool begin, MessageBox m) {
    auto& done = outliving<CallRecorder<EngineError>>();
    if (begin) {
      engine->sync.message_begin_destruct(std::move(m), done.callback());
    } else {
      engine->sync.message_stop_destruct(std::move(m), done.callback());
    }
    const auto first = done.first();
    return first ? first->value : EngineError(EngineError::EngineDropped);
  };

  ASSERT_EQ(outcome(true, burnable("short-uid", 2)), EngineError::Success);
  ASSERT_EQ(nth_values(burning, 2), "burning short-uid/peer 0");
  EXPECT_EQ(nth_values(burning, 1), "burning short-uid/peer 1");

  const auto long_burn = burnable("long-uid", 600);
  ASSERT_EQ(outcome(true, long_burn), EngineError::Success);
  EXPECT_EQ(nth_values(burning, 3), "burning long-uid/peer 599");
  ASSERT_EQ(outcome(false, long_burn), EngineError::Success);
  EXPECT_EQ(nth_values(stopped, 1), "burn stopped long-uid/peer");
  EXPECT_EQ(stopped.calls().size(), 1u);
}

// The conversation-status pull of the connect brings no change: the
// listener is not called. A status notice later pulls a change, which it
// hears once.
TEST_F(CListenerEvents, ConversationStatusPullsCallOnlyWithChanges) {
  vmsp.on_query("pullSeAtts", [](const ReceivedFrame& frame) {
    pb::PbPullConversationStatusRequest asked;
    EXPECT_TRUE(asked.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
    pb::PbPullConversationStatusResponse answer;
    if (asked.sync_time() == 0) {
      answer.set_sync_time(100);
      return Answer{.body = body_of(answer)};
    }
    answer.set_sync_time(200);
    auto& status = *answer.add_conversation_status_vec();
    status.set_conversation_type(1);
    status.set_target_id("amy");
    auto* pin = status.add_change_item_list();
    pin->set_changed_type(2);
    pin->set_changed_value("1");
    auto* level = status.add_change_item_list();
    level->set_changed_type(1);
    level->set_changed_value("-1");
    return Answer{.body = body_of(answer)};
  });
  VlimEngine* engine = events_engine();
  auto& got = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_conversation_status_listener(engine, &got, on_conversation_status), 0);
  connect_events_engine(engine);
  EngineContext& e = engine_context(engine);
  // The connect's pull was handled once its sync time is stored.
  ASSERT_TRUE(testing::wait_until([&] {
    return on_runtime(e, e.user_store().get_conversation_status_sync_time()) ==
           Result<std::int64_t>(100);
  }));
  EXPECT_TRUE(got.calls().empty());

  push_body("s_cmd", pushed_command(3, 150));
  EXPECT_EQ(nth_values(got, 1), "conversations [1,amy,1,-1;]");
  ASSERT_TRUE(testing::wait_until([&] {
    return on_runtime(e, e.user_store().get_conversation_status_sync_time()) ==
           Result<std::int64_t>(200);
  }));
  EXPECT_EQ(got.calls().size(), 1u);
}

// Joins report Joining then Joined with the joined record; the joined
// room's key/value entries are synchronised, then changed and deleted by a
// pushed change; a room's destroy reports its kind.
TEST_F(CListenerEvents, ChatRoomJoinsKeyValuesAndDestroys) {
  NaviAnswer answer;
  answer.join_m_chrm = "1";
  answer.kv_storage = "1";
  navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  RoomPeer& peer = room_peer;
  peer.join = [](const ReceivedFrame& frame) {
    pb::PbJoinChatroomResponse joined;
    joined.set_place_holder(0);
    joined.set_session_id("s-" + frame.target_id);
    joined.set_create_time(1234);
    joined.set_member_count(7);
    joined.set_ban_state(5);
    joined.set_whitelist_state(1);
    return Answer{.body = body_of(joined)};
  };
  // The join's synchronisation gets the whole set; the one a change
  // notice starts gets that change.
  peer.kv = [](const ReceivedFrame& frame) {
    pb::PbChatroomGetKvRequest asked;
    EXPECT_TRUE(asked.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
    pb::PbChatroomGetKvResponse entries;
    auto add_entry = [&entries](const char* key, const char* value, std::int32_t flag,
                                std::int64_t version) {
      auto& entry = *entries.add_kv_vec();
      entry.set_key(key);
      entry.set_value(value);
      entry.set_flag(flag);
      entry.set_version(version);
    };
    if (asked.version() == 0) {
      add_entry("a", "1", 0, 10);
      entries.set_is_all(1);
      entries.set_version(10);
    } else {
      add_entry("b", "2", 0, 20);
      add_entry("a", "", 4, 20);  // deleted
      entries.set_version(20);
    }
    return Answer{.body = body_of(entries)};
  };
  peer.install(vmsp);
  Timeouts timeouts = fixture_timeouts();
  // Rooms move only through the link's events and the test's calls.
  timeouts.chatroom_rejoin_step = 10min;
  timeouts.chatroom_delayed_sync = 10min;
  VlimEngine* engine = events_engine(timeouts);
  auto& statuses = outliving<CCallRecorder>();
  auto& kvs = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_chatroom_status_listener(engine, &statuses, on_chatroom_status), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_kv_sync_listener(engine, &kvs, on_kv_sync), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_kv_changed_listener(engine, &kvs, on_kv_changed), 0);
  ASSERT_EQ(vlim_engine_set_chatroom_kv_delete_listener(engine, &kvs, on_kv_delete), 0);
  connect_events_engine(engine);

  auto join = [&](const std::string& room) {
    auto& joined = outliving<CallRecorder<Result<ChatroomJoinedInfo>>>();
    engine->sync.join_chatroom(room, 0, joined.callback());
    const auto first = joined.first();
    return first && first->value.has_value();
  };
  ASSERT_TRUE(join("room-a"));
  EXPECT_EQ(nth_values(statuses, 1), "room 0,room-a,1,<null>");
  EXPECT_EQ(nth_values(statuses, 2), "room 0,room-a,2,1234:7:1011");
  EXPECT_EQ(nth_values(kvs, 1), "kv sync room-a");
  EXPECT_EQ(nth_values(kvs, 2), "kv changed room-a [a=1;]");

  push_body("s_cmd", pushed_command(2, 20, "room-a"));
  EXPECT_EQ(nth_values(kvs, 3), "kv changed room-a [b=2;]");
  EXPECT_EQ(nth_values(kvs, 4), "kv delete room-a [a=;]");

  // A destroy of kind 0 reports 7, any other kind 8.
  ASSERT_TRUE(join("room-b"));
  ASSERT_EQ(nth_values(statuses, 4), "room 0,room-b,2,1234:7:1011");
  push_body("s_cmd", pushed_command(4, kCommandTime, "room-a", 0));
  EXPECT_EQ(nth_values(statuses, 5), "room 0,room-a,7,<null>");
  push_body("s_cmd", pushed_command(4, kCommandTime, "room-b", 1));
  EXPECT_EQ(nth_values(statuses, 6), "room 0,room-b,8,<null>");
}

// The call settings of the navigation answer reach the call-settings
// listener at the connect; each room heartbeat reaches the sent listener
// with its cancel id and its answer the result listener with its version.
TEST_F(CListenerEvents, CallSettingsAndHeartbeats) {
  NaviAnswer answer;
  std::string body = answer.server(vmsp_port, 2, 1).body();
  body.pop_back();
  body += R"(,"voipCallInfo":"{\"engine\":1}","logServer":"log","dc":"dc-1","openGzip":1})";
  navi.answer_all(NaviReply::with(200, body));
  pb::PbRtcHeartbeatResponse beat;
  beat.set_version(77);
  vmsp.on_query("rtcPing", Answer{.body = body_of(beat)});
  VlimEngine* engine = events_engine();
  auto& settings = outliving<CCallRecorder>();
  auto& beats = outliving<CCallRecorder>();
  auto& results = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_voip_call_info_listener(engine, &settings, on_call_info), 0);
  ASSERT_EQ(vlim_engine_set_rtc_heartbeat_send_listener(engine, &beats, on_heartbeat), 0);
  ASSERT_EQ(
      vlim_engine_set_rtc_heartbeat_send_result_listener(engine, &results, on_heartbeat_result), 0);
  connect_events_engine(engine);
  EXPECT_EQ(nth_values(settings, 1), R"(call log,dc-1,1,{"engine":1})");

  engine->sync.send_rtc_heartbeat({"r1", "r2"}, 0);
  ASSERT_TRUE(beats.wait_for(2));
  ASSERT_TRUE(results.wait_for(2));
  std::vector<std::string> sent;
  for (const auto& call : beats.calls()) sent.push_back(call.values);
  ASSERT_EQ(sent.size(), 2u);
  // The rooms in list order, with increasing cancel ids; each result names
  // the room and cancel id its heartbeat was sent with.
  const std::string first_id = sent[0].substr(sent[0].find(',') + 1);
  const std::int64_t first = std::stoll(first_id);
  const std::string second_id = std::to_string(first + 1);
  EXPECT_GT(first, 0);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"heartbeat r1," + first_id, "heartbeat r2," + second_id}));
  std::vector<std::string> answered;
  for (const auto& call : results.calls()) answered.push_back(call.values);
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"heartbeat result 0,r1," + first_id + ",77",
                                                "heartbeat result 0,r2," + second_id + ",77"}));
}

}  // namespace
}  // namespace vlim::test
