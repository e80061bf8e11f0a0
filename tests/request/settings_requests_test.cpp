// Quiet hours and push settings over a live link to the strict test server;
// push settings are mirrored into an encrypted user database.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/sql/connection.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "tests/request/request_test_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

using Hours = std::optional<QuietHours>;

// Each test scripts the server's answer per topic, sends queries over a link that is already up,
// and compares what the callback got. A test that cares about the wire also reads the query frame
// back from the server.
class SettingsRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.connected_link();
    fx.engine->set_runtime(fx.runtime.executor());
  }
  // The server keeps its complaints until asked, so checking here lets a malformed frame fail a
  // test whose own expectations all held.
  void TearDown() override { EXPECT_TRUE(fx.server.no_errors()); }

  TransportFixture fx;
};

TEST_F(SettingsRequests, SettingAndRemovingQuietHoursReportTheStatus) {
  // The answer is picked from the start time in the request, because both queries below are in
  // flight together: "23:00:00" is refused with 20607 and "22:00:00" succeeds, whichever the
  // server handles first.
  fx.server.on_query("addUnpush", [](const ReceivedFrame& frame) {
    return read_body<pb::PbSetNoDisturbingRequest>(frame).start_time() == "23:00:00"
               ? Answer{.status = 20607}
               : Answer{.body = {0x12, 0x05, 0x74}};  // a body is not read
  });
  Outcomes<void> got;
  fx.send_query(
      fx.engine->request_builder.build_set_no_disturbing("22:00:00", 480, -1, got.callback("set")));
  fx.send_query(fx.engine->request_builder.build_set_no_disturbing("23:00:00", 1, 0,
                                                                   got.callback("refused")));
  // Both callbacks must have run before either result is compared, since nothing fixes the order
  // in which they arrive.
  ASSERT_TRUE(got.wait_total(2));
  EXPECT_EQ(*got.wait_for("set"), Result<void>());
  EXPECT_EQ(*got.wait_for("refused"),
            Result<void>(std::unexpected(EngineError::RequestOverFrequency)));

  // Removing: the same body every time, so one answer after another.
  fx.server.on_query("delUnpush", Answer{});
  fx.send_query(fx.engine->request_builder.build_unset_no_disturbing(got.callback("removed")));
  // The first removal must be settled before the next line replaces the answer for the same topic;
  // otherwise the refusal could be given to the first query.
  ASSERT_TRUE(got.wait_for("removed"));
  fx.server.on_query("delUnpush", Answer{.status = 20607});
  fx.send_query(fx.engine->request_builder.build_unset_no_disturbing(got.callback("not removed")));
  EXPECT_EQ(*got.wait_for("removed"), Result<void>());
  EXPECT_EQ(*got.wait_for("not removed"),
            Result<void>(std::unexpected(EngineError::RequestOverFrequency)));
  // Two sets and two removals make four outcomes. A callback that ran twice would raise the total
  // even though its recorded result still matched.
  EXPECT_EQ(got.total(), 4u);

  // The first query frame is that of "22:00:00". Protobuf writes a negative int32 as a
  // sign-extended 64-bit varint, so the level -1 shows as 2^64 - 1 in the raw decoding below.
  const auto sent = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->target_id, "");
  EXPECT_EQ(sent->qos, 1);
  // The level -1 as the 32-bit field carries it.
  EXPECT_EQ(decode_raw(sent->body), "1: \"22:00:00\"\n2: 480\n3: 18446744073709551615\n");
}

