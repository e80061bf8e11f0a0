// The message recall request: its body checked through `protoc
// --decode_raw`, and against the strict test server the stored message
// turned into the recall notice once the server accepted, and left as it
// was otherwise.
#include <gtest/gtest.h>

#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "tests/request/message_request_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

// In milliseconds. The stored row, the recall command and the request share this value, and the
// notice must give it back as its recall time.
constexpr std::int64_t kSentAt = 1'600'000'000'000;

MessageContent recall_command(std::string uid) {
  return RecallCommandMessage::new_(std::move(uid), ConversationType::Private, "bob", kSentAt,
                                    std::nullopt)
      .into_message_content();
}

RecallMessageRequest::Callback ignore_result() {
  return [](Result<RecallNotificationMessage>) {};
}

// Builds the package without sending it, so the callback can ignore its result. The timeouts are
// declared before the builder constructed from them, and both are kept for later calls.
VmspPublish build(std::string channel, const std::optional<PushConfig>& push,
                  std::vector<std::string> users) {
  static const Timeouts timeouts;
  static const RequestBuilder builder(timeouts);
  return builder.build_recall_message(
      std::move(channel), 5, kSentAt, "VL:TxtMsg", R"({"content":"hello"})",
      content_of(text_type()), recall_command("UID-T"), push, std::move(users), ignore_result());
}

// The numbers of the top-level fields `protoc --decode_raw` shows.
std::vector<int> top_fields(const std::string& raw) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t end = raw.find('\n', at);
    const std::string line = raw.substr(at, end - at);
    // Nested fields are indented and a closing brace starts its line, so what remains begins with
    // a field number, where stoi stops at the first character that is not a digit. For example "9:
    // 0", "12 {", "  4: \"\"", "}" gives 9 and 12.
    if (!line.empty() && line[0] != ' ' && line[0] != '}') out.push_back(std::stoi(line));
    // Text without a final newline ends the loop here; the substr above has then already taken
    // everything up to the end.
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  return out;
}

TEST(RecallMessagePackage, PackageAndBodyByPushConfiguration) {
  const VmspPublish bare = build("", std::nullopt, {});
  EXPECT_EQ(bare.topic, "recallMsg");
  EXPECT_EQ(bare.target_id, "");
  EXPECT_EQ(bare.header.qos, VmspQos::QosAtLastOnce);
  EXPECT_EQ(bare.timeout, Timeouts{}.request);
  const std::string raw = decode_raw(bare.request->get_pb_data());
  // No push configuration: no 4, 5, 9 or 12; no directed users: no 6; the
  // channel always, empty here.
  EXPECT_EQ(top_fields(raw), (std::vector<int>{1, 2, 3, 13})) << raw;
  EXPECT_TRUE(raw.starts_with("1: 0\n2: \"VL:RcCmd\"\n")) << raw;
  EXPECT_TRUE(raw.ends_with("13: \"\"\n")) << raw;

  PushConfig push;
  push.push_title.set("title");
  push.template_id.set("tpl");
  push.disable_push_title = true;
  push.force_show_detail_content = true;
  const std::string full = decode_raw(build("ch", push, {"x"}).request->get_pb_data());
  // Field 5 is missing because no push data was set; the next configuration sets it and gets a 5.
  // Field 6 is there for the directed user "x".
  EXPECT_EQ(top_fields(full), (std::vector<int>{1, 2, 3, 6, 9, 12, 13})) << full;
  // With the two switches set, field 9 reads 12; the configuration below sets neither and gets 0.
  // Inside field 12 the title and template appear when set, while its field 4 is written even when
  // empty.
  EXPECT_NE(full.find("6: \"x\"\n9: 12\n12 {\n  1: \"title\"\n  3: \"tpl\"\n  4: \"\"\n}\n"
                      "13: \"ch\"\n"),
            std::string::npos)
      << full;

  // Without a template id there is no push_id.
  PushConfig untitled;
  untitled.push_data.set("d");
  const std::string no_template = decode_raw(build("", untitled, {}).request->get_pb_data());
  EXPECT_EQ(top_fields(no_template), (std::vector<int>{1, 2, 3, 5, 9, 12, 13})) << no_template;
  EXPECT_NE(no_template.find("9: 0\n12 {\n  4: \"\"\n}\n"), std::string::npos) << no_template;
  // A template id the caller set goes out even when empty.
  untitled.template_id.set("");
  const std::string empty_template = decode_raw(build("", untitled, {}).request->get_pb_data());
  EXPECT_NE(empty_template.find("9: 0\n12 {\n  3: \"\"\n  4: \"\"\n}\n"), std::string::npos)
      << empty_template;
}

class RecallOverLink : public ::testing::Test, public MessageRequestFixture {
 protected:
  // Stores the user's sent message with `content` and gives its local id.
  std::int64_t store_sent(MessageContent content, std::string uid) {
    // The row looks like a message the server has already accepted, with its uid, sent time and
    // sent status, as a recall needs one that has gone out. The returned local id is what recall()
    // takes to name the row.
    MessageBox m = outgoing(ConversationType::Private, "bob", std::move(content));
    m.sent_status = SentStatus::SENT;
    m.sent_time = kSentAt;
    m.message_uid = std::move(uid);
    m.message_cuid = next_cuid();
    return store(std::move(m));
  }

