/*
 * Holds pb_encode and pb_decode to the protobuf wire rules and to the places where this codec is
 * stricter or differs from the runtime. Bodies are written as hex or pieced together from
 * partially serialized messages and hand-made fields, which allows faults, duplicates and unknown
 * fields that the generated classes would not write. Failures are compared by kind, by the name of
 * the outermost message and by a detail that gives the path to the field. String checks are also
 * run against a separate validator, and one test reads encoded bytes back without the schema.
 */
#include "engine/src/vmsp/protobuf/pb_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "common/utf8.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

using test::from_hex;
using test::to_hex;

template <class M>
std::expected<M, PbDecodeError> decode_hex(std::string_view hex) {
  // The bytes are a temporary that lives until this statement ends, which is long enough because
  // the message is returned by value.
  return pb_decode<M>(std::span<const std::uint8_t>(from_hex(hex)));
}

std::string encode_hex(const google::protobuf::Message& m) {
  auto bytes = pb_encode(m);
  // EXPECT is used since ASSERT cannot stand in a function that returns a value. On failure an
  // empty string is returned, and the error text is evaluated in that case alone.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? to_hex(*bytes) : std::string();
}

// Partial serialization accepts missing required fields, so a test can hand the decoder an
// incomplete message.
std::string serialized(const google::protobuf::Message& m) {
  return m.SerializePartialAsString();
}

TEST(PbCodec, NegativeInt32IsATenByteVarintAndDecodesBack) {
  pb::PbJoinChatroomRequest request;
  request.set_room_mode(-1);
  // A negative int32 is sign-extended to 64 bits before it is written: nine bytes of FF carry 63
  // one-bits and the last byte, 01, carries the sign bit.
  EXPECT_EQ(encode_hex(request), "08 FF FF FF FF FF FF FF FF FF 01");
  auto back = decode_hex<pb::PbJoinChatroomRequest>("08 FF FF FF FF FF FF FF FF FF 01");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->room_mode(), -1);
}

TEST(PbCodec, ScalarReadsFollowTheWireRules) {
  // A 64-bit varint in an int32 keeps its low 32 bits; any non-zero bool is true.
  auto notify = decode_hex<pb::PbRequestNotifyPullMessage>("08 85 80 80 80 10");
  ASSERT_TRUE(notify);
  // The last byte adds 0x10 << 28, which is 2^32, to the 5 of the first byte; cutting to 32 bits
  // leaves 5.
  EXPECT_EQ(notify->notify_type(), 5);
  auto pull = decode_hex<pb::PbPullMessageRequest>("08 00 10 02");
  ASSERT_TRUE(pull);
  // The byte on the wire is 2, not 1.
  EXPECT_TRUE(pull->is_polling());
  // A ten-byte varint whose last byte carries bits beyond 64 is still a varint.
  EXPECT_TRUE(decode_hex<pb::PbRequestNotifyPullMessage>("08 FF FF FF FF FF FF FF FF FF 7F"));
}

TEST(PbCodec, PresenceIsKeptForZeroAndEmptyValues) {
  pb::PbPushConfig config;
  config.set_push_title("");
  config.set_i2(0);
  // Set fields are written even when they hold the default: 0A 00 is a title of length 0, and 10
  // 00 is the number 0.
  EXPECT_EQ(encode_hex(config), "0A 00 10 00");
  auto back = decode_hex<pb::PbPushConfig>("0A 00");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_push_title());
  EXPECT_FALSE(back->has_i2());

  // No required field and nothing set: zero bytes, both ways.
  EXPECT_EQ(encode_hex(pb::PbRtcHeartbeatResponse()), "");
  auto empty = decode_hex<pb::PbRtcHeartbeatResponse>("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_version());
}

TEST(PbCodec, UnknownFieldsAreWrittenBackAfterKnownOnes) {
  // Field 99 (varint 42) arrives first; re-encoding puts it after fields 1 and 2.
  auto notify = decode_hex<pb::PbRequestNotifyPullMessage>("98 06 2A 10 07 08 01");
  ASSERT_TRUE(notify);
  // The tag 98 06 is 24 + 6 * 128 = 792, which is 99 << 3 with wire type 0. The known fields also
  // arrive in the order 2, 1 and leave in the order 1, 2.
  EXPECT_EQ(encode_hex(*notify), "08 01 10 07 98 06 2A");
}

