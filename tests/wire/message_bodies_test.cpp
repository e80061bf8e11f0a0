/*
 * Checks how the bodies for posting, recalling, pulling, history, deletion and read receipts are
 * built from plain input structs, and how delivered messages, server notices and pull pages become
 * attributes and decisions. Small builders give a base value that a case then alters, so a changed
 * result can be traced to the altered input. Stored times and pending marks are passed in as
 * arguments and the outcome is returned, so the decision tests need no shared state. Hex is
 * compared where it matters which fields are written and in what order; getters and presence
 * checks serve elsewhere.
 */
#include "engine/src/vmsp/protobuf/message_bodies.h"

#include <gtest/gtest.h>

#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/wire/body_hex.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

using test::hex;

// The base input that the post tests alter. Its Count flag gives msg_flag 3, the value the flag
// cases add their bits to, and its client id 7 shows up as 50 07 in the encoded body.
PostMessageInput text_message() {
  PostMessageInput in;
  in.conversation_type = ConversationType::Private;
  in.target_id = "u1";
  in.content_object_name = "VL:TxtMsg";
  in.content_flag = MessageFlag::Count;
  in.msg_content = "{}";
  in.client_msg_id = 7;
  return in;
}

TEST(PostBody, PlainTextMessageCarriesOnlyWhatIsAlwaysSet) {
  const PostBody post = make_post_message_body(text_message());
  // The target of a private conversation is returned beside the body; none of the fields in the
  // hex below carries it.
  EXPECT_EQ(post.target_id, "u1");
  // msg_flag 3, object name, content, voip_push 0, msg_cuid 7, empty channel.
  EXPECT_EQ(hex(post.body), "08 03 12 09 56 4C 3A 54 78 74 4D 73 67 1A 02 7B 7D 48 00 50 07 6A 00");
  // The body is decoded again to look at presence: an optional field that was left out must be
  // absent, while channel_id must be present although it is empty.
  auto back =
      pb_decode<pb::PbPostMessageRequest>(std::span<const std::uint8_t>(*pb_encode(post.body)));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->has_push_config());
  EXPECT_FALSE(back->has_send_time());
  EXPECT_FALSE(back->has_msg_uid());
  EXPECT_TRUE(back->has_channel_id());
}

TEST(PostBody, MsgFlagBits) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
    // the input passed to them.
    void (*change)(PostMessageInput&);
    std::int32_t flag;
  };
  // The expected values are written as the base 3 plus the bit a case adds: 4 for a mention, 16
  // for the option flag, 32 for disabled notification, 64 for expansion. Save alone gives 1, so
  // Count's 3 contains the Save bit.
  const Case cases[] = {
      {"save", [](PostMessageInput& in) { in.content_flag = MessageFlag::Save; }, 1},
      {"typing status command",
       [](PostMessageInput& in) {
         // The result is exactly 8: with the Status flag neither the 1 nor the 2 of the base
         // message is left.
         in.content_object_name = "VL:TypSts";
         in.content_flag = MessageFlag::Status;
         in.content_is_command = true;
       },
       8},
      {"recall command",
       [](PostMessageInput& in) {
         // The content is marked as a command, yet the flag stays 0: for this object name the mark
         // adds no bit. The expansion command below behaves the same way.
         in.content_object_name = "VL:RcCmd";
         in.content_flag = MessageFlag::None;
         in.content_is_command = true;
       },
       0},
      {"expansion command",
       [](PostMessageInput& in) {
         in.content_object_name = "VL:MsgExMsg";
         in.content_flag = MessageFlag::None;
         in.content_is_command = true;
       },
       0},
      {"own object name decides the command bit",
       [](PostMessageInput& in) {
         // content_object_name keeps the VL:TxtMsg of the base; it is the name set here that
         // leaves the flag at 0 despite the command mark.
         in.own_object_name = "VL:SRSMsg";
         in.content_flag = MessageFlag::None;
         in.content_is_command = true;
       },
       0},
      {"mention", [](PostMessageInput& in) { in.content_has_mention = true; }, 3 | 4},
      {"option flag",
       [](PostMessageInput& in) {
         // The third member alone adds 16, which makes 19. The user list and the second member are
         // left at their neutral values, to keep them out of this case.
         in.send_options = SendOptionFields{{}, false, true};
       },
       3 | 16},
      {"notification disabled", [](PostMessageInput& in) { in.notification_disabled = true; },
       3 | 32},
      {"expansion supported", [](PostMessageInput& in) { in.expansion_supported = true; }, 3 | 64},
  };
  for (const auto& c : cases) {
    // A fresh base for each case, since changes would otherwise pile up from row to row.
    PostMessageInput in = text_message();
    c.change(in);
    EXPECT_EQ(make_post_message_body(in).body.msg_flag(), c.flag) << c.name;
  }
}

