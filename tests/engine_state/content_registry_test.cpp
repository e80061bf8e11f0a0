#include "engine/src/vmsp/message/inner_message_content_register.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/unrealized_inner_message.h"

namespace vlim {
namespace {

struct Row {
  const char* name;
  MessageFlag flag;
  bool media;
  bool cmd;
  bool del;
  bool raw;  // carried raw: any text is accepted as it is
};

constexpr MessageFlag N = MessageFlag::None;
constexpr MessageFlag S = MessageFlag::Save;
constexpr MessageFlag C = MessageFlag::Count;
constexpr MessageFlag T = MessageFlag::Status;

// The whole table, written out independently of the code.
const Row kTable[] = {
    {"VL:TxtMsg", C, 0, 0, 0, 0},
    {"VL:LBSMsg", C, 0, 0, 0, 0},
    {"VL:ImgTextMsg", C, 0, 0, 0, 0},
    {"VL:ReferenceMsg", C, 0, 0, 0, 0},
    {"VL:InfoNtf", S, 0, 0, 0, 0},
    {"VL:CmdMsg", N, 0, 0, 0, 0},
    {"VL:CmdNtf", S, 0, 0, 0, 0},
    {"VL:VcMsg", C, 0, 0, 0, 0},
    {"VL:BurnNoticeMsg", N, 0, 1, 0, 0},
    {"VL:ContactNtf", S, 0, 0, 0, 1},
    {"VL:GrpNtf", S, 0, 0, 0, 1},
    {"VL:HsMsg", N, 0, 0, 0, 1},
    {"VL:RecNtf", N, 0, 0, 0, 1},
    {"VL:HDiv", N, 0, 0, 0, 1},
    {"VL:ProfileNtf", S, 0, 0, 0, 1},
    {"VL:SpMsg", N, 0, 0, 1, 1},
    {"VL:DizNtf", S, 0, 0, 0, 1},
    {"VL:ImgMsg", C, 1, 0, 0, 0},
    {"VL:HQVCMsg", C, 1, 0, 0, 0},
    {"VL:FileMsg", C, 1, 0, 0, 0},
    {"VL:GIFMsg", C, 1, 0, 0, 0},
    {"VL:SightMsg", C, 1, 0, 0, 0},
    {"VL:CombineV2Msg", C, 1, 0, 0, 1},
    {"VL:Delivered", N, 0, 1, 0, 0},
    {"VL:ReadNtf", N, 0, 1, 1, 0},
    {"VL:InterceptMsg", N, 0, 1, 0, 0},
    {"VL:RcCmd", N, 0, 1, 0, 0},
    {"VL:RcNtf", S, 0, 0, 0, 0},
    {"VL:MsgExMsg", N, 0, 1, 0, 0},
    {"VL:SRSMsg", N, 0, 1, 1, 0},
    {"VL:RRReqMsg", N, 0, 1, 0, 0},
    {"VL:RRRspMsg", N, 0, 1, 0, 0},
    {"VL:RRMsg", N, 0, 1, 0, 0},
    {"VL:DRMsg", N, 0, 1, 0, 1},
    {"VL:LogCmdMsg", N, 0, 1, 0, 0},
    {"VL:QueryContMsg", N, 0, 1, 0, 1},
    {"VL:QueryUidMsg", N, 0, 1, 0, 1},
    {"VL:RSMsg", N, 0, 1, 0, 1},
    {"VL:TypSts", T, 0, 1, 0, 0},
    {"VL:VCAccept", N, 0, 0, 0, 1},
    {"VL:VCHangup", N, 0, 0, 0, 1},
    {"VL:VCInvite", N, 0, 0, 0, 1},
    {"VL:VCModifyMedia", N, 0, 0, 0, 1},
    {"VL:VCModifyMem", N, 0, 0, 0, 1},
    {"VL:VCRinging", N, 0, 0, 0, 1},
    {"VL:VCSummary", S, 0, 0, 0, 1},
    {"VL:VSTMsg", C, 0, 0, 0, 1},
    {"VL:MACEMsg", C, 0, 0, 0, 1},
    {"VLRTC:cancelInvite", T, 0, 0, 0, 1},
    {"VLRTC:endInvite", T, 0, 0, 0, 1},
    {"VLRTC:answerInvite", T, 0, 0, 0, 1},
    {"VLRTC:invite", T, 0, 0, 0, 1},
    {"VLRTC:inviteTimeout", T, 0, 0, 0, 1},
    {"VLRTC:kick", T, 0, 0, 0, 1},
    {"VLRTC:ModifyResource", T, 0, 0, 0, 1},
    {"VLRTC:PublishResource", T, 0, 0, 0, 1},
    {"VLRTC:state", T, 0, 0, 0, 1},
    {"VLRTC:TotalContentResources", T, 0, 0, 0, 1},
    {"VLRTC:UnpublishResource", T, 0, 0, 0, 1},
    {"VL:chrmKVNotiMsg", N, 0, 1, 0, 0},
    {"VL:ChrmMemChange", N, 0, 1, 0, 0},
    {"VL:ChrmSyncMsg", N, 0, 1, 0, 0},
    {"VL:ChrmBlockMsg", N, 0, 1, 0, 0},
    {"VL:ChrmBanMsg", N, 0, 1, 0, 0},
};

TEST(ContentRegistry, HoldsExactlyTheBuiltInTable) {
  const auto types = InnerMessageContentRegister::support_message_type();
  ASSERT_EQ(types.size(), 64u);
  int raw = 0, media = 0, cmd = 0, del = 0, rtc = 0;
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.name);
    auto it = types.find(std::string_view(row.name));
    ASSERT_NE(it, types.end());
    EXPECT_EQ(it->second.msg_type, (MessageType{row.name, row.flag, row.media, row.cmd, row.del}));
    // Not JSON at all: only a raw-carried name still gives a content, and
    // that content keeps the text.
    auto content = (*it->second.constructor)("not json");
    EXPECT_EQ(content.has_value(), row.raw);
    if (content && !row.media) {
      EXPECT_EQ((*content)->encode().value_or(""), "not json");
    }
    if (!content) {
      EXPECT_EQ(content.error(), EngineError::JsonParserFailed);
    }
    raw += row.raw;
    media += row.media;
    cmd += row.cmd;
    del += row.del;
    rtc += std::string_view(row.name).starts_with("VLRTC:");
  }
  EXPECT_EQ(raw, 33);
  EXPECT_EQ(media, 6);
  EXPECT_EQ(cmd, 21);
  EXPECT_EQ(del, 3);
  EXPECT_EQ(rtc, 11);
}

