/*
 * Checks how an expansion command (put, del or clear on a message's key-value map) changes the
 * stored row and what the listeners are told. Each test builds the fixture, stores a message in an
 * unencrypted user database, runs handle_message_expansion on the runtime, then compares the
 * stored map with the recorded listener calls. The fixture opens the database before the first
 * store and closes it at the end. A manual clock makes the written time stamps exact.
 */
#include "engine/src/vmsp/message/content/message_expansion_handling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/expansion_calls.h"
#include "tests/support/manual_clock.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using message_expansion::handle_message_expansion;

// Every entry a write stamps now reads this time stamp.
constexpr std::int64_t kStamp = 777;

// Members go in reverse order of declaration, after the destructor body has closed the database:
// the engine in `t` goes before the runtime, and the runtime before the clock.
class Expansion {
 public:
  Expansion() {
    // Short, so that a command whose target never turns up fails quickly; the refusal test
    // measures this wait.
    t.engine->timeouts.message_lookup_retry = 50ms;
    EXPECT_TRUE(rt.run(agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
    rt.run(test::record_expansion_calls(*t.engine, calls));
  }
  // The refusal test closes the agent itself, so this may be the second close.
  ~Expansion() { rt.run(agent().close()); }

  DbAgent& agent() { return t.engine->db_agent(); }

  // A stored sent message with server uid `uid` and the expansion `map`.
  MessageBox store(std::string uid, TextMap map, bool expandable = true) {
    auto m = test::text_message("peer", "hi");
    m.message_uid = std::move(uid);
    m.is_ext_supported = expandable;
    m.ext_content = std::move(map);
    // The insert hands back the row's id, which stored_json needs to find the row.
    m.message_id =
        rt.run(agent().for_host_call().insert_messages({m}, false, false)).value().at(0).message_id;
    return m;
  }
  Result<void> handle(const MessageExpansionMessage& msg, bool notify = true) {
    // The conversation of the stored messages.
    const auto conversation = ConversationIdentifier::new_(ConversationType::Private, "peer", "");
    return rt.run(handle_message_expansion(*t.engine, nullptr, msg, conversation, notify));
  }
  TextMap stored_map(const std::string& uid) {
    // The first value() unwraps the call's result, the second a message that may be absent, so the
    // uid must have been stored.
    return rt.run(agent().for_host_call().get_message_by_uid(uid)).value().value().ext_content;
  }
  std::string stored_json(std::int64_t id) {
    // Reads the raw column over a connection of its own, because ext_content shows only the values
    // and not their time stamps.
    auto conn = t.connect();
    return conn.query_one<std::string>("SELECT `ext_msg` FROM `vlt_message` WHERE `id` = ?", id)
        .value();
  }

  std::shared_ptr<testing::ManualWallClock> clock =
      std::make_shared<testing::ManualWallClock>(kExpansionEpochMs + kStamp);
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  // Uses `clock` in its initialiser, so it has to be declared after it.
  test::TestUserDb t{{.encrypted = false, .clock = clock}};
  std::shared_ptr<test::ExpansionCalls> calls = std::make_shared<test::ExpansionCalls>();
};

MessageExpansionMessage command(std::string_view json) {
  return MessageExpansionMessage::from_json(json).value();
}

TEST(MessageExpansion, ClearWinsOverRemoveAndPut) {
  Expansion e;
  e.store("U1", {{"a", "1"}, {"b", "2"}});
  // Only the clear counts: the outcome is neither {"b","c"} from del and put nor {"a","b","c"}
  // from put alone.
  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","put":{"c":"3"},"del":["a"],"clear":1})")));
  EXPECT_TRUE(e.stored_map("U1").empty());
  ASSERT_EQ(e.calls->removed.size(), 1u);
  auto keys = e.calls->removed[0].first;
  // The order of the keys reported by a clear is left open, so they are sorted before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  // The listener sees the message as it was before the change.
  EXPECT_EQ(e.calls->removed[0].second.ext_content, (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(e.calls->updated.empty());

  // Clearing an empty map is nothing to do.
  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","clear":1})")));
  EXPECT_EQ(e.calls->removed.size(), 1u);
}

