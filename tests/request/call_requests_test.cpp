// The call requests over a live link to the strict test server: host
// signalling on the host's own topics (as query and as publish), the call
// key/value set, the room heartbeat and the pull of call key/value entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/rtc/send_rtc_signaling.h"
#include "tests/request/request_test_util.h"
#include "tests/support/heard.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

using Signal = Result<std::vector<std::uint8_t>>;

// Two outcomes recorded under one key: the result, and whether the callback
// ran on the pool's thread.
struct SignalOutcome {
  Signal result;
  bool on_pool = false;
};

// Base of the tests below: each test gets its own server link, engine and recorders. Signalling
// callbacks are bound to the pool rather than to the engine's runtime, so a callback that runs on
// the wrong executor shows up as a different thread id.
class CallRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.connected_link();
    fx.engine->set_runtime(fx.runtime.executor());
    std::promise<std::thread::id> id;
    // The pool has a single thread, so the id taken by this one task holds for each later task on
    // it. Waiting on the future sets pool_thread before a request is built, and so before a
    // callback can compare against it.
    boost::asio::post(pool, [&id] { id.set_value(std::this_thread::get_id()); });
    pool_thread = id.get_future().get();
  }
  // Errors the strict server noted fail the test here, even when the test body looks only at
  // callbacks or log records.
  void TearDown() override { EXPECT_TRUE(fx.server.no_errors()); }

  // A signalling callback recording under `key` where it ran.
  SendRtcSignalingRequest::Callback signal_callback(const std::string& key) {
    // The thread is checked before the outcome is recorded. A test that has waited for the outcome
    // can therefore read off_pool and find this call already counted.
    return [this, record = signals.callback(key)](Signal result) mutable {
      if (std::this_thread::get_id() != pool_thread) off_pool.fetch_add(1);
      record(std::move(result));
    };
  }
  VmspQuery signal_query(std::string room, std::string method, Bytes body,
                         std::uint32_t seconds = 60) {
    // The room serves twice, as the target id and as the key its outcome is recorded under, so one
    // test must not reuse a room. It is not moved like the other arguments, because
    // signal_callback(room) reads it in the same argument list and the order of evaluation is
    // unspecified.
    return fx.engine->request_builder.build_query_send_rtc_signaling(
        room, std::move(method), std::move(body), seconds, signal_callback(room),
        pool.get_executor());
  }
  VmspPublish signal_publish(std::string room, std::string method, Bytes body,
                             std::uint32_t seconds = 60) {
    // Same keying as signal_query: a query and a publish to the same room would land under one
    // key, so tests give them different rooms.
    return fx.engine->request_builder.build_publish_send_rtc_signaling(
        room, std::move(method), std::move(body), seconds, signal_callback(room),
        pool.get_executor());
  }

  // Records of `tag` so far.
  std::vector<logging::LogInfo> records(std::string_view tag) {
    std::vector<logging::LogInfo> out;
    for (auto& r : fx.logs->all()) {
      if (r.tag == tag) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until `count` records of `tag` came; those that came by then.
  std::vector<logging::LogInfo> wait_records(std::string_view tag, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    auto got = records(tag);
    // Looks again every 10 ms until enough records came or kWait has passed. On a time-out the
    // shorter list is returned without a failure, and more than `count` may come back, so callers
    // that need an exact number must check the size themselves.
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(Millis{10});
      got = records(tag);
    }
    return got;
  }

  TransportFixture fx;
  // Exactly one thread: the check by thread id in signal_callback depends on it.
  boost::asio::thread_pool pool{1};
  std::thread::id pool_thread;
  // Atomic because a callback on a wrong thread raises it while the test's thread may be reading
  // it.
  std::atomic<int> off_pool{0};
  Outcomes<std::vector<std::uint8_t>> signals;
};