  // The key names both the uid in the command ("text" gives "UID-text") and the slot of the
  // outcome, so each recall within a test needs a key of its own.
  VmspPublish recall(std::int64_t id, std::string object_name, MessageContent content,
                     std::string key) {
    // Encoded in a statement of its own because the content is moved in the call below, and the
    // order in which arguments are evaluated is unspecified.
    std::string json = content.content().encode().value();
    return fx.engine->request_builder.build_recall_message(
        "", id, kSentAt, std::move(object_name), std::move(json), std::move(content),
        recall_command("UID-" + key), std::nullopt, {}, results.callback(key));
  }

  Outcomes<RecallNotificationMessage> results;
};

TEST_F(RecallOverLink, AcceptedRecallTurnsTheStoredMessageIntoTheNotice) {
  fx.server.on_publish("recallMsg", Answer{});
  const struct {
    const char* key;
    const char* object_name;
    MessageContent content;
    // A text message hands its text to the notice; an image has none, so an empty string is
    // expected.
    const char* recall_content;
  } cases[] = {
      {"text", "VL:TxtMsg", content_of(text_type()), "hello"},
      {"image", "VL:ImgMsg", image_content(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::int64_t id = store_sent(c.content, std::string("UID-") + c.key);
    ASSERT_GT(id, 0);
    // Taken before the recall so that the notice can be compared with the content as it was, since
    // the row itself is about to be overwritten.
    const std::string original = c.content.content().encode().value();
    send(recall(id, c.object_name, c.content, c.key));

    const auto frame = fx.server.expect(frame_type::kPublish, kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->topic, "recallMsg");
    EXPECT_EQ(frame->qos, 1);
    EXPECT_EQ(frame->target_id, "");

    // The row is read below without a further wait, so it must already hold the notice by the time
    // the callback reports.
    const auto got = results.wait_for(c.key);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().name();
    const RecallNotificationMessage& notice = **got;
    EXPECT_EQ(notice.recall_content, c.recall_content);
    EXPECT_EQ(notice.original_object_name, c.object_name);
    EXPECT_EQ(notice.original_content, original);
    EXPECT_EQ(notice.recall_time, kSentAt);
    // The engine's time, which the acknowledgement has just set to the
    // server's.
    EXPECT_GE(notice.action_time, std::int64_t{Answer{}.seconds} * 1000);
    // The engine's clock runs on after the acknowledgement, so the time is held to a range, not to
    // one value.
    EXPECT_LT(notice.action_time, std::int64_t{Answer{}.seconds} * 1000 + kWait.count());
    EXPECT_FALSE(notice.is_admin);
    EXPECT_FALSE(notice.is_deleted);

    const auto row = stored(id);
    ASSERT_TRUE(row);
    // The object name changes while the local id and the uid stay the same: the row is rewritten
    // in place, not replaced by a second message.
    EXPECT_EQ(row->content.msg_type().object_name, "VL:RcNtf");
    EXPECT_EQ(row->content.content().encode(), notice.encode());
    EXPECT_EQ(row->message_uid, std::string("UID-") + c.key);
    EXPECT_EQ(results.count(c.key), 1u);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(RecallOverLink, OperatorIsTheLoginCacheUser) {
  fx.server.on_publish("recallMsg", Answer{});
  // The engine is passed as a parameter, not captured, so the coroutine's own frame holds it.
  // EXPECT with an if stands in for ASSERT, whose plain return is not allowed in a coroutine.
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    auto store = e->global_store();
    EXPECT_TRUE(store);
    if (store) EXPECT_TRUE(co_await store->set_login_cache_user_id("test-user"));
  }(fx.engine));
  // The cached user id has to be in place before the recall goes out, as the notice takes its
  // operator from there.
  const std::int64_t id = store_sent(content_of(text_type()), "UID-op");
  send(recall(id, "VL:TxtMsg", content_of(text_type()), "op"));
  const auto got = results.wait_for("op");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->operator_id, "test-user");
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(RecallOverLink, RefusedRecallOrClosedDatabaseLeavesTheRowAsItWas) {
  fx.server.on_publish("recallMsg", Answer{.status = 22406});
  const std::int64_t id = store_sent(content_of(text_type()), "UID-kept");
  send(recall(id, "VL:TxtMsg", content_of(text_type()), "refused"));
  // The server's status 22406 reaches the callback as NotInGroup, and the row must still hold the
  // text and its object name.
  EXPECT_TRUE(results.got_once("refused", std::unexpected(EngineError::NotInGroup)));
  auto row = stored(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->content.msg_type().object_name, "VL:TxtMsg");
  EXPECT_EQ(row->content.content().encode(), Result<std::string>(R"({"content":"hello"})"));

  // Accepted, but the user database has been closed meanwhile.
  fx.server.on_publish("recallMsg", Answer{});
  // The server is switched to accepting first, so the error below can come from the closed
  // database alone. Closing is the last step because stored() could not read the row afterwards.
  fx.runtime.run(fx.engine->db_agent().close());
  send(recall(id, "VL:TxtMsg", content_of(text_type()), "closed"));
  EXPECT_TRUE(results.got_once("closed", std::unexpected(EngineError::DatabaseNotOpened)));
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