TEST(PbCodec, UnknownGroupsAreSkipped) {
  // Field 9 as a group holding a nested group of field 10; neither survives.
  auto notify = decode_hex<pb::PbRequestNotifyPullMessage>("08 01 4B 08 05 53 18 01 54 4C 10 07");
  ASSERT_TRUE(notify) << notify.error().to_string();
  EXPECT_EQ(notify->ntf_time(), 7);
  // The group contains 08 05 and 18 01, which would look like known fields if the decoder lost
  // track of the nesting; the type is still 1 and no third field turns up.
  EXPECT_EQ(encode_hex(*notify), "08 01 10 07");
}

// Sets the six required fields of PbMessage and nothing else. attr_status is set to 0 on purpose,
// as a required field must be present even at its default. Tests make an incomplete message by
// clearing one of these fields.
pb::PbMessage base_message() {
  pb::PbMessage m;
  m.set_sender_id("u1");
  m.set_conversation_type(1);
  m.set_object_name("VL:TxtMsg");
  m.set_content("{}");
  m.set_send_time(100);
  m.set_attr_status(0);
  return m;
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. The cast keeps the low eight bits, so the higher bits still in value do not matter, and 0
// gives a single zero byte.
std::string varint(std::uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
  return out;
}

// Wire type 2 marks a length-delimited field: field 12 gets the tag 62, and field 18 the two bytes
// 92 01. It can be appended to a serialized message to repeat a field that a setter would just
// overwrite.
std::string tagged(int number, const std::string& value) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(value.size()) + value;
}

TEST(PbCodec, RepeatedSingularMessageKeepsOnlyTheLastOccurrence) {
  pb::PbPushConfig first;
  first.set_push_title("first");
  first.set_push_id("id");
  pb::PbPushConfig second;
  second.set_template_id("t2");

  // Top level: push_config (12) twice in a post request.
  pb::PbPostMessageRequest post;
  post.set_msg_flag(3);
  post.set_object_name("VL:TxtMsg");
  post.set_msg_content("{}");
  const std::string post_bytes =
      serialized(post) + tagged(12, serialized(first)) + tagged(12, serialized(second));
  auto decoded_post = pb_decode<pb::PbPostMessageRequest>(post_bytes);
  ASSERT_TRUE(decoded_post);
  EXPECT_EQ(decoded_post->push_config().template_id(), "t2");
  // The protobuf runtime merges repeated occurrences, which would leave the first title and id
  // beside the second template id. Here the later message replaces the earlier one entirely.
  EXPECT_FALSE(decoded_post->push_config().has_push_title());
  EXPECT_FALSE(decoded_post->push_config().has_push_id());

  // Nested: push_ext (18) twice inside one PbMessage of a pull page, next to an
  // unknown group that forces the same rewrite.
  const std::string message = serialized(base_message()) + tagged(18, serialized(first)) +
                              "\xF3\x01\xF4\x01" + tagged(18, serialized(second));
  // The closing 10 05 is field 2 of the page, recv_time 5. It comes after the message that needs
  // rewriting, so reading it properly shows that the lengths around that message still fit.
  const std::string page = tagged(1, serialized(base_message())) + tagged(1, message) + "\x10\x05";
  auto decoded = pb_decode<pb::PbPullMessageResponse>(page);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->message_list_size(), 2);
  // The first message had no push_ext and must not pick one up from its neighbour.
  EXPECT_FALSE(decoded->message_list(0).has_push_ext());
  const auto& ext = decoded->message_list(1).push_ext();
  EXPECT_EQ(ext.template_id(), "t2");
  EXPECT_FALSE(ext.has_push_title());
  EXPECT_FALSE(ext.has_push_id());
  EXPECT_EQ(decoded->recv_time(), 5);
  EXPECT_EQ(decoded->message_list(1).content(), "{}");
}

