// The checks of an outgoing message and of a conversation identifier, the
// content bound, and the look-up of one stored message by id or uid.

#include "engine/src/module/message/send_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/read_receipt_status.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using Lines = std::vector<std::string>;

// Folds success and failure into one code, so a table can state a single expected value for both.
EngineError code_of(const Result<void>& result) {
  if (result) return EngineError::Success;
  return result.error();
}

// A line that ends in ", " is an error line: only its start is compared,
// its stack follows.
// Records of other levels (an open's own notes) are not looked at.
void expect_lines(const std::vector<test::DevLogRecord>& all, const Lines& want) {
  // Keeps only level 1, the level of the lines the cases list, so that notes from opening a
  // database do not upset the count.
  std::vector<test::DevLogRecord> got;
  for (const auto& r : all) {
    if (r.level == 1) got.push_back(r);
  }
  // Ends this helper before the loop could index past the shorter list. An ASSERT leaves only the
  // function it stands in, so the calling test carries on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].level, 1);
    // For "Error: MessageCantExpand, " the text must start with exactly that, and the size check
    // below then demands that something follows, so an error line without its stack fails.
    if (want[i].ends_with(", ")) {
      EXPECT_TRUE(got[i].text.starts_with(want[i])) << got[i].text;
      EXPECT_GT(got[i].text.size(), want[i].size());
    } else {
      EXPECT_EQ(got[i].text, want[i]);
    }
  }
}

// Builds message contents from their JSON form through the engine's registered types. It keeps a
// reference, so the engine must outlive it.
class Contents {
 public:
  explicit Contents(const EngineContext& engine) : engine_(engine) {}
  MessageContent make(std::string_view name, std::string_view json) const {
    // Both layers of the result are unwrapped without a check: a name or JSON that yields no
    // content throws and so fails the case, instead of testing an empty message.
    return engine_.message_context.get_support_message_content(name, json).value().value();
  }

 private:
  const EngineContext& engine_;
};

// One row of the table: a change to a message that is valid as it stands, the directed user list
// to pass along, and the code and log lines the check must give.
struct CheckCase {
  std::string name;
  std::function<void(MessageBox&, const Contents&)> edit;
  // Three states matter here: no list at all, an empty list and a filled one. A private
  // conversation accepts the first two and refuses the third.
  std::optional<std::vector<std::string>> directed;
  EngineError expected;
  Lines lines;
};