// Answered by room id (the target id): the answer's bytes as they came, an
// empty answer as empty bytes, a refusal as its error and no bytes.
TEST_F(CallRequests, SignallingAnswersReachTheCallbackOnItsExecutor) {
  const Bytes sent{0x00, 0xFF, 0x10, 0x0A};  // not Protocol Buffers: sent unchanged
  const struct {
    std::string room;
    bool query;
    Answer answer;
    Signal expected;
  } cases[] = {
      {"q-empty", true, Answer{}, Bytes{}},
      {"q-bytes", true, Answer{.body = {1, 2, 3}}, Bytes{1, 2, 3}},
      {"q-confirmed", true, Answer{.body = {7}, .qos = 1}, Bytes{7}},
      {"q-refused", true, Answer{.status = 20607, .body = {9}},
       std::unexpected(EngineError::RequestOverFrequency)},
      {"p-acked", false, Answer{}, Bytes{}},
      {"p-refused", false, Answer{.status = 20607},
       std::unexpected(EngineError::RequestOverFrequency)},
  };
  // Answers are picked by target id, so they do not depend on the order in which the frames
  // arrive. A room outside the table gets a refusal, which cannot be mistaken for one of the
  // expected successes.
  const auto script = [&cases](const ReceivedFrame& frame) {
    for (const auto& c : cases) {
      if (c.room == frame.target_id) return c.answer;
    }
    return Answer{.status = 1};
  };
  // One script serves both kinds of frame; the rooms' "q-" and "p-" prefixes keep the cases apart.
  fx.server.on_query("callSig", script);
  fx.server.on_publish("callSig", script);
  for (const auto& c : cases) {
    if (c.query) {
      fx.send_query(signal_query(c.room, "callSig", sent));
    } else {
      fx.send_publish(signal_publish(c.room, "callSig", sent));
    }
  }
  for (const auto& c : cases) EXPECT_TRUE(signals.got_once(c.room, c.expected));
  // Read only after all six outcomes were waited for, since each callback counts itself before it
  // records.
  EXPECT_EQ(off_pool.load(), 0);
  for (const auto& frame : fx.server.frames()) {
    // Other frame types on the link are skipped. Queries and publishes must look alike here: same
    // topic, qos 1 and the four bytes exactly as handed in.
    if (frame.type != ft::kQuery && frame.type != ft::kPublish) continue;
    SCOPED_TRACE(frame.target_id);
    EXPECT_EQ(frame.topic, "callSig");
    EXPECT_EQ(frame.qos, 1);
    EXPECT_EQ(frame.body, sent);
  }
  EXPECT_TRUE(fx.logs->wait_for("P-send_rtc_signaling-S", "RequestOverFrequency"));
  const auto logged = records("P-send_rtc_signaling-S");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.front().content.find("\"description\":\"SendRtcSignalingRequest "
                                        "deal_with_response\""),
            std::string::npos)
      << logged.front().content;
}

// A cancelled signalling query or heartbeat is never written: its callback
// gets RequestCanceled once; the host's largest time-out is an answer like
// any other; an unanswered one times out.
TEST_F(CallRequests, CancelledLargestAndTimedOutSignalling) {
  fx.server.on_query("callSig", Answer{.body = {5}});
  fx.server.on_query("silent", Answer{.silent = true});
  // Counts calls of the heartbeat listener. The only heartbeat in this test is cancelled, so the
  // count must still be 0 at the end.
  std::atomic<int> heard{0};
  fx.runtime.run(fx.engine->status_manager().set_rtc_heartbeat_send_result_listener(
      [&heard](EngineError, std::string, std::int64_t, std::int64_t) { heard.fetch_add(1); }));

  auto cancelled = signal_query("cancelled", "cancelMe", {1});
  // Copied out first, because the package is moved away when it is sent and the id is needed again
  // for the last check.
  const std::uint64_t cancelled_id = cancelled.cancel_id;
  // The id enters the cancel set before the query is sent, so the command loop finds it there
  // whatever the timing. Cancelling after the send would race with the write.
  fx.engine->request_builder.add_cancel_req(cancelled_id);
  fx.send_query(std::move(cancelled));
  auto beat = fx.engine->request_builder.build_rtc_heartbeat("beat-room", 60);
  fx.engine->request_builder.add_cancel_req(beat.cancel_id);
  fx.send_query(std::move(beat));
  // 4,294,967,295 seconds is about 4.3 trillion milliseconds, far beyond 32 bits. A conversion
  // that wrapped could end the request early, and the answer {5} would then not reach the
  // callback.
  fx.send_query(signal_query("largest", "callSig", {1}, std::numeric_limits<std::uint32_t>::max()));
  fx.send_query(signal_query("silent", "silent", {1}, 1));

  const auto got = signals.wait_for("cancelled");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Signal(std::unexpected(EngineError::RequestCanceled)));
  const auto largest = signals.wait_for("largest");
  ASSERT_TRUE(largest);
  EXPECT_EQ(*largest, Signal(Bytes{5}));
  const auto timed_out = signals.wait_for("silent");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, Signal(std::unexpected(EngineError::SocketRecvTimeout)));
  // A heartbeat takes no callback, so its cancellation can be seen only in its log record and in
  // the listener staying silent.
  EXPECT_TRUE(fx.logs->wait_for("P-rtc_heartbeat-S", "RequestCanceled"));
  // Three signalling outcomes: cancelled, largest and silent. The silent one takes its full second
  // to time out, which leaves a wrong second call for the cancelled query time to show up.
  EXPECT_EQ(signals.total(), 3u);
  EXPECT_EQ(signals.count("cancelled"), 1u);
  EXPECT_EQ(heard.load(), 0);
  for (const auto& frame : fx.server.frames()) {
    EXPECT_NE(frame.topic, "cancelMe");
    EXPECT_NE(frame.topic, "rtcPing");
  }
  // The command loop took the id out of the cancel set.
  EXPECT_FALSE(fx.engine->request_builder.take_cancel_req(cancelled_id));
}

