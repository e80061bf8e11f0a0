/*
 * Pins the bytes of the conversation request bodies and the way conversation answers and settings
 * are read. Requests are compared as hex after a strict decode and a second encode. Received
 * values arrive as text, so parse_changed_value is tested by itself before the status tests that
 * show its results at work. Some answers go through round_trip, so the reader sees what came off
 * the wire, while others are passed directly or serialised partially to leave out required fields.
 * The tests share the constant kU1 and the small builders, and no changing state.
 */
#include "engine/src/vmsp/protobuf/conversation_bodies.h"

#include <gtest/gtest.h>

#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/wire/body_hex.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

using test::hex;

// Encodes and strictly decodes m. The encode result is used unchecked, so m must be encodable. A
// failed decode is reported and an empty M returned, which lets the test go on. The bytes are a
// temporary, so decoding has to happen in the same statement.
template <class M>
M round_trip(const M& m) {
  auto back = pb_decode<M>(std::span<const std::uint8_t>(*pb_encode(m)));
  EXPECT_TRUE(back);
  return back.value_or(M());
}

const ConversationRef kU1{ConversationType::Private, "u1", ""};

TEST(ConversationBodies, EncodeExactly) {
  struct Case {
    const char* name;
    std::string hex;
    const char* expected;
  };
  // 1000 is the varint E8 07 (104 + 7 * 128) and 480 is E0 03 (96 + 3 * 128). Levels and pins are
  // sent as text: level -1 is change type 1 with 2D 31, a pin is type 2 with 31. A non-zero sync
  // time also sets field 4 to 1. The row called with 3, 1, 7, 0 sends 7 in field 3, not its first
  // argument.
  const Case cases[] = {
      {"get quiet hours", hex(make_get_no_disturbing_body()), "08 00"},
      {"remove quiet hours", hex(make_unset_no_disturbing_body()), "08 00"},
      {"status pull without sync time", hex(make_pull_conversation_status_body(0)), "08 00"},
      {"remote list without sync time", hex(make_pull_remote_conversations_body(0)),
       "08 01 10 E8 07 18 00 20 00 28 00"},
      {"remote list with sync time", hex(make_pull_remote_conversations_body(5)),
       "08 01 10 E8 07 18 05 20 01 28 00"},
      {"remote list of the first type", hex(make_pull_remote_conversations_body(3, 1, 7, 0)),
       "08 03 10 E8 07 18 07 20 00 28 00"},
      {"remote list of the second type", hex(make_pull_remote_conversations_body(0, 2, 0, 1)),
       "08 02 10 E8 07 18 00 20 01 28 00"},
      {"level -1", hex(make_mute_conversations_body(0, std::span(&kU1, 1), -1)),
       "08 00 12 10 08 01 12 02 75 31 22 06 08 01 12 02 2D 31 2A 00"},
      {"pin", hex(make_pin_conversations_body(3, std::span(&kU1, 1), true)),
       "08 03 12 0F 08 01 12 02 75 31 22 05 08 02 12 01 31 2A 00"},
      {"delete on the server", hex(make_batch_delete_conversations_body(std::span(&kU1, 1))),
       "0A 08 0A 02 75 31 10 01 1A 00"},
      {"quiet hours", hex(make_set_no_disturbing_body("22:00:00", 480, 5)),
       "0A 08 32 32 3A 30 30 3A 30 30 10 E0 03 18 05"},
      {"user settings pull", hex(make_pull_user_settings_body(0)), "08 00 10 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hex, c.expected) << c.name;

  const ConversationRef two[] = {kU1, {ConversationType::Group, "g", "c"}};
  // Decoding without the schema shows bare field numbers. The change is repeated inside each
  // conversation, and the empty channel of u1 is still written as field 5.
  EXPECT_EQ(test::decode_raw(*pb_encode(make_mute_conversations_body(9, two, 2))),
            "1: 9\n"
            "2 {\n  1: 1\n  2: \"u1\"\n  4 {\n    1: 1\n    2: \"2\"\n  }\n  5: \"\"\n}\n"
            "2 {\n  1: 3\n  2: \"g\"\n  4 {\n    1: 1\n    2: \"2\"\n  }\n  5: \"c\"\n}\n");
}

TEST(ConversationBodies, ChangedValueParsing) {
  // The whole text must be a 32-bit number, with a sign and leading zeros allowed; anything else
  // gives 0, overflow included. A caller can't tell "0" from unreadable text. The lowest value is
  // written as a subtraction because 2147483648 doesn't fit an int literal.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"1", 1},
      {"+1", 1},
      {"01", 1},
      {"-1", -1},
      {"5", 5},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"true", 0},
      {"1a", 0},
      {" 1", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(parse_changed_value(text), value) << '"' << text << '"';
}

// Leaves target id and update time unset, so the reader must report them as absent. Type 3 is read
// as Group.
pb::PbConversationStatus status_with(std::vector<std::pair<std::int32_t, std::string>> items) {
  pb::PbConversationStatus s;
  s.set_conversation_type(3);
  for (auto& [type, value] : items) {
    auto* item = s.add_change_item_list();
    item->set_changed_type(type);
    item->set_changed_value(value);
  }
  return s;
}

TEST(ConversationBodies, ReadingReceivedStatus) {
  struct Case {
    std::vector<std::pair<std::int32_t, std::string>> items;
    std::optional<bool> pinned;
    std::optional<std::int32_t> level;
  };
  // Pinned means the text parses to 1, so "true" and "" are false and not absent. "abc" parses to
  // 0, which is a valid level, while 3, 6 and 7 are not. Entries apply in order and the last one
  // wins: level 7 after level 2 leaves no level, and pin "1" then "0" ends as false. Types 0 and 3
  // are ignored.
  const Case cases[] = {
      {{{2, "01"}}, true, std::nullopt},
      {{{2, "+1"}}, true, std::nullopt},
      {{{2, "true"}}, false, std::nullopt},
      {{{2, ""}}, false, std::nullopt},
      {{{1, "3"}}, std::nullopt, std::nullopt},
      {{{1, "6"}}, std::nullopt, std::nullopt},
      {{{1, "abc"}}, std::nullopt, 0},
      {{{1, "-1"}}, std::nullopt, -1},
      {{{1, "2"}, {1, "7"}}, std::nullopt, std::nullopt},
      {{{3, "1"}, {0, "1"}}, std::nullopt, std::nullopt},
      {{{2, "1"}, {1, "4"}, {2, "0"}}, false, 4},
  };
  for (const auto& c : cases) {
    const auto change = read_conversation_status(status_with(c.items));
    EXPECT_EQ(change.pinned, c.pinned) << c.items.front().second;
    EXPECT_EQ(change.mute_level, c.level) << c.items.front().second;
    EXPECT_FALSE(change.target_id);
    EXPECT_FALSE(change.update_time);
  }
  auto s = status_with({{2, "1"}});
  s.mutable_change_item_list(0)->set_time(77);
  // Set but empty: it must come back as an empty string, not as absent.
  s.set_target_id("");
  s.set_update_time(5);
  const auto change = read_conversation_status(s);
  EXPECT_EQ(change.pin_time, 77);
  EXPECT_EQ(change.target_id, "");
  EXPECT_EQ(change.update_time, 5);
  EXPECT_EQ(change.conversation_type, ConversationType::Group);

  // An unknown type keeps its number next to the NotSupportedYet kind, so the value isn't lost.
  s.set_conversation_type(99);
  const auto unknown = read_conversation_status(s);
  EXPECT_EQ(unknown.conversation_type.kind(), ConversationType::NotSupportedYet);
  EXPECT_EQ(unknown.conversation_type.to_i32(), 99);
}

TEST(ConversationBodies, UnreadNestedRequiredFieldsStillFailTheAnswer) {
  pb::PbPullRemoteConversationsResponse remote;
  auto* conversation = remote.add_conv_vec();
  conversation->set_conv_type(1);
  conversation->set_target_id("u1");
  // Creates the nested message with its other required fields unset. The engine doesn't need it,
  // but strict decoding covers the whole tree.
  conversation->mutable_first_unread_message()->set_target_id("u1");
  auto failed = pb_decode<pb::PbPullRemoteConversationsResponse>(remote.SerializePartialAsString());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PbDecodeFailure::MissingRequired);
  // The error names the outermost type, not the nested one that is incomplete.
  EXPECT_EQ(failed.error().message, "PbPullRemoteConversationsResponse");

  pb::PbPullConversationStatusResponse statuses;
  statuses.set_sync_time(1);
  *statuses.add_conversation_status_vec() = status_with({{2, "1"}});
  // The same rule one level deeper: a tag inside a change item inside a status.
  statuses.mutable_conversation_status_vec(0)
      ->mutable_change_item_list(0)
      ->add_changed_tag_list()
      ->set_tag_name("x");
  EXPECT_FALSE(
      pb_decode<pb::PbPullConversationStatusResponse>(statuses.SerializePartialAsString()));
}

TEST(ConversationBodies, QuietHoursAnswer) {
  // Flattens the result for comparison. An error is reported as a failure here and then looks like
  // no quiet hours.
  const auto period = [](const pb::PbGetNoDisturbingResponse& answer) {
    auto result = read_quiet_hours(answer);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(std::nullopt);
  };
  pb::PbGetNoDisturbingResponse answer;
  answer.set_has_set(false);
  // Level 3 is refused further down, but with has_set false it isn't even looked at.
  answer.set_level(3);
  EXPECT_EQ(period(answer), std::nullopt);

  answer.set_has_set(true);
  answer.clear_level();
  // Once has_set is true, missing fields read as empty and zero instead of turning the answer into
  // "none".
  EXPECT_EQ(period(answer), (QuietHours{"", 0, 0}));
  answer.set_start_time("1:2:3");
  answer.set_duration(60);
  answer.set_level(-1);
  EXPECT_EQ(period(round_trip(answer)), (QuietHours{"1:2:3", 60, -1}));
  answer.set_level(3);
  auto refused = read_quiet_hours(answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::InvalidArgumentPushNotificationMuteLevel);
}

TEST(ConversationBodies, UserSettingsPlan) {
  pb::PbUserSettingResponse answer;
  answer.set_version(42);
  // Target and type stay the same, so the steps differ by key, version and status alone.
  const auto add = [&](const char* key, std::int64_t version, std::int32_t status,
                       const char* value = "v") {
    auto* item = answer.add_items();
    item->set_target_id("t");
    item->set_conv_type(1);
    item->set_key(key);
    item->set_value(value);
    item->set_version(version);
    item->set_status(status);
  };
  // Added out of version order on purpose: the plan must sort by version, so a@3 comes before a@5
  // and the newer value is stored last. b and d share version 4 and keep their order of arrival.
  add("a", 5, 0, "five");
  add("a", 3, 1, "three");
  add("b", 4, 3);
  add("Tag", 1, 0);
  add("tag", 1, 1);
  add("TAG", 1, 0);
  add("c", 4, 4);
  add("OffMsgDur", 2, 9, "7");
  add("d", 4, 2);
  const auto plan = plan_user_settings(round_trip(answer));
  EXPECT_EQ(plan.version, 42);
  EXPECT_EQ(plan.offline_message_duration, "7");
  std::vector<std::string> applied;
  for (const auto& step : plan.steps) {
    applied.push_back((step.op == UserSettingOp::Store ? "store " : "delete ") + step.key + "@" +
                      std::to_string(step.version));
  }
  // Statuses 0, 1 and 2 store, 3 deletes, and 4 yields no step, so c is missing. "Tag" and "tag"
  // are left out while "TAG" is an ordinary key. OffMsgDur becomes the offline duration instead of
  // a step, even with status 9.
  EXPECT_EQ(applied, (std::vector<std::string>{"store TAG@1", "store a@3", "delete b@4",
                                               "store d@4", "store a@5"}));
}

}  // namespace
}  // namespace vlim