TEST(PbCodec, MalformedBodiesFailWithTheirKind) {
  struct Case {
    const char* name;
    const char* hex;
    PbDecodeFailure kind;
  };
  // Most rows start with 08 01, the required notify_type, so that the intended fault is the one
  // reported. 4B and 4C open and close field 9, and 54 closes field 10, hence the mismatch in "4B
  // 54". A varint that stops with the body is Truncated; one that runs past ten bytes is
  // MalformedVarint. A group is skipped for an unknown field but is a WrongWireType for a known
  // one, as in "0B 0C".
  const Case cases[] = {
      {"ends inside a varint", "08", PbDecodeFailure::Truncated},
      {"ends inside a tag", "08 01 98", PbDecodeFailure::Truncated},
      {"length beyond the end", "08 01 1A 05 61", PbDecodeFailure::Truncated},
      {"unknown fixed64 cut short", "08 01 49 00 00", PbDecodeFailure::Truncated},
      {"unknown fixed32 cut short", "08 01 4D 00", PbDecodeFailure::Truncated},
      {"unterminated group", "08 01 4B", PbDecodeFailure::Truncated},
      {"eleven-byte varint", "08 FF FF FF FF FF FF FF FF FF FF 01",
       PbDecodeFailure::MalformedVarint},
      {"six-byte length", "08 01 1A 80 80 80 80 80 00", PbDecodeFailure::MalformedVarint},
      {"field number 0", "00 01", PbDecodeFailure::MalformedTag},
      {"wire type 7", "08 01 4F", PbDecodeFailure::MalformedTag},
      {"stray group end", "08 01 4C", PbDecodeFailure::MalformedTag},
      {"mismatched group end", "08 01 4B 54", PbDecodeFailure::MalformedTag},
      {"int32 sent as length-delimited", "0A 01 31", PbDecodeFailure::WrongWireType},
      {"string sent as varint", "08 01 18 05", PbDecodeFailure::WrongWireType},
      {"int64 sent as fixed64", "08 01 11 00 00 00 00 00 00 00 00", PbDecodeFailure::WrongWireType},
      {"known field as a group", "0B 0C", PbDecodeFailure::WrongWireType},
      {"string C3 28", "08 01 1A 02 C3 28", PbDecodeFailure::InvalidUtf8},
      {"surrogate in a string", "08 01 1A 03 ED A0 80", PbDecodeFailure::InvalidUtf8},
      {"required notify_type absent", "10 05", PbDecodeFailure::MissingRequired},
  };
  for (const auto& c : cases) {
    auto result = decode_hex<pb::PbRequestNotifyPullMessage>(c.hex);
    // Stops at the first body that is wrongly accepted, because the lines below read an error that
    // would not exist.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(result.error().message, "PbRequestNotifyPullMessage") << c.name;
  }
}

// Both fields are written, the second one empty, so the verdict depends on the text in the key.
std::string kv_body(const std::string& key) {
  return tagged(1, key) + tagged(2, "");
}