TEST(MessageExpansion, RemoveWinsOverPutUnlessEmpty) {
  Expansion e;
  e.store("U1", {{"a", "1"}, {"b", "2"}});
  // An empty "del" lets the "put" apply; a number is stored as its text.
  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","del":[],"put":{"c":5,"a":"x"}})")));
  // From {a:1, b:2} the put overwrites a, adds c and leaves b alone.
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "x"}, {"b", "2"}, {"c", "5"}}));
  ASSERT_EQ(e.calls->updated.size(), 1u);
  // The pairs are reported in key order, a before c, although the command names c first.
  EXPECT_EQ(e.calls->updated[0].first,
            (std::vector<MessageExpansionKvInfo>{{"a", "x"}, {"c", "5"}}));
  EXPECT_EQ(e.calls->updated[0].second.ext_content, (TextMap{{"a", "1"}, {"b", "2"}}));

  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","del":["b","zz"],"put":{"d":"4"}})")));
  // From {a:x, b:2, c:5} only b goes; d is not added, since a del with keys shuts out the put.
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "x"}, {"c", "5"}}));
  ASSERT_EQ(e.calls->removed.size(), 1u);
  // Reports the keys as the command named them, so "zz" appears though the map never had it.
  EXPECT_EQ(e.calls->removed[0].first, (std::vector<std::string>{"b", "zz"}));
  EXPECT_EQ(e.calls->updated.size(), 1u);
}

TEST(MessageExpansion, RemovingAbsentKeysStillRewritesAndTells) {
  Expansion e;
  const auto m = e.store("U1", {{"a", "1"}});
  // The row as inserted lacks the stamp, so the one found below comes from the rewrite.
  EXPECT_EQ(e.stored_json(m.message_id).find(R"("ts":777)"), std::string::npos);
  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","del":["zz"]})")));
  // Every entry of the rewritten map carries the time of the write.
  EXPECT_EQ(e.stored_json(m.message_id), R"({"a":{"ts":777,"v":"1"}})");
  ASSERT_EQ(e.calls->removed.size(), 1u);
  EXPECT_EQ(e.calls->removed[0].first, std::vector<std::string>{"zz"});
}

TEST(MessageExpansion, AcknowledgedCommandWritesItsCopyWithoutListeners) {
  Expansion e;
  auto m = e.store("U1", {{"a", "1"}});
  auto sent = MessageExpansionMessage::new_update("U1", {{"b", "2"}});
  auto copy = m;
  copy.add_ext_content_map({{"b", "2"}});
  sent.source_msg = copy;
  // The stored row changed meanwhile; the copy's map is written all the same.
  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","put":{"z":"9"}})"), false));
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}, {"z", "9"}}));
  ASSERT_TRUE(e.handle(sent, false));
  // The copy's map {a:1, b:2} replaces the stored one as a whole; a merge would have kept z.
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(e.calls->updated.empty());
  EXPECT_TRUE(e.calls->removed.empty());
}

TEST(MessageExpansion, TargetStoredShortlyAfterTheCommandIsChanged) {
  Expansion e;
  // Far above what storing the target takes on a loaded machine.
  e.t.engine->timeouts.message_lookup_retry = 2s;
  auto late = std::async(std::launch::async, [&e] {
    std::this_thread::sleep_for(30ms);
    e.store("U1", {{"a", "1"}});
  });
  // A look-up made at once finds nothing for about 30 ms; the command then succeeds only through
  // its second look-up.
  ASSERT_TRUE(e.handle(command(R"({"mid":"U1","put":{"b":"2"}})")));
  // Joins the storing thread before the map is read, and rethrows anything it threw.
  late.get();
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}, {"b", "2"}}));
}

TEST(MessageExpansion, Refusals) {
  Expansion e;
  auto& dev_log = test::DevLogRecorder::install();
  e.store("FIXED", {{"a", "1"}}, false);
  EXPECT_EQ(e.handle(command(R"({"mid":"FIXED","put":{"b":"2"}})")).error(),
            EngineError::MessageCantExpand);
  EXPECT_EQ(e.stored_map("FIXED"), (TextMap{{"a", "1"}}));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(e.handle(command(R"({"mid":"NOPE","put":{"b":"2"}})")).error(),
            EngineError::InvalidArgumentMessageUid);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);  // looked twice

  // Without a database an empty uid is refused before any look-up.
  e.rt.run(e.agent().close());
  // Drops the records written so far, so that the search below sees only those of the next
  // command.
  dev_log.take();
  EXPECT_EQ(e.handle(command(R"({"mid":"","put":{"b":"2"}})")).error(),
            EngineError::InvalidArgumentMessageUid);
  bool recorded = false;
  for (const auto& r : dev_log.take()) {
    recorded |= r.text.find("invalid 'msg.original_msg_uid()': is empty") != std::string::npos;
  }
  EXPECT_TRUE(recorded);
  // A uid that is not empty passes the argument check and gets as far as the closed database.
  EXPECT_EQ(e.handle(command(R"({"mid":"U1","put":{"b":"2"}})")).error(),
            EngineError::DatabaseNotOpened);
  EXPECT_TRUE(e.calls->updated.empty());
  EXPECT_TRUE(e.calls->removed.empty());
}

}  // namespace
}  // namespace vlim
