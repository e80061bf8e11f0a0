/*
 * Pins down the basic message definitions: conversation types with their topic names, sent and
 * received statuses, block details, and both versions of the read receipt JSON. Most tests are
 * tables of inputs and exact results. Several conversions fall back on unknown input and write a
 * developer record while doing so, so the expected log is as much a part of the result as the
 * value. The recorder is drained after the calls under test, which ties a record to the call that
 * wrote it.
 */
#include "engine/src/vmsp/message/message_def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/vmsp/message/block_message_info.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using test::DevLogRecord;
using test::DevLogRecorder;
using CT = ConversationType;

// The level carried by the fallback records in these tests. Records are compared whole, level and
// text together.
constexpr std::uint8_t kError = 1;

TEST(ConversationType, FromNumber) {
  auto& log = DevLogRecorder::install();
  // The numbers 1 to 12 have no gaps, and each maps to the kind with the same numeric value
  // without writing a record.
  for (std::int32_t n = 1; n <= 12; ++n) {
    CT t = CT::from_i32(n);
    EXPECT_EQ(static_cast<std::int32_t>(t.kind()), n);
    EXPECT_EQ(t.to_i32(), n);
  }
  EXPECT_TRUE(log.take().empty());

  // These are the neighbours just outside the known range and a negative number. The kind
  // collapses to NotSupportedYet, but the original number is kept and comes back from to_i32.
  // Exactly one record is expected, so building the comparison value with not_supported_yet must
  // itself stay silent.
  for (std::int32_t n : {0, 13, -1}) {
    CT t = CT::from_i32(n);
    EXPECT_EQ(t.kind(), CT::NotSupportedYet);
    EXPECT_EQ(t.to_i32(), n);
    EXPECT_EQ(t, CT::not_supported_yet(n));
    EXPECT_EQ(log.take(), (std::vector<DevLogRecord>{{kError, "unsupported conversation type: " +
                                                                  std::to_string(n) + "."}}));
  }
  EXPECT_EQ(CT::not_supported_yet(13).to_string(), "NotSupportedYet(13)");
  // An unsupported type needs an object to carry its number, while a known type is written as its
  // bare name.
  EXPECT_EQ(CT::not_supported_yet(13).to_json(),
            nlohmann::json::parse(R"({"NotSupportedYet":13})"));
  EXPECT_EQ(CT(CT::UltraGroup).to_string(), "UltraGroup");
  EXPECT_EQ(CT(CT::AppPublicService).to_json(), "AppPublicService");
  // 1 is Private's own number, yet a value built as unsupported stays different from it: equality
  // does not go by number alone.
  EXPECT_NE(CT::not_supported_yet(1), CT(CT::Private));
}

