// Connect, disconnect and the status, user-id, version and device-id calls
// of the engine handle, against a real engine and the test servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/md5_hex.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

std::string frame_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class ConnectionApi : public EngineFixture {
 protected:
  std::vector<std::string> query_topics() {
    std::vector<std::string> out;
    for (const auto& f : vmsp.frames()) {
      if (f.type == frame_type::kQuery) out.push_back(f.topic);
    }
    return out;
  }
  ConnectionStatus status() { return engine().get_connection_status().value(); }
};

// The whole road: HTTPS navigation, a TLS link, the user's stores opened,
// the post-connect pulls, the version and device reports, then a Disconnect of the
// mode asked for and the stores closed.
TEST_F(ConnectionApi, ConnectsThroughTheServersAndDisconnectsWithItsMode) {
  auto got = std::make_shared<CallRecorder<Result<std::string>>>();
  engine().connect(kFixtureToken, 0, [got](Result<std::string> r) { got->callback()(r); });
  keep_secret(kFixtureToken);
  const auto result = got->first();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->value.has_value()) << result->value.error().name();
  EXPECT_EQ(*result->value, kFixtureUser);
  EXPECT_EQ(result->role, ThreadRole::CallbackPool);
  EXPECT_EQ(status().kind(), ConnectionStatus::Kind::Connected);
  EXPECT_EQ(engine().get_user_id().value(), std::optional<std::string>(kFixtureUser));

  const auto connect = vmsp.expect(frame_type::kConnect, 10s);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->token, kFixtureToken);
  EXPECT_EQ(connect->device_id, kFixtureDevice);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto topics = query_topics();
        return std::find(topics.begin(), topics.end(), "reportsdk") != topics.end() &&
               std::find(topics.begin(), topics.end(), "pullMsg") != topics.end();
      },
      60s, "the pull and the version report"));
  // The first connect of a store reports the device, to this machine's
  // statistics service.
  ASSERT_TRUE(navi.wait_report_calls(1, 60s));
  EXPECT_EQ(navi.report_calls()[0].path, "/active.json");

  const auto calls = records("P-connect-T");
  const auto results = records("P-connect-R");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(calls[0].content, R"({"deviceId":"fixture-device","timeout":0,"token":")" +
                                  common::secret_fingerprint(kFixtureToken) + R"("})");
  EXPECT_EQ(results[0].content, R"({"user_id":"test-user"})");
  EXPECT_EQ(results[0].trace_id, calls[0].trace_id);
  EXPECT_NE(calls[0].trace_id, 0);

  EXPECT_EQ(disconnect(DisconnectMode::KeepPush), EngineError::Success);
  const auto bye = vmsp.expect(frame_type::kDisconnect, 10s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->disconnect_mode, 2);
  EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
  EXPECT_EQ(engine().get_user_id().value(), std::nullopt);
  EXPECT_EQ(contents("P-disconnect-T"),
            std::vector<std::string>{R"({"DisconnectMode":"KeepPush"})"});
  const auto done = records("P-disconnect-R");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].content, R"({"result":""})");
  EXPECT_EQ(done[0].trace_id, records("P-disconnect-T")[0].trace_id);
}

// Tokens outside 1 to 256 bytes are refused after the call is recorded
// (by its length and hash, never its text); 256 bytes connect.
TEST_F(ConnectionApi, TokenLengthsAtTheBounds) {
  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{257, false}, Case{256, true}}) {
    SCOPED_TRACE(c.length);
    const std::string token(c.length, 't');
    const auto result = connect(token);
    if (c.accepted) {
      EXPECT_EQ(result, Result<std::string>(kFixtureUser));
    } else {
      EXPECT_EQ(result, Result<std::string>(std::unexpected(EngineError::InvalidArgumentToken)));
      EXPECT_EQ(status(), ConnectionStatus::idle());
    }
    const auto call = records("P-connect-T").back();
    EXPECT_EQ(call.content, R"({"deviceId":"fixture-device","timeout":0,"token":")" +
                                common::secret_fingerprint(token) + R"("})");
  }
  EXPECT_EQ(contents("P-connect-E"),
            (std::vector<std::string>{R"({"code":"InvalidArgumentToken"})",
                                      R"({"code":"InvalidArgumentToken"})"}));
}

// Not connected: the disconnect ends at once with Disconnected(UserLogout)
// and the step record; already Disconnected, the earlier reason stays.
TEST_F(ConnectionApi, DisconnectWhileIdleOrDisconnected) {
  EXPECT_EQ(status(), ConnectionStatus::idle());
  EXPECT_EQ(engine().get_user_id().value(), std::nullopt);
  EXPECT_EQ(contents("P-get_connection_status-O"),
            std::vector<std::string>{R"({"status":"Idle"})"});
  EXPECT_EQ(contents("P-get_user_id-O"), std::vector<std::string>{R"({"id":"None"})"});

  auto got = std::make_shared<CallRecorder<EngineError>>();
  engine().disconnect(DisconnectMode::NoPush, [got](EngineError e) { got->callback()(e); });
  const auto done = got->first();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value, EngineError::Success);
  EXPECT_EQ(done->role, ThreadRole::CallbackPool);
  EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
  const auto step = records("P-disconnect_current_not_connected-S");
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0].content, "{}");
  EXPECT_EQ(step[0].trace_id, 0);
  EXPECT_EQ(contents("P-disconnect-T"), std::vector<std::string>{R"({"DisconnectMode":"NoPush"})"});

  // A connect that times out leaves Disconnected(ConnectionTimeout); the
  // disconnect after it keeps that reason.
  navi.answer_all(NaviReply::ok(NaviAnswer{}.server(vmsp.listen(VmspTestServer::Behavior::Stall))));
  rebuild({});
  EXPECT_EQ(connect(kFixtureToken, 1),
            Result<std::string>(std::unexpected(EngineError::ConnectionTimeout)));
  EXPECT_EQ(disconnect(), EngineError::Success);
  EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::ConnectionTimeout));
  EXPECT_EQ(engine().get_connection_status().value().name(), "Disconnected");
  EXPECT_TRUE(vmsp.frames().empty());
}