TEST(PostBody, PushConfigSendOptionsAndExpansion) {
  PostMessageInput in = text_message();
  // An unset optional means that the field is not written at all, which the presence checks below
  // tell apart from a field set to an empty text.
  in.push_config = PushConfigFields{.push_title = std::nullopt,
                                    .push_content = "pc",
                                    .push_data = std::nullopt,
                                    .template_id = "t",
                                    .android_notification_id = std::nullopt,
                                    .platform_config = std::nullopt,
                                    .disable_push_title = true,
                                    .force_show_detail_content = true};
  in.send_options = SendOptionFields{{"a", "b"}, true, false};
  in.expansion_supported = true;
  in.expansion_json = R"({"k":"v"})";
  const auto body = make_post_message_body(in).body;
  // 13 is 8 + 4 + 1. The recall test further down sets disable_push_title by itself and gets 4, so
  // the other 9 comes from the remaining inputs of this case.
  EXPECT_EQ(body.voip_push(), 13);
  // push_content is a field of the body itself, while the template id goes into the nested
  // push_config.
  EXPECT_EQ(body.push_content(), "pc");
  EXPECT_FALSE(body.has_push_data());
  ASSERT_EQ(body.specified_users_size(), 2);
  EXPECT_EQ(body.ext_msg(), R"({"k":"v"})");
  EXPECT_FALSE(body.push_config().has_push_title());
  EXPECT_FALSE(body.push_config().has_push_id());
  EXPECT_FALSE(body.push_config().has_platform_config());
  EXPECT_EQ(body.push_config().template_id(), "t");

  // The same input is built a second time with the Android id set, and push_id, absent before, now
  // carries it.
  in.push_config->android_notification_id = "n1";
  in.push_config->platform_config = "{}";
  // An empty title is still a title: the field is written with length 0 and has_push_title turns
  // true.
  in.push_config->push_title = "";
  const auto with_android = make_post_message_body(in).body;
  EXPECT_EQ(with_android.push_config().push_id(), "n1");
  EXPECT_EQ(with_android.push_config().platform_config(), "{}");
  EXPECT_TRUE(with_android.push_config().has_push_title());

  // An empty expansion map is not sent, even when expansion is supported.
  in.expansion_json.clear();
  EXPECT_FALSE(make_post_message_body(in).body.has_ext_msg());
}

TEST(PostBody, SystemConversationAndDeleteMark) {
  PostMessageInput in = text_message();
  in.conversation_type = ConversationType::System;
  const PostBody system = make_post_message_body(in);
  // For a system conversation the target moves into the body as system_id, and the target returned
  // beside the body is empty.
  EXPECT_EQ(system.body.system_id(), "u1");
  EXPECT_EQ(system.target_id, "");

  in = text_message();
  in.content_has_delete_mark = true;
  in.server_uid = "UID";
  // A send time of 0 means none: the field is left out even though the delete mark is set. With 5
  // it is written.
  in.send_time = 0;
  EXPECT_FALSE(make_post_message_body(in).body.has_send_time());
  in.send_time = 5;
  const auto marked = make_post_message_body(in).body;
  EXPECT_EQ(marked.send_time(), 5);
  EXPECT_EQ(marked.msg_uid(), "UID");
  // The delete mark is still set here; an empty uid is enough to leave msg_uid out.
  in.server_uid.clear();
  EXPECT_FALSE(make_post_message_body(in).body.has_msg_uid());

  // Of these three topics ppMsgS is the one sent with QoS 0.
  EXPECT_EQ(post_qos("ppMsgS"), 0);
  EXPECT_EQ(post_qos("ppMsgP"), 1);
  EXPECT_EQ(post_qos("chatMsg"), 1);
}