// Every type with every flag: send, query and clean topics, the directed
// message support, and the developer records the fallbacks write.
TEST(ConversationType, Topics) {
  struct Row {
    CT type;
    const char* name;
    const char* send_plain;  // None, Save and Count give the same topic
    const char* send_status;
    const char* query;
    // Empty where the type has no clean topic; in this table such a row always expects a record as
    // well.
    const char* clean;
    bool directional;
    // The three log marks are separate because a type may be handled by one method and not by
    // another: RtcRoom has its own send topics but falls back for query and clean.
    bool send_logs;
    bool query_logs;
    bool clean_logs;
  };
  // PushService and Encrypted return the same send and query topics as Private, but through the
  // fallback, so only the log marks tell them apart. UltraGroup shares cleanGMsg with Group and
  // writes no record, so that is a handled case.
  const Row rows[] = {
      {CT::Private, "Private", "ppMsgP", "ppMsgS", "qryPMsg", "cleanPMsg", false, false, false,
       false},
      {CT::Discussion, "Discussion", "pdMsgP", "pdMsgS", "qryDMsg", "cleanDMsg", true, false, false,
       false},
      {CT::Group, "Group", "pgMsgP", "pgMsgS", "qryGMsg", "cleanGMsg", true, false, false, false},
      {CT::Chatroom, "Chatroom", "chatMsg", "chatMsgS", "qryCHMsg", "", true, false, false, true},
      {CT::CustomerService, "CustomerService", "pcMsgP", "pcMsgS", "qryCMsg", "cleanCMsg", false,
       false, false, false},
      {CT::System, "System", "pbMsgP", "pbMsgS", "qrySMsg", "cleanSMsg", false, false, false,
       false},
      {CT::AppPublicService, "AppPublicService", "pmcMsgN", "pmcMsgN", "qryMCMsg", "", true, false,
       false, true},
      {CT::PublicService, "PublicService", "pmpMsgN", "pmpMsgN", "qryMPMsg", "", true, false, false,
       true},
      {CT::PushService, "PushService", "ppMsgP", "ppMsgS", "qryPMsg", "", false, true, true, true},
      {CT::UltraGroup, "UltraGroup", "ugMsg", "ugMsg", "qryUgMsg", "cleanGMsg", true, false, false,
       false},
      {CT::Encrypted, "Encrypted", "ppMsgP", "ppMsgS", "qryPMsg", "", false, true, true, true},
      {CT::RtcRoom, "RtcRoom", "prMsgP", "prMsgS", "qryPMsg", "", true, false, true, true},
      {CT::not_supported_yet(13), "NotSupportedYet(13)", "ppMsgP", "ppMsgS", "qryPMsg", "", true,
       true, true, true},
  };
  auto& log = DevLogRecorder::install();
  for (const Row& r : rows) {
    // Adds the row's name to any failure in this pass, since many checks below don't print it.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.type.to_string(), r.name);
    // The record names only the stem 'ppMsg', while the topic returned is ppMsgP or ppMsgS
    // depending on the flag. The text is therefore the same for all flags and can be built once
    // per row.
    const std::string send_record =
        std::string("unhandled conversation type: ") + r.name + ", return 'ppMsg'.";
    for (MessageFlag flag :
         {MessageFlag::None, MessageFlag::Save, MessageFlag::Count, MessageFlag::Status}) {
      EXPECT_EQ(r.type.get_send_method(flag),
                flag == MessageFlag::Status ? r.send_status : r.send_plain)
          << to_string(flag);
      // Taken inside the flag loop, so each of the four calls must write its own single record;
      // one record for the whole row would fail.
      auto records = log.take();
      if (r.send_logs) {
        EXPECT_EQ(records, (std::vector<DevLogRecord>{{kError, send_record}}));
      } else {
        EXPECT_TRUE(records.empty());
      }
    }
    EXPECT_EQ(r.type.get_query_method(), r.query);
    // Drained before the clean call, or a query record would be counted against it.
    auto records = log.take();
    if (r.query_logs) {
      EXPECT_EQ(records,
                (std::vector<DevLogRecord>{{kError, std::string("unhandled conversation type: ") +
                                                        r.name + ", return 'qryPMsg'."}}));
    } else {
      EXPECT_TRUE(records.empty());
    }
    EXPECT_EQ(r.type.get_clean_method(), r.clean);
    records = log.take();
    if (r.clean_logs) {
      // The record spells the empty topic as two double quotes inside the single ones.
      EXPECT_EQ(records,
                (std::vector<DevLogRecord>{{kError, std::string("unhandled conversation type: ") +
                                                        r.name + ", return '\"\"'."}}));
    } else {
      EXPECT_TRUE(records.empty());
    }
    // The fallback value here is not uniform: the unsupported type counts as directional, while
    // PushService and Encrypted do not.
    EXPECT_EQ(r.type.is_support_directional_message(), r.directional);
  }
}

TEST(ConversationType, DecodePostMethod) {
  struct Case {
    const char* prefix;
    CT expected;
  };
  // Matching is case-sensitive and mostly exact: "ppMsg" is not taken for "pp", nor "chats" for
  // "chat". Customer service is wider, since "pcx" passes as well as "pc". "pm" alone decides
  // nothing, because a third letter separates "pmc" from "pmp". Whatever fails to match yields the
  // unsupported type with number 0.
  const Case cases[] = {
      {"pp", CT::Private},
      {"pd", CT::Discussion},
      {"pg", CT::Group},
      {"pb", CT::System},
      {"ug", CT::UltraGroup},
      {"pr", CT::RtcRoom},
      {"chat", CT::Chatroom},
      {"pmc", CT::AppPublicService},
      {"pmp", CT::PublicService},
      {"pc", CT::CustomerService},
      {"pcx", CT::CustomerService},
      {"chats", CT::not_supported_yet(0)},
      {"cha", CT::not_supported_yet(0)},
      {"pm", CT::not_supported_yet(0)},
      {"p", CT::not_supported_yet(0)},
      {"PP", CT::not_supported_yet(0)},
      {"ppMsg", CT::not_supported_yet(0)},
      {"", CT::not_supported_yet(0)},
  };
  auto& log = DevLogRecorder::install();
  for (const Case& c : cases) {
    EXPECT_EQ(CT::decode_post_method(c.prefix), c.expected) << '"' << c.prefix << '"';
  }
  // Unlike from_i32, this lookup reports unknown input through its result alone and writes no
  // record.
  EXPECT_TRUE(log.take().empty());
}

