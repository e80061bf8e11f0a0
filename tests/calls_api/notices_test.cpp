// App-state and network notices and push tokens through the engine handle:
// the engine reacts on its own link while a login token is cached.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/md5_hex.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/push/push_token_agent.h"
#include "engine/src/status/app_state.h"
#include "tests/support/engine_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using push_token_agent::PushTokenInfo;
using test::NaviAnswer;
using test::NaviReply;
namespace ft = test::frame_type;

// Every wait of these tests: long enough for a loaded machine (a reconnect
// is a TLS handshake under the sanitizers), short enough for a failing test.
constexpr auto kWait = 60s;

class Notices : public test::EngineFixture {
 protected:
  ConnectionStatus status() { return engine().get_connection_status().value(); }

  // Waits (with a deadline) until the status is `kind`.
  bool wait_status(ConnectionStatus::Kind kind) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (status().kind() != kind) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::optional<NetworkType> network() {
    return engine()
        .invoke("network", [engine = context()] { return engine->env().get_network_type(); })
        .value();
  }

  std::size_t count(std::string_view tag) { return records(tag).size(); }
};

// Without a cached login token every notice only records itself: nothing
// connects, and a network type is not stored.
TEST_F(Notices, WithoutALoginTokenNoticesOnlyRecord) {
  for (const auto state :
       {AppState::Foreground, AppState::Background, AppState::Hangup, AppState::Terminate}) {
    EXPECT_TRUE(engine().notify_app_state_changed(state));
  }
  EXPECT_TRUE(engine().notify_network_changed(NetworkType::Wifi));
  EXPECT_TRUE(engine().notify_network_changed(NetworkType::Net4G));
  EXPECT_EQ(network(), std::nullopt);
  EXPECT_EQ(status().kind(), ConnectionStatus::Kind::Idle);
  EXPECT_EQ(vmsp.connection_count(), 0);
  EXPECT_EQ(
      contents("P-notify_app_state_changed-O"),
      (std::vector<std::string>{R"({"app_state":"Foreground"})", R"({"app_state":"Background"})",
                                R"({"app_state":"Hangup"})", R"({"app_state":"Terminate"})"}));
  EXPECT_EQ(count("P-notify_app_state_changed_stop-S"), 4u);
  EXPECT_EQ(contents("P-notify_network_changed-O"),
            (std::vector<std::string>{R"({"net_type":"Wifi","last_net_type":"None"})",
                                      R"({"net_type":"Cellular","last_net_type":"None"})"}));
  EXPECT_EQ(contents("P-notify_network_changed-S"),
            (std::vector<std::string>(2, R"({"status":"connect token is null"})")));
  EXPECT_EQ(count("P-reconnect-T") + count("P-disconnect-T"), 0u);
}

// While connected, the foreground and background notices reach the ping
// worker only; a hang-up sets Idle and the next foreground reconnects.
TEST_F(Notices, AppStatesWhileConnected) {
  connect_user();
  ASSERT_TRUE(engine().notify_app_state_changed(AppState::Foreground));
  ASSERT_TRUE(engine().notify_app_state_changed(AppState::Background));
  EXPECT_EQ(status().kind(), ConnectionStatus::Kind::Connected);
  EXPECT_EQ(count("P-reconnect-T"), 0u);
  EXPECT_EQ(contents("P-notify_app_state_changed-S"),
            (std::vector<std::string>{R"({"connection_status":"Connected"})"}));
  // The ping worker records each command when it takes it, after the
  // notice returned.
  const auto heard = [&](const std::string& command) {
    const std::string text = R"({"ping recv":")" + command + "\"}";
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto pings = contents("P-ping-S");
      const auto n = std::count(pings.begin(), pings.end(), text);
      if (n > 0 || std::chrono::steady_clock::now() > until) return n;
      std::this_thread::sleep_for(10ms);
    }
  };
  EXPECT_EQ(heard("EnterForeground"), 1);
  EXPECT_EQ(heard("EnterBackground"), 1);

  ASSERT_TRUE(engine().notify_app_state_changed(AppState::Hangup));
  EXPECT_EQ(status().kind(), ConnectionStatus::Kind::Idle);
  ASSERT_TRUE(engine().notify_app_state_changed(AppState::Foreground));
  EXPECT_TRUE(wait_status(ConnectionStatus::Kind::Connected));
  EXPECT_EQ(count("P-reconnect-T"), 1u);
  EXPECT_TRUE(vmsp.wait_connections(2, kWait));
}

