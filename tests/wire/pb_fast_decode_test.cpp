// The one-pass decoder of the bulk types against the checked path: whatever
// it accepts, the checked path accepts into the same message; whatever it
// gives up on, pb_decode_into answers as the checked path does.

#include "engine/src/vmsp/protobuf/pb_fast_decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::fast_decode_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::span<const std::uint8_t> view(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::string hex(const std::string& bytes) {
  return test::to_hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string varint(std::uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
  return out;
}

std::string tag(int number, int wire_type) {
  return varint(static_cast<std::uint64_t>(number) << 3 | static_cast<unsigned>(wire_type));
}

std::string len_field(int number, const std::string& value) {
  return tag(number, 2) + varint(value.size()) + value;
}

std::string varint_field(int number, std::uint64_t value) {
  return tag(number, 0) + varint(value);
}

pb::PbPushConfig rich_push(int i) {
  pb::PbPushConfig push;
  push.set_push_title("Équipe " + std::to_string(i));
  push.set_i2(-7 - i);
  push.set_push_id("notif-" + std::to_string(i));
  push.set_platform_config(R"({"android":{"channelId":"im"},"ios":{"thread-id":"t1"}})");
  push.set_template_id("");
  return push;
}

// Every field of a message set, each with a value of its own, so that a
// field stored in the wrong place shows.
pb::PbMessage rich_message(int i) {
  pb::PbMessage m;
  m.set_sender_id("user_" + std::to_string(i));
  m.set_conversation_type(-1);  // a ten-byte varint
  m.set_target_id("group_" + std::to_string(i));
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":"Zoë Müller — 会议 😀 moved to 15:30, room 4, bring the numbers"})");
  m.set_send_time(1'700'000'000'000 + i);
  m.set_attr_status(1536);
  m.set_extra(-2);
  m.set_msg_uid("C3OA-" + std::to_string(i));
  m.set_direction(2);
  m.set_platform(3);
  m.set_is_removed(0);
  m.set_sender_platform("Android");
  m.set_msg_client_uid(987654321000 + i);
  m.set_ext_content("");
  m.set_push_content("Zoë: moved");
  m.set_config_flag(4);
  *m.mutable_push_ext() = rich_push(i);
  m.set_channel_id("c" + std::to_string(i));
  m.set_ext_status(5);
  m.add_to_user_id("a");
  m.add_to_user_id("");
  m.add_to_user_id("β");
  m.set_group_notify_level(6);
  return m;
}

pb::PbPullMessageResponse rich_page(int messages) {
  pb::PbPullMessageResponse page;
  for (int i = 0; i < messages; ++i) *page.add_message_list() = rich_message(i);
  page.set_recv_time(1'700'000'000'123);
  page.set_is_finished(1);
  page.set_broadcast_time(9);
  page.set_online_time(10);
  return page;
}

// The smallest complete message: its required fields only.
std::string small_message() {
  return len_field(1, "u") + varint_field(2, 1) + len_field(4, "o") + len_field(5, "{}") +
         varint_field(6, 7) + varint_field(7, 0);
}

const Descriptor* const kHot[] = {pb::PbPullMessageResponse::descriptor(),
                                  pb::PbMessage::descriptor(), pb::PbPushConfig::descriptor()};

