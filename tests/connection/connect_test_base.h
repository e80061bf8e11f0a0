#pragma once
// The host's connect and the reconnect, driven through an engine whose hooks
// are installed as the facade installs them: results of the connect
// callback, the cached token, the status, and a server that ends the
// post-connect pulls at once.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/module/connection/connect.h"
#include "engine/src/module/connection/engine_hooks.h"
#include "tests/connection/retry_test_base.h"

namespace vlim::testing {

class ConnectTest : public KeepConnectTest {
 protected:
  ConnectTest() {
    install_engine_hooks(*engine);
    answer_pulls();
  }

  void rebuild_hooked(EngineOptions options = {}, Timeouts times = short_times()) {
    rebuild(std::move(options), std::move(times));
    install_engine_hooks(*engine);
  }

  // The results one connect's callback got.
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Result<std::string>> results;
  };

  static asio::awaitable<bool> start_connect(std::shared_ptr<EngineContext> e, std::string token,
                                             std::uint32_t timeout_s, ConnectCallback callback) {
    co_await vlim::connect(std::move(e), std::move(token), timeout_s, std::move(callback));
    co_return true;
  }

  static ConnectCallback recording(std::shared_ptr<Calls> calls) {
    return [calls](Result<std::string> result) {
      {
        std::lock_guard lock(calls->mutex);
        calls->results.push_back(std::move(result));
      }
      calls->changed.notify_all();
    };
  }

  // Starts a connect; returns once the task is started.
  std::shared_ptr<Calls> start(std::string token = kToken, std::uint32_t timeout_s = 0) {
    auto calls = std::make_shared<Calls>();
    run_value(rt, start_connect(engine, std::move(token), timeout_s, recording(calls)));
    return calls;
  }

  // The callback's result, once it came; ConnectionClosed when it never did.
  static Result<std::string> result(const std::shared_ptr<Calls>& calls) {
    std::unique_lock lock(calls->mutex);
    if (!calls->changed.wait_for(lock, 60s, [&] { return !calls->results.empty(); })) {
      ADD_FAILURE() << "the connect callback was not called";
      return std::unexpected(EngineError::ConnectionClosed);
    }
    return calls->results.front();
  }

  Result<std::string> connect_now(std::string token = kToken, std::uint32_t timeout_s = 0) {
    return result(start(std::move(token), timeout_s));
  }

  ConnectionStatus status() {
    return run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<ConnectionStatus> {
      co_return co_await e->get_connection_status();
    }(engine));
  }

  std::optional<std::string> cached_token() {
    return run_value(
        rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<std::optional<std::string>> {
          co_return co_await e->connect_context().get_cached_token();
        }(engine));
  }

  void cache_token(std::string token) {
    run_value(rt, [](std::shared_ptr<EngineContext> e, std::string t) -> asio::awaitable<bool> {
      co_await e->connect_context().set_cached_token(std::move(t));
      co_return true;
    }(engine, std::move(token)));
  }

  // Holds the connecting lock as a connect in progress would.
  std::shared_ptr<std::optional<AsyncMutexGuard<>>> hold_lock() {
    auto held = std::make_shared<std::optional<AsyncMutexGuard<>>>();
    run_value(rt,
              [](std::shared_ptr<EngineContext> e,
                 std::shared_ptr<std::optional<AsyncMutexGuard<>>> h) -> asio::awaitable<bool> {
                h->emplace(co_await e->connect_context().acquire_connecting_lock());
                co_return true;
              }(engine, held));
    return held;
  }

  // What a host disconnect does to a running connect.
  void cancel() {
    run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
      co_await e->connect_context().cancel_connect();
      co_return true;
    }(engine));
  }

  // The offline pull ends with its first page; the conversation list is
  // never answered, so no settings pull follows.
  void answer_pulls() {
    vmsp.on_query("qrySessions", test::Answer{.silent = true});
    vmsp.on_query("pullMsg", [](const test::ReceivedFrame&) {
      pb::PbPullMessageResponse page;
      page.set_recv_time(0);
      page.set_is_finished(1);
      const std::string bytes = page.SerializeAsString();
      return test::Answer{.body = test::Bytes(bytes.begin(), bytes.end())};
    });
  }

  // The chat-room rejoin timer stops taking notices: the change to Connected
  // waits, after it has been made, until the receiver is dropped.
  using RejoinReceiver = ChanReceiver<ChatroomRejoinEventControl>;
  std::unique_ptr<RejoinReceiver> stall_rejoin() {
    auto [tx, rx] = Chan<ChatroomRejoinEventControl>::bounded(1);
    (void)tx.try_send(ChatroomRejoinEventControl::Suspend);
    run_value(rt,
              [](std::shared_ptr<EngineContext> e,
                 ChatroomContext::RejoinSender s) -> asio::awaitable<bool> {
                auto slot = co_await e->chatroom_context().rejoin_sender().lock();
                *slot = std::move(s);
                co_return true;
              }(engine, std::move(tx)));
    return std::make_unique<RejoinReceiver>(std::move(rx));
  }

  // The "reportsdk" queries the server received.
  std::vector<test::ReceivedFrame> reports() {
    std::vector<test::ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type == test::frame_type::kQuery && f.topic == "reportsdk") out.push_back(std::move(f));
    }
    return out;
  }
};

}  // namespace vlim::testing