TEST(PbCodec, StringFieldsAcceptExactlyWellFormedUtf8) {
  // The refused rows cover overlong forms (C0 80, E0 80 80), a code point above U+10FFFF (F4 90),
  // a surrogate (ED A0 80), stray bytes and cut sequences. The rows with 16 or more ASCII
  // characters put the high byte behind several whole words, where a word-at-a-time check has to
  // leave its quick path.
  const std::pair<const char*, bool> cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\x80", false},
      {"\xFF", false},
      {"abc\xE2\x80", false},
      {"0123456789abcdef0123\xC3", false},
      {"0123456789abcdef\xC3\xA9"
       "0123456789abcdef",
       true},
      {"0123456789abcdef\xC3(0123456789abcdef", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(pb_decode<pb::PbRtcSetKVRequest>(kv_body(text)).has_value(), valid) << test::to_hex(
        std::vector<std::uint8_t>(text, text + std::char_traits<char>::length(text)));
  }

  // Mostly-ASCII text with scattered high bytes, against the byte-by-byte
  // validator (valid_prefix) that shares no code with the word-at-a-time one.
  std::mt19937 random(7);
  // The generator has a fixed seed, so a failing round comes back in the next run.
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 0 to 47, which covers the empty text and tails of different sizes after the
    // last whole word.
    std::string text(random() % 48, 'a');
    for (auto& c : text) {
      // One roll in 16 puts in a random byte from 80 to FF, and another one a byte from C2 to F4
      // (C2 plus at most 32 hex), which can start a sequence. The other 14 keep the 'a'.
      const auto roll = random() % 16;
      if (roll == 0)
        c = static_cast<char>(0x80 | random() % 0x80);
      else if (roll == 1)
        c = static_cast<char>(0xC2 + random() % 0x33);
    }
    // valid_prefix gives the length of the well-formed start, so the text is valid exactly when
    // that equals its size.
    ASSERT_EQ(pb_decode<pb::PbRtcSetKVRequest>(kv_body(text)).has_value(),
              common::utf8::valid_prefix(text) == text.size())
        << test::to_hex(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
}

TEST(PbCodec, FailuresInsideNestedMessagesNameTheOuterMessage) {
  pb::PbMessage no_send_time = base_message();
  no_send_time.clear_send_time();
  // The page has its own recv_time (10 05), so the missing send_time of the second element is the
  // sole gap.
  const std::string page =
      tagged(1, serialized(base_message())) + tagged(1, serialized(no_send_time)) + "\x10\x05";
  auto missing = pb_decode<pb::PbPullMessageResponse>(page);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PbDecodeFailure::MissingRequired);
  EXPECT_EQ(missing.error().message, "PbPullMessageResponse");
  // The path carries the index: element 0 is complete and the fault is in element 1.
  EXPECT_THAT(missing.error().detail, testing::HasSubstr("message_list[1].send_time"));

  pb::PbMessage bad_text = base_message();
  bad_text.set_content("\xC3\x28");
  auto invalid = pb_decode<pb::PbPullMessageResponse>(tagged(1, serialized(bad_text)) + "\x10\x05");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, PbDecodeFailure::InvalidUtf8);
  EXPECT_EQ(invalid.error().message, "PbPullMessageResponse");
  // For bad text the detail gives the type and field without a list index, unlike the path of a
  // missing field.
  EXPECT_EQ(invalid.error().detail, "PbMessage.content");
}