std::unique_ptr<Message> make(const Descriptor* type) {
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

enum class Fast { Accepts, GivesUp, Either };

// Decodes `bytes` by pb_decode_into into an object that held a rich page
// before (so that nothing of an earlier body may leak into the result) and
// by the checked path into a fresh one, and expects the same answer, the
// same error and the same message.
void expect_same(const Descriptor* type, const std::string& bytes, PbRequired required, Fast fast,
                 const std::string& name) {
  SCOPED_TRACE(name + " as " + type->name() +
               (required == PbRequired::Refuse ? " (refuse)" : " (allow)") + ": " + hex(bytes));
  const auto used = make(type);
  if (type == pb::PbPullMessageResponse::descriptor()) used->CopyFrom(rich_page(2));
  if (type == pb::PbMessage::descriptor()) used->CopyFrom(rich_message(9));
  if (type == pb::PbPushConfig::descriptor()) used->CopyFrom(rich_push(9));
  if (fast != Fast::Either) {
    const auto probe = make(type);
    EXPECT_EQ(pb_fast::decode(view(bytes), *probe, required), fast == Fast::Accepts);
  }
  const auto fresh = make(type);
  const auto both = pb_decode_into(view(bytes), *used, required);
  const auto checked = pb_decode_into_checked(view(bytes), *fresh, required);
  ASSERT_EQ(both.has_value(), checked.has_value())
      << (both ? checked.error().to_string() : both.error().to_string());
  if (!checked) {
    EXPECT_EQ(both.error(), checked.error());
    return;
  }
  EXPECT_EQ(hex(used->SerializePartialAsString()), hex(fresh->SerializePartialAsString()));
}

void expect_same_both_ways(const Descriptor* type, const std::string& bytes, Fast fast,
                           const std::string& name) {
  expect_same(type, bytes, PbRequired::Refuse, fast, name);
  expect_same(type, bytes, PbRequired::Allow, fast, name);
}

TEST(PbFastDecode, AcceptsWhatTheCheckedPathAcceptsIntoTheSameMessage) {
  const std::string page = rich_page(3).SerializeAsString();
  const std::string message = rich_message(1).SerializeAsString();
  const std::string push = rich_push(1).SerializeAsString();
  const auto* page_type = pb::PbPullMessageResponse::descriptor();
  const auto* message_type = pb::PbMessage::descriptor();
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string bytes;
  };
  const Case cases[] = {
      {"rich page", page_type, page},
      {"rich message", message_type, message},
      {"rich push settings", pb::PbPushConfig::descriptor(), push},
      {"page of one small message", page_type, len_field(1, small_message()) + varint_field(2, 1)},
      // Scalars and strings given twice: the last one holds, as in the runtime.
      {"scalars twice", page_type,
       varint_field(2, 1) +
           len_field(1,
                     message + varint_field(6, 99) + len_field(1, "again") + varint_field(2, 5)) +
           varint_field(2, 3) + varint_field(3, 0)},
      // Fields in any order, the repeated ones interleaved with others.
      {"order", message_type,
       len_field(21, "x") + varint_field(7, 1) + len_field(5, "{}") + len_field(21, "y") +
           varint_field(6, 2) + len_field(4, "o") + varint_field(2, 1) + len_field(1, "u") +
           len_field(21, "z")},
      // Encodings that are longer than they need be are still well formed.
      {"two-byte tag of field 1", message_type,
       std::string("\x8A\x00\x01u", 4) + small_message().substr(3)},
      {"two-byte length", message_type,
       std::string("\x0A\x81\x00u", 4) + small_message().substr(3)},
      {"five-byte length", message_type,
       std::string("\x0A\x81\x80\x80\x80\x00u", 7) + small_message().substr(3)},
      {"ten-byte int64", message_type,
       small_message() + tag(6, 0) + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"},
      {"int32 with bits above 32", message_type,
       small_message() + tag(2, 0) + "\x85\x80\x80\x80\x10"},
      {"empty push settings", message_type, small_message() + len_field(18, "")},
  };
  for (const auto& c : cases) expect_same_both_ways(c.type, c.bytes, Fast::Accepts, c.name);
}

// A page that lacks its required fields, or elements that lack theirs: the
// fast path takes them only when they may be absent.
TEST(PbFastDecode, MissingRequiredFieldsAreLeftToTheCheckedPathWhenRefused) {
  const auto* page_type = pb::PbPullMessageResponse::descriptor();
  expect_same(page_type, "", PbRequired::Refuse, Fast::GivesUp, "empty page");
  expect_same(page_type, "", PbRequired::Allow, Fast::Accepts, "empty page");
  const auto full = rich_message(0);
  for (int i = 0; i < pb::PbMessage::descriptor()->field_count(); ++i) {
    const FieldDescriptor* field = pb::PbMessage::descriptor()->field(i);
    if (!field->is_required()) continue;
    pb::PbMessage lacking = full;
    lacking.GetReflection()->ClearField(&lacking, field);
    const std::string page = len_field(1, full.SerializeAsString()) +
                             len_field(1, lacking.SerializePartialAsString()) + varint_field(2, 1);
    expect_same(page_type, page, PbRequired::Refuse, Fast::GivesUp, field->name());
    expect_same(page_type, page, PbRequired::Allow, Fast::Accepts, field->name());
  }
}

// Each string field of each bulk type, alone and inside a page, with text
// that is not UTF-8, and each field with a wire type it is not declared with.
TEST(PbFastDecode, FaultsInEveryFieldAreRefusedAsByTheCheckedPath) {
  const std::string bad_texts[] = {"\xC3\x28", "ok \xED\xA0\x80", std::string(40, 'a') + "\xF4\x90",
                                   "\x80"};
  for (const Descriptor* type : kHot) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      std::vector<std::pair<std::string, std::string>> bodies;
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        for (const std::string& text : bad_texts)
          bodies.emplace_back("invalid text", len_field(field->number(), text));
      }
      const bool varint_field_type = field->type() != FieldDescriptor::TYPE_STRING &&
                                     field->type() != FieldDescriptor::TYPE_MESSAGE;
      bodies.emplace_back("wrong wire type", varint_field_type ? len_field(field->number(), "")
                                                               : varint_field(field->number(), 1));
      bodies.emplace_back("as fixed32", tag(field->number(), 5) + std::string(4, '\0'));
      bodies.emplace_back("as a group", tag(field->number(), 3) + tag(field->number(), 4));
      for (const auto& [fault, body] : bodies) {
        const std::string name = field->name() + ": " + fault;
        expect_same_both_ways(type, body, Fast::GivesUp, name);
        // The same inside a complete element of a page, between whole ones.
        std::string element = small_message();
        if (type == pb::PbMessage::descriptor()) element += body;
        if (type == pb::PbPushConfig::descriptor()) element += len_field(18, body);
        std::string page = len_field(1, small_message()) + len_field(1, element) +
                           len_field(1, rich_message(2).SerializeAsString()) + varint_field(2, 1);
        if (type == pb::PbPullMessageResponse::descriptor()) page += body;
        expect_same_both_ways(pb::PbPullMessageResponse::descriptor(), page, Fast::GivesUp,
                              name + " in a page");
      }
    }
  }
}