TEST(RecallBody, CarriesTemplateIdAsPushIdAndNoVoipBit) {
  // conversation and target play no part in this input; the hex below holds a zero flag, the
  // object name, the content and the channel.
  RecallMessageInput in;
  in.recall_object_name = "VL:RcCmd";
  in.recall_content = "{}";
  in.channel_id = "c";
  // Without a push configuration: no voip_push, no push_config.
  EXPECT_EQ(hex(make_recall_message_body(in)),
            "08 00 12 08 56 4C 3A 52 63 43 6D 64 1A 02 7B 7D 6A 01 63");

  in.push_config = PushConfigFields{};
  in.push_config->template_id = "tpl";
  in.push_config->push_title = "title";
  in.push_config->disable_push_title = true;
  in.specified_users = {"x"};
  const auto body = make_recall_message_body(in);
  // 4 is the bit of disable_push_title and nothing else is added to it.
  EXPECT_EQ(body.voip_push(), 4);
  // A recall puts the template id into push_id and leaves template_id absent. A post body does it
  // differently: there template_id keeps its own field and push_id takes the Android notification
  // id.
  EXPECT_EQ(body.push_config().push_id(), "tpl");
  EXPECT_FALSE(body.push_config().has_template_id());
  EXPECT_EQ(body.push_config().push_title(), "title");
  EXPECT_EQ(body.specified_users(0), "x");
  EXPECT_FALSE(body.has_msg_cuid());
}

// Builds a message with status fields alone. Required fields stay unset, which does no harm as the
// message goes straight to the reader and is not encoded. A direction or ext_status of 0 leaves
// the field absent, so rows with 0 test absence and not a written zero.
pb::PbMessage delivered(std::int64_t attr_status, std::int32_t direction,
                        std::int64_t ext_status = 0) {
  pb::PbMessage m;
  m.set_attr_status(attr_status);
  if (direction) m.set_direction(direction);
  if (ext_status) m.set_ext_status(ext_status);
  return m;
}

TEST(DeliveredMessage, AttributesFromStatusBits) {
  // 1536 is 1024 + 512, the two bits behind notification_disabled and expansion_supported.
  // Direction 1 marks the message as the user's own, and without the bit of value 2 it counts as
  // Read.
  const auto own = read_message_attributes(delivered(1536, 1), false);
  EXPECT_TRUE(own.sent_by_self);
  EXPECT_EQ(own.received, ReceivedState::Read);
  EXPECT_TRUE(own.notification_disabled);
  EXPECT_TRUE(own.expansion_supported);
  EXPECT_FALSE(own.mention_kind);

  struct Case {
    std::int64_t attr;
    std::int32_t direction;
    std::int64_t ext;
    bool history;
    ReceivedState received;
    // Kind 0 is a real value, given by ext_status 0x30, so the lack of a mention needs the empty
    // optional.
    std::optional<std::int32_t> mention;
    MessageFlag flag;
  };
  // Columns are attr_status, direction, ext_status, history, then the expected state. Bit 2 gives
  // Retrieved on a live message, but the history rows are Read regardless. Bit 64 with ext_status
  // 0x20, 0x10 or 0x30 gives mention kind 2, 1 or 0, though not for history or own messages. Bits
  // 16 and 32 give the flag: 16 is Save, 48 is Count, and 32 without 16 is None.
  const Case cases[] = {
      {0, 0, 0, false, ReceivedState::Unread, std::nullopt, MessageFlag::None},
      {0, 2, 0, false, ReceivedState::Unread, std::nullopt, MessageFlag::None},
      {2, 1, 0, false, ReceivedState::Retrieved, std::nullopt, MessageFlag::None},
      {2, 0, 0, true, ReceivedState::Read, std::nullopt, MessageFlag::None},
      {64, 0, 0x20, false, ReceivedState::Unread, 2, MessageFlag::None},
      {64, 0, 0x10, false, ReceivedState::Unread, 1, MessageFlag::None},
      {64, 0, 0x30, false, ReceivedState::Unread, 0, MessageFlag::None},
      {64, 0, 0x20, true, ReceivedState::Read, std::nullopt, MessageFlag::None},
      {64, 1, 0x20, false, ReceivedState::Read, std::nullopt, MessageFlag::None},
      {48, 0, 0, false, ReceivedState::Unread, std::nullopt, MessageFlag::Count},
      {16, 0, 0, false, ReceivedState::Unread, std::nullopt, MessageFlag::Save},
      {32, 0, 0, false, ReceivedState::Unread, std::nullopt, MessageFlag::None},
  };
  for (const auto& c : cases) {
    const auto a = read_message_attributes(delivered(c.attr, c.direction, c.ext), c.history);
    SCOPED_TRACE(testing::Message()
                 << "attr " << c.attr << " direction " << c.direction << " history " << c.history);
    EXPECT_EQ(a.received, c.received);
    EXPECT_EQ(a.mention_kind, c.mention);
    EXPECT_EQ(a.unregistered_content_flag, c.flag);
  }
}