// Terminate disconnects keeping pushes; the token is gone then, and a
// later foreground stops at the token test.
TEST_F(Notices, TerminateDisconnectsKeepingPushes) {
  connect_user();
  ASSERT_TRUE(engine().notify_app_state_changed(AppState::Terminate));
  EXPECT_TRUE(wait_status(ConnectionStatus::Kind::Disconnected));
  EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
  // The status may change before the server has read the Disconnect.
  const auto bye = vmsp.expect(ft::kDisconnect, kWait);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->disconnect_mode, 2);
  EXPECT_EQ(contents("P-disconnect-T"),
            (std::vector<std::string>{R"({"DisconnectMode":"KeepPush"})"}));
  EXPECT_EQ(engine().get_user_id().value(), std::nullopt);  // the stores are closed

  ASSERT_TRUE(engine().notify_app_state_changed(AppState::Foreground));
  EXPECT_EQ(count("P-notify_app_state_changed_stop-S"), 1u);
  EXPECT_EQ(count("P-reconnect-T"), 0u);
}

// The first network a connected engine hears of is stored and reconnects
// without dropping the link; a change (or the same again) restarts the
// link; None pauses every download and leaves the engine Idle.
TEST_F(Notices, NetworkChangesWhileConnected) {
  connect_user();
  ASSERT_TRUE(engine().notify_network_changed(NetworkType::Wifi));
  EXPECT_EQ(network(), NetworkType::Wifi);
  EXPECT_EQ(count("P-reconnect-T"), 1u);
  EXPECT_EQ(vmsp.connection_count(), 1);

  ASSERT_TRUE(engine().notify_network_changed(NetworkType::Wired));
  EXPECT_EQ(count("P-reconnect-T"), 2u);
  EXPECT_TRUE(vmsp.wait_connections(2, kWait));
  EXPECT_TRUE(wait_status(ConnectionStatus::Kind::Connected));
  ASSERT_TRUE(engine().notify_network_changed(NetworkType::Wired));
  EXPECT_EQ(count("P-reconnect-T"), 3u);
  EXPECT_TRUE(vmsp.wait_connections(3, kWait));
  EXPECT_TRUE(wait_status(ConnectionStatus::Kind::Connected));

  // Two running downloads, registered as their tasks hold them.
  std::vector<MessageContext::DownloadLease> leases;
  std::vector<OneShotReceiver<DownloadHandlerOperation>> downloads;
  for (const char* id : {"file-1", "file-2"}) {
    auto lease = context()->message_context.try_add_file_download_handler(id);
    ASSERT_TRUE(lease);
    downloads.push_back(lease->take_control());
    leases.push_back(std::move(*lease));
  }
  ASSERT_TRUE(engine().notify_network_changed(NetworkType::None));
  for (auto& rx : downloads) EXPECT_EQ(rx.receive_blocking(), DownloadHandlerOperation::Pause);
  // Each stays registered until its task has cleared up and lets go.
  EXPECT_EQ(context()->message_context.download_handler_ids(),
            (std::vector<std::string>{"file-1", "file-2"}));
  leases.clear();
  EXPECT_TRUE(context()->message_context.download_handler_ids().empty());
  EXPECT_EQ(status().kind(), ConnectionStatus::Kind::Idle);
  EXPECT_EQ(count("P-reconnect-T"), 3u);
  EXPECT_EQ(contents("P-notify_network_changed-O"),
            (std::vector<std::string>{R"({"net_type":"Wifi","last_net_type":"None"})",
                                      R"({"net_type":"Wired","last_net_type":"Wifi"})",
                                      R"({"net_type":"Wired","last_net_type":"Wired"})",
                                      R"({"net_type":"None","last_net_type":"Wired"})"}));
}

