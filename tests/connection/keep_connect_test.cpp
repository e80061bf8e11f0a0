/*
 * Runs keep(), the loop that connects until it succeeds or meets a final error, against a local
 * link server and a navigation fake, and checks what the loop leaves behind. A test scripts the
 * server's answers, calls keep(), then compares the returned user or error with the records, the
 * heard statuses, the navigation calls and the received frames. Tables of cases share one fixture:
 * a case rebuilds the engine, while both servers and their counters live on, so counts are taken
 * relative to the start of a case and handlers are put back at its end. PostConnectTest also seeds
 * the user's files first, to see which queries follow a successful connect.
 */
#include "engine/src/module/connection/keep_connect.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/connection/engine_hooks.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/resend_message_context.h"
#include "tests/connection/retry_test_base.h"
#include "tests/platform/async_test_util.h"

namespace vlim::testing {
namespace {

using test::ConnectAnswer;
using test::ReceivedFrame;

// In milliseconds, like the pong time that is worked out from it.
constexpr std::int64_t kDay = 86'400'000;
// The connect answer's time of the test server.
constexpr std::int64_t kConnectAckTime = 1'700'000'000'000;

TEST_F(KeepConnectTest, BackOffFollowsTheTableAndEveryAttemptIsCounted) {
  // Eleven redirects, then the server takes the Connect: every redirect also
  // drops the navigation data, so every attempt asks the service again.
  auto connects = std::make_shared<std::atomic<int>>(0);
  // The counter is owned by the handler, since the server is a fixture member and outlives the
  // locals of the test body. Connects 1 to 11 get code 6, the redirect; the twelfth gets the
  // default answer, which accepts.
  vmsp.on_connect([connects](const ReceivedFrame&) {
    return ++*connects <= 11 ? ConnectAnswer{.code = 6} : ConnectAnswer{};
  });
  // Throws away what building the fixture logged, so the waits collected below come from this
  // keep() alone.
  log.take();
  const auto user = keep();
  ASSERT_TRUE(user) << user.error().name();
  EXPECT_EQ(*user, kUser);

  std::vector<std::string> waits;
  for (const auto& r : log.take()) {
    if (r.text.starts_with("attempt ")) waits.push_back(r.text);
  }
  std::vector<std::string> expected_waits;
  std::vector<std::string> retries;
  std::vector<std::string> failures;
  std::vector<ConnectionStatus> statuses;
  // Attempt n waits min(n, 10) ms, because the shortened table repeats its last step. The retry
  // record counts the failures so far and the failure record counts attempts: attempt 1 logs count
  // 0, then connect_count 1; attempt 12 waits 10 ms, logs count 11 and does not fail. The statuses
  // add up to 12 Connecting, 11 idle and one Connected, 24 in all.
  for (int n = 1; n <= 12; ++n) {
    expected_waits.push_back("attempt " + std::to_string(n) + " after " +
                             std::to_string(std::min(n, 10)) + " ms");
    retries.push_back(R"({"count":)" + std::to_string(n - 1) + "}");
    statuses.push_back(kConnecting);
    if (n < 12) {
      failures.push_back(R"({"code":"ConnectRedirect","connect_count":)" + std::to_string(n) + "}");
      statuses.push_back(kIdle);
    }
  }
  statuses.push_back(kConnected);
  EXPECT_EQ(waits, expected_waits);
  EXPECT_EQ(contents("P-connect_retry-S"), retries);
  EXPECT_EQ(contents("P-connect_failed-S"), failures);
  EXPECT_EQ(contents("P-connect_success-S"), std::vector<std::string>{R"({"connect_count":12})"});
  for (const auto* tag : {"P-connect_retry-S", "P-connect_failed-S", "P-connect_success-S"}) {
    for (const auto& r : tagged(tag)) EXPECT_EQ(r.trace_id, 0) << tag;
  }
  EXPECT_EQ(heard_until(kConnected), statuses);
  EXPECT_EQ(navi.calls().size(), 12u);
  // Every refused link was closed by the loop.
  for (int c = 1; c <= 11; ++c) EXPECT_TRUE(vmsp.wait_closed(c, 60s)) << c;
}

// keep() returns the precise error, while the status and the record carry the coarser disconnect
// reason: a token refused by the link server and one refused by the navigation service give
// different errors but the same TokenIncorrect.
TEST_F(KeepConnectTest, FinalErrorsEndTheLoopWithTheirReason) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> connect_code;  // none: the service refuses the token
    EngineError error;
    DisconnectError reason;
  };
  const std::vector<Case> cases = {
      {"token refused by the server", 4, EngineError::ConnectTokenIncorrect,
       DisconnectError::TokenIncorrect},
      {"wrong host name", 12, EngineError::ConnectHostnameError, DisconnectError::HostnameError},
      {"token refused by the navigation service", std::nullopt, EngineError::NaviRespTokenIncorrect,
       DisconnectError::TokenIncorrect},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rebuild({});
    // The server numbers connections across all cases, so this case's link, if it opens one, is
    // connections + 1.
    const int connections = vmsp.connection_count();
    if (test.connect_code) {
      vmsp.on_connect(ConnectAnswer{.code = *test.connect_code});
    } else {
      // With no link code the attempt has to fail earlier, at the navigation request. The new
      // engine has no navigation data cached, so that request is really made.
      navi.answer_next({NaviReply::with(403)});
    }
    const auto user = keep();
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), test.error) << user.error().name();
    const auto last = ConnectionStatus::disconnected(test.reason);
    EXPECT_EQ(heard_until(last), (std::vector<ConnectionStatus>{kConnecting, last}));
    // A single retry record with count 0 shows that the loop stopped after its first attempt and
    // did not back off and try again.
    EXPECT_EQ(contents("P-connect_retry-S"), std::vector<std::string>{R"({"count":0})"});
    EXPECT_EQ(contents("P-connect_failed_not_reconnect-S"),
              std::vector<std::string>{R"({"code":")" + std::string(test.reason.name()) + "\"}"});
    // A refusal by the link server leaves a link that the loop has to close. A refusal by the
    // navigation service comes before any address is known, so the connection count must not move.
    if (test.connect_code) {
      EXPECT_TRUE(vmsp.wait_closed(connections + 1, 60s));
    } else {
      EXPECT_EQ(vmsp.connection_count(), connections);
    }
    // The handler belongs to the server and would survive the rebuild, so the accepting answer is
    // put back; forget() then hides this case's records from the next one's contents().
    vmsp.on_connect(ConnectAnswer{});
    forget();
  }
}

