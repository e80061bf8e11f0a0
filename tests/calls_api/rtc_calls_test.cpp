// The call component's use of the engine handle: signalling on the host's
// topics with cancel ids, call key/value entries and room heartbeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/heard.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Bytes;
using test::CallRecorder;
using test::Heard;
namespace ft = test::frame_type;

using Signal = Result<std::vector<std::uint8_t>>;
using Beat = std::tuple<std::string, std::int64_t>;
using BeatResult = std::tuple<EngineError, std::string, std::int64_t, std::int64_t>;

// Occupies every runtime worker until released: nothing on the runtime (the
// link's command loop among it) runs meanwhile, while the job thread still
// hands packages to the link.
class RuntimeHold {
 public:
  explicit RuntimeHold(const boost::asio::any_io_executor& runtime) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
      // The workers wake after the hold is gone: they share the state.
      boost::asio::post(runtime, [state = state_] {
        std::unique_lock lock(state->mutex);
        ++state->held;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
      });
    }
    std::unique_lock lock(state_->mutex);
    holding_ = state_->changed.wait_for(lock, 60s, [&] { return state_->held == workers; });
  }
  ~RuntimeHold() { release(); }
  [[nodiscard]] bool holding() const { return holding_; }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned held = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool holding_ = false;
};