TEST(SentStatus, FromNumber) {
  auto& log = DevLogRecorder::install();
  const std::pair<std::int16_t, SentStatus> known[] = {
      {10, SentStatus::SENDING},  {20, SentStatus::FAILED}, {30, SentStatus::SENT},
      {40, SentStatus::RECEIVED}, {50, SentStatus::READ},   {60, SentStatus::DESTROYED},
      {70, SentStatus::CANCELED},
  };
  for (auto [n, status] : known) EXPECT_EQ(sent_status_from_i16(n), status);
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(to_string(SentStatus::CANCELED), "CANCELED");

  // 35 does not go to the nearest status by rounding: -1 below gives SENT too. The result equals
  // that of a real 30, so only the record reveals the fallback.
  EXPECT_EQ(sent_status_from_i16(35), SentStatus::SENT);
  EXPECT_EQ(log.take(),
            (std::vector<DevLogRecord>{{kError, "unhandled sent status: 35, return 'SENT'."}}));
  EXPECT_EQ(sent_status_from_i16(-1), SentStatus::SENT);
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(MessageDef, SmallValueForms) {
  // Bits count from the lowest in field order: bit 0 is is_read, bit 2 is is_download and bit 4 is
  // is_multiple_received, which gives true, false, true, false, true.
  ReceivedStatus status = ReceivedStatus::from_bits(0b10101);
  EXPECT_EQ(status, (ReceivedStatus{true, false, true, false, true}));
  EXPECT_EQ(status.to_bits(), 0b10101);
  // 0xffe0 has the five low bits clear and only higher ones set. Those have no field, so they are
  // lost and the value comes back as 0.
  EXPECT_EQ(ReceivedStatus::from_bits(0xffe0).to_bits(), 0);
  EXPECT_EQ(status.debug(),
            "ReceivedStatus { is_read: true, is_listened: false, is_download: true, "
            "is_retrieved: false, is_multiple_received: true }");

  MessageType type{"VL:ImgMsg", MessageFlag::Count, true, false, false};
  EXPECT_EQ(type.debug(),
            "MessageType { object_name: \"VL:ImgMsg\", flag: Count, is_media_msg: true, "
            "is_cmd_msg: false, is_delete_msg: false }");
  EXPECT_EQ(type.to_json(), nlohmann::json::parse(R"({"object_name":"VL:ImgMsg","flag":"Count",
      "is_media_msg":true,"is_cmd_msg":false,"is_delete_msg":false})"));
  EXPECT_EQ(to_string(MessageFlag::Status), "Status");
  EXPECT_EQ(to_string(MessageDirection::Receive), "Receive");
  EXPECT_EQ(to_string(MessageBlockType::BlockThirdParty), "BlockThirdParty");
  EXPECT_EQ(to_string(MessageBlockSourceType::Modification), "Modification");

  // The last argument is not the extra text, which starts out empty and is changed only through
  // set_extra.
  MessageBlockInfo info(CT::Group, "g", "c", "uid", MessageBlockType::BlockCustom,
                        MessageBlockSourceType::Extension, "src");
  EXPECT_EQ(info.extra, "");
  EXPECT_EQ(info.target_id, "g");
  info.set_extra("");
  EXPECT_EQ(info.extra, "");
  info.set_extra("x");
  EXPECT_EQ(info.extra, "x");
}

TEST(ReadReceipt, Version1) {
  using R = ReadReceiptInfo;
  struct Case {
    const char* text;
    std::optional<R> expected;
  };
  // Only isReceiptRequestMessage is required; hasRespond defaults to false and userIdList to
  // empty, and unknown keys such as "x" are skipped. Repeats are treated by level: a repeated
  // top-level key rejects the text, but inside userIdList the last value wins, so "a" ends as 2.
  // Text after the closing brace is refused as well.
  const Case cases[] = {
      {R"({"isReceiptRequestMessage":false})", R{false, false, {}}},
      {R"({"hasRespond":true,"isReceiptRequestMessage":true,"userIdList":{"a":1,"b":0},"x":"s"})",
       R{true, true, {{"a", 1}, {"b", 0}}}},
      {R"({"isReceiptRequestMessage":true,"userIdList":{"a":1,"a":2}})",
       R{true, false, {{"a", 2}}}},
      {R"({"hasRespond":true})", std::nullopt},
      {R"({"isReceiptRequestMessage":1})", std::nullopt},
      {R"({"isReceiptRequestMessage":"true"})", std::nullopt},
      {R"({"isReceiptRequestMessage":null})", std::nullopt},
      {R"({"isReceiptRequestMessage":true,"isReceiptRequestMessage":true})", std::nullopt},
      {R"({"isReceiptRequestMessage":true,"userIdList":{"a":-1}})", std::nullopt},
      {R"({"isReceiptRequestMessage":true,"userIdList":{"a":"1"}})", std::nullopt},
      {R"({"isReceiptRequestMessage":true,"userIdList":[]})", std::nullopt},
      {R"({"isReceiptRequestMessage":true} x)", std::nullopt},
      {R"([true,false,{}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(R::from_option_string(c.text), c.expected) << c.text;
  EXPECT_EQ(R::from_option_string(std::nullopt), std::nullopt);

  R empty{true, false, {}};
  // Default values are written out too, so a receipt nobody has answered still carries all three
  // keys.
  const std::string text = empty.to_json_string();
  EXPECT_EQ(text, R"({"isReceiptRequestMessage":true,"hasRespond":false,"userIdList":{}})");
  EXPECT_EQ(R::from_option_string(text), empty);
  // 18446744073709551615 is the largest unsigned 64-bit number. It survives the round trip only if
  // it never passes through a signed or floating-point type.
  R full{false, true, {{"u1", 18446744073709551615u}, {"u2", 3}}};
  EXPECT_EQ(R::from_option_string(full.to_json_string()), full);
  // A v1 text lacks the keys v2 requires.
  EXPECT_EQ(ReadReceiptInfoV2::from_option_string(full.to_json_string()), std::nullopt);
}

TEST(ReadReceipt, Version2) {
  using R = ReadReceiptInfoV2;
  struct Case {
    const char* text;
    std::optional<R> expected;
  };
  // 4294967295 is the largest unsigned 32-bit number and is accepted, while one more is refused
  // rather than wrapped to 0. Counts must be plain non-negative integers, so -1, 1.0 and "1" all
  // fail, and hasRespond does not take 1 for true.
  const Case cases[] = {
      {R"({"hasRespond":true,"userIdList":{"a":5},"readCount":1,"totalCount":4294967295})",
       R{true, {{"a", 5}}, 1, 4294967295u}},
      {R"({"hasRespond":true,"userIdList":{},"readCount":1})", std::nullopt},
      {R"({"hasRespond":true,"userIdList":{},"readCount":-1,"totalCount":2})", std::nullopt},
      {R"({"hasRespond":true,"userIdList":{},"readCount":1,"totalCount":4294967296})",
       std::nullopt},
      {R"({"hasRespond":true,"userIdList":{},"readCount":1.0,"totalCount":2})", std::nullopt},
      {R"({"hasRespond":true,"userIdList":{},"readCount":"1","totalCount":2})", std::nullopt},
      {R"({"hasRespond":1,"userIdList":{},"readCount":1,"totalCount":2})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(R::from_option_string(c.text), c.expected) << c.text;

  R value{false, {}, 2, 9};
  EXPECT_EQ(value.to_json_string(),
            R"({"hasRespond":false,"userIdList":{},"readCount":2,"totalCount":9})");
  EXPECT_EQ(R::from_option_string(value.to_json_string()), value);
  // A version 2 text has no isReceiptRequestMessage, which version 1 requires. With the reverse
  // check in the version 1 test, this shows that neither reader accepts what the other version
  // writes.
  EXPECT_EQ(ReadReceiptInfo::from_option_string(value.to_json_string()), std::nullopt);
}

}  // namespace
}  // namespace vlim