// A disconnect while connecting cancels the connect; it then takes the
// not-connected branch.
TEST_F(ConnectionApi, DisconnectWhileConnectingCancelsTheConnect) {
  navi.answer_all(NaviReply::ok(NaviAnswer{}.server(vmsp_port, 2, 1)).hold());
  auto connected = std::make_shared<CallRecorder<Result<std::string>>>();
  engine().connect(kFixtureToken, 0,
                   [connected](Result<std::string> r) { connected->callback()(r); });
  keep_secret(kFixtureToken);
  ASSERT_TRUE(navi.wait_calls(1, 60s));
  EXPECT_EQ(status().kind(), ConnectionStatus::Kind::Connecting);
  EXPECT_EQ(disconnect(), EngineError::Success);
  const auto result = connected->first();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, Result<std::string>(std::unexpected(EngineError::ConnectionCancel)));
  EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
  EXPECT_EQ(records("P-disconnect_current_not_connected-S").size(), 1u);
  navi.release();
}

// A server that never answers the Disconnect: the callback comes after the
// (shortened) wait, on a pool thread, and the stores are closed already.
TEST_F(ConnectionApi, DisconnectWithASilentServerEndsAfterTheWait) {
  vmsp.answer_disconnects(std::nullopt);
  connect_user();
  auto got = std::make_shared<CallRecorder<EngineError>>();
  engine().disconnect(DisconnectMode::NoPush, [got](EngineError e) { got->callback()(e); });
  // Queued after the disconnect: runs once its job closed the stores.
  EXPECT_EQ(engine().get_user_id().value(), std::nullopt);
  const auto done = got->first();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value, EngineError::Success);
  EXPECT_EQ(done->role, ThreadRole::CallbackPool);
  const auto bye = vmsp.expect(frame_type::kDisconnect, 10s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->disconnect_mode, 4);
  EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
  EXPECT_EQ(got->total(), 1u);
}

// The version is the engine's own whatever the host's map says, also in the
// report to the server; a new device id reaches the next connect.
TEST_F(ConnectionApi, VersionAndDeviceId) {
  rebuild({.sdk_versions = {{"nucore", "9"}, {"imkit", "2.0"}}});
  EXPECT_EQ(engine().get_sdk_version().value(), "0.17.1");
  EXPECT_EQ(contents("P-get_core_version-O"), std::vector<std::string>{R"({"ver":"0.17.1"})"});

  ASSERT_TRUE(engine().set_device_id("device-2").has_value());
  EXPECT_EQ(contents("P-set_device_id-O"), std::vector<std::string>{R"({"device_id":"device-2"})"});
  connect_user();
  EXPECT_NE(records("P-connect-T").back().content.find(R"("deviceId":"device-2")"),
            std::string::npos);
  const auto connect = vmsp.expect(frame_type::kConnect, 10s);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->device_id, "device-2");
  std::optional<ReceivedFrame> report;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& f : vmsp.frames()) {
          if (f.type == frame_type::kQuery && f.topic == "reportsdk") report = f;
        }
        return report.has_value();
      },
      60s, "the version report"));
  const std::string body = frame_text(report->body);
  EXPECT_NE(body.find(R"("nucore":"0.17.1")"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("nucore":"9")"), std::string::npos) << body;
}

// An engine that ends while a connect waits between attempts, or while a
// Disconnect waits for its answer, still completes each callback once.
TEST_F(ConnectionApi, CallbacksCompleteOnceWhenTheEngineEnds) {
  {
    Timeouts slow = fixture_timeouts();
    slow.connect_backoff = {Millis{60'000}};
    navi.answer_all(
        NaviReply::ok(NaviAnswer{}.server(vmsp.listen(VmspTestServer::Behavior::Refuse))));
    rebuild({.timeouts = slow});
    auto got = std::make_shared<CallRecorder<Result<std::string>>>();
    engine().connect(kFixtureToken, 0, [got](Result<std::string> r) { got->callback()(r); });
    keep_secret(kFixtureToken);
    // The first attempt waits out its back-off.
    ASSERT_TRUE(testing::wait_until([&] { return !records("P-connect_retry-S").empty(); }, 60s,
                                    "the connect's first back-off"));
    shut_down();
    const auto result = got->first();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value, Result<std::string>(std::unexpected(EngineError::EngineDropped)));
    EXPECT_EQ(got->total(), 1u);
  }
  {
    Timeouts slow = fixture_timeouts();
    slow.disconnect_ack = Millis{60'000};
    navi.answer_all(NaviReply::ok(NaviAnswer{}.server(vmsp_port, 2, 1)));
    vmsp.answer_disconnects(std::nullopt);
    rebuild({.timeouts = slow});
    connect_user();
    auto got = std::make_shared<CallRecorder<EngineError>>();
    engine().disconnect(DisconnectMode::NoPush, [got](EngineError e) { got->callback()(e); });
    ASSERT_TRUE(vmsp.expect(frame_type::kDisconnect, 60s));
    shut_down();
    const auto done = got->first();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value, EngineError::EngineDropped);
    EXPECT_EQ(got->total(), 1u);
  }
}

}  // namespace
}  // namespace vlim::test