TEST(PbFastDecode, UnusualBodiesAreLeftToTheCheckedPath) {
  const std::string message = small_message();
  const std::string ext = rich_push(0).SerializeAsString();
  struct Case {
    const char* name;
    std::string element;  // an element of a page
  };
  const Case cases[] = {
      {"unknown varint", message + varint_field(30, 1)},
      {"unknown text", message + len_field(99, "zz")},
      {"unknown fixed64", message + tag(40, 1) + std::string(8, '\x01')},
      {"unknown group", message + tag(41, 3) + varint_field(1, 1) + tag(41, 4)},
      {"unknown field in push settings", message + len_field(18, ext + varint_field(9, 1))},
      {"push settings twice", message + len_field(18, ext) + len_field(18, len_field(5, "t2"))},
      {"push settings twice, the first empty", message + len_field(18, "") + len_field(18, ext)},
      {"three-byte tag", message + "\x80\x80\x01"},
      {"field 0", message + std::string("\x00\x01", 2)},
      {"eleven-byte varint", message + tag(6, 0) + std::string(10, '\xFF') + "\x01"},
      {"six-byte length", message + tag(3, 2) + std::string("\x80\x80\x80\x80\x80\x00", 6)},
      {"stray group end", message + tag(3, 4)},
  };
  for (const auto& c : cases) {
    const std::string page = len_field(1, rich_message(0).SerializeAsString()) +
                             len_field(1, c.element) + varint_field(2, 1);
    expect_same_both_ways(pb::PbPullMessageResponse::descriptor(), page, Fast::GivesUp, c.name);
    expect_same_both_ways(pb::PbMessage::descriptor(), c.element, Fast::GivesUp, c.name);
  }
}

TEST(PbFastDecode, APageCutAtEveryByteIsAnsweredAsByTheCheckedPath) {
  pb::PbPullMessageResponse page = rich_page(2);
  page.mutable_message_list(1)->clear_push_ext();
  const std::string bytes = page.SerializeAsString();
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    expect_same_both_ways(pb::PbPullMessageResponse::descriptor(), bytes.substr(0, n), Fast::Either,
                          "first " + std::to_string(n) + " bytes");
    // And the same cut as the last element of a longer page, so that bytes
    // of the page lie after the cut element.
    if (n < bytes.size()) {
      expect_same_both_ways(pb::PbPullMessageResponse::descriptor(),
                            len_field(1, bytes.substr(0, n)) + bytes, Fast::Either,
                            "element cut at " + std::to_string(n));
    }
  }
}

// A field added to one of these messages and not to the one-pass decoder
// would make it give up on every body that carries it: each field alone, of
// its declared type, must be taken by it.
TEST(PbFastDecode, KnowsEveryFieldOfItsMessages) {
  for (const Descriptor* type : kHot) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      std::string body;
      switch (field->type()) {
        case FieldDescriptor::TYPE_STRING: body = len_field(field->number(), "é"); break;
        case FieldDescriptor::TYPE_MESSAGE: body = len_field(field->number(), ""); break;
        default: body = varint_field(field->number(), 300); break;
      }
      expect_same(type, body, PbRequired::Allow, Fast::Accepts, field->name());
    }
  }
}

TEST(PbFastDecode, FillsMessagesOnAnArena) {
  const std::string bytes = rich_page(3).SerializeAsString();
  google::protobuf::Arena arena;
  auto* page = google::protobuf::Arena::CreateMessage<pb::PbPullMessageResponse>(&arena);
  ASSERT_TRUE(pb_fast::decode(view(bytes), *page, PbRequired::Allow));
  EXPECT_EQ(page->message_list(2).push_ext().GetArena(), &arena);
  EXPECT_EQ(hex(page->SerializeAsString()), hex(bytes));
  // Again into the same arena message, through the engine's entry point.
  ASSERT_TRUE(pb_decode_into(view(bytes), *page, PbRequired::Allow));
  EXPECT_EQ(hex(page->SerializeAsString()), hex(bytes));
}

}  // namespace
}  // namespace vlim::fast_decode_test
