// The kinds behind the content interface: built by their constructors, copied
// through it, and the parts of it that kinds without a base part ignore.

#include <gtest/gtest.h>

#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"
#include "engine/src/vmsp/message/content/command_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/info_ntf_message.h"
#include "engine/src/vmsp/message/content/lbs_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/reference_message.h"
#include "engine/src/vmsp/message/content/rich_content_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"

namespace vlim {
namespace {

// Every kind with one text it accepts.
template <class Kind>
void expect_constructed_and_cloned(std::string_view valid) {
  // The content is built through the same type-erased constructor for each kind, so the checks
  // below see it only behind the interface until `content_as` recovers the concrete type.
  const ContentConstructor construct = make_content_constructor<Kind>();
  auto made = (*construct)(valid);
  // A fatal assertion leaves only this helper, not the calling test, so one failing kind does not
  // stop the kinds after it from being checked.
  ASSERT_TRUE(made) << valid;
  // The cast gives null when the object behind the interface is of another kind, which would mean
  // the constructor was wired to the wrong type. `kind` points into `made`, so it is valid only
  // while `made` lives.
  const Kind* kind = content_as<Kind>(**made);
  ASSERT_NE(kind, nullptr) << valid;
  // For these kinds and texts the form for sending must be the same as the plain one.
  EXPECT_EQ((*made)->encode_for_send(), (*made)->encode()) << valid;

  // Cloning through the interface must keep the concrete type as well as the fields: the cast
  // catches a copy of the wrong kind, and the comparison catches a field left out of it.
  const auto copy = (*made)->base_clone_handler();
  ASSERT_NE(content_as<Kind>(*copy), nullptr);
  EXPECT_EQ(*content_as<Kind>(*copy), *kind);
  EXPECT_FALSE((*made)->debug().empty());

  // The text breaks off after a key, so it is not JSON for any kind, and the constructor must
  // report the parser error rather than return a default-built content.
  EXPECT_EQ((*construct)("{\"unterminated\":"), std::unexpected(EngineError::JsonParserFailed));
}

// Each text must be one its kind accepts. `BlockMessage` needs `msgUId` and `LogCmdMessage` needs
// `platform` and `uri`, so an empty object would fail for those two. The delivery report takes an
// array at the top level.
TEST(ContentInterfaceTest, EveryKindIsBuiltByItsConstructor) {
  expect_constructed_and_cloned<TextMessage>(R"({"content":"c","extra":"e"})");
  expect_constructed_and_cloned<ReferenceMessage>(R"({"referMsg":{"b":1,"a":2}})");
  expect_constructed_and_cloned<RichContentMessage>(R"({"title":"t"})");
  expect_constructed_and_cloned<LocationMessage>(R"({"longitude":1})");
  expect_constructed_and_cloned<InformationNtfMessage>(R"({"message":"m"})");
  expect_constructed_and_cloned<CommandMessage>(R"({"name":"n"})");
  expect_constructed_and_cloned<CommandNtfMessage>(R"({"name":"n"})");
  expect_constructed_and_cloned<RecallCommandMessage>(R"({"messageUId":"m"})");
  expect_constructed_and_cloned<RecallNotificationMessage>(R"({"operatorId":"o"})");
  expect_constructed_and_cloned<ReadReceiptMessage>(R"({"type":2})");
  expect_constructed_and_cloned<ReadReceiptRequestV1Message>(R"({"messageUId":"m"})");
  expect_constructed_and_cloned<ReadReceiptResponseV1Message>(
      R"({"receiptMessageDic":{"u":["m"]}})");
  expect_constructed_and_cloned<GroupReadReceiptV2Message>(R"({"rrn":1})");
  expect_constructed_and_cloned<SyncReadStatusMessage>(R"({"lastMessageSendTime":1})");
  expect_constructed_and_cloned<DeliveredMessage>(R"([{"messageUId":"m"}])");
  expect_constructed_and_cloned<TypingStatusMessage>(R"({"typingContentType":"VL:TxtMsg"})");
  expect_constructed_and_cloned<BurnNoticeMessage>(R"({"burnMessageUIds":["m"]})");
  expect_constructed_and_cloned<BlockMessage>(R"({"msgUId":"m"})");
  expect_constructed_and_cloned<LogCmdMessage>(R"({"platform":"p","uri":"u"})");
  expect_constructed_and_cloned<ChatroomKVNoticeMessage>(R"({})");
  expect_constructed_and_cloned<ChatroomMemberChangedMessage>(R"({"userList":[],"memberCount":1})");
  expect_constructed_and_cloned<ChatroomMemberBannedMessage>(R"({"operateType":3})");
  expect_constructed_and_cloned<ChatroomMemberBlockedMessage>(R"({"operateType":1})");
  expect_constructed_and_cloned<ChatroomMultiClientSyncMessage>(
      R"({"chatroomId":"r","status":1,"reason":2,"time":3})");
  // This is checked at compile time: the build fails if the delivery report stops meeting the
  // constructor concept.
  static_assert(MessageContentConstructor<DeliveredMessage>,
                "the delivery report reads its top-level array with its own constructor");
}

// A host's text is never changed on the way: a kind holding text that is not
// UTF-8 refuses to be written, in its own fields as in its base part.
TEST(ContentInterfaceTest, EveryKindRefusesToWriteTextThatIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8. It follows two good characters, so a check of the first
  // byte alone would miss it.
  const std::string bad = "ok\xff";
  BaseInfo bad_base;
  bad_base.base_extra = bad;
  // The kind is taken by value, changed and handed back, so each call starts from a fresh default
  // object and exactly one field holds the bad text.
  const auto with = [](auto kind, auto&& set) {
    set(kind);
    return kind;
  };
  // This puts the bad text in the shared base part instead, leaving the kind's own fields at their
  // defaults.
  const auto with_base = [&](auto kind) {
    kind.base_info = bad_base;
    return kind;
  };
  std::vector<std::pair<std::string, Result<std::string>>> written;
  // Both written forms are recorded, because a kind could check its text in one path and not in
  // the other. The reference may bind to a temporary: it lasts until the call ends, and only the
  // name and the results are kept.
  const auto write = [&](const std::string& name, const MessageContentTrait& kind) {
    written.emplace_back(name, kind.encode());
    written.emplace_back(name + " for sending", kind.encode_for_send());
  };
  write("text", with(TextMessage{}, [&](auto& k) { k.content = bad; }));
  write("text base", with_base(TextMessage{}));
  write("reference", with(ReferenceMessage{}, [&](auto& k) { k.refer_msg_uid = bad; }));
  write("rich", with(RichContentMessage{}, [&](auto& k) { k.url = bad; }));
  write("location", with(LocationMessage{}, [&](auto& k) { k.poi = bad; }));
  write("information", with(InformationNtfMessage{}, [&](auto& k) { k.message = bad; }));
  write("command", with(CommandMessage{}, [&](auto& k) { k.data = bad; }));
  write("command notice", with(CommandNtfMessage{}, [&](auto& k) { k.name = bad; }));
  write("recall command", with(RecallCommandMessage{}, [&](auto& k) { k.msg_uid = bad; }));
  write("recall notice",
        with(RecallNotificationMessage{}, [&](auto& k) { k.original_content = bad; }));
  write("read receipt", with(ReadReceiptMessage{}, [&](auto& k) { k.last_message_uid = bad; }));
  write("receipt request",
        with(ReadReceiptRequestV1Message{}, [&](auto& k) { k.message_uid = bad; }));
  // Here the bad text is a message uid inside the map, filed under a good user id, so the check
  // has to reach the nested values.
  ReadReceiptResponseV1Message response;
  response.add_receipt("user", bad);
  write("receipt response", response);
  write("group receipt", with(GroupReadReceiptV2Message{}, [&](auto& k) { k.msg_uid = bad; }));
  // The one key this kind writes for itself is a number, so the bad text goes in through its base
  // part.
  write("read status", with_base(SyncReadStatusMessage{}));
  write("typing", with(TypingStatusMessage{}, [&](auto& k) { k.object_name = bad; }));
  // Only the second uid is bad, so checking just the first element of the list would not be
  // enough.
  write("burn notice", with(BurnNoticeMessage{}, [&](auto& k) {
          k.burn_message_uid_vec = {"m", bad};
        }));
  write("block", with(BlockMessage{}, [&](auto& k) { k.source_content = bad; }));
  write("log command", with(LogCmdMessage{}, [&](auto& k) { k.uri = bad; }));
  // The write must fail with an error instead of replacing or dropping the bad byte. The code is
  // the same one that malformed input gives on reading, so it alone does not tell the two cases
  // apart.
  for (const auto& [name, result] : written) {
    EXPECT_EQ(result, std::unexpected(EngineError::JsonParserFailed)) << name;
  }
}

TEST(ContentInterfaceTest, KindsWithoutBasePartDropTheOneTheyAreGiven) {
  BaseInfo base;
  base.base_extra = "e";
  std::vector<std::unique_ptr<MessageContentTrait>> kinds;
  kinds.push_back(std::make_unique<ReadReceiptMessage>());
  kinds.push_back(std::make_unique<DeliveredMessage>());
  kinds.push_back(std::make_unique<LogCmdMessage>());
  for (auto& kind : kinds) {
    // The written form is taken before the base part is offered, so the later comparison shows
    // that the call changed nothing in it.
    const auto before = kind->encode();
    kind->set_base_info(base);
    // A null pointer is how a kind says it has no base part; callers must test for it before
    // reading through the result.
    EXPECT_EQ(kind->get_base_info(), nullptr) << kind->debug();
    EXPECT_EQ(kind->encode(), before) << kind->debug();
  }
  // The text kind is the contrast: it stores the base part it is given, and passing no value later
  // removes it instead of leaving the old one in place.
  TextMessage text;
  text.set_base_info(base);
  ASSERT_NE(text.get_base_info(), nullptr);
  EXPECT_EQ(text.get_base_info()->base_extra, "e");
  text.set_base_info(std::nullopt);
  EXPECT_EQ(text.get_base_info(), nullptr);
}

TEST(ContentInterfaceTest, SearchTextOfTheTextKinds) {
  RichContentMessage rich;
  rich.title = "t";
  rich.content = "c";
  auto content = into_message_content(rich, MessageType{"VL:ImgTextMsg", MessageFlag::Count});
  // The searchable words are the title and the content joined by a line break, so "t" and "c" give
  // "t\nc".
  EXPECT_EQ(content.get_searchable_words(), "t\nc");
  // For this kind the words are derived from its fields, so setting them from outside has no
  // effect.
  content.set_searchable_words("ignored");
  EXPECT_EQ(content.get_searchable_words(), "t\nc");
  for (const auto* notice : {R"({"message":"words"})"}) {
    // The notice holds text in `message` but offers no value for search, which differs from
    // offering an empty string. The same goes for the place name of a location below.
    EXPECT_EQ(InformationNtfMessage::from_json(notice)->get_searchable_words(), std::nullopt);
  }
  EXPECT_EQ(LocationMessage::from_json(R"({"poi":"p"})")->get_searchable_words(), std::nullopt);
}

TEST(ContentInterfaceTest, MessageTypesOfTheKindsThatCarryOne) {
  struct Case {
    MessageType actual;
    std::string_view name;
    MessageFlag flag;
    bool is_delete;
  };
  // The last two kinds get their type by being converted into a message content, which consumes
  // the object; hence the moved temporaries. Of all the rows, only the read receipt and the read
  // status carry the delete mark.
  const Case cases[] = {
      {RecallCommandMessage::get_msg_type(), "VL:RcCmd", MessageFlag::None, false},
      {RecallNotificationMessage::get_msg_type(), "VL:RcNtf", MessageFlag::Save, false},
      {ReadReceiptMessage::get_msg_type(), "VL:ReadNtf", MessageFlag::None, true},
      {ReadReceiptRequestV1Message::get_msg_type(), "VL:RRReqMsg", MessageFlag::None, false},
      {ReadReceiptResponseV1Message::get_msg_type(), "VL:RRRspMsg", MessageFlag::None, false},
      {GroupReadReceiptV2Message::get_msg_type(), "VL:RRMsg", MessageFlag::None, false},
      {SyncReadStatusMessage::get_msg_type(), "VL:SRSMsg", MessageFlag::None, true},
      {DeliveredMessage::get_msg_type(), "VL:Delivered", MessageFlag::None, false},
      {BlockMessage::get_msg_type(), "VL:InterceptMsg", MessageFlag::None, false},
      {LogCmdMessage::get_msg_type(), "VL:LogCmdMsg", MessageFlag::None, false},
      {ChatroomMemberChangedMessage::get_msg_type(), "VL:ChrmMemChange", MessageFlag::None, false},
      {ChatroomMemberBannedMessage::get_msg_type(), "VL:ChrmBanMsg", MessageFlag::None, false},
      {ChatroomMemberBlockedMessage::get_msg_type(), "VL:ChrmBlockMsg", MessageFlag::None, false},
      {ChatroomMultiClientSyncMessage::get_msg_type(), "VL:ChrmSyncMsg", MessageFlag::None, false},
      {std::move(TypingStatusMessage{}).into_message_content().msg_type(), "VL:TypSts",
       MessageFlag::Status, false},
      {std::move(BurnNoticeMessage{}).into_message_content().msg_type(), "VL:BurnNoticeMsg",
       MessageFlag::None, false},
  };
  for (const auto& c : cases) {
    // The recall notice is the one kind here that is not a command.
    const bool is_cmd = c.name != "VL:RcNtf";
    // The whole type is compared at once, so the third field is checked as well: it must be false
    // for every row.
    EXPECT_EQ(c.actual, (MessageType{std::string(c.name), c.flag, false, is_cmd, c.is_delete}));
  }
}

}  // namespace
}  // namespace vlim