TEST(ContentRegistry, EachBuildIsAFreshTableAndNamesMatchExactly) {
  auto a = InnerMessageContentRegister::support_message_type();
  auto b = InnerMessageContentRegister::support_message_type();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a.at("VL:TxtMsg").constructor, b.at("VL:TxtMsg").constructor);
  a.erase("VL:TxtMsg");
  EXPECT_TRUE(b.contains("VL:TxtMsg"));
  for (const char* near : {"vl:txtmsg", "VL:TxtMsg ", "VL:", "VL:chrmkvnotimsg", ""}) {
    EXPECT_FALSE(b.contains(std::string_view(near))) << near;
  }
}

TEST(ContentRegistry, ConstructorsReadTheirKinds) {
  const auto types = InnerMessageContentRegister::support_message_type();
  auto text = (*types.at("VL:TxtMsg").constructor)(R"({"content":"hi"})");
  ASSERT_TRUE(text);
  ASSERT_NE(content_as<TextMessage>(**text), nullptr);
  EXPECT_EQ(content_as<TextMessage>(**text)->content, "hi");

  auto group = (*types.at("VL:GrpNtf").constructor)(R"({"user":{"id":"u1","name":"n"}})");
  ASSERT_TRUE(group);
  ASSERT_NE(content_as<UnrealizedInnerMessage>(**group), nullptr);
  EXPECT_EQ((*group)->encode().value(), R"({"user":{"id":"u1","name":"n"}})");
  ASSERT_NE((*group)->get_base_info(), nullptr);

  // A raw-carried media kind keeps its media fields: setting the remote URL
  // changes what is stored.
  auto combined = (*types.at("VL:CombineV2Msg").constructor)(R"({"name":"a.bin"})");
  ASSERT_TRUE(combined);
  ASSERT_NE(content_as<UndefMediaMessage>(**combined), nullptr);
  (*combined)->set_media_url("https://cdn/a.bin");
  EXPECT_NE((*combined)->encode().value().find("https://cdn/a.bin"), std::string::npos);
}

TEST(MessageExpansionContent, WritesAndReadsItsJson) {
  auto update = MessageExpansionMessage::new_update("U1", {{"k", "v"}});
  EXPECT_EQ(update.encode().value(), R"({"mid":"U1","put":{"k":"v"},"clear":0})");
  auto remove = MessageExpansionMessage::new_remove("U1", {"a", "b"});
  EXPECT_EQ(remove.encode().value(), R"({"mid":"U1","del":["a","b"],"clear":0})");

  auto read = MessageExpansionMessage::from_json(
      R"({"user":{"id":"u"},"mid":"M","put":{"n":5,"s":"t"},"del":null,"clear":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->original_msg_uid, "M");
  EXPECT_EQ(read->update_expansion_map, (TextMap{{"n", "5"}, {"s", "t"}}));
  EXPECT_FALSE(read->remove_expansion_key_vec);
  EXPECT_EQ(read->remove_all, 1);
  ASSERT_TRUE(read->base_info);

  auto defaults = MessageExpansionMessage::from_json(R"({"put":7,"del":[1,"x"]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->original_msg_uid, "");
  EXPECT_FALSE(defaults->update_expansion_map);
  EXPECT_EQ(defaults->remove_expansion_key_vec, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(defaults->remove_all, 0);

  for (const char* bad : {R"({"clear":true})", R"({"clear":256})", R"({"clear":-1})",
                          R"({"mid":5})", R"({"mid":"a","mid":"b"})", R"([])", "x"}) {
    EXPECT_FALSE(MessageExpansionMessage::from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlim
