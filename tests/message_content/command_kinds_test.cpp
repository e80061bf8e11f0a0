// Recall, read-receipt, read-status, delivery, typing, burn-notice, block and
// log-command contents: reading rules, written forms and helpers.

#include <gtest/gtest.h>

#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "tests/message_content/content_test_util.h"

namespace vlim {
namespace {

// Reading is uneven on purpose of the table: the booleans also take 1 and "true", so `isAdmin` 1
// is written as true, yet 2.0 is refused. The numbers take neither quotes nor fractions, and
// `conversationType` must fit 32 bits, while an unlisted value such as 99 is kept as it is. Keys
// come out in alphabetical order whatever the input order, with `burnDuration`, `mentionedInfo`
// and `user` sorted in among the kind's own keys.
TEST(RecallCommandMessageTest, WritesEveryKeySortedWithItsOwnExtra) {
  const ReencodeCase cases[] = {
      {R"({})",
       R"({"channelId":"","conversationType":0,"disablePush":false,"extra":"","isAdmin":false,"isDelete":false,"messageUId":"","sentTime":0,"targetId":""})"},
      {R"({"conversationType":99})",
       R"({"channelId":"","conversationType":99,"disablePush":false,"extra":"","isAdmin":false,"isDelete":false,"messageUId":"","sentTime":0,"targetId":""})"},
      {R"({"conversationType":3,"isAdmin":1,"isDelete":true,"disablePush":"true","sentTime":-5,"messageUId":"m","extra":"own","burnDuration":9})",
       R"({"burnDuration":9,"channelId":"","conversationType":3,"disablePush":true,"extra":"own","isAdmin":true,"isDelete":true,"messageUId":"m","sentTime":-5,"targetId":""})"},
      {R"({"mentionedInfo":{"type":2,"userIdList":["u"]},"user":{"name":"n","alias":"a","time":1}})",
       R"({"channelId":"","conversationType":0,"disablePush":false,"extra":"","isAdmin":false,"isDelete":false,"mentionedInfo":{"mentionedContent":"","type":2,"userIdList":["u"]},"messageUId":"","sentTime":0,"targetId":"","user":{"alias":"a","id":"","name":"n","portrait":null,"time":1}})"},
      {R"({"sentTime":"123"})", kRefused},
      {R"({"sentTime":1.5})", kRefused},
      {R"({"conversationType":"1"})", kRefused},
      {R"({"conversationType":4294967296})", kRefused},
      {R"({"targetId":null})", kRefused},
      {R"({"isAdmin":2.0})", kRefused},
      {R"({"extra":"a","extra":"b"})", kRefused},
      {R"([])", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<RecallCommandMessage>(c.input), c.expected) << c.input;
  }
}

TEST(RecallCommandMessageTest, NewKeepsTheBasePartButNotItsExtra) {
  // The base part gets an extra and a burn duration so that both outcomes show in one text:
  // `burnDuration` is carried over, while `extra` is written as "" because that key belongs to the
  // command's own field.
  BaseInfo base;
  base.base_extra = "base extra";
  // Zero counts as a set duration and is written as 0; an unset one leaves the key out, as the
  // `plain` message below shows.
  base.burn_duration = 0;
  const auto m = RecallCommandMessage::new_("uid", ConversationType::Group, "g", 42, base);
  EXPECT_EQ(
      m.encode(),
      R"({"burnDuration":0,"channelId":"","conversationType":3,"disablePush":false,"extra":"","isAdmin":false,"isDelete":false,"messageUId":"uid","sentTime":42,"targetId":"g"})");
  const auto plain = RecallCommandMessage::new_("uid", ConversationType::Private, "p", 1, {});
  // `burnDuration` would sort before `channelId`, so a text that opens with `channelId` proves
  // that an empty base part writes no duration.
  EXPECT_TRUE(plain.encode()->starts_with(R"({"channelId":"")"));
  // After the name and the flag come three booleans; the second of them marks a command and the
  // third is the delete mark, so this type is a command that does not set the latter.
  EXPECT_EQ(RecallCommandMessage::get_msg_type(),
            (MessageType{"VL:RcCmd", MessageFlag::None, false, true, false}));
}

// Unlike the recall command, this kind writes base keys first and then its own eight in a fixed,
// unsorted order. Its booleans are strict, so 1 and "true" are refused. The original content
// travels as a string that itself holds JSON: its quotes and backslashes must survive the round
// trip unchanged, and a nested object in its place is refused.
TEST(RecallNotificationMessageTest, WritesItsEightKeysInFixedOrder) {
  const ReencodeCase cases[] = {
      {R"({})",
       R"({"operatorId":"","recallTime":0,"originalObjectName":"","recallContent":"","originalMessageContent":"","recallActionTime":0,"admin":false,"delete":false})"},
      {R"({"delete":true,"admin":true,"recallTime":7,"originalMessageContent":"{\"content\":\"a \\\"q\\\" \\\\ b\"}","extra":"e"})",
       R"({"extra":"e","operatorId":"","recallTime":7,"originalObjectName":"","recallContent":"","originalMessageContent":"{\"content\":\"a \\\"q\\\" \\\\ b\"}","recallActionTime":0,"admin":true,"delete":true})"},
      {R"({"admin":1})", kRefused},
      {R"({"delete":"true"})", kRefused},
      {R"({"recallTime":"7"})", kRefused},
      {R"({"originalMessageContent":{"content":"a"}})", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<RecallNotificationMessage>(c.input), c.expected) << c.input;
  }
}

TEST(RecallNotificationMessageTest, BasePartAloneIsEmptyTextOrAnObject) {
  RecallNotificationMessage m;
  // No base part at all gives empty text, which callers can tell apart from a base part that is
  // present but has nothing set, written as "{}".
  EXPECT_EQ(m.get_base_info_encoded(), "");
  m.base_info = BaseInfo{};
  EXPECT_EQ(m.get_base_info_encoded(), "{}");
  // Reading fills in a base part even when the text has none of its keys, so the result is "{}"
  // and not the empty text of a default-built message.
  EXPECT_EQ(RecallNotificationMessage::from_json(R"({"operatorId":"o"})")->get_base_info_encoded(),
            "{}");
  m.base_info->base_extra = "x";
  // A negative duration is not dropped or clamped; it is written as given.
  m.base_info->burn_duration = -1;
  EXPECT_EQ(m.get_base_info_encoded(), R"({"extra":"x","burnDuration":-1})");
}

// Null counts as absent for the time and the type. A type of 0 or 7 falls back to 1, but -1 and
// 300 are refused outright, so the fallback covers only some of the unknown numbers. A numeric
// `messageUId` is turned into text, 123 becoming "123", while quoted numbers are refused. An array
// is read by position as time, uid, type; it may stop early, but a fourth element fails.
TEST(ReadReceiptMessageTest, WritesOnlyWhatIsSetAndAlwaysTheType) {
  const ReencodeCase cases[] = {
      {R"({})", R"({"type":1})"},
      {R"({"lastMessageSendTime":5})", R"({"lastMessageSendTime":5,"type":1})"},
      {R"({"lastMessageSendTime":null,"type":null})", R"({"type":1})"},
      {R"({"type":2,"messageUId":"u"})", R"({"messageUId":"u","type":2})"},
      {R"({"type":0})", R"({"type":1})"},
      {R"({"type":7})", R"({"type":1})"},
      {R"({"messageUId":123})", R"({"messageUId":"123","type":1})"},
      // Base-part keys are not part of this kind.
      {R"({"user":{"id":"a","name":"b"},"extra":"e","type":1})", R"({"type":1})"},
      {R"([5,"u",2])", R"({"lastMessageSendTime":5,"messageUId":"u","type":2})"},
      {R"([])", R"({"type":1})"},
      {R"([1,"u",2,3])", kRefused},
      {R"({"type":300})", kRefused},
      {R"({"type":-1})", kRefused},
      {R"({"type":"2"})", kRefused},
      {R"({"lastMessageSendTime":"5"})", kRefused},
      {R"({"type":1,"type":2})", kRefused},
      {R"("x")", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<ReadReceiptMessage>(c.input), c.expected) << c.input;
  }
}

// Both kinds refuse a value of the wrong type instead of converting it, so a `messageUId` of 1
// fails here although the plain read receipt accepts a number. A missing key is no error and takes
// the empty or zero default.
TEST(GroupReceiptTest, RequestAndCountReadTheirKeysStrictly) {
  const ReencodeCase requests[] = {
      {R"({"messageUId":"m","extra":"e"})", R"({"extra":"e","messageUId":"m"})"},
      {R"({})", R"({"messageUId":""})"},
      {R"({"messageUId":1})", kRefused},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(reencode<ReadReceiptRequestV1Message>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(ReadReceiptRequestV1Message::new_("m").encode(), R"({"messageUId":"m"})");

  // The counters hold unsigned 32-bit values: 4294967295 is read and written back intact, and one
  // more, 4294967296, is refused rather than wrapped to 0. Negative counts fail too.
  const ReencodeCase counts[] = {
      {R"({"msgId":"m"})", R"({"msgId":"m","rrn":0,"tmn":0})"},
      {R"({"tmn":4294967295,"rrn":3,"msgId":"m"})", R"({"msgId":"m","rrn":3,"tmn":4294967295})"},
      {R"({"rrn":-1})", kRefused},
      {R"({"rrn":"3"})", kRefused},
      {R"({"tmn":4294967296})", kRefused},
      {R"({"msgId":null})", kRefused},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(reencode<GroupReadReceiptV2Message>(c.input), c.expected) << c.input;
  }
}

TEST(GroupReceiptTest, ResponseGroupsUidsByUser) {
  // The fourth pair repeats the first, so user "a" ends up with two uids, not three: each user's
  // uids are kept as a set.
  auto m = ReadReceiptResponseV1Message::from_pairs(
      {{"a", "m1"}, {"a", "m2"}, {"b", "m1"}, {"a", "m1"}});
  auto ids = m.get_user_ids();
  // Sorting keeps the check independent of the order in which the user ids are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.get_message_set_by_user_id("a"), (std::set<std::string>{"m1", "m2"}));
  // An unknown user gives no value, not an empty set, so callers must test the result before using
  // it.
  EXPECT_EQ(m.get_message_set_by_user_id("c"), std::nullopt);
  // Inserting into the returned set must not reach the message's own map; "b" still has only "m1"
  // afterwards.
  auto copy = *m.get_message_set_by_user_id("b");
  copy.insert("m9");
  EXPECT_EQ(m.get_message_set_by_user_id("b"), (std::set<std::string>{"m1"}));
  EXPECT_EQ(ReadReceiptResponseV1Message{}.get_message_set_by_user_id("a"), std::nullopt);

  // The maps are compared rather than the texts, so the order of users in the written object does
  // not matter to this round trip.
  const auto read = ReadReceiptResponseV1Message::from_json(*m.encode());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->receipt_map, m.receipt_map);

  // A missing dictionary is written as an empty object, but one that is present must map each user
  // to an array of strings; nothing is converted.
  const ReencodeCase cases[] = {
      {R"({})", R"({"receiptMessageDic":{}})"},
      // A user given twice keeps the later array; a repeated uid counts once.
      {R"({"receiptMessageDic":{"u":["x"],"u":["y","y"]}})",
       R"({"receiptMessageDic":{"u":["y"]}})"},
      {R"({"receiptMessageDic":{"u":[1]}})", kRefused},
      {R"({"receiptMessageDic":{"u":"x"}})", kRefused},
      {R"({"receiptMessageDic":[]})", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<ReadReceiptResponseV1Message>(c.input), c.expected) << c.input;
  }
}

TEST(ConversationStateTest, SyncTypingAndDelivery) {
  // The send time may also arrive as a quoted integer, "1700", and is then written as a bare
  // number. Fractions, null and the array form are refused; a missing key gives 0.
  const ReencodeCase syncs[] = {
      {R"({"lastMessageSendTime":"1700"})", R"({"lastMessageSendTime":1700})"},
      {R"({"lastMessageSendTime":1700})", R"({"lastMessageSendTime":1700})"},
      {R"({})", R"({"lastMessageSendTime":0})"},
      {R"({"lastMessageSendTime":1.5})", kRefused},
      {R"({"lastMessageSendTime":null})", kRefused},
      {R"([1])", kRefused},
  };
  for (const auto& c : syncs) {
    EXPECT_EQ(reencode<SyncReadStatusMessage>(c.input), c.expected) << c.input;
  }

  TypingStatusMessage typing;
  typing.object_name = "VL:TxtMsg";
  EXPECT_EQ(typing.encode(), R"({"typingContentType":"VL:TxtMsg"})");
  EXPECT_EQ(reencode<TypingStatusMessage>(R"({"typingContentType":null})"), kRefused);
  EXPECT_EQ(reencode<TypingStatusMessage>(R"({"typingContentType":1})"), kRefused);

  // An empty array is a valid report with no entries and must not be mistaken for a failed read.
  EXPECT_EQ(DeliveredMessage::from_json("[]"), DeliveredMessage{});
  // Entries may be objects or arrays, mixed freely. Missing fields take defaults and the unknown
  // key `x` is skipped. In the array form the order is uid, time, target, object name, so ["n",6]
  // sets the first two and leaves the rest empty.
  const auto delivered = DeliveredMessage::from_json(
      R"([{"messageUId":"m"},{"time":5,"targetId":"t","objectName":"o","x":1},["n",6]])");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->delivered_message_vec,
            (std::vector<PrivateMessageDeliverInfo>{
                {"m", 0, "", ""}, {"", 5, "t", "o"}, {"n", 6, "", ""}}));
  // Writing succeeds with empty text even though three entries are held, so the entries cannot be
  // recovered from the encoded form.
  EXPECT_EQ(delivered->encode(), "");
  // One bad entry fails the whole report. The last text has five positions where an entry has
  // four, and 1.0 is refused although its value is whole.
  for (const auto* bad :
       {R"({})", R"([1])", R"([{"time":"5"}])", R"([{"time":1.0}])", R"([{"targetId":null}])",
        R"([{"time":1,"time":2}])", R"([["a",1,"t","o","x"]])"}) {
    EXPECT_FALSE(DeliveredMessage::from_json(bad)) << bad;
  }
}

TEST(BurnAndBlockTest, ReadTheirKeysAndWriteEveryOne) {
  // A single element that is not a string refuses the whole list, so no partial list of uids is
  // ever returned. A missing list is written as an empty array, but null is refused.
  const ReencodeCase burns[] = {
      {R"({})", R"({"burnMessageUIds":[]})"},
      {R"({"burnMessageUIds":["a","b"],"extra":"e"})",
       R"({"extra":"e","burnMessageUIds":["a","b"]})"},
      {R"({"burnMessageUIds":["a",1]})", kRefused},
      {R"({"burnMessageUIds":null})", kRefused},
  };
  for (const auto& c : burns) {
    EXPECT_EQ(reencode<BurnNoticeMessage>(c.input), c.expected) << c.input;
  }

  // `msgUId` is the one required key; the others default to 0 or "". The two enum values are
  // checked against their range instead of falling back: `interceptType` 3 passes and 4 fails,
  // `sourceType` 2 passes and 3 fails.
  const ReencodeCase blocks[] = {
      {R"({"msgUId":"m"})",
       R"({"msgUId":"m","interceptType":0,"sourceType":0,"sourceContent":""})"},
      {R"({"msgUId":"m","sourceType":2,"interceptType":3,"sourceContent":"s","extra":"e"})",
       R"({"extra":"e","msgUId":"m","interceptType":3,"sourceType":2,"sourceContent":"s"})"},
      {R"({})", kRefused},
      {R"({"msgUId":"m","interceptType":-1})", kRefused},
      {R"({"msgUId":"m","interceptType":4})", kRefused},
      {R"({"msgUId":"m","sourceType":3})", kRefused},
      {R"({"msgUId":"m","sourceType":"1"})", kRefused},
      {R"({"msgUId":null})", kRefused},
      {R"({"msgUId":"m","msgUId":"m"})", kRefused},
  };
  for (const auto& c : blocks) {
    EXPECT_EQ(reencode<BlockMessage>(c.input), c.expected) << c.input;
  }
  // The number 2 must map to this named enumerator, and `extra` must land in the base part, since
  // the kind has no field of its own for it.
  const auto block = BlockMessage::from_json(R"({"msgUId":"m","sourceType":2,"extra":"why"})");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->source_type, MessageBlockSourceType::Modification);
  ASSERT_TRUE(block->base_info);
  EXPECT_EQ(block->base_info->base_extra, "why");
}

// An object may leave out the id and times but not `platform` or `uri`. In the array form all five
// positions are needed, and neither four nor six elements pass. Base keys such as `user` and
// `extra` are accepted on reading but dropped on writing. A start time of -1 is kept.
TEST(LogCmdMessageTest, RequiresPlatformAndUriAndReadsNoTolerantForms) {
  const ReencodeCase cases[] = {
      {R"({"platform":"Linux","uri":"u"})",
       R"({"logId":"","startTime":0,"endTime":0,"platform":"Linux","uri":"u"})"},
      {R"({"uri":"u","platform":"p","endTime":9,"startTime":-1,"logId":"l","user":{"id":"x"},"extra":"e"})",
       R"({"logId":"l","startTime":-1,"endTime":9,"platform":"p","uri":"u"})"},
      {R"(["l",1,2,"p","u"])",
       R"({"logId":"l","startTime":1,"endTime":2,"platform":"p","uri":"u"})"},
      {R"(["l",1,2,"p"])", kRefused},
      {R"(["l",1,2,"p","u",3])", kRefused},
      {R"({"platform":"p"})", kRefused},
      {R"({"uri":"u"})", kRefused},
      {R"({"platform":"p","uri":"u","startTime":"1"})", kRefused},
      {R"({"platform":"p","uri":"u","endTime":null})", kRefused},
      {R"({"platform":"p","uri":"u","uri":"v"})", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<LogCmdMessage>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace vlim