TEST(RepostedMessage, TargetFromSystemIdOrPackage) {
  pb::PbPostMessageRequest body;
  // These are the bits that the post tests above expect for disabled notification and supported
  // expansion, here read back from a body.
  body.set_msg_flag(32 | 64);
  body.set_object_name("VL:TxtMsg");
  body.set_msg_content("{}");
  body.set_channel_id("c");
  // Without a system_id the target of a system conversation is empty; the name passed in does not
  // step in for it. The missing msg_cuid reads as 0.
  const auto system = read_reposted_message(body, ConversationType::System, "ignored");
  EXPECT_EQ(system.target_id, "");
  EXPECT_EQ(system.client_msg_id, 0);
  EXPECT_TRUE(system.notification_disabled);
  EXPECT_TRUE(system.expansion_supported);
  body.set_system_id("sys");
  body.set_msg_cuid(9);
  EXPECT_EQ(read_reposted_message(body, ConversationType::System, "ignored").target_id, "sys");
  // system_id is still set in the body, but for a group the target comes from the argument.
  const auto group = read_reposted_message(body, ConversationType::Group, "g1");
  EXPECT_EQ(group.target_id, "g1");
  EXPECT_EQ(group.client_msg_id, 9);
}

// The optional arguments leave a field absent when empty, so that a test can tell absence from a
// written 0.
pb::PbRequestNotifyPullMessage notice(std::int32_t type, std::optional<std::int64_t> ntf_time,
                                      std::optional<std::int32_t> event_type = std::nullopt) {
  pb::PbRequestNotifyPullMessage n;
  n.set_notify_type(type);
  if (ntf_time) n.set_ntf_time(*ntf_time);
  if (event_type) n.set_event_type(*event_type);
  return n;
}

TEST(ServerNotices, UserAndRoomNoticeDecisions) {
  // A notice must be strictly newer than the known time: 100 against 100 is ignored, 101 starts a
  // pull. An absent time against 0 is ignored too. While the last argument is true, a newer notice
  // raises the recorded time and starts nothing.
  EXPECT_EQ(user_notice_action(notice(1, 100), 100, false), UserNoticeAction::Ignore);
  EXPECT_EQ(user_notice_action(notice(1, std::nullopt), 0, false), UserNoticeAction::Ignore);
  EXPECT_EQ(user_notice_action(notice(1, 101), 100, false), UserNoticeAction::StartPull);
  EXPECT_EQ(user_notice_action(notice(1, 101), 100, true), UserNoticeAction::RaiseMaxNtfTime);

  struct Case {
    std::int64_t ntf, pull_time, local_time;
    bool pending;
    RoomNoticeAction action;
    std::int64_t from;
  };
  // A pull starts from the later of the two known times: 40 and 60 give 60, 70 and 60 give 70.
  // With both at 0 it starts from the notice's own time, 100. The notice is ignored once either
  // known time has reached it, as with 100 or 120. A pending pull just records it, and the start
  // time is then 0.
  const Case cases[] = {
      {100, 0, 0, false, RoomNoticeAction::Pull, 100},
      {100, 40, 60, false, RoomNoticeAction::Pull, 60},
      {100, 70, 60, false, RoomNoticeAction::Pull, 70},
      {100, 100, 0, false, RoomNoticeAction::Ignore, 0},
      {100, 0, 120, false, RoomNoticeAction::Ignore, 0},
      {100, 40, 0, true, RoomNoticeAction::RecordPending, 0},
  };
  for (const auto& c : cases) {
    const auto d = room_notice_action(notice(2, c.ntf), c.pull_time, c.local_time, c.pending);
    EXPECT_EQ(d.action, c.action) << c.pull_time << "/" << c.local_time;
    EXPECT_EQ(d.pull_time, c.from) << c.pull_time << "/" << c.local_time;
  }
}

