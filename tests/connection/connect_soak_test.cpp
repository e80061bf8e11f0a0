// Connects, reconnects, kicks, cancels and changes of account mixed at
// random (with a fixed seed), checking what must hold whatever the timing,
// and that they leave no descriptor or thread behind.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "tests/connection/connect_test_base.h"
#include "tests/support/process_fds.h"
#include "tests/support/process_threads.h"

namespace vlim::testing {
namespace {

using test::ConnectAnswer;
using test::NaviReply;

constexpr int kRounds = 200;
// The rounds stop early rather than run past this on a slow machine.
constexpr auto kSoakBudget = std::chrono::seconds(150);

class ConnectSoakTest : public ConnectTest {
 protected:
  // What the host's disconnect does to the connection: the running connect
  // is cancelled, the token dropped and the status set.
  void host_disconnect() {
    run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
      co_await e->connect_context().cancel_connect();
      co_await e->connect_context().clear_cache_token();
      (void)co_await e->set_connection_status(
          ConnectionStatus::disconnected(DisconnectError::UserLogout));
      co_return true;
    }(engine));
  }

  // The descriptors a link may leave open: all but the HTTP sockets, which
  // the process-wide connection cache keeps on purpose (with the navigation
  // server's side of them).
  std::vector<test::OpenFd> link_fds() const {
    std::vector<test::OpenFd> out;
    for (auto& f : test::open_fds()) {
      if (f.tcp && f.tcp->local != vmsp_port && f.tcp->remote != vmsp_port) continue;
      out.push_back(std::move(f));
    }
    return out;
  }

  std::vector<ConnectionStatus> heard_so_far() {
    std::lock_guard lock(seen_->mutex);
    return std::exchange(seen_->statuses, {});
  }
};

TEST_F(ConnectSoakTest, MixedConnectsReconnectsAndCancels) {
  const ConnectionStatus initial = status();
  // One connect and disconnect first: what the process sets up once (the
  // HTTP thread, the first account's database) is part of the start.
  (void)connect_now();
  host_disconnect();
  test::start_sanitizer_symbolizer();
  const auto fds_at_start = link_fds();
  const auto threads_at_start = test::thread_ids();
  // Cancels cut navigation requests wherever they stand, the TLS handshake
  // included: that is the one fault the service may record.
  navi_faulty_ = true;
  std::mt19937 random(56);
  std::vector<std::shared_ptr<Calls>> all_calls;
  std::string token = kToken;
  int accounts = 0;
  const auto new_account = [&] {
    token = "account-" + std::to_string(++accounts) + "+secret";
    keep_secret(token);
  };
  const auto deadline = std::chrono::steady_clock::now() + kSoakBudget;
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
    switch (random() % 6) {
      case 0:  // connect, to the end
        all_calls.push_back(start(token, random() % 2 == 0 ? 0 : 30));
        (void)result(all_calls.back());
        break;
      case 1:  // the server closes the link: a reconnect follows
        if (vmsp.connection_count() > 0) vmsp.close();
        break;
      case 2:  // kicked: no reconnect
        if (vmsp.connection_count() > 0) vmsp.send_disconnect(1);
        break;
      case 3: {  // a new account whose navigation request stalls, then a cancel
        // Alone: no earlier connect may take the stalled answer or connect
        // before it.
        for (const auto& calls : all_calls) (void)result(calls);
        host_disconnect();
        new_account();
        const auto asked = navi.calls().size();
        navi.answer_next({NaviReply::silent()});
        all_calls.push_back(start(token));
        EXPECT_TRUE(navi.wait_calls(asked + 1, 60s));
        cancel();
        (void)result(all_calls.back());
        break;
      }
      case 4:  // a connect cancelled wherever it stands
        all_calls.push_back(start(token));
        std::this_thread::sleep_for(Millis{random() % 20});
        cancel();
        break;
      case 5:  // another account
        host_disconnect();
        new_account();
        all_calls.push_back(start(token));
        break;
    }
  }
  host_disconnect();

  // Every connect called back exactly once.
  for (const auto& calls : all_calls) {
    (void)result(calls);
    std::this_thread::sleep_for(Millis{1});
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->results.size(), 1u);
  }
  // Nothing keeps the engine: no connect, reconnect or link task runs on.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (engine.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(Millis{20});
  }
  EXPECT_EQ(engine.use_count(), 1);
  // The server closes its side of every link the engine closed; what the
  // engine left open would stay.
  auto fds = link_fds();
  while (fds.size() > fds_at_start.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(Millis{20});
    fds = link_fds();
  }
  EXPECT_LE(fds.size(), fds_at_start.size()) << "at the start:\n"
                                             << test::describe(fds_at_start) << "at the end:\n"
                                             << test::describe(fds);
  EXPECT_EQ(test::wait_threads_started_since_end(threads_at_start), std::set<std::string>{});

  // The host heard only changes the status table allows, each from the
  // status before it.
  ConnectionStatus replay = initial;
  for (const auto& heard : heard_so_far()) {
    const auto next = replay.trans(heard);
    ASSERT_TRUE(next) << replay.name() << " -> " << heard.name();
    EXPECT_EQ(*next, heard);
    replay = *next;
  }
  for (const auto& error : navi.errors()) {
    EXPECT_EQ(error, "tls handshake failed: stream truncated");
  }
  EXPECT_GT(rounds, 20);
  std::cout << "rounds: " << rounds << ", connects: " << all_calls.size() << "\n";
}

}  // namespace
}  // namespace vlim::testing