class PushTokens : public test::EngineFixture {
 protected:
  PushTokens() {
    // "global.kv" keeps the list (a failed report is retried from it), so
    // the tokens are looked for in the records only.
    NaviAnswer answer;
    answer.active_server = navi.base_url();
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  }

  // Waits until `n` reports of the list ended (each writes its result
  // record); with `tag`, the reports that record that.
  bool wait_reports_ended(std::size_t n, std::string_view tag = "P-post_push_token_info-R") {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (records(tag).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string last_decision() {
    const auto s = contents("P-set_push_token_info-S");
    return s.empty() ? "" : s.back();
  }
};

std::string decision(bool need, bool started) {
  return std::string(R"({"need_post":)") + (need ? "true" : "false") + R"(,"request_post":)" +
         (started ? "true" : "false") + R"(,"status":"Success"})";
}

// A list is reported when it changed or its last report did not succeed,
// once navigation data exists; the call succeeds whatever happens; no
// record shows a token.
TEST_F(PushTokens, AListIsReportedWhenItChangedOrItsReportFailed) {
  const std::vector<PushTokenInfo> one = {{"fcm", "token-one"}};
  const std::vector<PushTokenInfo> two = {{"hms", "token-two"}, {"fcm", "token-one"}};
  const std::vector<PushTokenInfo> swapped = {{"fcm", "token-one"}, {"hms", "token-two"}};

  EXPECT_TRUE(engine().set_push_token_info_vec(one));  // no navigation data yet
  EXPECT_EQ(last_decision(), decision(true, false));
  connect_user();  // the connect reports the list not reported yet
  ASSERT_TRUE(wait_reports_ended(1));
  // The connect also reports the device, to the same server: the failing
  // answers scripted below would go to that report if it came in later.
  ASSERT_TRUE(wait_reports_ended(1, "P-post_active_device_info-R"));
  EXPECT_TRUE(engine().set_push_token_info_vec(one));
  EXPECT_EQ(last_decision(), decision(false, false));

  // Every attempt of the next report fails: the same list is due again.
  navi.answer_reports_next({NaviReply::with(500), NaviReply::with(500), NaviReply::with(500)});
  const struct {
    std::vector<PushTokenInfo> list;
    std::string expected;
  } steps[] = {
      {two, decision(true, true)},     {two, decision(true, true)}, {two, decision(false, false)},
      {swapped, decision(true, true)}, {{}, decision(true, true)},
  };
  std::size_t ended = 1;
  for (const auto& step : steps) {
    EXPECT_TRUE(engine().set_push_token_info_vec(step.list));
    EXPECT_EQ(last_decision(), step.expected);
    if (step.expected == decision(true, true)) ASSERT_TRUE(wait_reports_ended(++ended));
  }
  std::vector<std::string> sent;
  for (const auto& call : navi.report_calls()) {
    if (call.path == push_token_agent::kPushTokenPath) sent.push_back(call.document);
  }
  ASSERT_GE(sent.size(), 7u);  // 1 + 3 failed attempts + 3
  EXPECT_NE(sent.back().find(R"("tokenList":[])"), std::string::npos) << sent.back();

  const std::string shown = R"({"push_token":[{"type":"fcm","token":")" +
                            common::secret_fingerprint("token-one") + R"("}]})";
  EXPECT_EQ(contents("P-set_push_token_info-O").front(), shown);
  EXPECT_EQ(contents("P-set_push_token_info-T").front(), shown);
  for (const auto& r : records()) EXPECT_EQ(r.content.find("token-"), std::string::npos) << r.tag;
}

}  // namespace
}  // namespace vlim