TEST(ServerNotices, CommandKinds) {
  // Ignored and Unsupported are separate outcomes: 1, 6, 7 and 65535 are recognised and dropped,
  // whereas 0, -1 and 5 have no meaning here.
  const std::pair<std::int32_t, ServerCommand> kinds[] = {
      {1, ServerCommand::Ignored},           {6, ServerCommand::Ignored},
      {7, ServerCommand::Ignored},           {65535, ServerCommand::Ignored},
      {2, ServerCommand::ChatroomKvChanged}, {3, ServerCommand::ConversationStatusChanged},
      {4, ServerCommand::ChatroomDestroyed}, {5, ServerCommand::Unsupported},
      {0, ServerCommand::Unsupported},       {-1, ServerCommand::Unsupported},
  };
  for (const auto& [type, kind] : kinds) EXPECT_EQ(server_command(notice(type, 1)), kind) << type;
  // An absent event type and a 0 both give 0, but 2 gives 3, so the number is not handed through
  // as it stands.
  EXPECT_EQ(chatroom_destroy_kind(notice(4, 1)), 0);
  EXPECT_EQ(chatroom_destroy_kind(notice(4, 1, 0)), 0);
  EXPECT_EQ(chatroom_destroy_kind(notice(4, 1, 2)), 3);
}

// Builds a page from pairs of send time and direction. An empty is_finished and a broadcast_time
// of 0 leave their fields absent.
pb::PbPullMessageResponse page(std::int64_t recv_time, std::optional<std::int32_t> is_finished,
                               std::vector<std::pair<std::int64_t, std::int32_t>> messages,
                               std::int64_t broadcast_time = 0) {
  pb::PbPullMessageResponse p;
  p.set_recv_time(recv_time);
  if (is_finished) p.set_is_finished(*is_finished);
  if (broadcast_time) p.set_broadcast_time(broadcast_time);
  for (const auto& [send_time, direction] : messages)
    *p.add_message_list() = delivered(0, direction);
  // delivered() sets no send time, so a second pass fills it in; list and input have the same
  // order and length, which makes the index valid for both.
  for (int i = 0; i < p.message_list_size(); ++i)
    p.mutable_message_list(i)->set_send_time(messages[i].first);
  return p;
}

TEST(OfflinePull, RequestCarriesTheCheckpoints) {
  // Checkpoints of 0 are written out as well. The three numbers go to fields 1, 6 and 7, as 5, 6
  // and 7 in the next line show; fields 2 and 4 are the same in both.
  EXPECT_EQ(hex(make_pull_message_body({})), "08 00 10 00 20 01 30 00 38 00");
  EXPECT_EQ(hex(make_pull_message_body({5, 6, 7})), "08 05 10 00 20 01 30 06 38 07");
}