TEST_F(SettingsRequests, ReadingQuietHours) {
  // An argument left empty leaves its field out of the message instead of writing a default, which
  // is how "set absent" differs from "not set" on the wire.
  const auto answer = [](std::optional<bool> has_set, std::optional<std::string> start,
                         std::optional<std::uint32_t> minutes, std::optional<std::int32_t> level) {
    pb::PbGetNoDisturbingResponse a;
    if (has_set) a.set_has_set(*has_set);
    if (start) a.set_start_time(*start);
    if (minutes) a.set_duration(*minutes);
    if (level) a.set_level(*level);
    return Answer{.body = body_of(a)};
  };
  // The valid levels are a set and not a range: 5 is accepted below while 3, 6 and -2 are refused.
  const auto bad_level = std::unexpected(EngineError::InvalidArgumentPushNotificationMuteLevel);
  // The table fixes what decides first. Without a true has_set the other fields are dropped and
  // the result is empty hours, while a true has_set with nothing else gives "", 0 and 0. The
  // refused case carries a perfectly readable body, so it shows that the status wins over the
  // body.
  const struct {
    std::string name;
    Answer answer;
    Result<Hours> expected;
  } cases[] = {
      {"every field", answer(true, "22:00:00", 480, -1), Hours(QuietHours{"22:00:00", 480, -1})},
      {"level 5", answer(true, "0:0:0", 1439, 5), Hours(QuietHours{"0:0:0", 1439, 5})},
      {"set, nothing else", answer(true, {}, {}, {}), Hours(QuietHours{"", 0, 0})},
      {"not set", answer(false, "22:00:00", 480, 1), Hours()},
      {"set absent", answer({}, "22:00:00", 480, 1), Hours()},
      {"empty body", Answer{}, Hours()},
      {"level 3", answer(true, "22:00:00", 480, 3), bad_level},
      {"level -2", answer(true, "22:00:00", 480, -2), bad_level},
      {"level 6", answer(true, "22:00:00", 480, 6), bad_level},
      {"refused", Answer{.status = 20607, .body = answer(true, "1:1:1", 1, 1).body},
       std::unexpected(EngineError::RequestOverFrequency)},
      {"not protobuf", Answer{.body = {0x12, 0x05, 0x74}},
       std::unexpected(EngineError::NetDataParserFailed)},
  };
  Outcomes<Hours> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the answer in each round works because the previous round has already waited for
    // its result.
    fx.server.on_query("qryUnpush", c.answer);
    fx.send_query(fx.engine->request_builder.build_get_no_disturbing(got.callback(c.name)));
    const auto result = got.wait_for(c.name);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }
  EXPECT_EQ(got.total(), std::size(cases));
}

// The rows of the settings table, one text each.
std::vector<std::string> setting_rows(const std::filesystem::path& file) {
  common::sql::OpenOptions options;
  // A missing file must fail the open. Creating one would hide a wrong path behind a fresh, empty
  // database.
  options.create = false;
  // The key depends on the app key and the user id, so both must match what the fixture opened the
  // database with.
  options.key = user_db_key("app-key", "test-user");
  auto conn = common::sql::Connection::open(file.string(), options);
  if (!conn) throw std::runtime_error("opening the user database: " + conn.error().debug());
  // This reads through a second connection, so it sees what reached the file and not what the
  // engine holds in memory. The brackets make an empty target visible, and ordering by key makes
  // the result independent of the order of the writes.
  return conn
      ->query_all<std::string>(
          "SELECT '[' || target_id || ']|' || category_id || '|' || key || '|' || value || '|' || "
          "version || '|' || status FROM vlt_setting ORDER BY key")
      .value();
}

// The engine pointer and the folder are taken by value so that they live in the coroutine's frame
// while it is suspended. `out` is a plain pointer, so its target must outlive the run.
asio::awaitable<void> open_user_db(std::shared_ptr<EngineContext> engine, std::string folder,
                                   Result<void>* out) {
  *out = co_await engine->db_agent().try_open(engine, std::move(folder), "test-user");
}