// The keys k0, k1 and so on are distinct and made of allowed characters, so the map has exactly
// `entries` entries and only their number can be at fault.
TextMap ext_of(std::size_t entries) {
  TextMap map;
  for (std::size_t i = 0; i < entries; ++i) map.emplace("k" + std::to_string(i), "v");
  return map;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

void set_type(MessageBox& m, ConversationType type) {
  m.conv_type = type;
}

std::vector<CheckCase> check_cases() {
  // These helpers return functions that run after check_cases() has returned, so whatever they
  // need is captured by value; a reference to a local would dangle.
  const auto text = [](std::string json) {
    return [json](MessageBox& m, const Contents& c) { m.content = c.make("VL:TxtMsg", json); };
  };
  const auto file = [](std::string json, ConversationType type = ConversationType::Private) {
    return [json, type](MessageBox& m, const Contents& c) {
      m.content = c.make("VL:FileMsg", json);
      m.conv_type = type;
    };
  };
  // Sets the conversation type, the expandable mark and the map together, because the rules depend
  // on their combination: an expandable message needs a fitting conversation type, and a map with
  // entries needs the mark.
  const auto ext = [](ConversationType type, bool supported, TextMap map) {
    return [=](MessageBox& m, const Contents&) {
      m.conv_type = type;
      m.is_ext_supported = supported;
      m.ext_content = map;
    };
  };
  // The duration is spliced into the JSON as a number. In a group 10 is refused, while 0 counts as
  // no burning and passes.
  const auto burn = [](ConversationType type, int duration) {
    return [=](MessageBox& m, const Contents& c) {
      m.conv_type = type;
      m.content =
          c.make("VL:TxtMsg", R"({"content":"x","burnDuration":)" + std::to_string(duration) + "}");
    };
  };
  // Shows that the target limit counts bytes: 22 of these characters make 66 bytes, over the limit
  // of 64, although 22 characters would be well within it.
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  // Shows that the limit on extension values counts characters: 4096 of these pass, although they
  // take 16384 bytes.
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  TextMap long_value{{"k", repeat(emoji, 4096)}};
  TextMap too_long_value{{"k", repeat(emoji, 4097)}};
  using CT = ConversationType;
  const EngineError ok = EngineError::Success;
  // Limits are tested in pairs, at the last accepted size and one above. Most rows break a single
  // rule. Where a row breaks two, it fixes which one is reported: 21 entries in a discussion give
  // MessageCantExpand and not the size error.
  return {
      {"plain text", [](MessageBox&, const Contents&) {}, std::nullopt, ok, {}},
      {"host type",
       [](MessageBox& m, const Contents& c) { m.content = c.make("App:Card", "{}"); },
       std::nullopt,
       ok,
       {}},
      {"target 64 bytes",
       [](MessageBox& m, const Contents&) { m.target_id = std::string(64, 't'); },
       std::nullopt,
       ok,
       {}},
      {"target 65 bytes",
       [](MessageBox& m, const Contents&) { m.target_id = std::string(65, 't'); },
       std::nullopt,
       EngineError::InvalidArgumentTargetId,
       {"invalid 'message.get_target_id()' length: 65"}},
      {"target empty",
       [](MessageBox& m, const Contents&) { m.target_id.clear(); },
       std::nullopt,
       EngineError::InvalidArgumentTargetId,
       {"invalid 'message.get_target_id()' length: 0"}},
      {"target of 22 three-byte characters",
       [euro](MessageBox& m, const Contents&) { m.target_id = repeat(euro, 22); },
       std::nullopt,
       EngineError::InvalidArgumentTargetId,
       {"invalid 'message.get_target_id()' length: 66"}},
      {"channel 20 bytes",
       [](MessageBox& m, const Contents&) { m.channel_id = std::string(20, 'c'); },
       std::nullopt,
       ok,
       {}},
      {"channel 21 bytes",
       [](MessageBox& m, const Contents&) { m.channel_id = std::string(21, 'c'); },
       std::nullopt,
       EngineError::InvalidArgumentChannelId,
       {"invalid 'message.get_channel_id()' length: 21"}},
      {"unregistered name before a bad target",
       [](MessageBox& m, const Contents&) {
         // The name and the target are both bad here. Only the name is reported and logged, so
         // that check must come first and end the run of checks.
         m.object_name = "App:Unknown";
         m.target_id.clear();
       },
       std::nullopt,
       EngineError::MessageNotRegistered,
       {"Error: MessageNotRegistered, "}},
      {"unknown conversation type",
       [](MessageBox& m, const Contents&) { m.conv_type = CT::not_supported_yet(13); },
       std::nullopt,
       EngineError::InvalidArgumentConversationType,
       {"invalid 'message.get_conversation_type()': is NotSupportedYet"}},
      {"system with a read-status sync",
       [](MessageBox& m, const Contents& c) {
         // The system conversation is not closed to every message: this read-status sync passes,
         // while the plain text in the next case is refused.
         m.conv_type = CT::System;
         m.content = c.make("VL:SRSMsg", R"({"lastMessageSendTime":1})");
       },
       std::nullopt,
       ok,
       {}},
      {"system with a text",
       [](MessageBox& m, const Contents&) { set_type(m, CT::System); },
       std::nullopt,
       EngineError::InvalidArgumentConversationType,
       {"Error: InvalidArgumentConversationType, "}},
      {"ultragroup with a typing status",
       [](MessageBox& m, const Contents& c) {
         // The reverse of the system rule: an ultragroup takes a plain text, as the next case
         // shows, but refuses this typing status.
         m.conv_type = CT::UltraGroup;
         m.content = c.make("VL:TypSts", R"({"typingContentType":"VL:TxtMsg"})");
       },
       std::nullopt,
       EngineError::InvalidArgumentConversationType,
       {"Error: InvalidArgumentConversationType, "}},
      {"ultragroup with a text",
       [](MessageBox& m, const Contents&) { set_type(m, CT::UltraGroup); },
       std::nullopt,
       ok,
       {}},
      {"empty directed list in private",
       [](MessageBox&, const Contents&) {},
       std::vector<std::string>{},
       ok,
       {}},
      {"directed list in private",
       [](MessageBox&, const Contents&) {},
       std::vector<std::string>{"u1"},
       EngineError::DirectionalMessageNotSupport,
       {"Error: DirectionalMessageNotSupport, "}},
      {"directed list in group",
       [](MessageBox& m, const Contents&) { set_type(m, CT::Group); },
       std::vector<std::string>{"u1", std::string(64, 'u')},
       ok,
       {}},
      {"directed list with an empty id",
       [](MessageBox& m, const Contents&) { set_type(m, CT::Group); },
       std::vector<std::string>{"u1", ""},
       EngineError::InvalidParameterUserList,
       {"invalid 'user_id' length: 0"}},
      {"directed id of 65 bytes",
       [](MessageBox& m, const Contents&) { set_type(m, CT::Group); },
       std::vector<std::string>{std::string(65, 'u')},
       EngineError::InvalidParameterUserList,
       {"invalid 'user_id' length: 65"}},
      {"media with only a URL",
       file(R"({"name":"a.pdf","fileUrl":"https://f/a.pdf"})"),
       std::nullopt,
       ok,
       {}},
      {"media with only a path",
       file(R"({"name":"a.pdf","localPath":"/tmp/a.pdf"})"),
       std::nullopt,
       ok,
       {}},
      {"media with neither",
       file(R"({"name":"a.pdf"})"),
       std::nullopt,
       EngineError::InvalidArgumentMediaLocalPath,
       {"Error: InvalidArgumentMediaLocalPath, "}},
      {"expandable in discussion",
       ext(CT::Discussion, true, ext_of(21)),
       std::nullopt,
       EngineError::MessageCantExpand,
       {"Error: MessageCantExpand, "}},
      {"expandable in group, empty map", ext(CT::Group, true, {}), std::nullopt, ok, {}},
      {"not expandable with one entry",
       ext(CT::Private, false, ext_of(1)),
       std::nullopt,
       EngineError::MessageCantExpand,
       {"Error: MessageCantExpand, "}},
      {"20 entries", ext(CT::UltraGroup, true, ext_of(20)), std::nullopt, ok, {}},
      {"21 entries",
       ext(CT::Private, true, ext_of(21)),
       std::nullopt,
       EngineError::MessageExpansionSizeLimitExceed,
       {"invalid 'ext' length: 21"}},
      {"key with a dot",
       ext(CT::Private, true, {{"a.b", "v"}}),
       std::nullopt,
       EngineError::InvalidParameterMessageExpansion,
       {"Error: InvalidParameterMessageExpansion, "}},
      {"key with a line break",
       ext(CT::Private, true, {{"ab\n", "v"}}),
       std::nullopt,
       EngineError::InvalidParameterMessageExpansion,
       {"Error: InvalidParameterMessageExpansion, "}},
      {"empty key",
       ext(CT::Private, true, {{"", "v"}}),
       std::nullopt,
       EngineError::InvalidParameterMessageExpansion,
       {"Error: InvalidParameterMessageExpansion, "}},
      {"key of every allowed character",
       ext(CT::Private, true, {{"Az09+_=-", "v"}}),
       std::nullopt,
       ok,
       {}},
      {"key of 33 letters",
       ext(CT::Private, true, {{std::string(33, 'k'), "v"}}),
       std::nullopt,
       EngineError::MessageExpansionSizeLimitExceed,
       {"invalid 'key' length: 33"}},
      {"value of 4096 four-byte characters",
       ext(CT::Private, true, long_value),
       std::nullopt,
       ok,
       {}},
      // Counted in characters, shown in bytes.
      {"value of 4097 four-byte characters",
       ext(CT::Private, true, too_long_value),
       std::nullopt,
       EngineError::MessageExpansionSizeLimitExceed,
       {"invalid 'value' length: 16388"}},
      {"burn 10 in group",
       burn(CT::Group, 10),
       std::nullopt,
       EngineError::InvalidArgumentConversationType,
       {"Error: InvalidArgumentConversationType, "}},
      {"burn 0 in group", burn(CT::Group, 0), std::nullopt, ok, {}},
      {"burn 10 in private", burn(CT::Private, 10), std::nullopt, ok, {}},
      {"text without burn in group", text(R"({"content":"x"})"), std::nullopt, ok, {}},
  };
}

// Runs the table of cases against an engine that has the built-in message types. No test here
// opens a database, so the checks have to manage with the message and the registered types.
struct SendChecks : ::testing::Test {
  test::TestUserDb t{{.encrypted = false, .builtin_types = true}};
  // Refers to the engine inside `t`, so it must be declared after it: members are built in order
  // of declaration and destroyed in reverse.
  Contents contents{*t.engine};

  void SetUp() override {
    // Needed by the "host type" case, which builds an "App:Card" content. "App:Unknown" is
    // deliberately left unregistered for the case that expects a refusal.
    t.engine->message_context.register_message_type(
        MessageType{"App:Card", MessageFlag::Save, false, false, false});
  }
  // Passes every check unchanged, as the "plain text" case confirms, so a refusal in another case
  // comes from its own edit.
  MessageBox base() const { return test::text_message("peer", "hello"); }

  // Runs every case; the records are compared when the log is on.
  void run_cases(test::DevLogRecorder* recorder) {
    // The table is built by the call in the loop head and lives until the loop ends, so the
    // pointer taken into a row below stays valid.
    for (const auto& c : check_cases()) {
      SCOPED_TRACE(c.name);
      MessageBox m = base();
      c.edit(m, contents);
      // Copied after the edit, so the comparison below shows whether the check itself altered the
      // message, as far as its debug text tells.
      const MessageBox before = m;
      // A null pointer stands for a message sent to everybody, and a pointer to an empty list is
      // passed on as such, so the two stay distinct for the check.
      const auto* directed = c.directed ? &*c.directed : nullptr;
      const auto result = message::check_send_message_params(*t.engine, m, directed);
      EXPECT_EQ(code_of(result), c.expected);
      EXPECT_EQ(m.debug(), before.debug());
      // Taking the records empties the recorder, so each case is compared with its own lines only.
      if (recorder != nullptr) expect_lines(recorder->take(), c.lines);
    }
  }
};

TEST_F(SendChecks, MessageRulesInOrderWithTheirLines) {
  auto& recorder = test::DevLogRecorder::install();
  run_cases(&recorder);
}

// The developer log can be installed only once per process: the run with the
// log off happens in a child of its own. Same answers, nothing formed.
TEST_F(SendChecks, SameAnswersWithTheLogOff) {
  // The variable tells the child from the parent. Without this branch the child would start yet
  // another child of itself.
  if (std::getenv("VLIM_SEND_CHECKS_LOG_OFF") != nullptr) {
    run_cases(nullptr);
    // The recorder is installed only after the cases have run, and must start out empty: nothing
    // may have been kept for a log that was off.
    EXPECT_TRUE(test::DevLogRecorder::install().take().empty());
    return;
  }
  // The filter names this very test, so the child runs nothing else that could install the log
  // first.
  const auto child =
      test::run_self("SendChecks.SameAnswersWithTheLogOff", {"VLIM_SEND_CHECKS_LOG_OFF=1"});
  // Failures inside the child reach the parent only as an exit code, so its output is added to the
  // message.
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

// Here a bad field gives two lines, the reason and then the error, whereas the message check logs
// a bad length with the reason alone.
TEST(SendCommonChecks, ConversationIdentifier) {
  auto& recorder = test::DevLogRecorder::install();
  using CT = ConversationType;
  struct Case {
    CT type;
    std::string target;
    std::string channel;
    // When set, the call also passes a list of conversation types to refuse. A type refused
    // through that list logs only the error line, because the type itself is a known one.
    bool refuse_ultragroup_and_chatroom;
    EngineError expected;
    Lines lines;
  };
  // The limits are those of the message check, 64 bytes for a target and 20 for a channel, and an
  // empty channel is accepted while an empty target is not.
  const std::vector<Case> cases = {
      {CT::not_supported_yet(0),
       "t",
       "",
       false,
       EngineError::InvalidArgumentConversationType,
       {"invalid 'conv_type': is NotSupportedYet", "Error: InvalidArgumentConversationType, "}},
      {CT::Chatroom,
       "t",
       "",
       true,
       EngineError::InvalidArgumentConversationType,
       {"Error: InvalidArgumentConversationType, "}},
      {CT::Group, "t", "", true, EngineError::Success, {}},
      {CT::Group,
       std::string(65, 't'),
       "",
       false,
       EngineError::InvalidArgumentTargetId,
       {"invalid 'target_id' length: 65", "Error: InvalidArgumentTargetId, "}},
      {CT::Group,
       "",
       "",
       false,
       EngineError::InvalidArgumentTargetId,
       {"invalid 'target_id' length: 0", "Error: InvalidArgumentTargetId, "}},
      {CT::Group, std::string(64, 't'), std::string(20, 'c'), false, EngineError::Success, {}},
      {CT::Group,
       "t",
       std::string(21, 'c'),
       false,
       EngineError::InvalidArgumentChannelId,
       {"invalid 'channel_id' length: 21", "Error: InvalidArgumentChannelId, "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string() + " " + c.target);
    // The list of refused types is an optional argument, so the two forms of the call are both
    // exercised.
    const auto result = c.refuse_ultragroup_and_chatroom
                            ? param_checker::check_common_params(c.type, c.target, c.channel,
                                                                 {CT::UltraGroup, CT::Chatroom})
                            : param_checker::check_common_params(c.type, c.target, c.channel);
    EXPECT_EQ(code_of(result), c.expected);
    expect_lines(recorder.take(), c.lines);
  }
}

// The bound follows the name the message carries, even when its content is of another type. A
// voice message allows 327680 and a text 131072.
TEST(SendContentBound, ByTheMessagesOwnNameFirst) {
  test::TestUserDb t({.encrypted = false, .builtin_types = true});
  auto voice = MessageBox::new_(
      ConversationType::Private, "peer", "",
      t.engine->message_context
          .get_support_message_content("VL:VcMsg", R"({"content":"AAA=","duration":1})")
          .value()
          .value());
  EXPECT_EQ(message::get_max_content_len(voice), 327680u);
  // Only the name changes; the content is still a voice message. The bound drops to that of a
  // text, so the content's own type was not consulted.
  voice.object_name = "VL:TxtMsg";
  EXPECT_EQ(message::get_max_content_len(voice), 131072u);
  voice.object_name = "VL:VcMsg";
  EXPECT_EQ(message::get_max_content_len(test::text_message("peer", "x")), 131072u);
  auto text = test::text_message("peer", "x");
  // The same the other way round: a text content under the voice name gets the larger bound.
  text.object_name = "VL:VcMsg";
  EXPECT_EQ(message::get_max_content_len(text), 327680u);
}

TEST(StoredMessageLookUp, ByIdAndByUid) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false}};
  auto& recorder = test::DevLogRecorder::install();
  // Runs the look-up to its end on the runtime and hands back its result, so the test reads as
  // plain calls.
  auto by_id = [&](std::int64_t id) {
    return rt.run(message::get_local_message_by_id(t.engine, id));
  };
  auto by_uid = [&](std::string uid) {
    return rt.run(message::get_local_message_by_uid(t.engine, std::move(uid)));
  };

  // No database open: an id below 1 is refused before any access.
  EXPECT_EQ(by_id(0).error(), EngineError::InvalidArgumentMessageId);
  expect_lines(recorder.take(), {"Error: InvalidArgumentMessageId, "});
  EXPECT_EQ(by_id(-1).error(), EngineError::InvalidArgumentMessageId);
  // Drops the line of the refusal above, so it is not counted in a later comparison.
  recorder.take();
  // The smallest id that passes the argument check, so this call gets as far as the database and
  // reports that it is not open.
  EXPECT_EQ(by_id(1).error(), EngineError::DatabaseNotOpened);
  EXPECT_EQ(by_uid("U1").error(), EngineError::DatabaseNotOpened);
  recorder.take();
  // An empty uid is refused although the database is still closed: the argument check comes first,
  // or the error would be DatabaseNotOpened.
  EXPECT_EQ(by_uid("").error(), EngineError::InvalidArgumentMessageUid);
  expect_lines(recorder.take(),
               {"invalid 'msg_uid': is empty", "Error: InvalidArgumentMessageUid, "});

  // From here on the same look-ups reach a real database, so a failure can no longer be put down
  // to it being closed.
  ASSERT_TRUE(rt.run(
      t.engine->db_agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
  auto stored = test::text_message("peer", "hello");
  // The uid is set by hand so that the row can also be found by it.
  stored.message_uid = "U1";
  stored.sent_time = test::kSent;
  const auto id =
      rt.run(t.engine->db_agent().for_host_call().insert_local_message(stored)).value().message_id;
  // The id is assigned by the insert, and must be at least 1 because the look-up refuses anything
  // lower.
  ASSERT_GE(id, 1);

  // The result has two layers: an error if the look-up failed, and inside it an optional that is
  // empty when there is no such message. Callers have to test both.
  const auto found = by_id(id).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message_uid, "U1");
  EXPECT_EQ(by_uid("U1").value()->message_id, id);
  // Only one message was stored, so the next id has no row. That is a successful look-up with an
  // empty answer, not an error.
  EXPECT_FALSE(by_id(id + 1).value());
  EXPECT_FALSE(by_uid("U2").value());
  // The two misses above must not have logged an error line either.
  expect_lines(recorder.take(), {});
  // Closed while the runtime still exists to drive the coroutine.
  rt.run(t.engine->db_agent().close());
}

}  // namespace
}  // namespace vlim
