// Writes the seeds of fuzz_wire_decode, in its input's form: a byte that
// picks the body type (its index among the schema's messages), then the
// body. Bodies of the bulk types the one-pass decoder takes (a pull page of
// messages, one message) and of other requests and answers, and the faults
// the strict layer refuses beside them: a required field missing, invalid
// UTF-8 in a string field, a field of the wrong wire type, field number 0,
// a varint that never ends; and a singular message field that comes twice.

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "tests/support/fuzz_seeds.h"

namespace pb = vlim::pb;

namespace {

// The input for `body` of the message type of `prototype`.
std::string input(const google::protobuf::Message& prototype, std::string_view body) {
  std::string out(1, static_cast<char>(prototype.GetDescriptor()->index()));
  out.append(body);
  return out;
}
std::string input(const google::protobuf::Message& message) {
  return input(message, message.SerializePartialAsString());
}

pb::PbMessage text_message(std::string_view uid, std::string_view text) {
  pb::PbMessage m;
  m.set_sender_id("peer-1");
  m.set_conversation_type(1);
  m.set_target_id("user-1");
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":")" + std::string(text) + R"("})");
  m.set_send_time(1700000000123);
  m.set_attr_status(1);
  m.set_msg_uid(std::string(uid));
  m.set_direction(2);
  m.set_msg_client_uid(42);
  m.set_ext_content(R"({"k":"v"})");
  m.add_to_user_id("user-2");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  using vlim::test::FuzzSeed;
  pb::PbMessage pushed = text_message("uid-2", "é中😀");
  pushed.mutable_push_ext()->set_push_title("title");
  pushed.mutable_push_ext()->set_platform_config(R"([{"APNS":{"thread-id":"t"}}])");
  pb::PbPullMessageResponse page;
  *page.add_message_list() = text_message("uid-1", "hello");
  *page.add_message_list() = pushed;
  page.set_recv_time(1700000000999);
  page.set_is_finished(1);

  pb::PbPostMessageRequest post;
  post.set_msg_flag(3);
  post.set_object_name("VL:TxtMsg");
  post.set_msg_content(R"({"content":"hi"})");
  post.add_specified_users("user-3");
  post.mutable_push_config()->set_template_id("tpl");
  post.set_channel_id("channel");
  pb::PbPullMessageRequest pull;
  pull.set_recv_time(1);
  pull.set_is_polling(false);
  pull.set_send_time(2);
  pb::PbRtcPullMessageResponse kv;
  kv.set_max_time(5);
  auto* entry = kv.add_values();
  entry->set_key("key");
  entry->set_value("value");

  pb::PbMessage missing = text_message("uid-3", "no content");
  missing.clear_content();
  pb::PbMessage invalid_utf8 = text_message("uid-4", "x");
  invalid_utf8.set_sender_id("peer\xff\xfe");
  pb::PbMessage twice = pushed;
  pb::PbMessage other_push;
  other_push.mutable_push_ext()->set_push_id("second");
  const std::string twice_body =
      twice.SerializePartialAsString() + other_push.SerializePartialAsString();
  // conversation_type (field 2) as a length-delimited field.
  const std::string wrong_wire_type = std::string("\x12\x01x", 3);
  const std::string field_zero = std::string("\x02\x00", 2);
  const std::string endless_varint = std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff");

  const FuzzSeed seeds[] = {
      {"seed-pull-page", input(page)},
      {"seed-message", input(pushed)},
      {"seed-post-request", input(post)},
      {"seed-pull-request", input(pull)},
      {"seed-push-config", input(pushed.push_ext())},
      {"seed-kv-page", input(kv)},
      {"seed-missing-required", input(missing)},
      {"seed-invalid-utf8", input(invalid_utf8)},
      {"seed-singular-message-twice", input(twice, twice_body)},
      {"seed-wrong-wire-type", input(pb::PbMessage(), wrong_wire_type)},
      {"seed-field-zero", input(pb::PbMessage(), field_zero)},
      {"seed-endless-varint", input(pb::PbPullMessageRequest(), endless_varint)},
  };
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