TEST(OfflinePull, CheckpointsAndNextPage) {
  // The members are the received, own and broadcast times, in that order. The first page below
  // moves them to 150 from a received message, 90 from an own one (direction 1) and 20 from the
  // page's broadcast_time.
  const PullCheckpoints stored{100, 50, 10};
  // Own and received maxima beat the stored values; recv_time is then unused.
  auto out = pull_page_outcome(page(300, 0, {{120, 2}, {150, 0}, {90, 1}, {80, 3}}, 20), stored, 0);
  EXPECT_EQ(out.checkpoints, (PullCheckpoints{150, 90, 20}));
  EXPECT_EQ(out.next, PullNext::NextPage);
  EXPECT_FALSE(out.first_pull_finished);

  // Received messages below the stored value: recv_time takes over.
  out = pull_page_outcome(page(300, 1, {{99, 2}, {40, 1}}), stored, 0);
  // The received 99 is below the stored 100, so recv_time 300 is taken. The own 40 does not lower
  // the stored 50, and the absent broadcast time leaves 10.
  EXPECT_EQ(out.checkpoints, (PullCheckpoints{300, 50, 10}));
  EXPECT_EQ(out.next, PullNext::Done);
  EXPECT_TRUE(out.first_pull_finished);

  // Nothing newer than stored: nothing moves.
  out = pull_page_outcome(page(80, 1, {}, 5), stored, 0);
  // recv_time 80 and broadcast time 5 both lie below the stored values, and a checkpoint does not
  // go back.
  EXPECT_EQ(out.checkpoints, stored);

  // An unfinished but empty page ends the cycle unless a later notice is pending.
  EXPECT_EQ(pull_page_outcome(page(300, 0, {}), stored, 300).next, PullNext::Done);
  // The last argument is the time of the latest notice: 301 is past the page's recv_time of 300
  // and asks for another pull, while 300 does not. This holds for a finished page with messages as
  // well.
  EXPECT_EQ(pull_page_outcome(page(300, std::nullopt, {}), stored, 301).next, PullNext::PullAgain);
  EXPECT_EQ(pull_page_outcome(page(300, 1, {{1, 0}}), stored, 301).next, PullNext::PullAgain);
}

TEST(OfflinePull, OfflineFlagPrefersTheEngineOnlineTime) {
  pb::PbPullMessageResponse p = page(1, 1, {});
  p.set_online_time(100);
  // Offline means sent strictly before the online time, so 100 against 100 is not offline. When
  // the second argument is given it replaces the page's time: 99 is offline against the page's 100
  // but not against 50.
  EXPECT_TRUE(is_offline_message(99, std::nullopt, p));
  EXPECT_FALSE(is_offline_message(100, std::nullopt, p));
  EXPECT_FALSE(is_offline_message(99, 50, p));
  EXPECT_TRUE(is_offline_message(49, 50, p));
}

TEST(HistoryBodies, HistoryClearDeleteAndReadReceipts) {
  EXPECT_EQ(hex(make_pull_history_body("g", "", 0, 20, 1)), "0A 01 67 10 00 18 14 20 01 2A 00");
  // The conversation type is the first argument but the third field: 18 03 is Group, after the
  // target and the time 9.
  EXPECT_EQ(hex(make_clean_history_body(ConversationType::Group, "g", "", 9)),
            "0A 01 67 10 09 18 03 22 00");
  const DeleteTarget targets[] = {{"a", 1, true}, {"b", 2, false}};
  // Each target becomes a nested message of 7 bytes (1A 07) with its id, time and flag; the
  // channel follows the list.
  EXPECT_EQ(hex(make_delete_message_body(ConversationType::Private, "u", "c", targets)),
            "08 01 12 01 75 1A 07 0A 01 61 10 01 18 01 1A 07 0A 01 62 10 02 18 00 22 01 63");
  EXPECT_EQ(delete_message_topic(ConversationType::UltraGroup), "delUgMsg");
  EXPECT_EQ(delete_message_topic(ConversationType::Private), "delMsg");
  const std::string uids[] = {"m1", "m2"};
  // The ids repeat field 1 in their given order, and the channel, though passed first, is written
  // after them, even when empty.
  EXPECT_EQ(hex(make_send_read_v2_body("", uids)), "0A 02 6D 31 0A 02 6D 32 12 00");
  EXPECT_EQ(hex(make_get_readers_body("m1", "")), "0A 02 6D 31 12 00");

  pb::PbGetReadV2ReadersResponse answer;
  auto* reader = answer.add_reader_info_vec();
  reader->set_user_id("r");
  reader->set_read_time(3);
  const auto readers = read_readers(answer);
  // The answer has no total, and it reads as 0; it is not filled in from the one reader listed.
  EXPECT_EQ(readers.total_count, 0);
  EXPECT_EQ(readers.readers, (std::vector<ReadReceiptV2ReaderInfo>{{"r", 3}}));
}

}  // namespace
}  // namespace vlim