// Adds an open user database to the connected link, so a test can follow a push setting from the
// request through the server's answer to the stored row.
class PushSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.connected_link();
    // Starts as an error, so the assertion below fails if the coroutine ends before it assigns a
    // result.
    Result<void> opened = std::unexpected(EngineError::NotSupportedYet);
    fx.runtime.run(open_user_db(fx.engine, (fx.store.path() / "app-key").string(), &opened));
    ASSERT_TRUE(opened);
  }
  void TearDown() override {
    // The database is closed while the runtime can still drive the coroutine. The last test has
    // already closed it by then, so close runs a second time there.
    fx.runtime.run(fx.engine->db_agent().close());
    EXPECT_TRUE(fx.server.no_errors());
  }

  // Sets `kind`, answered `answer`; what the callback got.
  Result<void> set(PushSettingKind kind, bool on, Answer answer) {
    const std::string topic(push_setting_topic(kind));
    fx.server.on_query(topic, std::move(answer));
    Outcomes<void> got;
    // The 41 goes out as field 1 of the request. The stored rows show the server's recv_time as
    // their version instead, so the two cannot be confused.
    fx.send_query(fx.engine->request_builder.build_push_setting(kind, on, 41, got.callback("")));
    // Blocking here puts the calls in a strict sequence, which the comparison of the sent frames
    // relies on.
    const auto result = got.wait_for("");
    // A gtest ASSERT cannot be used in a function that returns a value, so a missing answer ends
    // the test by an exception.
    if (!result) throw std::runtime_error("no answer to " + topic);
    return *result;
  }
  std::filesystem::path db_file() const {
    return fx.store.path() / "app-key" / "test-user" / std::string(kEncryptedDbFileName);
  }

  TransportFixture fx{test_timeouts(), {}, 4, /*db_encrypted=*/true};
};

TEST_F(PushSettings, AcceptedSettingsAreStoredWithTheServersVersion) {
  // One answer carries a recv_time and the other does not: the first is stored with version
  // 1700000000555, the second with version 0.
  pb::PbSetPushSettingResponse versioned;
  versioned.set_recv_time(1'700'000'000'555);
  versioned.set_is_polling(false);
  pb::PbSetPushSettingResponse no_version;
  no_version.set_is_polling(true);

  EXPECT_EQ(set(PushSettingKind::ContentShow, false, Answer{.body = body_of(versioned)}),
            Result<void>());
  EXPECT_EQ(set(PushSettingKind::Receive, true, Answer{.body = body_of(no_version)}),
            Result<void>());
  EXPECT_EQ(setting_rows(db_file()), (std::vector<std::string>{
                                         "[]|1|MobPushSwit|1|0|2",
                                         "[]|1|ShPushSwit|0|1700000000555|2",
                                     }));
  // Refused, or accepted without a readable answer: nothing changes.
  EXPECT_EQ(
      set(PushSettingKind::ContentShow, true, Answer{.status = 20607, .body = body_of(versioned)}),
      Result<void>(std::unexpected(EngineError::RequestOverFrequency)));
  EXPECT_EQ(set(PushSettingKind::ContentShow, true, Answer{.body = {0x12, 0x05, 0x74}}),
            Result<void>(std::unexpected(EngineError::NetDataParserFailed)));
  EXPECT_EQ(setting_rows(db_file()), (std::vector<std::string>{
                                         "[]|1|MobPushSwit|1|0|2",
                                         "[]|1|ShPushSwit|0|1700000000555|2",
                                     }));

  // Four queries are expected although only two changed the table, because a refusal or an
  // unreadable answer comes after the request has gone out. Frames of other types, which the link
  // also exchanges, are skipped.
  std::vector<std::string> sent;
  for (const auto& frame : fx.server.frames()) {
    if (frame.type != ft::kQuery) continue;
    EXPECT_EQ(frame.target_id, "");
    EXPECT_EQ(frame.qos, 1);
    sent.push_back(frame.topic + " " + decode_raw(frame.body));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "setPushSwit 1: 41\n2: \"0\"\n",
                      "setMobPushSwit 1: 41\n2: \"1\"\n",
                      "setPushSwit 1: 41\n2: \"1\"\n",
                      "setPushSwit 1: 41\n2: \"1\"\n",
                  }));
}

// The server has the setting, but a change is told 0 only once this device
// holds it: without an open database the caller hears why not.
TEST_F(PushSettings, AnAcceptedSettingTheStoreCannotHoldIsToldSo) {
  // Closing the database leaves its file and its settings table in place, so the rows can still be
  // read at the end through a separate connection.
  fx.runtime.run(fx.engine->db_agent().close());
  pb::PbSetPushSettingResponse versioned;
  versioned.set_recv_time(9);
  versioned.set_is_polling(false);
  EXPECT_EQ(set(PushSettingKind::Receive, false, Answer{.body = body_of(versioned)}),
            Result<void>(std::unexpected(EngineError::DatabaseNotOpened)));
  EXPECT_TRUE(setting_rows(db_file()).empty());
}

}  // namespace
}  // namespace vlim::test