// Fields far from the end of a body are read by a quicker loop than those
// near it: a fault in an element with whole elements after it is refused as
// it is when the element is decoded on its own, where the fault is last.
TEST(PbCodec, FaultsFarFromTheEndFailAsNearIt) {
  struct Case {
    const char* name;
    const char* hex;                      // appended to a complete message
    std::optional<PbDecodeFailure> kind;  // none: accepted
  };
  // The tails go behind a complete message, so a fault here is not masked by a missing field. 10
  // is the tag of conversation_type, 2A of content, 30 of send_time and 92 01 of push_ext. The
  // length 80 01 means 128 with a single byte left. The tag 80 80 01 is 1 << 14, field 2048 and
  // unknown, while 80 80 00 is a zero stretched to three bytes and so field number 0.
  const Case cases[] = {
      {"varint cut by the message end", "10", PbDecodeFailure::Truncated},
      {"long varint cut by the message end", "30 80 80", PbDecodeFailure::Truncated},
      {"length beyond the message end", "2A 05 61", PbDecodeFailure::Truncated},
      {"two-byte length beyond the message end", "2A 80 01 61", PbDecodeFailure::Truncated},
      {"two-byte length cut", "2A 80", PbDecodeFailure::Truncated},
      {"length cut", "2A", PbDecodeFailure::Truncated},
      {"two-byte tag cut", "82", PbDecodeFailure::Truncated},
      {"nested message beyond the message end", "92 01 05 0A", PbDecodeFailure::Truncated},
      {"unknown fixed64 cut", "F1 01 00 00", PbDecodeFailure::Truncated},
      {"eleven-byte varint", "10 FF FF FF FF FF FF FF FF FF FF 01",
       PbDecodeFailure::MalformedVarint},
      {"nine-byte varint", "10 FF FF FF FF FF FF FF FF 01", std::nullopt},
      {"six-byte length", "2A 80 80 80 80 80 00", PbDecodeFailure::MalformedVarint},
      {"three-byte tag of an unknown field", "80 80 01 00", std::nullopt},
      {"three-byte tag of field 0", "80 80 00 01", PbDecodeFailure::MalformedTag},
      {"field number 0", "00 01", PbDecodeFailure::MalformedTag},
      {"wire type 7", "0F", PbDecodeFailure::MalformedTag},
      {"int32 sent as length-delimited", "12 01 31", PbDecodeFailure::WrongWireType},
      {"string sent as varint", "28 05", PbDecodeFailure::WrongWireType},
      {"message sent as varint", "90 01 00", PbDecodeFailure::WrongWireType},
      {"short invalid text", "2A 02 C3 28", PbDecodeFailure::InvalidUtf8},
      {"short text with a two-byte tag", "82 01 02 C3 28", PbDecodeFailure::InvalidUtf8},
      {"long invalid text",
       "2A 28 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
       "61 61 61 61 61 61 61 61 61 61 61 C3 28",
       PbDecodeFailure::InvalidUtf8},
      {"invalid text in a nested message", "92 01 04 0A 02 C3 28", PbDecodeFailure::InvalidUtf8},
  };
  // A filler element with a long text, a non-ASCII text and a nested message. Two copies after the
  // faulty element keep at least 400 bytes between the fault and the end of the body.
  pb::PbMessage rich = base_message();
  rich.set_content(std::string(200, 'c'));
  rich.set_push_content("Zo\xC3\xAB");
  rich.mutable_push_ext()->set_push_title("title");
  const std::string whole = serialized(rich);
  for (const auto& c : cases) {
    const auto tail = from_hex(c.hex);
    const std::string element = serialized(base_message()) + std::string(tail.begin(), tail.end());
    auto alone = pb_decode<pb::PbMessage>(element);
    // In this body the bytes after the faulty element are those of the next one. After a tail of
    // just 10, a decoder that overlooked the element's end would take the following 0A as the
    // value and miss the fault.
    auto far = pb_decode<pb::PbPullMessageResponse>(
        tagged(1, whole) + tagged(1, element) + tagged(1, whole) + tagged(1, whole) + "\x10\x05");
    if (!c.kind) {
      EXPECT_TRUE(alone) << c.name << ": " << alone.error().to_string();
      EXPECT_TRUE(far) << c.name << ": " << far.error().to_string();
      continue;
    }
    ASSERT_FALSE(alone) << c.name;
    ASSERT_FALSE(far) << c.name;
    EXPECT_EQ(alone.error().kind, c.kind) << c.name << ": " << alone.error().to_string();
    EXPECT_EQ(far.error().kind, c.kind) << c.name << ": " << far.error().to_string();
    // The details must agree, but the message names are not compared: they name the outer type,
    // which differs between the two decodes.
    EXPECT_EQ(far.error().detail, alone.error().detail) << c.name;
  }
}

// A body of a million empty nested messages, each lacking every required
// field: refused before the runtime builds one of them, with an error that
// names the first few fields and counts the rest.
TEST(PbCodec, AMillionIncompleteMessagesAreRefusedWithAShortError) {
  std::string page;
  // The size is given because the literal ends in a zero byte. Each pair is field 1 with length 0,
  // a nested message without content.
  for (int i = 0; i < 1'000'000; ++i) page += std::string("\x0a\x00", 2);
  auto refused = pb_decode<pb::PbPullMessageResponse>(page);
  ASSERT_FALSE(refused);
  // The count in the detail works out as 6 * 1,000,000 + 1 = 6,000,001 missing fields, less the
  // three that are named, which leaves 5,999,998.
  EXPECT_EQ(refused.error().kind, PbDecodeFailure::MissingRequired);
  // Six required fields in each message, and recv_time of the page.
  EXPECT_EQ(refused.error().detail,
            "message_list[0].sender_id, message_list[0].conversation_type, "
            "message_list[0].object_name and 5999998 more");
  // The text of the error must not grow with the number of faults in the body.
  EXPECT_LT(refused.error().to_string().size(), 1024u);
}

