#pragma once
// The retry loop's fixture, shared by the tests of the loop, the connect
// operation and the reconnect: short back-offs, the statuses the host's
// listener heard, and the queries the server received after a Connect.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/module/connection/keep_connect.h"
#include "engine/src/status/status_manager.h"
#include "tests/connection/connection_test_base.h"
#include "tests/support/transport_fixture.h"

namespace vlim::testing {

// Back-offs of 1 to 10 ms: distinct entries, so a wrong index shows.
inline Timeouts short_times() {
  Timeouts t = connection_timeouts();
  t.connect_backoff.clear();
  for (int ms = 1; ms <= 10; ++ms) t.connect_backoff.push_back(Millis{ms});
  t.navi_backoff = {Millis{0}};
  return t;
}

class KeepConnectTest : public ConnectionTest {
 protected:
  KeepConnectTest() { rebuild({}); }

  void rebuild(EngineOptions options, Timeouts times = short_times()) {
    options.timeouts = std::move(times);
    build(std::move(options));
    std::optional<StatusManager::ConnectionStatusListener> listener =
        [seen = seen_](ConnectionStatus status) {
          std::lock_guard lock(seen->mutex);
          seen->statuses.push_back(status);
          seen->changed.notify_all();
        };
    run_value(
        rt,
        [](std::shared_ptr<EngineContext> e,
           std::optional<StatusManager::ConnectionStatusListener> l) -> asio::awaitable<bool> {
          co_await e->status_manager().set_connection_status_listener(std::move(l));
          co_return true;
        }(engine, std::move(listener)));
  }

  Result<std::string> keep() { return run_value(rt, keep_connect(engine, kToken, false)); }

  // The statuses the host heard, once the last one is `last`.
  std::vector<ConnectionStatus> heard_until(ConnectionStatus last) {
    std::unique_lock lock(seen_->mutex);
    seen_->changed.wait_for(
        lock, 60s, [&] { return !seen_->statuses.empty() && seen_->statuses.back() == last; });
    return std::exchange(seen_->statuses, {});
  }

  // The status as the host's disconnect leaves it, without touching the link
  // (what a disconnect racing the attempt looks like to the loop).
  static void force_status(std::shared_ptr<EngineContext> e, ConnectionStatus status) {
    test::Runtime once(1);
    once.run([](std::shared_ptr<EngineContext> e, ConnectionStatus s) -> asio::awaitable<void> {
      auto guard = co_await e->status_manager().connection_status().lock();
      *guard = s;
    }(std::move(e), status));
  }

  std::filesystem::path user_folder() const {
    return std::filesystem::path(store_path) / kAppKey / kUser;
  }

  // Waits until the queries after the Connect are `topics`, and nothing
  // between them: a last query of the test's own must follow them directly.
  ::testing::AssertionResult queries_are(std::vector<std::string> topics) {
    auto answers = std::make_shared<test::AnswerLog>();
    run_value(rt,
              [](std::shared_ptr<EngineContext> e,
                 std::shared_ptr<test::AnswerLog> log) -> asio::awaitable<bool> {
                VmspQuery q("zzLast", "",
                            std::make_unique<test::RecordingRequest>(
                                log, 1, test::Bytes{}, test::RecordingRequest::Then{}, "zzLast", 0),
                            0);
                co_await e->send_query(std::move(q));
                co_return true;
              }(engine, answers));
    topics.push_back("zzLast");
    return vmsp.wait_query_topics(topics, 60s);
  }

  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionStatus> statuses;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

const ConnectionStatus kConnecting = ConnectionStatus::connecting();
const ConnectionStatus kIdle = ConnectionStatus::idle();
const ConnectionStatus kConnected = ConnectionStatus::connected();

}  // namespace vlim::testing