// A redirect, and a link the server's address refuses, drop the cached
// navigation data: the next attempt asks the service again (which names the
// accepting server).
TEST_F(KeepConnectTest, RedirectOrRefusalDropsTheCachedNavigationAndTheNextAttemptAsksAgain) {
  const std::uint16_t refusing = vmsp.listen(VmspTestServer::Behavior::Refuse);
  const struct {
    const char* name;
    bool refused;  // the cached address refuses; otherwise the server redirects
    const char* failure;
  } cases[] = {
      {"redirect", false, R"({"code":"ConnectRedirect","connect_count":1})"},
      {"refused", true, R"({"code":"ConnectRefused","connect_count":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild({});
    cache_user(kUser);
    // Stored at kNow, where the manual clock stands, the data has an age of zero, so the first
    // attempt takes it from the cache without asking the service. Only the address differs: the
    // refusing port, or the usual server that will redirect.
    if (c.refused) {
      cache_navi(kNow, test::NaviAnswer{}.server(refusing, 1, 1));
    } else {
      cache_navi(kNow);
    }
    const auto asked = navi.calls().size();
    auto connects = std::make_shared<std::atomic<int>>(0);
    // On the refusing port no Connect ever reaches this handler, so the first one it counts is
    // already the second attempt's and must be accepted. Only in the redirect case does the first
    // Connect get code 6.
    vmsp.on_connect([connects, redirect = !c.refused](const ReceivedFrame&) {
      return ++*connects == 1 && redirect ? ConnectAnswer{.code = 6} : ConnectAnswer{};
    });
    const auto user = keep();
    ASSERT_TRUE(user) << user.error().name();
    // The first attempt used the cache; the second found neither cache nor
    // memory and asked the service.
    EXPECT_EQ(navi.calls().size(), asked + 1);
    // One record, from the first attempt: had the failure left the cached data in place, the
    // second attempt would have used it too and logged another.
    EXPECT_EQ(contents("P-connect_navi_cache-R").size(), 1u);
    EXPECT_EQ(contents("P-connect_failed-S"), std::vector<std::string>{c.failure});
    EXPECT_EQ(heard_until(kConnected),
              (std::vector<ConnectionStatus>{kConnecting, kIdle, kConnecting, kConnected}));
    vmsp.on_connect(ConnectAnswer{});
    forget();
  }
}

// The production back-off tables as the defaults give them (every other
// test shortens them), the last step repeated past the table's end.
TEST(ProductionTimeouts, BackOffTables) {
  const Timeouts production{};
  const struct {
    const char* name;
    // A reference into `production`, which therefore has to be declared before the cases and
    // outlive them.
    const std::vector<Millis>& table;
    std::vector<std::int64_t> ms;  // attempts 1, 2, ...
  } cases[] = {
      {"connect",
       production.connect_backoff,
       {50, 250, 500, 1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 64'000, 64'000}},
      {"navigation",
       production.navi_backoff,
       {0, 1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 128'000, 128'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> got;
    // backoff_at counts from 0 while the expected lists count attempts from 1: index 0 of the
    // connect table gives 50 ms, index 9 gives 64'000, and indexes 10 and 11 give 64'000 again.
    for (std::size_t attempt = 0; attempt < c.ms.size(); ++attempt) {
      got.push_back(Timeouts::backoff_at(c.table, attempt).count());
    }
    EXPECT_EQ(got, c.ms);
  }
}

TEST_F(KeepConnectTest, LoginCacheThatCannotBeWritten) {
  // global.kv gives way to a folder when the server has the Connect: the
  // attempt has written its cache, every later write fails.
  const auto break_store = [this] {
    // store_path is read when the handler runs, so after a rebuild the same lambda breaks the new
    // engine's store. A folder that is not empty can neither be opened for writing nor be replaced
    // by renaming a file over it. The token scan in TearDown reads regular files only and passes
    // over it.
    const auto file = std::filesystem::path(store_path) / "global.kv";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "in-the-way");
  };
  {
    SCOPED_TRACE("a redirect drops the cache in memory, and the next attempt asks again");
    const auto asked = navi.calls().size();
    auto connects = std::make_shared<std::atomic<int>>(0);
    vmsp.on_connect([break_store, connects](const ReceivedFrame&) {
      // Later Connects return before break_store: removing global.kv a second time would throw, as
      // it is by then a folder with something in it.
      if (++*connects > 1) return ConnectAnswer{};
      break_store();
      return ConnectAnswer{.code = 6};
    });
    const auto user = keep();
    ASSERT_TRUE(user) << user.error().name();
    EXPECT_EQ(*user, kUser);
    // Two requests: the first attempt starts with an empty login cache, and the second asks again
    // because the copy in memory was dropped although the file could not be changed. The failed
    // clearing is recorded but does not end the loop, which still makes its second attempt.
    EXPECT_EQ(navi.calls().size(), asked + 2);
    EXPECT_EQ(contents("P-clear_navi_cache-S"),
              std::vector<std::string>{R"({"code":"KvStoreIOError"})"});
    EXPECT_TRUE(contents("P-connect_retry_error-S").empty());
    EXPECT_EQ(contents("P-connect_retry-S").size(), 2u);
    EXPECT_EQ(heard_until(kConnected),
              (std::vector<ConnectionStatus>{kConnecting, kIdle, kConnecting, kConnected}));
    vmsp.on_connect(ConnectAnswer{});
  }
  {
    SCOPED_TRACE("after Connected the user id is still given and the pulls go out");
    rebuild({});
    // Here the only Connect is accepted, so what fails is the writing that follows success.
    // Neither the returned user id nor the pulls may depend on it.
    vmsp.on_connect([break_store](const ReceivedFrame&) {
      break_store();
      return ConnectAnswer{};
    });
    const auto user = keep();
    ASSERT_TRUE(user) << user.error().name();
    EXPECT_EQ(*user, kUser);
    EXPECT_EQ(heard_until(kConnected), (std::vector<ConnectionStatus>{kConnecting, kConnected}));
    EXPECT_TRUE(queries_are({"pullSeAtts", "pullMsg"}));
  }
}

TEST_F(KeepConnectTest, SuccessIndexesTheUserUnderTheStoredAppKey) {
  // The account's fingerprint, made from app key and token. Looking for it in the file tests the
  // stored account without the token itself ever being written there.
  const auto md5 = GlobalStore::gen_md5(kAppKey, kToken);
  struct Case {
    std::string name;
    bool drop_app_key;
    std::string index_key;
  };
  const std::vector<Case> cases = {
      {"app key stored by the attempt", false, std::string("index.") + kAppKey + "." + kUser},
      {"no app key in the login cache", true, std::string("index..") + kUser},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rebuild({});
    // The cache is removed while the attempt waits for its answer. The handler runs the removal to
    // its end on a runtime of its own before it returns, so the loop cannot see the success before
    // the app key is gone.
    vmsp.on_connect([this, drop = test.drop_app_key](const ReceivedFrame&) {
      if (drop) {
        test::Runtime once(1);
        once.run([](GlobalStore s) -> asio::awaitable<void> {
          (void)co_await s.remove_current_cache();
        }(store()));
      }
      return ConnectAnswer{};
    });
    ASSERT_TRUE(keep());
    const auto text = read_file(std::filesystem::path(store_path) / "global.kv");
    // With the app key gone its part of the key is empty, which leaves two dots in a row:
    // "index..test-user" instead of "index.abcdefgh12345678.test-user".
    const auto at = text.find(test.index_key);
    ASSERT_NE(at, std::string::npos) << text;
    // The index names the account (its fingerprint), stored right after the key.
    EXPECT_NE(text.find(md5, at), std::string::npos);
    // In both cases the user id is stored under the key derived from the fingerprint, so losing
    // the app key changes the index key but not where the account's own data goes.
    EXPECT_NE(text.find(GlobalStore::gen_md5_key(md5, "login_cache.user_id")), std::string::npos);
  }
}

// A host's logout that arrives in mid-attempt must win over the attempt's outcome. If the server
// accepts, the change from Disconnected to Connected is refused and recorded, and keep() gives
// ConnectionClosed. If the server refuses, keep() gives that refusal's error, no such record is
// written, and the status stays UserLogout instead of turning into TokenIncorrect.
TEST_F(KeepConnectTest, HostStatusChangeDuringTheAttemptReleasesTheLink) {
  struct Case {
    std::string name;
    ConnectAnswer answer;
    EngineError error;
    std::string record;  // "P-connect_status_changed_error-S"
  };
  const std::vector<Case> cases = {
      {"server took the Connect", ConnectAnswer{}, EngineError::ConnectionClosed,
       R"({"from_status":"Disconnected","to_status":"Connected"})"},
      {"server refused the Connect", ConnectAnswer{.code = 4}, EngineError::ConnectTokenIncorrect,
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rebuild({});
    const int connection = vmsp.connection_count() + 1;
    vmsp.on_connect([this, answer = test.answer](const ReceivedFrame&) {
      // Set before the answer is returned, so by the time the loop handles the answer the status
      // is already changed.
      force_status(engine, ConnectionStatus::disconnected(DisconnectError::UserLogout));
      return answer;
    });
    const auto user = keep();
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), test.error) << user.error().name();
    const auto records = contents("P-connect_status_changed_error-S");
    EXPECT_EQ(records, test.record.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{test.record});
    // The status the host's disconnect set stands, and the attempt's link is
    // closed although no status change of the loop released it.
    EXPECT_EQ(run_value(rt,
                        [](std::shared_ptr<EngineContext> e) -> asio::awaitable<ConnectionStatus> {
                          co_return co_await e->get_connection_status();
                        }(engine)),
              ConnectionStatus::disconnected(DisconnectError::UserLogout));
    EXPECT_TRUE(vmsp.wait_closed(connection, 60s));
    // The frames of earlier cases are still in the list. They need no filter, because neither case
    // may send a query after a lost status change.
    for (const auto& f : vmsp.frames()) EXPECT_NE(f.type, test::frame_type::kQuery) << f.topic;
    vmsp.on_connect(ConnectAnswer{});
    forget();
  }
}

// What the user's files hold before a connect, and the navigation switches.
struct UserState {
  // Goes into the login cache, so the connect takes its switches from there; cache_navi adds the
  // test server's address when none is set.
  NaviAnswer navi;
  std::optional<std::string> off_msg_dur;  // the "OffMsgDur" setting
  // In milliseconds. Zero means that no pong time is written at all, not that the last pong came
  // at the ConnectAck.
  std::int64_t away = 0;                   // ConnectAck time minus the last pong
  bool group_call = false;
  std::optional<std::array<std::int64_t, 3>> pull_times;  // send, receive, broadcast
  std::vector<MessageBox> failed;                         // kept for the resend
};

// prepare() has to come before keep(): it makes a new engine, fills the login cache and the user's
// files, and scripts the answers to the queries. Anything set on the engine earlier is lost with
// the old one.
class PostConnectTest : public KeepConnectTest {
 protected:
  // An engine for `state` whose cached user is the one the server confirms.
  void prepare(const UserState& state) {
    rebuild({.enable_group_call = state.group_call});
    cache_user(kUser);
    cache_navi(kNow, state.navi);
    // The database must be open before seed(), which writes the user setting through it.
    ASSERT_TRUE(open_db(kUser));
    ASSERT_TRUE(run_value(rt, seed(engine, user_folder(), state)));
    // The conversation list's answer would start the settings pull: it is
    // left unanswered, so the queries seen are the connect's own.
    vmsp.on_query("qrySessions", test::Answer{.silent = true});
    // The offline pull ends with its first page.
    vmsp.on_query("pullMsg", [](const ReceivedFrame&) {
      pb::PbPullMessageResponse page;
      page.set_recv_time(0);
      page.set_is_finished(1);
      const std::string bytes = page.SerializeAsString();
      return test::Answer{.body = test::Bytes(bytes.begin(), bytes.end())};
    });
  }

  // Writes the state through the engine's own stores and closes user.kv and the resend store
  // again, so that the connect opens them itself and reads the values back from disk. The first
  // failing step whose result is checked ends the seeding with its error.
  static asio::awaitable<Result<void>> seed(std::shared_ptr<EngineContext> e,
                                            std::filesystem::path folder, UserState state) {
    if (state.off_msg_dur) {
      auto set = co_await e->db_agent().for_host_call().insert_user_setting(
          "", 1, "OffMsgDur", *state.off_msg_dur, 1, 0);
      if (!set) co_return set;
    }
    UserStore& kv = e->user_store();
    if (auto opened = co_await kv.try_open(folder); !opened) co_return opened;
    if (state.away != 0) {
      // For an absence of three days this stores 1'700'000'000'000 - 259'200'000 =
      // 1'699'740'800'000. The connect compares it with the server's ConnectAck time, not with the
      // local clock.
      if (auto set = co_await kv.set_connection_last_pong_time(kConnectAckTime - state.away);
          !set) {
        co_return set;
      }
    }
    if (state.pull_times) {
      const auto [send, recv, broadcast] = *state.pull_times;
      (void)co_await kv.set_pull_message_send_time(send);
      (void)co_await kv.set_pull_message_recv_time(recv);
      (void)co_await kv.set_pull_message_broadcast_time(broadcast);
    }
    co_await kv.close();
    if (auto opened = co_await e->resend_store().try_open(folder); !opened) co_return opened;
    // The failed messages are added by the same call that takes the place of a failed send, so the
    // records have the form the resend expects.
    for (const auto& m : state.failed) {
      co_await ResendMessageContext::add_failed_message_box_if_need(
          *e, nullptr, m, ResendMessageContext::FailedIn::Sending);
    }
    co_await e->resend_store().close();
    co_return Result<void>{};
  }

  // The queries of `topic` on the latest connection.
  std::vector<ReceivedFrame> queries(std::string_view topic) {
    std::vector<ReceivedFrame> out;
    // Connections are numbered from 1, so the count is also the number of the newest link. Without
    // this filter the queries of earlier cases would be returned as well.
    const int latest = vmsp.connection_count();
    for (auto& f : vmsp.frames()) {
      if (f.type == test::frame_type::kQuery && f.topic == topic && f.connection == latest) {
        out.push_back(std::move(f));
      }
    }
    return out;
  }
};

TEST_F(PostConnectTest, PullsFollowTheConnectInTheirOrder) {
  struct Case {
    std::string name;
    UserState state;
    std::vector<std::string> topics;
  };
  // open_us is set to "0" here so that pullMp is the one addition to the plain pair of queries.
  NaviAnswer public_services;
  public_services.open_mp = "1";
  public_services.open_us = "0";
  NaviAnswer repair;
  repair.repair_his_msg = "1";
  repair.open_us = "1";
  // Differs from `repair` only in open_us, which shows that the repair needs both switches: with
  // settings off, the plain pulls go out even though no offline duration is known.
  NaviAnswer repair_no_settings = repair;
  repair_no_settings.open_us = "0";
  NaviAnswer settings_only;
  settings_only.open_us = "1";
  // With repair and settings on, the conversation list replaces the offline pull when messages may
  // have been lost. With three days kept, three days away asks for the list, while two days away
  // still pulls normally. An unknown duration counts as lost. So does "3d": one day away would be
  // well within three days, so the value is not read as 3.
  const std::vector<Case> cases = {
      {"public services on", {.navi = public_services}, {"pullSeAtts", "pullMp", "pullMsg"}},
      {"public services off", {}, {"pullSeAtts", "pullMsg"}},
      {"away longer than the server keeps messages",
       {.navi = repair, .off_msg_dur = "3", .away = 3 * kDay},
       {"pullSeAtts", "qrySessions"}},
      {"away exactly one day less than kept",
       {.navi = repair, .off_msg_dur = "3", .away = 2 * kDay},
       {"pullSeAtts", "pullUS", "pullMsg"}},
      {"no offline duration known", {.navi = repair}, {"pullSeAtts", "qrySessions"}},
      {"offline duration that is no number",
       {.navi = repair, .off_msg_dur = "3d", .away = kDay},
       {"pullSeAtts", "qrySessions"}},
      {"settings without repair", {.navi = settings_only}, {"pullSeAtts", "pullUS", "pullMsg"}},
      {"repair without settings", {.navi = repair_no_settings}, {"pullSeAtts", "pullMsg"}},
      {"group calls on", {.group_call = true}, {"pullSeAtts", "pullMsg", "pullKvMsg"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    prepare(test.state);
    const auto user = keep();
    ASSERT_TRUE(user) << user.error().name();
    EXPECT_TRUE(queries_are(test.topics));
    forget();
  }
}

TEST_F(PostConnectTest, OfflinePullCarriesTheStoredTimes) {
  struct Case {
    std::string name;
    std::optional<std::array<std::int64_t, 3>> stored;
    // Send, receive and broadcast time. The stored values 11, 22 and 33 all differ, so two swapped
    // fields would show.
    std::array<std::int64_t, 3> sent;
  };
  const std::vector<Case> cases = {
      {"a fresh user.kv", std::nullopt, {0, 0, 0}},
      {"times of an earlier pull", std::array<std::int64_t, 3>{11, 22, 33}, {11, 22, 33}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    prepare({.pull_times = test.stored});
    ASSERT_TRUE(keep());
    ASSERT_TRUE(queries_are({"pullSeAtts", "pullMsg"}));
    const auto pulls = queries("pullMsg");
    // Exactly one pull, because the scripted first page already says that it is the last.
    ASSERT_EQ(pulls.size(), 1u);
    pb::PbPullMessageRequest body;
    ASSERT_TRUE(body.ParseFromArray(pulls[0].body.data(), static_cast<int>(pulls[0].body.size())));
    EXPECT_EQ(
        (std::array<std::int64_t, 3>{body.send_time(), body.recv_time(), body.broadcast_time()}),
        test.sent);
    forget();
  }
}

// A link's first pushes may be handled before its offline pull has started:
// the mark of a finished pull, left by the link before, is gone before the
// new link is asked for, so they cannot move the cursors past what came
// while no link was up. The pull is the new link's once its login is bound:
// its own page finishes it, and a page of the link before no longer can.
TEST_F(PostConnectTest, ANewLinkStartsWithItsOfflinePullUnfinished) {
  prepare({});
  // The login the cached user's database opened: the connect goes on in it.
  auto login = run_value(rt, engine->db_agent().login());
  ASSERT_TRUE(login);
  // Puts the login in the state a finished pull leaves behind, which the coming connect has to
  // undo.
  login->pull().offline_finished = true;
  const std::uint64_t link_before = login->pull().link();
  struct AtConnect {
    // Both fields start at values the checks reject, -1 and 1 where 0 is expected, so a handler
    // that never ran cannot pass for a correct reading.
    std::atomic<int> finished{-1};
    std::atomic<std::uint64_t> link{1};
  };
  auto at_connect = std::make_shared<AtConnect>();
  // Samples the login when the Connect arrives, before it is accepted. At that moment the mark
  // must be cleared and the pull must belong to no link, which reads as 0.
  vmsp.on_connect([at_connect, login](const ReceivedFrame&) {
    at_connect->finished.store(login->pull().offline_finished ? 1 : 0);
    at_connect->link.store(login->pull().link());
    return ConnectAnswer{};
  });
  ASSERT_TRUE(keep());
  EXPECT_EQ(at_connect->finished.load(), 0);
  EXPECT_EQ(at_connect->link.load(), 0u);
  // keep() may return before the offline page has been handled, so the mark is waited for. Reading
  // the link's number after it ensures that the pull has been bound.
  ASSERT_TRUE(wait_until([&] { return login->pull().offline_finished.load(); }));
  const std::uint64_t link_after = login->pull().link();
  EXPECT_NE(link_after, 0u);
  EXPECT_NE(link_after, link_before);
  // Cleared by hand so that both finish() calls start from an unfinished pull: the older number
  // has to be turned away and the current one accepted.
  login->pull().offline_finished = false;
  EXPECT_FALSE(login->pull().finish(link_before));
  EXPECT_TRUE(login->pull().finish(link_after));
  EXPECT_TRUE(vmsp.no_errors());
}

// A read receipt to "peer" whose send failed.
MessageBox failed_receipt() {
  ReadReceiptMessage receipt;
  receipt.last_message_send_time = 1'699'000'000'000;
  receipt.last_message_uid = "UID-1";
  return MessageBox::new_(ConversationType::Private, "peer", "",
                          std::move(receipt).into_message_content());
}

TEST_F(PostConnectTest, StoredFailedReceiptIsResentBesideThePulls) {
  prepare({.failed = {failed_receipt()}});
  struct Sent {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MessageBox> messages;
  };
  // Shared with the send hook, which the engine keeps beyond the end of the test body.
  auto sent = std::make_shared<Sent>();
  // Installed before keep(), as the resend starts from the connect. The hook records the message
  // and reports a failure, which must disturb neither the connect nor the pulls.
  engine->set_message_send(
      [sent](std::shared_ptr<EngineContext>, MessageBox m) -> asio::awaitable<Result<void>> {
        {
          std::lock_guard lock(sent->mutex);
          sent->messages.push_back(std::move(m));
        }
        sent->changed.notify_all();
        co_return std::unexpected(EngineError::ConnectionClosed);
      });
  ASSERT_TRUE(keep());
  EXPECT_TRUE(queries_are({"pullSeAtts", "pullMsg"}));
  // The resend runs beside the pulls, so it may come later than they do. The lock stays held after
  // the wait and covers the reads of `messages` below.
  std::unique_lock lock(sent->mutex);
  ASSERT_TRUE(sent->changed.wait_for(lock, 60s, [&] { return !sent->messages.empty(); }));
  EXPECT_EQ(sent->messages[0].target_id, "peer");
  EXPECT_EQ(sent->messages[0].content.msg_type().object_name, "VL:ReadNtf");
}

// Through the hooks every engine installs: the stored receipt goes out with
// the engine's own send, and its record goes once the server took it.
TEST_F(PostConnectTest, StoredFailedReceiptIsPublishedThroughTheInstalledSend) {
  prepare({.failed = {failed_receipt()}});
  vmsp.on_publish("", test::Answer{});
  // Has to follow prepare(), which replaces the engine: hooks installed earlier would have gone to
  // the one thrown away.
  install_engine_hooks(*engine);
  ASSERT_TRUE(keep());
  const auto published = vmsp.expect(test::frame_type::kPublish, 60s);
  ASSERT_TRUE(published);
  pb::PbPostMessageRequest body;
  ASSERT_TRUE(
      body.ParseFromArray(published->body.data(), static_cast<int>(published->body.size())));
  EXPECT_EQ(body.object_name(), "VL:ReadNtf");
  EXPECT_EQ(published->target_id, "peer");
  // The server sees the publish before the engine has handled the answer to it, so the record may
  // still be there at first and is polled for.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The placeholder makes the loop read the store at least once. The "closed" entry does the same
  // for a store that cannot be read: an error keeps the list from being empty and so cannot pass
  // for a removed record.
  std::vector<std::string> keys{"not read yet"};
  while (!keys.empty() && std::chrono::steady_clock::now() < until) {
    keys = run_value(
        rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<std::vector<std::string>> {
          co_return (co_await e->resend_store().keys())
              .value_or(std::vector<std::string>{"closed"});
        }(engine));
    if (!keys.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(vmsp.no_errors());
}

}  // namespace
}  // namespace vlim::testing