// Every occurrence of a repeated singular message is checked, but only the
// last one, which the body keeps, decides.
TEST(PbCodec, OnlyTheKeptOccurrenceOfASingularMessageMustBeComplete) {
  pb::PbMessage incomplete = base_message();
  incomplete.clear_content();
  pb::PbRemoteConversation conversation;
  conversation.set_conv_type(1);
  conversation.set_target_id("t");
  // The conversation has its own required fields, so the nested message in field 3 decides the
  // result.
  const std::string head = serialized(conversation);
  const std::string complete_last =
      head + tagged(3, serialized(incomplete)) + tagged(3, serialized(base_message()));
  auto kept = pb_decode<pb::PbRemoteConversation>(complete_last);
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The content comes from the second, complete message; the gap in the first one does not count
  // once it is replaced.
  EXPECT_EQ(kept->message().content(), "{}");

  // The same two messages in the opposite order: the complete one comes first and cannot make up
  // for the incomplete one that is kept.
  const std::string incomplete_last =
      head + tagged(3, serialized(base_message())) + tagged(3, serialized(incomplete));
  auto refused = pb_decode<pb::PbRemoteConversation>(incomplete_last);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PbDecodeFailure::MissingRequired);
  EXPECT_EQ(refused.error().detail, "message.content");

  // Inside a list, each element is kept and counts with its index.
  pb::PbPullRemoteConversationsResponse list;
  *list.add_conv_vec() = conversation;
  *list.add_conv_vec() = conversation;
  // Element 1 now has two gaps, this one and the content inside its message. Element 0 has no
  // message at all, which is allowed and adds nothing to the error.
  list.mutable_conv_vec(1)->clear_target_id();
  *list.mutable_conv_vec(1)->mutable_message() = incomplete;
  auto in_list = pb_decode<pb::PbPullRemoteConversationsResponse>(serialized(list));
  ASSERT_FALSE(in_list);
  EXPECT_EQ(in_list.error().detail, "conv_vec[1].message.content, conv_vec[1].target_id");
}

TEST(PbCodec, EncodingRefusesAMissingRequiredField) {
  pb::PbPostMessageRequest post;
  post.set_msg_flag(3);
  // Encoding checks required fields too, so an incomplete body comes back as an error and not as
  // bytes.
  auto bytes = pb_encode(post);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "PbPostMessageRequest");
  EXPECT_THAT(bytes.error().detail, testing::HasSubstr("object_name"));

  pb::PbChatroomSetKvRequest set;
  set.set_is_notify(0);
  // The entry has a key but no value. The gap lies in the nested message, yet the error names the
  // outer type, as in decoding.
  set.add_kv()->set_key("k");
  auto nested = pb_encode(set);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "PbChatroomSetKvRequest");
}

TEST(PbCodec, ProtocReadsWhatWeEncode) {
  pb::PbPostMessageRequest post;
  post.set_msg_flag(-1);
  post.set_object_name("VL:TxtMsg");
  post.set_msg_content("{\"content\":\"hi\"}");
  post.add_specified_users("a");
  post.add_specified_users("b");
  // Setting an empty title creates the nested message, so field 12 must appear in the output with
  // an empty field 1 inside.
  post.mutable_push_config()->set_push_title("");
  post.set_system_id("sys");
  auto bytes = pb_encode(post);
  ASSERT_TRUE(bytes);
  // The dump knows field numbers but no names or types: -1 appears as 2^64 - 1, the repeated users
  // as two entries of field 6 in their order, and the quotes of the JSON text escaped.
  EXPECT_EQ(test::decode_raw(*bytes),
            "1: 18446744073709551615\n"
            "2: \"VL:TxtMsg\"\n"
            "3: \"{\\\"content\\\":\\\"hi\\\"}\"\n"
            "6: \"a\"\n"
            "6: \"b\"\n"
            "12 {\n"
            "  1: \"\"\n"
            "}\n"
            "16: \"sys\"\n");
}

}  // namespace
}  // namespace vlim