Bytes encoded(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

class RtcCalls : public test::EngineFixture {
 protected:
  std::int64_t signal(const std::string& method, bool is_query, int id, std::int32_t timeout = 30,
                      std::vector<std::uint8_t> body = {1, 2, 3}, std::string room = "room-1") {
    const auto cancel_id = engine().send_rtc_signaling(
        std::move(room), method, is_query, std::move(body), timeout, signals.callback(id));
    EXPECT_TRUE(cancel_id);
    return cancel_id.value_or(-1);
  }

  Signal outcome(int id) {
    auto first = signals.first(id);
    if (!first) return std::unexpected(EngineError::EngineDropped);
    EXPECT_EQ(first->role, ThreadRole::CallbackPool);
    return first->value;
  }

  std::vector<test::ReceivedFrame> frames_on(const std::string& topic) {
    std::vector<test::ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }

  // Waits until a frame on `topic` of `type` came.
  bool wait_topic(const std::string& topic, std::uint8_t type = ft::kQuery) {
    while (frames_on(topic).empty()) {
      if (!vmsp.expect(type, 10s)) return false;
    }
    return true;
  }

  std::size_t cancelled_count() { return context()->request_builder.cancelled_count(); }

  void listen_heartbeats() {
    ASSERT_TRUE(engine().invoke("listen", [this, ctx = context()]() {
      return ctx->status_manager().set_rtc_heartbeat_send_listener([this](std::string room,
                                                                          std::int64_t cancel_id) {
        // A blocking call from the job thread is refused at once.
        if (beats_sent.size() == 0) {
          nested =
              engine().send_rtc_signaling("room-x", "nested", true, {}, 5, signals.callback(99));
        }
        beats_sent.add({std::move(room), cancel_id});
      });
    }));
    ASSERT_TRUE(engine().invoke("listen", [this, ctx = context()]() {
      return ctx->status_manager().set_rtc_heartbeat_send_result_listener(
          [this](EngineError code, std::string room, std::int64_t cancel_id, std::int64_t version) {
            beat_results.add({code, std::move(room), cancel_id, version});
          });
    }));
  }

  CallRecorder<Signal> signals;
  Heard<Beat> beats_sent;
  Heard<BeatResult> beat_results;
  Result<std::int64_t> nested = 0;
};

// Refused signalling returns 0 and tells the callback why, through the
// pool; nothing reaches the server. The key/value call refuses a missing
// link the same way.
TEST_F(RtcCalls, RefusedSignallingReturnsZero) {
  EXPECT_EQ(signal("offline", true, 1), 0);
  auto& kv = outliving<CallRecorder<Result<RtcKvInfo>>>();
  engine().rtc_set_kv_signaling("target", "k", "v", kv.callback());
  connect_user();
  const struct {
    int id;
    std::string method;
    std::int32_t timeout;
    EngineError error;
  } cases[] = {
      {2, "zero", 0, EngineError::InvalidArgumentTimeoutSeconds},
      {3, "negative", -1, EngineError::InvalidArgumentTimeoutSeconds},
      {4, std::string(65'536, 'm'), 30, EngineError::MsgSizeOutOfLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(signal(c.method, true, c.id, c.timeout), 0) << c.id;
  EXPECT_EQ(signal("publish-zero", false, 5, 0), 0);

  EXPECT_EQ(outcome(1), Signal(std::unexpected(EngineError::ConnectionClosed)));
  for (const auto& c : cases) EXPECT_EQ(outcome(c.id), Signal(std::unexpected(c.error))) << c.id;
  EXPECT_EQ(outcome(5), Signal(std::unexpected(EngineError::InvalidArgumentTimeoutSeconds)));
  const auto refused = kv.first();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, Result<RtcKvInfo>(std::unexpected(EngineError::ConnectionClosed)));
  EXPECT_EQ(refused->role, ThreadRole::CallbackPool);

  // Nothing was sent: the next signalling is the first one the server sees.
  vmsp.on_query("probe", Answer{.body = {9}});
  EXPECT_GT(signal("probe", true, 6), 0);
  EXPECT_EQ(outcome(6), Signal(Bytes{9}));
  for (const auto& f : vmsp.frames()) {
    if (f.target_id == "room-1") EXPECT_EQ(f.topic, "probe");
  }
  EXPECT_EQ(signals.total(), 6u);
  const auto results = contents("P-send_rtc_signaling-R");
  ASSERT_EQ(results.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i], R"({"result":0})");
  const auto kv_records = records("P-rtc_set_kv_signaling-R");
  ASSERT_EQ(kv_records.size(), 1u);
  EXPECT_EQ(kv_records[0].content, R"({"error":"ConnectionClosed"})");
  EXPECT_EQ(kv_records[0].level, 1);
}

// Signalling and heartbeats draw from one counter; each heartbeat goes out
// in list order with its own id and tells the sent listener, and its
// answer the result listener; query and publish complete with the answer's
// bytes.
TEST_F(RtcCalls, SignallingAndHeartbeatsShareIncreasingCancelIds) {
  pb::PbRtcHeartbeatResponse beat_answer;
  beat_answer.set_version(77);
  vmsp.on_query("rtcPing", Answer{.body = encoded(beat_answer)});
  vmsp.on_query("sigQuery", Answer{.body = {4, 5}});
  vmsp.on_publish("sigPublish", Answer{});
  connect_user();
  listen_heartbeats();

  const auto first = signal("sigQuery", true, 1);
  engine().send_rtc_heartbeat({"r1", "r2", "r3"}, 0);
  const auto last = signal("sigPublish", false, 2);
  ASSERT_GT(first, 0);
  EXPECT_EQ(last, first + 4);

  EXPECT_EQ(outcome(1), Signal(Bytes{4, 5}));
  EXPECT_EQ(outcome(2), Signal(Bytes{}));
  const auto sent = beats_sent.wait_count(3);
  EXPECT_EQ(sent, (std::vector<Beat>{{"r1", first + 1}, {"r2", first + 2}, {"r3", first + 3}}));
  auto results = beat_results.wait_count(3);
  std::sort(results.begin(), results.end(), [](const BeatResult& a, const BeatResult& b) {
    return std::get<2>(a) < std::get<2>(b);
  });
  EXPECT_EQ(results, (std::vector<BeatResult>{{EngineError::Success, "r1", first + 1, 77},
                                              {EngineError::Success, "r2", first + 2, 77},
                                              {EngineError::Success, "r3", first + 3, 77}}));
  std::vector<std::string> rooms;
  for (const auto& f : frames_on("rtcPing")) rooms.push_back(f.target_id);
  EXPECT_EQ(rooms, (std::vector<std::string>{"r1", "r2", "r3"}));

  // The listener's own signalling was refused without its callback.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), EngineError::NotSupportedYet);
  EXPECT_TRUE(frames_on("nested").empty());
  EXPECT_TRUE(signals.calls()[99].empty());

  EXPECT_EQ(contents("P-send_rtc_heartbeat-T"),
            (std::vector<std::string>{R"({"room_id_vec":"r1,r2,r3","timeout_sec":0})"}));
  EXPECT_EQ(contents("P-send_rtc_heartbeat-R"), (std::vector<std::string>{R"({"result":true})"}));
  EXPECT_EQ(contents("P-send_rtc_heartbeat-S").size(), 3u);
  EXPECT_EQ(contents("P-send_rtc_signaling-R"),
            (std::vector<std::string>{"{\"result\":" + std::to_string(first) + "}",
                                      "{\"result\":" + std::to_string(last) + "}"}));
  // Every id has completed: none is left to cancel.
  EXPECT_EQ(cancelled_count(), 0u);
}

// A cancel reaches only what is not written yet; ids that name nothing
// (0, ids never handed out, ids whose request completed) change nothing.
TEST_F(RtcCalls, CancelReachesOnlyWhatIsNotWrittenYet) {
  vmsp.on_query("late", Answer{.body = {7}, .delay = 200ms});
  vmsp.on_query("after", Answer{.body = {8}});
  connect_user();

  std::int64_t held_id = 0;
  {
    RuntimeHold hold(*context()->runtime());
    ASSERT_TRUE(hold.holding());
    held_id = signal("held", true, 1);
    engine().cancel_rtc_signaling({held_id});
    // The cancel has run once a later blocking call returns.
    ASSERT_TRUE(engine().invoke("flush", []() -> boost::asio::awaitable<int> { co_return 0; }));
    EXPECT_EQ(cancelled_count(), 1u);
  }
  EXPECT_EQ(outcome(1), Signal(std::unexpected(EngineError::RequestCanceled)));

  const auto late_id = signal("late", true, 2);
  ASSERT_TRUE(wait_topic("late"));
  engine().cancel_rtc_signaling({late_id});
  EXPECT_EQ(outcome(2), Signal(Bytes{7}));

  std::vector<std::int64_t> unknown = {0, held_id, late_id};
  for (std::int64_t id = 1'000'000; id < 1'001'000; ++id) unknown.push_back(id);
  engine().cancel_rtc_signaling(unknown);
  EXPECT_GT(signal("after", true, 3), late_id);
  EXPECT_EQ(outcome(3), Signal(Bytes{8}));
  EXPECT_EQ(cancelled_count(), 0u);
  EXPECT_TRUE(frames_on("held").empty());
  EXPECT_EQ(frames_on("late").size(), 1u);

  const auto ids = contents("P-cancel_rtc_signaling-S");
  ASSERT_EQ(ids.size(), 2u + unknown.size());
  EXPECT_EQ(ids[2], R"({"cancel_id":0})");
  EXPECT_EQ(contents("P-cancel_rtc_signaling-T"), (std::vector<std::string>(3, R"({"info":""})")));
  EXPECT_EQ(contents("P-cancel_rtc_signaling-R"),
            (std::vector<std::string>(3, R"({"result":true})")));
}

// The key/value call completes with the entry the server answers, which may
// differ from the one sent.
TEST_F(RtcCalls, KeyValueCompletesWithTheServersEntry) {
  pb::PbRtcSetKVResponse answer;
  answer.set_key("other-key");
  answer.set_value("other-value");
  vmsp.on_query("reqCall", Answer{.body = encoded(answer)});
  connect_user();
  auto& kv = outliving<CallRecorder<Result<RtcKvInfo>>>();
  engine().rtc_set_kv_signaling("target-1", "k", "v", kv.callback());
  const auto got = kv.first();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, Result<RtcKvInfo>(RtcKvInfo{"other-key", "other-value"}));
  EXPECT_EQ(got->role, ThreadRole::CallbackPool);
  const auto sent = frames_on("reqCall");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target_id, "target-1");
  pb::PbRtcSetKVRequest body;
  ASSERT_TRUE(body.ParseFromArray(sent[0].body.data(), static_cast<int>(sent[0].body.size())));
  EXPECT_EQ(body.key(), "k");
  EXPECT_EQ(body.value(), "v");
  EXPECT_EQ(contents("P-rtc_set_kv_signaling-T"),
            (std::vector<std::string>{R"({"target_id":"target-1","key":"k","value":"v"})"}));
  EXPECT_EQ(contents("P-rtc_set_kv_signaling-R"),
            (std::vector<std::string>{R"({"key":"other-key","value":"other-value"})"}));
}

// Calls still waiting for the server when the engine stops complete once
// with EngineDropped.
TEST_F(RtcCalls, AnEngineStopCompletesWaitingCallsOnce) {
  vmsp.on_query("silent", Answer{.silent = true});
  vmsp.on_query("reqCall", Answer{.silent = true});
  connect_user();
  EXPECT_GT(signal("silent", true, 1), 0);
  auto& kv = outliving<CallRecorder<Result<RtcKvInfo>>>();
  engine().rtc_set_kv_signaling("target", "k", "v", kv.callback());
  ASSERT_TRUE(wait_topic("silent"));
  ASSERT_TRUE(wait_topic("reqCall"));
  shut_down();
  EXPECT_EQ(outcome(1), Signal(std::unexpected(EngineError::EngineDropped)));
  ASSERT_EQ(kv.total(), 1u);
  EXPECT_EQ(kv.calls()[0][0].value, Result<RtcKvInfo>(std::unexpected(EngineError::EngineDropped)));
  EXPECT_EQ(signals.total(), 1u);
}

}  // namespace
}  // namespace vlim