// Without a link every request with a callback is answered ConnectionClosed,
// once, and nothing is written.
TEST_F(CallRequests, WithoutALinkEveryCallbackHearsConnectionClosed) {
  // The link goes before the first request is built, so each request below meets the missing link
  // and none is caught halfway.
  fx.release_link();
  auto& builder = fx.engine->request_builder;
  Outcomes<RtcKvInfo> kv;
  Outcomes<void> done;
  Outcomes<std::optional<QuietHours>> hours;
  fx.send_query(signal_query("q", "sig", {1}));
  fx.send_publish(signal_publish("p", "sig", {1}));
  fx.send_query(builder.build_rtc_set_kv_signaling("t", "k", "v", kv.callback("kv")));
  // The heartbeat and the pull have no callback to hear the error; their log records are checked
  // further down instead.
  fx.send_query(builder.build_rtc_heartbeat("r", 60));
  fx.send_query(builder.build_rtc_pull_message(0, "v"));
  fx.send_query(builder.build_set_no_disturbing("1:1:1", 1, 0, done.callback("set")));
  fx.send_query(builder.build_unset_no_disturbing(done.callback("unset")));
  fx.send_query(builder.build_get_no_disturbing(hours.callback("get")));
  fx.send_query(
      builder.build_push_setting(PushSettingKind::Receive, true, 1, done.callback("push")));
  const auto closed = std::unexpected(EngineError::ConnectionClosed);
  EXPECT_TRUE(signals.got_once("q", closed));
  EXPECT_TRUE(signals.got_once("p", closed));
  EXPECT_TRUE(kv.got_once("kv", closed));
  // These three requests share one recorder because they have the same result type; the key tells
  // them apart.
  for (const auto* key : {"set", "unset", "push"}) EXPECT_TRUE(done.got_once(key, closed));
  EXPECT_TRUE(hours.got_once("get", closed));
  EXPECT_TRUE(fx.logs->wait_for("P-rtc_heartbeat-S", "ConnectionClosed"));
  EXPECT_TRUE(fx.logs->wait_for("P-rtc_pull_callinfo-S", "ConnectionClosed"));
  for (const auto& frame : fx.server.frames()) {
    EXPECT_NE(frame.type, ft::kQuery);
    EXPECT_NE(frame.type, ft::kPublish);
  }
}

// Answers that come after the engine is gone (EngineDropped, as a link being
// torn down gives them) or that find no engine beside a success: every
// callback hears once, and nothing reaches for the engine.
TEST_F(CallRequests, WithoutAnEngineEveryCallbackHearsOnce) {
  // An empty body: every field absent, which each of these answers takes.
  const struct {
    const char* name;
    EngineError status;
    Signal signal;
    Result<RtcKvInfo> kv;
    // Differs from the other two in the accepted case: signalling and the key/value set hand over
    // their empty answers without an engine, while a push setting ends as ConnectionClosed
    // although the status was Success.
    Result<void> push;
  } cases[] = {
      {"engine dropped", EngineError::EngineDropped, std::unexpected(EngineError::EngineDropped),
       std::unexpected(EngineError::EngineDropped), std::unexpected(EngineError::EngineDropped)},
      {"accepted", EngineError::Success, Signal(Bytes{}), RtcKvInfo::new_("", ""),
       std::unexpected(EngineError::ConnectionClosed)},
  };
  auto& builder = fx.engine->request_builder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because the keys "kv" and "push" repeat. The fixture's `signals`
    // lasts through both cases, so there the case name is the key.
    Outcomes<RtcKvInfo> kv;
    Outcomes<void> push;
    std::vector<VmspQuery> queries;
    queries.push_back(signal_query(c.name, "sig", {1}));
    queries.push_back(builder.build_rtc_set_kv_signaling("t", "k", "v", kv.callback("kv")));
    // The heartbeat and the pull have no outcome to compare. They are in the list so that their
    // answer handlers also run without an engine.
    queries.push_back(builder.build_rtc_heartbeat("r", 60));
    queries.push_back(builder.build_rtc_pull_message(0, "v"));
    queries.push_back(
        builder.build_push_setting(PushSettingKind::Receive, true, 1, push.callback("push")));
    for (auto& query : queries) {
      // The answer is given directly, without a link or server: the null pointer stands where the
      // engine would be, and the body is empty for both statuses.
      fx.runtime.run(answer_request(nullptr, std::move(query.request), c.status, 0, {}, Bytes{}));
    }
    EXPECT_TRUE(signals.got_once(c.name, c.signal));
    EXPECT_TRUE(kv.got_once("kv", c.kv));
    EXPECT_TRUE(push.got_once("push", c.push));
  }
}

// Texts above a wire string's 65,535 bytes are never cut: the command loop
// answers MsgSizeOutOfLimit and writes nothing, and the size check refuses
// them before a cancel id is handed out.
TEST_F(CallRequests, OversizedMethodOrRoomIsRefusedUnwritten) {
  fx.server.on_query("", Answer{});
  const std::string longest(65'535, 'm');
  const std::string too_long(65'536, 'm');
  // Method and room are both at the limit here, 131,070 bytes together, so the limit holds for
  // each text on its own and not for their sum. The two refused calls go one byte over in a single
  // text.
  EXPECT_TRUE(rtc_signaling_fits(longest, longest, 10));
  EXPECT_FALSE(rtc_signaling_fits(too_long, "r", 0));
  EXPECT_FALSE(rtc_signaling_fits("m", too_long, 0));

  fx.send_query(signal_query("long-method", too_long, {1}));
  fx.send_publish(signal_publish(too_long, "m", {1}));
  fx.send_query(signal_query("longest", longest, {1}));
  // The publish is recorded under its room, which is the oversized text itself, hence that text as
  // the second key.
  for (const auto* key : {"long-method", too_long.c_str()}) {
    const auto got = signals.wait_for(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Signal(std::unexpected(EngineError::MsgSizeOutOfLimit)));
  }
  const auto fitting = signals.wait_for("longest");
  ASSERT_TRUE(fitting);
  EXPECT_EQ(*fitting, Signal(Bytes{}));
  const auto frames = fx.server.frames();
  std::size_t written = 0;
  for (const auto& frame : frames) {
    if (frame.type != ft::kQuery && frame.type != ft::kPublish) continue;
    ++written;
    EXPECT_EQ(frame.topic, longest);
  }
  // Exactly one frame was written, with the full 65,535-byte topic. An oversized text that was cut
  // to fit would have added a second frame.
  EXPECT_EQ(written, 1u);
}

// The key sent only selects the answer; the result is read from the answer's body. Sending "both"
// therefore yields "k" and "v", and a field absent from the body yields an empty string. A refusal
// wins over a body that would decode.
TEST_F(CallRequests, KeyValueSetAnswers) {
  pb::PbRtcSetKVResponse both;
  both.set_key("k");
  both.set_value("v");
  pb::PbRtcSetKVResponse key_only;
  key_only.set_key("k");
  const struct {
    std::string key;
    Answer answer;
    Result<RtcKvInfo> expected;
  } cases[] = {
      {"both", Answer{.body = body_of(both)}, RtcKvInfo{"k", "v"}},
      {"absent value", Answer{.body = body_of(key_only)}, RtcKvInfo{"k", ""}},
      {"empty body", Answer{}, RtcKvInfo{"", ""}},
      {"refused", Answer{.status = 20607, .body = body_of(both)},
       std::unexpected(EngineError::RequestOverFrequency)},
      {"not protobuf", Answer{.body = {0x12, 0x05, 0x74}},
       std::unexpected(EngineError::NetDataParserFailed)},
  };
  fx.server.on_query("reqCall", [&cases](const ReceivedFrame& frame) {
    // The target id is the same for all cases, so the script has to decode the request and choose
    // by its key.
    const auto key = read_body<pb::PbRtcSetKVRequest>(frame).key();
    for (const auto& c : cases) {
      if (c.key == key) return c.answer;
    }
    return Answer{.status = 1};
  });
  Outcomes<RtcKvInfo> got;
  for (const auto& c : cases) {
    fx.send_query(fx.engine->request_builder.build_rtc_set_kv_signaling("target-1", c.key, "val",
                                                                        got.callback(c.key)));
  }
  for (const auto& c : cases) EXPECT_TRUE(got.got_once(c.key, c.expected));
  for (const auto& frame : fx.server.frames()) {
    if (frame.type != ft::kQuery) continue;
    EXPECT_EQ(frame.topic, "reqCall");
    EXPECT_EQ(frame.target_id, "target-1");
    EXPECT_EQ(read_body<pb::PbRtcSetKVRequest>(frame).value(), "val");
  }
  EXPECT_TRUE(fx.logs->wait_for("P-rtc_set_kv_signaling-S",
                                "RtcSetKVSignalingRequest deal_with_response code:Success"));
}

// Without a listener the answer is not read: a body that does not decode
// leaves no warning.
TEST_F(CallRequests, HeartbeatWithoutListenerReadsNoBody) {
  // These bytes announce a five-byte field but only one byte follows, so decoding fails. If the
  // handler did read the body, it would leave a warning.
  fx.server.on_query("rtcPing", Answer{.body = {0x12, 0x05, 0x74}});
  fx.server.on_query("reqCall", Answer{});
  fx.send_query(fx.engine->request_builder.build_rtc_heartbeat("room-a", 60));
  EXPECT_TRUE(fx.logs->wait_for("P-rtc_heartbeat-S", "room-a"));
  // A later round trip: the heartbeat's handler had time to end.
  Outcomes<RtcKvInfo> later;
  fx.send_query(
      fx.engine->request_builder.build_rtc_set_kv_signaling("t", "k", "v", later.callback("k")));
  ASSERT_TRUE(later.wait_for("k"));
  // With a listener set, a read body leaves either the parse warning or a version record, as the
  // next test shows. Neither may appear here.
  for (const auto& record : records("P-rtc_heartbeat-S")) {
    EXPECT_EQ(record.content.find("parse pb error"), std::string::npos);
    EXPECT_EQ(record.content.find("version"), std::string::npos);
  }
}

// Of the four answers only the two accepted ones that decode reach the listener. The refused one
// carries a valid version and still tells nobody, and the undecodable one leaves a warning
// instead. An empty body counts as decoded, with version 0.
TEST_F(CallRequests, HeartbeatAnswersTellTheResultListener) {
  struct Told {
    EngineError status;
    std::string room;
    std::int64_t cancel_id;
    std::int64_t version;
  };
  Heard<Told> heard;
  fx.runtime.run(fx.engine->status_manager().set_rtc_heartbeat_send_result_listener(
      [&heard](EngineError status, std::string room, std::int64_t cancel_id, std::int64_t version) {
        heard.add({status, std::move(room), cancel_id, version});
      }));
  pb::PbRtcHeartbeatResponse with_version;
  with_version.set_i1(3);
  with_version.set_version(1'700'000'000'123);
  // The map's key is the room, which travels as the target id, so the server finds the answer by
  // it whatever order the heartbeats arrive in.
  const std::map<std::string, Answer> answers = {
      {"refused", Answer{.status = 20607, .body = body_of(with_version)}},
      {"no version", Answer{}},
      {"version", Answer{.body = body_of(with_version)}},
      {"not protobuf", Answer{.body = {0x12, 0x05, 0x74}}},
  };
  fx.server.on_query("rtcPing", [&answers](const ReceivedFrame& frame) {
    const auto it = answers.find(frame.target_id);
    return it == answers.end() ? Answer{.status = 1} : it->second;
  });
  std::map<std::string, std::uint64_t> ids;
  for (const auto& [room, answer] : answers) {
    auto package = fx.engine->request_builder.build_rtc_heartbeat(room, 60);
    // Kept before the package is moved away: the listener must report this same id, which lets a
    // host match a result to its heartbeat.
    ids[room] = package.cancel_id;
    fx.send_query(std::move(package));
  }
  // Four first records, a warning, and two version records.
  const auto logged = wait_records("P-rtc_heartbeat-S", 7);
  EXPECT_EQ(logged.size(), 7u);
  auto got = heard.wait_count(2);
  ASSERT_EQ(got.size(), 2u);
  // The four answers may be handled in any order, so the two results are sorted by room before
  // they are compared by position.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.room < b.room; });
  EXPECT_EQ(got[0].room, "no version");
  EXPECT_EQ(got[0].version, 0);
  EXPECT_EQ(got[0].cancel_id, static_cast<std::int64_t>(ids["no version"]));
  EXPECT_EQ(got[1].room, "version");
  EXPECT_EQ(got[1].version, 1'700'000'000'123);
  EXPECT_EQ(got[1].cancel_id, static_cast<std::int64_t>(ids["version"]));
  for (const auto& h : got) EXPECT_EQ(h.status, EngineError::Success);
  std::size_t warnings = 0;
  for (const auto& record : logged) {
    if (record.level != logging::kLevelWarn) continue;
    ++warnings;
    EXPECT_EQ(record.content,
              R"({"description":"RtcHeartbeatRequest deal_with_response parse pb error"})");
  }
  EXPECT_EQ(warnings, 1u);
  for (const auto& frame : fx.server.frames()) {
    if (frame.type != ft::kQuery) continue;
    // Field 1 is written out although its value is 0. The body is the same for each room, because
    // the room goes in the frame's target id.
    EXPECT_EQ(to_hex(frame.body), "08 00");
  }
}

// One answer at a time, so that the mark's value after each is known.
TEST_F(CallRequests, CallEntryPullRaisesTheMarkAndTellsTheListener) {
  Heard<std::vector<RtcKvInfo>> heard;
  fx.runtime.run(fx.engine->status_manager().set_rtc_kv_signaling_listener(
      [&heard](std::vector<RtcKvInfo> entries) { heard.add(std::move(entries)); }));
  // The starting mark lies between the two times served: 800 raises it from 500, then 300 is lower
  // and must leave it at 800.
  fx.engine->rtc_max_time = 500;
  pb::PbRtcPullMessageResponse none;
  none.set_max_time(800);
  pb::PbRtcPullMessageResponse older;
  older.set_max_time(300);
  auto* a = older.add_values();
  a->set_key("a");
  a->set_value("1");
  older.add_values()->set_key("b");  // no value: read as empty

  // Both counts are running totals. An accepted answer adds two records, a refusal one, and an
  // undecodable body two, which gives 2, 4, 5, 7, 9. The listener count stays at 1 after the
  // second step because empty lists and failures do not tell it.
  const struct {
    std::string name;
    Answer answer;
    std::size_t records;  // by the end of the answer, counted from the start
    std::string last;     // the last of them
    std::size_t heard;
  } steps[] = {
      {"empty list", Answer{.body = body_of(none)}, 2, "infos size:0", 0},
      {"older entries", Answer{.body = body_of(older)}, 4, "infos size:2", 1},
      {"refused", Answer{.status = 20607, .body = body_of(none)}, 5, "code:RequestOverFrequency",
       1},
      {"not protobuf", Answer{.body = {0x12, 0x05, 0x74}}, 7, "parse pb error", 1},
      {"empty body", Answer{}, 9, "infos size:0", 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The topic's answer is replaced in each round, so a round must be over before the next
    // begins. Waiting for the running total of records below ensures that.
    fx.server.on_query("pullKvMsg", step.answer);
    fx.send_query(fx.engine->request_builder.build_rtc_pull_message(42, "5.1"));
    const auto logged = wait_records("P-rtc_pull_callinfo-S", step.records);
    ASSERT_EQ(logged.size(), step.records);
    EXPECT_NE(logged.back().content.find(step.last), std::string::npos) << logged.back().content;
    // The mark is raised before the last record, the listener told after it.
    EXPECT_EQ(fx.engine->rtc_max_time.load(), 800);
    EXPECT_EQ(heard.wait_count(step.heard).size(), step.heard);
  }
  // Entries arrive in the order of the answer, and "b" is kept with an empty value instead of
  // being dropped.
  EXPECT_EQ(heard.wait_count(1).front(), (std::vector<RtcKvInfo>{{"a", "1"}, {"b", ""}}));
  for (const auto& frame : fx.server.frames()) {
    if (frame.type != ft::kQuery) continue;
    EXPECT_EQ(frame.topic, "pullKvMsg");
    EXPECT_EQ(frame.target_id, "");
    // The two arguments in wire form: 2A is 42 in field 1, and field 2 holds the three bytes of
    // "5.1".
    EXPECT_EQ(to_hex(frame.body), "08 2A 12 03 35 2E 31");
  }
}

}  // namespace
}  // namespace vlim::test
