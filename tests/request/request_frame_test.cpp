// The frame every request runs in, shown with the upload-token query over a
// live link to the strict test server: cancel ids, the engine's request
// time-out, frames that cannot be built, and the paths on which a request
// never reaches the wire. Each callback runs exactly once.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"
#include "tests/request/request_test_util.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;
using Clock = std::chrono::steady_clock;

class RequestFrame : public ::testing::Test {
 protected:
  explicit RequestFrame(Timeouts timeouts = test_timeouts()) : fx(std::move(timeouts)) {}

  // A token query recorded under `key`, with `key` as its file name unless
  // another is given.
  [[nodiscard]] VmspQuery token_query(const std::string& key,
                                      std::optional<std::string> file_name = {}) const {
    return fx.engine->request_builder.build_get_upload_token(1, file_name.value_or(key), "", "", "",
                                                             "", 1, tokens.callback(key));
  }
  // The file names of the queries the server received, in order.
  [[nodiscard]] std::vector<std::string> received() const {
    std::vector<std::string> names;
    for (const auto& frame : fx.server.frames()) {
      if (frame.type == ft::kQuery) {
        names.push_back(read_body<pb::PbGetUploadTokenRequest>(frame).file_name());
      }
    }
    return names;
  }
  void expect_once(const std::string& key, EngineError status) const {
    SCOPED_TRACE(key);
    const auto got = tokens.wait_for(key);
    ASSERT_TRUE(got);
    if (status == EngineError::Success) {
      EXPECT_TRUE(got->has_value());
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error(), status);
    }
    EXPECT_EQ(tokens.count(key), 1u);
  }

  TransportFixture fx;
  Outcomes<UploadTokenResult> tokens;
};

TEST_F(RequestFrame, ACancelBeforeItsTurnSendsNothing) {
  fx.connected_link();
  fx.server.on_query("qnTkn", token_reply());
  auto& builder = fx.engine->request_builder;
  auto query = token_query("cancelled");
  const auto id = query.cancel_id = builder.next_cancel_id();
  builder.add_cancel_req(id);
  fx.send_query(std::move(query));
  fx.send_query(token_query("sent"));

  expect_once("cancelled", EngineError::RequestCanceled);
  expect_once("sent", EngineError::Success);
  EXPECT_EQ(received(), std::vector<std::string>{"sent"});
  // The loop took the id out of the cancel set.
  EXPECT_FALSE(builder.take_cancel_req(id));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(RequestFrame, ACancelAfterItsTurnLetsItRun) {
  fx.connected_link();
  fx.server.on_query("qnTkn", token_reply("t", Millis{300}));
  auto& builder = fx.engine->request_builder;
  auto query = token_query("late cancel");
  const auto id = query.cancel_id = builder.next_cancel_id();
  fx.send_query(std::move(query));
  ASSERT_TRUE(fx.server.expect(ft::kQuery, kWait));
  builder.add_cancel_req(id);

  expect_once("late cancel", EngineError::Success);
  // Nobody asked for it: the id stays marked.
  EXPECT_TRUE(builder.take_cancel_req(id));
  EXPECT_TRUE(fx.server.no_errors());
}

// The engine's request time-out, set before the query is built, settles it
// once; the answer that comes later is dropped (and still confirmed).
TEST_F(RequestFrame, ASilentServerTimesOutOnce) {
  // Set before the link's threads run; read when the query is built.
  fx.engine->timeouts.request = Millis{300};
  fx.connected_link();
  fx.server.on_query("qnTkn", token_reply("t", Millis{1'500}, 1));
  const auto start = Clock::now();
  fx.send_query(token_query("slow"));

  // Told the time-out, not the answer: it came before the answer's 1.5 s.
  expect_once("slow", EngineError::SocketRecvTimeout);
  EXPECT_GE(Clock::now() - start, Millis{300});
  EXPECT_TRUE(fx.logs->wait_for("P-connect_vmsp_recv-S", "QueryAck"));
  EXPECT_TRUE(fx.server.no_errors());
  EXPECT_EQ(tokens.count("slow"), 1u);
}

// A topic longer than a frame's 16-bit string length can never be sent.
TEST_F(RequestFrame, AnOversizeTopicIsRefusedWithoutAFrame) {
  fx.connected_link();
  fx.server.on_query("qnTkn", token_reply());
  auto query = token_query("oversize");
  query.topic = std::string(65'536, 't');
  fx.send_query(std::move(query));
  fx.send_query(token_query("after"));

  expect_once("oversize", EngineError::MsgSizeOutOfLimit);
  expect_once("after", EngineError::Success);
  EXPECT_EQ(received(), std::vector<std::string>{"after"});
  EXPECT_TRUE(fx.server.no_errors());
}

// An id that comes round while its first holder waits is skipped: the first
// request is still settled once, by the end of the link.
TEST_F(RequestFrame, AnIdStillOutstandingIsSkipped) {
  fx.connected_link();
  fx.server.on_query("qnTkn", [](const ReceivedFrame& frame) {
    return read_body<pb::PbGetUploadTokenRequest>(frame).file_name() == "held"
               ? Answer{.silent = true}
               : token_reply();
  });
  fx.send_query(token_query("held"));
  const auto held = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(held);
  fx.set_last_message_id(held->message_id - 1);
  fx.send_query(token_query("next"));
  expect_once("next", EngineError::Success);
  const auto next = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->message_id, held->message_id + 1);

  fx.server.close();
  expect_once("held", EngineError::ConnectionClosed);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(RequestFrame, WithoutALiveLinkTheCallbackStillRunsOnce) {
  // No link at all.
  fx.send_query(token_query("no link"));
  expect_once("no link", EngineError::ConnectionClosed);
  EXPECT_TRUE(fx.logs->wait_for("P-send_query-S", "qnTkn"));
  // A link whose command loop has ended (a frame with no socket to go to).
  auto agent = fx.install_link();
  fx.set_status(ConnectionStatus::connected());
  fx.runtime.run(agent->send_ping());
  EXPECT_TRUE(fx.logs->wait_for("P-connect_result_error-S", "SocketClosed"));
  fx.send_query(token_query("loop ended"));
  expect_once("loop ended", EngineError::ConnectionClosed);
  EXPECT_TRUE(fx.server.no_errors());
}

Timeouts short_write() {
  auto t = test_timeouts();
  t.socket_write = Millis{300};
  return t;
}

class RequestFrameShortWrite : public RequestFrame {
 protected:
  RequestFrameShortWrite() : RequestFrame(short_write()) {}
};

// A QoS-0 publish is settled by its write: here the write's error.
TEST_F(RequestFrameShortWrite, AFailedWriteOfAnUnfiledPublishAnswersItsError) {
  const auto port = fx.server.listen(VmspTestServer::Behavior::StopReading);
  auto agent = fx.install_link();
  const auto connected = fx.connect(agent, {ServerAddr{"127.0.0.1:" + std::to_string(port), 1, 0}});
  ASSERT_TRUE(connected && connected->status == EngineError::Success);
  fx.set_status(ConnectionStatus::connected());

  // Far more than the socket buffers hold.
  auto built = token_query("large", std::string(16 << 20, 'a'));
  fx.send_publish(VmspPublish(built.topic, "", std::move(built.request), 0));
  expect_once("large", EngineError::SocketSendTimeout);
  EXPECT_TRUE(fx.logs->wait_for("P-connect_result_error-S", "SocketSendTimeout"));
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
