/*
 * Checks the table of built-in message types and the contents its constructors build. An
 * independent copy of the table is compared row by row with the registry: name, flags, and the
 * kind of content made from a sample text. Further tests look at single kinds, mainly those that
 * carry their text raw, whose stored text must stay as received until a media field changes. The
 * last test covers the JSON of message expansions, both written and read.
 */
#include "engine/src/vmsp/message/inner_message_content_register.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>

#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"
#include "engine/src/vmsp/message/content/command_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/info_ntf_message.h"
#include "engine/src/vmsp/message/content/lbs_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/reference_message.h"
#include "engine/src/vmsp/message/content/rich_content_message.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/unrealized_inner_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"

namespace vlim {
namespace {

// One expected registry entry. Rows of kTable list the fields in this order, so {"VL:ReadNtf", N,
// 0, 1, 1, ...} reads as no flag, not media, a command, and del set. The kind is a pointer because
// type_info cannot be copied; typeid objects last for the whole program.
struct Row {
  const char* name;
  MessageFlag flag;
  bool media;
  bool cmd;
  bool del;
  // The content built from the row's text; the kinds carried raw accept any
  // text as it is.
  const std::type_info* kind;

  [[nodiscard]] bool raw() const {
    // Two kinds count as raw: the plain one and its media counterpart. Rows of these kinds must
    // accept text that is not JSON.
    return *kind == typeid(UnrealizedInnerMessage) || *kind == typeid(UndefMediaMessage);
  }
};

// Short names that keep the flag column of the table narrow; each row has exactly one of them.
constexpr MessageFlag N = MessageFlag::None;
constexpr MessageFlag S = MessageFlag::Save;
constexpr MessageFlag C = MessageFlag::Count;
constexpr MessageFlag T = MessageFlag::Status;

// The whole table, written out independently of the code.
const Row kTable[] = {
    {"VL:TxtMsg", C, 0, 0, 0, &typeid(TextMessage)},
    {"VL:LBSMsg", C, 0, 0, 0, &typeid(LocationMessage)},
    {"VL:ImgTextMsg", C, 0, 0, 0, &typeid(RichContentMessage)},
    {"VL:ReferenceMsg", C, 0, 0, 0, &typeid(ReferenceMessage)},
    {"VL:InfoNtf", S, 0, 0, 0, &typeid(InformationNtfMessage)},
    {"VL:CmdMsg", N, 0, 0, 0, &typeid(CommandMessage)},
    {"VL:CmdNtf", S, 0, 0, 0, &typeid(CommandNtfMessage)},
    {"VL:VcMsg", C, 0, 0, 0, &typeid(VoiceMessage)},
    {"VL:BurnNoticeMsg", N, 0, 1, 0, &typeid(BurnNoticeMessage)},
    {"VL:ContactNtf", S, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:GrpNtf", S, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:HsMsg", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:RecNtf", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:HDiv", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:ProfileNtf", S, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:SpMsg", N, 0, 0, 1, &typeid(UnrealizedInnerMessage)},
    {"VL:DizNtf", S, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:ImgMsg", C, 1, 0, 0, &typeid(ImageMessage)},
    {"VL:HQVCMsg", C, 1, 0, 0, &typeid(HQVoiceMessage)},
    {"VL:FileMsg", C, 1, 0, 0, &typeid(FileMessage)},
    {"VL:GIFMsg", C, 1, 0, 0, &typeid(GifMessage)},
    {"VL:SightMsg", C, 1, 0, 0, &typeid(SightMessage)},
    {"VL:CombineV2Msg", C, 1, 0, 0, &typeid(UndefMediaMessage)},
    {"VL:Delivered", N, 0, 1, 0, &typeid(DeliveredMessage)},
    {"VL:ReadNtf", N, 0, 1, 1, &typeid(ReadReceiptMessage)},
    {"VL:InterceptMsg", N, 0, 1, 0, &typeid(BlockMessage)},
    {"VL:RcCmd", N, 0, 1, 0, &typeid(RecallCommandMessage)},
    {"VL:RcNtf", S, 0, 0, 0, &typeid(RecallNotificationMessage)},
    {"VL:MsgExMsg", N, 0, 1, 0, &typeid(MessageExpansionMessage)},
    {"VL:SRSMsg", N, 0, 1, 1, &typeid(SyncReadStatusMessage)},
    {"VL:RRReqMsg", N, 0, 1, 0, &typeid(ReadReceiptRequestV1Message)},
    {"VL:RRRspMsg", N, 0, 1, 0, &typeid(ReadReceiptResponseV1Message)},
    {"VL:RRMsg", N, 0, 1, 0, &typeid(GroupReadReceiptV2Message)},
    {"VL:DRMsg", N, 0, 1, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:LogCmdMsg", N, 0, 1, 0, &typeid(LogCmdMessage)},
    {"VL:QueryContMsg", N, 0, 1, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:QueryUidMsg", N, 0, 1, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:RSMsg", N, 0, 1, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:TypSts", T, 0, 1, 0, &typeid(TypingStatusMessage)},
    {"VL:VCAccept", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VCHangup", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VCInvite", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VCModifyMedia", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VCModifyMem", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VCRinging", N, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VCSummary", S, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:VSTMsg", C, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:MACEMsg", C, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:cancelInvite", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:endInvite", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:answerInvite", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:invite", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:inviteTimeout", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:kick", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:ModifyResource", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:PublishResource", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:state", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:TotalContentResources", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VLRTC:UnpublishResource", T, 0, 0, 0, &typeid(UnrealizedInnerMessage)},
    {"VL:chrmKVNotiMsg", N, 0, 1, 0, &typeid(ChatroomKVNoticeMessage)},
    {"VL:ChrmMemChange", N, 0, 1, 0, &typeid(ChatroomMemberChangedMessage)},
    {"VL:ChrmSyncMsg", N, 0, 1, 0, &typeid(ChatroomMultiClientSyncMessage)},
    {"VL:ChrmBlockMsg", N, 0, 1, 0, &typeid(ChatroomMemberBlockedMessage)},
    {"VL:ChrmBanMsg", N, 0, 1, 0, &typeid(ChatroomMemberBannedMessage)},
};

// Texts of the kinds that need members; "{}" builds every other kind.
const std::map<std::string_view, const char*> kSamples = {
    {"VL:TxtMsg", R"({"content":"c"})"},
    {"VL:Delivered", R"([{"messageUId":"m"}])"},
    {"VL:InterceptMsg", R"({"msgUId":"m"})"},
    {"VL:LogCmdMsg", R"({"platform":"p","uri":"u"})"},
    {"VL:ChrmMemChange", R"({"userList":[],"memberCount":1})"},
    {"VL:ChrmSyncMsg", R"({"chatroomId":"r","status":1,"reason":2,"time":3})"},
};

TEST(ContentRegistry, HoldsExactlyTheBuiltInTable) {
  const auto types = InnerMessageContentRegister::support_message_type();
  // With the sizes equal and each of the 64 differently named rows found below, the registry can
  // hold no name that the table lacks.
  ASSERT_EQ(types.size(), 64u);
  int raw = 0, media = 0, cmd = 0, del = 0, rtc = 0;
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.name);
    auto it = types.find(std::string_view(row.name));
    ASSERT_NE(it, types.end());
    // Compares name, flag and the three switches in one go, so a wrong column fails together with
    // the row's name from the trace.
    EXPECT_EQ(it->second.msg_type, (MessageType{row.name, row.flag, row.media, row.cmd, row.del}));
    // Every row builds its own kind from an object of that kind.
    const auto sample = kSamples.find(row.name);
    // Kinds without an entry in kSamples must build from an empty object. The six in kSamples get
    // a text with the members they need.
    auto built = (*it->second.constructor)(sample == kSamples.end() ? "{}" : sample->second);
    ASSERT_TRUE(built);
    // Checks the type of the object actually built, so two names with swapped constructors would
    // fail even though both build something.
    EXPECT_EQ((*built)->type_id(), *row.kind) << (*built)->type_id().name();
    // Not JSON at all: only a raw-carried name still gives a content, and
    // that content keeps the text.
    auto content = (*it->second.constructor)("not json");
    EXPECT_EQ(content.has_value(), row.raw());
    if (content) {
      // value_or turns a failed encode into an empty text, which shows up as a mismatch here.
      EXPECT_EQ((*content)->encode().value_or(""), "not json");
      EXPECT_EQ((*content)->encode_for_send().value_or(""), "not json");
    } else {
      EXPECT_EQ(content.error(), EngineError::JsonParserFailed);
    }
    // The bools add up as 0 or 1, which gives totals for the columns.
    raw += row.raw();
    media += row.media;
    cmd += row.cmd;
    del += row.del;
    rtc += std::string_view(row.name).starts_with("VLRTC:");
  }
  // The totals guard the hand-written table itself: a row changed in both places would still pass
  // the loop but could shift a count. The 33 raw rows are 32 plain ones and the single raw media
  // row, VL:CombineV2Msg.
  EXPECT_EQ(raw, 33);
  EXPECT_EQ(media, 6);
  EXPECT_EQ(cmd, 21);
  EXPECT_EQ(del, 3);
  EXPECT_EQ(rtc, 11);
}

// Two builds share neither entries nor constructor objects, so a caller may remove or replace
// types in its own table without changing another's.
TEST(ContentRegistry, EachBuildIsAFreshTableAndNamesMatchExactly) {
  auto a = InnerMessageContentRegister::support_message_type();
  auto b = InnerMessageContentRegister::support_message_type();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a.at("VL:TxtMsg").constructor, b.at("VL:TxtMsg").constructor);
  a.erase("VL:TxtMsg");
  EXPECT_TRUE(b.contains("VL:TxtMsg"));
  // Near misses in case, a trailing space and a bare prefix: lookup must not fold case, trim or
  // match part of a name. The chat-room name is spelled with a capital KV in the table.
  for (const char* near : {"vl:txtmsg", "VL:TxtMsg ", "VL:", "VL:chrmkvnotimsg", ""}) {
    EXPECT_FALSE(b.contains(std::string_view(near))) << near;
  }
}

// Looks inside built contents, where the table test checks no more than their type. The first
// dereference opens the result and the second the pointer to the content.
TEST(ContentRegistry, ConstructorsReadTheirKinds) {
  const auto types = InnerMessageContentRegister::support_message_type();
  auto text = (*types.at("VL:TxtMsg").constructor)(R"({"content":"hi"})");
  ASSERT_TRUE(text);
  // content_as gives null for a content of another kind, so this check has to come before the
  // member is read.
  ASSERT_NE(content_as<TextMessage>(**text), nullptr);
  EXPECT_EQ(content_as<TextMessage>(**text)->content, "hi");

  auto group = (*types.at("VL:GrpNtf").constructor)(R"({"user":{"id":"u1","name":"n"}})");
  ASSERT_TRUE(group);
  ASSERT_NE(content_as<UnrealizedInnerMessage>(**group), nullptr);
  EXPECT_EQ((*group)->encode().value(), R"({"user":{"id":"u1","name":"n"}})");
  // A raw kind gives its text back unchanged, yet the "user" member has still been read from it.
  ASSERT_NE((*group)->get_base_info(), nullptr);

  // A raw-carried media kind keeps its media fields: setting the remote URL
  // changes what is stored.
  auto combined = (*types.at("VL:CombineV2Msg").constructor)(R"({"name":"a.bin"})");
  ASSERT_TRUE(combined);
  ASSERT_NE(content_as<UndefMediaMessage>(**combined), nullptr);
  (*combined)->set_media_url("https://cdn/a.bin");
  // Searches for the URL instead of comparing the whole text, since this test is not about how the
  // other members are written.
  EXPECT_NE((*combined)->encode().value().find("https://cdn/a.bin"), std::string::npos);
}

// A received combined message is stored and forwarded as it came, byte for
// byte (member order, spacing, no added members), until a media field is
// set here; setting one to the value it already has changes nothing.
TEST(ContentRegistry, CombinedMessageKeepsItsTextUntilAMediaFieldIsSet) {
  // Three contents are built from the same constructor: one left alone, one given the URL it
  // already has, and one given a new URL.
  const auto types = InnerMessageContentRegister::support_message_type();
  const auto& make = *types.at("VL:CombineV2Msg").constructor;
  // The members are out of alphabetical order and there is a space before "conversationType".
  // Parsing and writing the text again would lose both, so a comparison of the whole text detects
  // it.
  const std::string received =
      R"({"title":"Chat","summaryList":["a: hi"], "conversationType":1,"nameList":["a"]})";
  auto kept = make(received);
  ASSERT_TRUE(kept);
  // Both forms must equal the input. The form for sending adds its extra member only after a
  // change, as the uploaded case shows.
  EXPECT_EQ((*kept)->encode(), received);
  EXPECT_EQ((*kept)->encode_for_send(), received);

  const std::string with_url = R"({"remoteUrl":"https://cdn/c.html","title":"Chat"})";
  auto same = make(with_url);
  ASSERT_TRUE(same);
  (*same)->set_media_url("https://cdn/c.html");
  // The URL equals the one in the text, so the call must not switch the content over to rewritten
  // JSON.
  EXPECT_EQ((*same)->encode(), with_url);

  auto uploaded = make(received);
  ASSERT_TRUE(uploaded);
  (*uploaded)->set_media_url("https://cdn/c.html");
  // A new URL makes the content write itself afresh: members in alphabetical order, no spaces, and
  // remoteUrl added between nameList and summaryList. The members it has no field for, such as
  // title, must survive.
  EXPECT_EQ((*uploaded)->encode(),
            R"({"conversationType":1,"nameList":["a"],"remoteUrl":"https://cdn/c.html",)"
            R"("summaryList":["a: hi"],"title":"Chat"})");
  // The form for sending differs from the stored one by the empty "name", which the received text
  // did not have.
  EXPECT_EQ((*uploaded)->encode_for_send(),
            R"({"conversationType":1,"name":"","nameList":["a"],)"
            R"("remoteUrl":"https://cdn/c.html","summaryList":["a: hi"],"title":"Chat"})");

  // Host-registered media kinds keep writing their media members.
  auto host = UndefMediaMessage::try_new(received);
  ASSERT_TRUE(host);
  // The same text built through try_new, not the table's constructor, writes an empty remoteUrl
  // though none was set. The two ways of building one class must stay distinct.
  EXPECT_NE((*host)->encode().value().find(R"("remoteUrl":"")"), std::string::npos);
}

// Update and remove messages share one JSON shape. Reading is lenient about the "put" and "del"
// members but strict about "mid" and "clear".
TEST(MessageExpansionContent, WritesAndReadsItsJson) {
  auto update = MessageExpansionMessage::new_update("U1", {{"k", "v"}});
  // An update writes "put" and leaves "del" out altogether, and a removal does the reverse;
  // "clear" is written in both, even at 0.
  EXPECT_EQ(update.encode().value(), R"({"mid":"U1","put":{"k":"v"},"clear":0})");
  auto remove = MessageExpansionMessage::new_remove("U1", {"a", "b"});
  EXPECT_EQ(remove.encode().value(), R"({"mid":"U1","del":["a","b"],"clear":0})");

  auto read = MessageExpansionMessage::from_json(
      R"({"user":{"id":"u"},"mid":"M","put":{"n":5,"s":"t"},"del":null,"clear":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->original_msg_uid, "M");
  // The number 5 arrives as the text "5", because the map holds text values only.
  EXPECT_EQ(read->update_expansion_map, (TextMap{{"n", "5"}, {"s", "t"}}));
  // A null "del" reads as absent, which is not the same as an empty list.
  EXPECT_FALSE(read->remove_expansion_key_vec);
  EXPECT_EQ(read->remove_all, 1);
  ASSERT_TRUE(read->base_info);

  // A "put" that is not an object is dropped without failing the message, and the number in "del"
  // becomes "1". The missing "mid" and "clear" fall back to empty and 0.
  auto defaults = MessageExpansionMessage::from_json(R"({"put":7,"del":[1,"x"]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->original_msg_uid, "");
  EXPECT_FALSE(defaults->update_expansion_map);
  EXPECT_EQ(defaults->remove_expansion_key_vec, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(defaults->remove_all, 0);

  // These must fail as a whole: a "clear" that is a bool or lies just outside an unsigned byte
  // (256 and -1), a "mid" that is a number or appears twice, and a text that is an array or not
  // JSON.
  for (const char* bad : {R"({"clear":true})", R"({"clear":256})", R"({"clear":-1})",
                          R"({"mid":5})", R"({"mid":"a","mid":"b"})", R"([])", "x"}) {
    EXPECT_FALSE(MessageExpansionMessage::from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlim
