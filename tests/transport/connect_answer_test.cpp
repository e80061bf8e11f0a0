// The connect request reading the server's answer: codes, layouts, the
// connect time, the link's message ids, and the user's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_store.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
namespace ft = frame_type;

// Whether the user's "user.kv" and "resend_msg.kv" are open.
bool user_files_open(TransportFixture& fx) {
  // The coroutine takes the engine and the result pointer as parameters, since these are copied
  // into its frame, while captures would stay in the lambda object. `open` is a local, so the
  // coroutine has to finish before this function returns.
  bool open = false;
  fx.runtime.run([](std::shared_ptr<EngineContext> engine, bool* out) -> asio::awaitable<void> {
    // A readable last pong time stands for an open "user.kv". When there is none, && skips the
    // question to the resend store and the result is false.
    const bool user_kv =
        (co_await engine->user_store().get_connection_last_pong_time()).has_value();
    *out = user_kv && co_await engine->resend_store().is_open();
  }(fx.engine, &open));
  return open;
}

// Asks only for presence: other statuses may stand before or after the one sought.
bool has_status(const std::vector<DatabaseStatus>& statuses, DatabaseStatus status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Answers that end the attempt before any file work.
TEST(ConnectAnswer, AnswersThatOpenNothing) {
  const struct {
    const char* name;
    ConnectAnswer answer;
    std::uint8_t version;
    EngineError result;
    // Expected after the attempt, which starts from 5. So 5 means the answer left it alone, 0 that
    // an answer without a time overwrote it, and 1'700'000'000'000 that the time was stored even
    // though the user id was then refused.
    std::int64_t connect_time;
  } cases[] = {
      {"version 4, Success without fields", ConnectAnswer{.raw_payload = Bytes{0, 0, 0}}, 4,
       EngineError::JsonParserFailed, 0},
      {"version 3, wrong token", ConnectAnswer{.code = 4}, 3, EngineError::ConnectTokenIncorrect,
       0},
      {"a code this engine does not know", ConnectAnswer{.code = 25}, 4,
       EngineError::NotSupportedYet, 0},
      // A payload that cannot be read stores no connect time.
      {"cut short inside the user id", ConnectAnswer{.raw_payload = Bytes{0, 0, 0, 9, 'u'}}, 3,
       EngineError::JsonParserFailed, 5},
      {"no code at all", ConnectAnswer{.raw_payload = Bytes{0}}, 4, EngineError::JsonParserFailed,
       5},
      {"a user id that cannot name a folder", ConnectAnswer{.user_id = ".."}, 4,
       EngineError::JsonParserFailed, 1'700'000'000'000},
      {"a user id with a separator", ConnectAnswer{.user_id = "a/b"}, 3,
       EngineError::JsonParserFailed, 1'700'000'000'000},
  };
  // Installed once, ahead of the loop: the records of all cases are searched together at the end.
  auto& dev_log = DevLogRecorder::install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no folder, status or connect time carries over from the one
    // before.
    TransportFixture fx;
    fx.engine->env().set_connect_time(5);
    fx.server.on_connect(c.answer);
    const auto result = fx.connect_user(c.version);
    // A connect that succeeds ends the whole test here, as there would be no error to read below.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.result);
    EXPECT_EQ(fx.engine->env().connect_time(), c.connect_time);
    // Nothing was opened or created for a user.
    EXPECT_TRUE(fx.take_db_statuses().empty());
    // User folders lie below "app-key", so its absence rules out a folder for whatever user id the
    // answer carried.
    EXPECT_FALSE(std::filesystem::exists(fx.store.path() / "app-key"));
    EXPECT_EQ(fx.status(), ConnectionStatus::idle());
    EXPECT_TRUE(fx.server.no_errors());
  }
  bool unknown_code_recorded = false;
  for (const auto& record : dev_log.take()) {
    unknown_code_recorded |=
        record.text.find("meet unsupported ConnectAckCode: 25") != std::string::npos;
  }
  EXPECT_TRUE(unknown_code_recorded);
}

TEST(ConnectAnswer, TheLastMessageIdSeedsTheLink) {
  TransportFixture fx;
  // With no connect time in the answer, the attempt still succeeds and the stored time is 0.
  fx.server.on_connect(ConnectAnswer{
      .second_text = std::nullopt, .connect_time = std::nullopt, .last_message_id = 41});
  const auto user = fx.connect_user(4);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(*user, "test-user");
  EXPECT_EQ(fx.engine->env().connect_time(), 0);
  fx.send_query(fx.query(1));
  ASSERT_TRUE(fx.answers->wait_for(1));
  const auto sent = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(sent);
  // The first message after the connect takes the id after the server's last one: 41 + 1 = 42.
  EXPECT_EQ(sent->message_id, 42);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(ConnectAnswer, OpensTheUsersFilesAndSwitchesUsers) {
  TransportFixture fx;
  const auto user_folder = fx.store.path() / "app-key";

  // A: database, "user.kv" and "resend_msg.kv" in its folder; listener told.
  auto a = fx.connect_user(3);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(fx.engine->env().connect_time(), 1'700'000'000'000);
  // Taking the statuses also empties the list, so the later checks see only what came after this
  // point.
  EXPECT_TRUE(has_status(fx.take_db_statuses(), DatabaseStatus::Opened));
  EXPECT_TRUE(std::filesystem::is_directory(user_folder / "test-user"));
  EXPECT_TRUE(user_files_open(fx));

  // A again: no database work, no listener call.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  ASSERT_TRUE(fx.connect_user(3));
  EXPECT_TRUE(fx.take_db_statuses().empty());

  // B while A's database is open: A's is closed, the attempt fails.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  fx.server.on_connect(ConnectAnswer{.user_id = "user-b"});
  const auto b = fx.connect_user(4);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), EngineError::DatabaseOpenFailed);
  auto statuses = fx.take_db_statuses();
  // The whole list is compared, so an Opened beside the close would fail the test.
  EXPECT_EQ(statuses, std::vector<DatabaseStatus>{DatabaseStatus::OtherUserClosed});
  EXPECT_FALSE(std::filesystem::exists(user_folder / "user-b"));

  // The next attempt opens B's.
  const auto again = fx.connect_user(4);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "user-b");
  EXPECT_TRUE(has_status(fx.take_db_statuses(), DatabaseStatus::Opened));
  EXPECT_TRUE(std::filesystem::is_directory(user_folder / "user-b"));
  // This tells that the files are open, not whose they are; the folder check above is what points
  // to "user-b".
  EXPECT_TRUE(user_files_open(fx));
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
