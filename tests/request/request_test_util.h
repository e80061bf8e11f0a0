#pragma once
// What the request tests share: callbacks that record the results they get,
// the server's view of request bodies, and the engine on a link to the test
// server that their fixtures build on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_def.h"
#include "tests/support/pb_body.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {

// The results that callbacks got, by key, in arrival order.
template <class T>
class Outcomes {
 public:
  // A callback that records its result under `key`.
  [[nodiscard]] UniqueFunction<void(Result<T>)> callback(std::string key) const {
    return [state = state_, key = std::move(key)](Result<T> result) {
      {
        std::lock_guard lock(state->mutex);
        state->got[key].push_back(std::move(result));
        ++state->total;
      }
      state->changed.notify_all();
    };
  }

  // The first result of `key`, waiting up to `within` for it.
  std::optional<Result<T>> wait_for(const std::string& key, Millis within = kWait) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, within, [&] { return state_->got.contains(key); })) {
      return std::nullopt;
    }
    return state_->got[key].front();
  }

  // Whether `key` got `expected` as its only result (waiting for it).
  ::testing::AssertionResult got_once(const std::string& key, const Result<T>& expected,
                                      Millis within = kWait) const {
    const auto got = wait_for(key, within);
    if (!got) return ::testing::AssertionFailure() << key << ": no result";
    if (!(*got == expected)) {
      return ::testing::AssertionFailure()
             << key << ": " << describe(*got) << ", expected " << describe(expected);
    }
    if (const auto n = count(key); n != 1) {
      return ::testing::AssertionFailure() << key << ": " << n << " results";
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until `count` results came in all.
  bool wait_total(std::size_t count, Millis within = kWait) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, within, [&] { return state_->total >= count; });
  }

  [[nodiscard]] std::size_t count(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->got.find(key);
    return it == state_->got.end() ? 0 : it->second.size();
  }

  [[nodiscard]] std::size_t total() const {
    std::lock_guard lock(state_->mutex);
    return state_->total;
  }

 private:
  static std::string describe(const Result<T>& result) {
    if (!result) return "error " + std::string(result.error().name());
    if constexpr (std::is_void_v<T>) {
      return "success";
    } else if constexpr (requires(std::ostream & os, const T& v) { os << v; }) {
      std::ostringstream os;
      os << *result;
      return "success " + os.str();
    } else {
      return "a success";
    }
  }

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<Result<T>>> got;
    std::size_t total = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `task` and keeps its value in `out` (for blocking calls from a test).
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// An upload-token answer with its two required fields.
inline pb::PbGetUploadTokenResponse token_answer_body(std::int64_t time, std::string token) {
  pb::PbGetUploadTokenResponse answer;
  answer.set_time(time);
  answer.set_token(std::move(token));
  return answer;
}

// The server's reply carrying that answer, after `delay`, asking for a
// confirmation when `qos` is 1.
inline Answer token_reply(std::string token = "t", Millis delay = Millis{0}, std::uint8_t qos = 0) {
  return Answer{
      .body = body_of(token_answer_body(1, std::move(token))), .qos = qos, .delay = delay};
}

// A received body read as M (loosely: the test looks at what was sent).
template <class M>
M read_body(const ReceivedFrame& frame) {
  M message;
  (void)message.ParsePartialFromArray(frame.body.data(), static_cast<int>(frame.body.size()));
  return message;
}

// The queries the server received on `topic`, in order.
inline std::vector<ReceivedFrame> query_frames(const VmspTestServer& server,
                                               const std::string& topic) {
  std::vector<ReceivedFrame> out;
  for (auto& frame : server.frames()) {
    if (frame.type == frame_type::kQuery && frame.topic == topic) out.push_back(frame);
  }
  return out;
}

// Waits until the server received `count` queries on `topic`.
inline bool wait_query_frames(const VmspTestServer& server, const std::string& topic,
                              std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (query_frames(server, topic).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis{5});
  }
  return true;
}

// The kind of the tests' text messages: counted, not a command.
inline MessageType text_type() {
  return MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false};
}

// An engine with the strict test server at the other end of its link (each
// fixture connects it in its own way), blocking runs of its coroutines from
// the test thread, and the queries the server received.
class ServerPeer {
 public:
  ServerPeer(Timeouts timeouts, bool db_encrypted) : fx(timeouts, {}, 4, db_encrypted) {}

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    fx.runtime.run(keep_result(std::move(task), &out));
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> task) { fx.runtime.run(std::move(task)); }

  void send(VmspQuery query) { fx.send_query(std::move(query)); }
  const RequestBuilder& builder() const { return fx.engine->request_builder; }

  // The queries the server received on `topic`, in order.
  std::vector<ReceivedFrame> frames(const std::string& topic) const {
    return query_frames(fx.server, topic);
  }
  // Waits until the server received `count` queries on `topic`.
  bool wait_frames(const std::string& topic, std::size_t count) const {
    return wait_query_frames(fx.server, topic, count);
  }

  TransportFixture fx;
};

}  // namespace vlim::test
