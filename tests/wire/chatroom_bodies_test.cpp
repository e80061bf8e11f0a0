/*
 * Pins the exact bytes of the chatroom request bodies and the decisions drawn from chatroom
 * answers. Requests go through hex(), which also decodes them strictly and encodes them again, so
 * building the table already runs checks. Answers are filled in as protobuf objects and handed
 * straight to the reading functions, which lets a test leave fields unset. One step in JoinAnswer
 * serialises a partial message to reach the strict decoder. kv_answer and sync_answer build the
 * answers that several checks share; no test changes state another one reads.
 */
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"

#include <gtest/gtest.h>

#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/wire/body_hex.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

using test::hex;

const ChatroomKvInfo kKv{"k", "v", false, false};

TEST(ChatroomBodies, EncodeExactly) {
  // Passed as a span of one stored version, parallel to the span holding kKv; an empty span stands
  // for no stored version.
  const std::int64_t five = 5;
  struct Case {
    const char* name;
    std::string hex;
    const char* expected;
  };
  // Zero values are written out, hence the many "08 00". 300 is the varint AC 02: 0x2C + 2 * 128.
  // In the first set row the entry is 10 bytes long (0A): key 3, value 3, flag 2, version 2. Its
  // flag 03 joins both options, and 30 05 is the stored version. The delete row sends an empty
  // value (12 00), flag 2, and version 0 for want of a stored one.
  const Case cases[] = {
      {"join", hex(make_join_chatroom_body()), "08 00"},
      {"quit", hex(make_quit_chatroom_body()), "08 00"},
      {"host read of entries", hex(make_get_chatroom_kv_body(0)), "08 00"},
      {"members descending", hex(make_get_chatroom_info_body(20, false)), "08 14 10 02"},
      {"members ascending", hex(make_get_chatroom_info_body(20, true)), "08 14 10 01"},
      {"message pull", hex(make_pull_chatroom_message_body(300, 10)), "08 AC 02 10 0A"},
      {"set, both options, stored version 5",
       hex(make_set_chatroom_kv_body(std::span(&kKv, 1), std::span(&five, 1), true, true)),
       "0A 0A 0A 01 6B 12 01 76 18 03 30 05 10 00"},
      {"delete with its option, no stored version",
       hex(make_delete_chatroom_kv_body(std::span(&kKv, 1), {}, true)),
       "0A 09 0A 01 6B 12 00 18 02 30 00 10 00"},
      {"set without options", hex(make_set_chatroom_kv_body(std::span(&kKv, 1), {}, false, false)),
       "0A 0A 0A 01 6B 12 01 76 18 00 30 00 10 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hex, c.expected) << c.name;
  EXPECT_EQ(join_chatroom_topic(true), "joinChrmR");
  EXPECT_EQ(join_chatroom_topic(false), "joinChrm");
}

TEST(ChatroomBodies, KvInfoWireConversion) {
  pb::PbChatroomKvInfo wire;
  wire.set_key("k");
  wire.set_flag(3);
  wire.set_version(9);
  // Reading keeps the key and value but not the flag: both booleans come back false although the
  // wire had 3. The unset value reads as an empty string.
  EXPECT_EQ(chatroom_kv_from_pb(wire), (ChatroomKvInfo{"k", "", false, false}));

  EXPECT_EQ(hex(chatroom_kv_to_pb(kKv)), "0A 01 6B 12 01 76 18 00");
  // In the other direction the booleans do count: the fourth member becomes 2 and the third
  // becomes 1.
  EXPECT_EQ(chatroom_kv_to_pb({"k", "v", false, true}).flag(), 2);
  EXPECT_EQ(chatroom_kv_to_pb({"k", "v", true, false}).flag(), 1);
}

TEST(ChatroomBodies, JoinAnswer) {
  pb::PbJoinChatroomResponse answer;
  answer.set_place_holder(0);
  answer.set_join_time(11);
  answer.set_create_time(7);
  answer.set_member_count(3);
  // The four booleans of ChatroomJoinedInfo come from the two states: 5 with 2 gives true, false,
  // true, false, and below 8 with 3 gives false, false, false, true.
  answer.set_ban_state(5);
  answer.set_whitelist_state(2);
  auto plan = read_join_answer(answer, "old", false);
  EXPECT_TRUE(plan.clear_room_data);  // no session id against a stored one
  EXPECT_EQ(plan.session_id, "");
  EXPECT_EQ(plan.pull_time, 11);
  EXPECT_EQ(plan.joined, (ChatroomJoinedInfo{7, 3, true, false, true, false}));

  answer.set_session_id("old");
  answer.set_ban_state(8);
  answer.set_whitelist_state(3);
  // The same session id keeps the stored room data, and with true as the last argument no pull
  // time is set, although the answer still has join time 11.
  plan = read_join_answer(answer, "old", true);
  EXPECT_FALSE(plan.clear_room_data);
  EXPECT_FALSE(plan.pull_time);
  EXPECT_EQ(plan.joined, (ChatroomJoinedInfo{7, 3, false, false, false, true}));
  // With no stored session id there is nothing to compare against, so the data stays; a different
  // stored id clears it.
  EXPECT_FALSE(read_join_answer(answer, "", false).clear_room_data);
  EXPECT_TRUE(read_join_answer(answer, "other", false).clear_room_data);

  // place_holder is never read, but its absence fails the decode.
  answer.clear_place_holder();
  // Serialised partially, since the ordinary call requires all required fields to be set.
  EXPECT_FALSE(pb_decode<pb::PbJoinChatroomResponse>(answer.SerializePartialAsString()));
}

// Builds an answer with the failures and successes in the order given; the keys need not match any
// request.
pb::PbChatroomSetKvResponse kv_answer(std::vector<std::pair<std::string, std::int32_t>> failures,
                                      std::vector<std::pair<std::string, std::int64_t>> successes) {
  pb::PbChatroomSetKvResponse answer;
  for (auto& [key, code] : failures) {
    auto* item = answer.add_failure_items();
    item->set_key(key);
    item->set_code(code);
  }
  for (auto& [key, version] : successes) {
    auto* item = answer.add_success_items();
    item->set_key(key);
    item->set_version(version);
  }
  return answer;
}

TEST(ChatroomBodies, SetAndDeleteAnswers) {
  const auto answer = kv_answer({{"a", 23424}, {"b", 12345}}, {{"c", 4}, {"x", 9}});
  const auto failed = chatroom_kv_failures(answer);
  // A code with no matching error, such as 12345, becomes NotSupportedYet and doesn't drop the key
  // from the list.
  EXPECT_EQ(failed,
            (std::vector<ChatroomKeyErrorInfo>{{"a", EngineError::ChatroomKvOverwriteInvalidKey},
                                               {"b", EngineError::NotSupportedYet}}));
  const ChatroomKvInfo request[] = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // A row takes its value from the request and its version from the answer: "c" gives "3" and 4.
  // "x" was never requested, so it yields no row.
  EXPECT_EQ(chatroom_kv_accepted(answer, request), (std::vector<ChatroomKvRow>{{"c", "3", 4}}));
  EXPECT_EQ(chatroom_kv_deleted(answer, request), (std::vector<std::string>{"c"}));
  // An answer that names no keys counts as every requested key deleted.
  EXPECT_EQ(chatroom_kv_deleted(kv_answer({}, {}), request),
            (std::vector<std::string>{"a", "b", "c"}));

  const std::vector<ChatroomKeyErrorInfo> one{{"a", EngineError::ChatroomKvOverwriteInvalidKey}};
  // With status Success the failure list is dropped; with ChatroomKvNotAllSuccess it is passed on.
  EXPECT_EQ(chatroom_kv_outcome(EngineError::Success, one), ChatroomKvOutcome{});
  EXPECT_EQ(chatroom_kv_outcome(EngineError::ChatroomKvNotAllSuccess, one),
            (ChatroomKvOutcome{EngineError::ChatroomKvNotAllSuccess, one}));
}

TEST(ChatroomBodies, UnreadableSetAndDeleteAnswers) {
  struct Case {
    ChatroomKvOp op;
    EngineError status;
    bool body_present;
    EngineError result;
  };
  // A body that is present but unreadable gives NetDataParserFailed, even over an error status.
  // Without a body an error status is kept as it is. Set and Delete differ in one case: Success
  // with no body.
  const Case cases[] = {
      {ChatroomKvOp::Set, EngineError::Success, false, EngineError::NotSupportedYet},
      {ChatroomKvOp::Delete, EngineError::Success, false, EngineError::NetDataParserFailed},
      {ChatroomKvOp::Set, EngineError::SocketRecvTimeout, false, EngineError::SocketRecvTimeout},
      {ChatroomKvOp::Delete, EngineError::ConnectionClosed, false, EngineError::ConnectionClosed},
      {ChatroomKvOp::Set, EngineError::Success, true, EngineError::NetDataParserFailed},
      {ChatroomKvOp::Delete, EngineError::ChatroomKvNotAllSuccess, true,
       EngineError::NetDataParserFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chatroom_kv_unreadable(c.op, c.status, c.body_present), c.result)
        << static_cast<int>(c.op) << " " << c.status << " " << c.body_present;
  }
}

// is_all is optional so that its absence can be tested apart from 0.
pb::PbChatroomGetKvResponse sync_answer(std::optional<std::int32_t> is_all) {
  pb::PbChatroomGetKvResponse answer;
  if (is_all) answer.set_is_all(*is_all);
  answer.set_version(30);
  auto* kept = answer.add_kv_vec();
  kept->set_key("k1");
  kept->set_value("v1");
  kept->set_operator_("op");
  kept->set_version(10);
  auto* gone = answer.add_kv_vec();
  gone->set_key("k2");
  gone->set_value("v2");
  // 4 with a second bit set: the entry must count as a removal even when the flag isn't exactly 4.
  gone->set_flag(4 | 1);
  return answer;
}

TEST(ChatroomBodies, SynchronisationAndHostRead) {
  // A full answer replaces everything, so k2 is stored in spite of its flag, with the unset
  // operator and version read as "" and 0.
  const auto full = plan_chatroom_kv_sync(sync_answer(1));
  EXPECT_TRUE(full.replace_all);
  EXPECT_EQ(full.upserts,
            (std::vector<ChatroomKvSyncEntry>{{"k1", "v1", "op", 10}, {"k2", "v2", "", 0}}));
  EXPECT_TRUE(full.removals.empty());
  EXPECT_EQ(full.version, 30);

  // Just the value 1 means a full answer. 0, 2 and an absent field are all read as changes, where
  // k2 becomes a removal.
  for (const std::optional<std::int32_t> is_all :
       {std::optional(0), std::optional(2), std::optional<std::int32_t>()}) {
    const auto changes = plan_chatroom_kv_sync(sync_answer(is_all));
    EXPECT_FALSE(changes.replace_all);
    EXPECT_EQ(changes.upserts, (std::vector<ChatroomKvSyncEntry>{{"k1", "v1", "op", 10}}));
    EXPECT_EQ(changes.removals, (std::vector<std::string>{"k2"}));
  }
  EXPECT_EQ(plan_chatroom_kv_sync(pb::PbChatroomGetKvResponse()).version, 0);

  // The host read ignores the removal flag and lists both entries.
  EXPECT_EQ(chatroom_kv_entries(sync_answer(0)),
            (std::vector<ChatroomKvInfo>{{"k1", "v1", false, false}, {"k2", "v2", false, false}}));
}

TEST(ChatroomBodies, PullTimeAndVersionReport) {
  pb::PbPullMessageResponse answer;
  answer.set_recv_time(50);
  // With a non-zero second argument the answer's time is taken, even below the third (50 against
  // 80). With 0 the later of the two wins: 80 over 50, then 50 over 20.
  EXPECT_EQ(chatroom_pull_time_after(answer, 10, 80), 50);
  EXPECT_EQ(chatroom_pull_time_after(answer, 0, 80), 80);
  EXPECT_EQ(chatroom_pull_time_after(answer, 0, 20), 50);

  const auto report = make_report_versions_body({{"engine", "0.17.1"}, {"im", "5.1"}}, "2.0");
  // The versions travel as the text of a JSON object in the key; with none it is "{}" and not an
  // empty string.
  EXPECT_EQ(report.key(), R"({"engine":"0.17.1","im":"5.1"})");
  EXPECT_EQ(report.value(), "2.0");
  EXPECT_EQ(make_report_versions_body({}, "").key(), "{}");
}

}  // namespace
}  // namespace vlim
