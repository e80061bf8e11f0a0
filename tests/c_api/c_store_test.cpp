// The stored messages as a C host reaches them: each function's refusals in
// their order and on the process-wide pool, its one engine call, and its
// result as C records on the thread the header names.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "vlim.h"

namespace vlim::test::c_store {
namespace {

std::string str(const char* text) {
  return text == nullptr ? "<null>" : text;
}

// Where a callback runs: the process-wide pool, the engine's job thread or
// the engine's callback pool.
std::string where() {
  if (ffi::cb_pool().running_in_this_thread()) return "cb";
  switch (current_thread_role()) {
    case ThreadRole::JobThread: return "job";
    case ThreadRole::CallbackPool: return "pool";
    default: return "other";
  }
}

// "<where> uid@sent_time,..." ("<where> null" for a null array).
void on_messages(void* c, std::int32_t code, const VlimMessageBox* list, std::int32_t n) {
  std::string values = where() + (list == nullptr ? " null" : " ");
  for (std::int32_t i = 0; i < n; ++i) {
    values += str(list[i].message_uid) + "@" + std::to_string(list[i].sent_time) + ",";
  }
  recorder_of(c).add(c, code, values);
}
void on_connect(void* c, std::int32_t code, const char* user) {
  recorder_of(c).add(c, code, str(user));
}

Bytes body_of(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// A message of the conversation with bob as the server lists it.
pb::PbMessage kept_message(const std::string& uid, std::int64_t send_time) {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(1);
  m.set_target_id(kFixtureUser);
  m.set_object_name("VL:TxtMsg");
  m.set_content(R"({"content":")" + uid + R"("})");
  m.set_send_time(send_time);
  m.set_attr_status(0);
  m.set_msg_uid(uid);
  return m;
}

class CStore : public CBuiltEngine {
 protected:
  // The navigation answer of a server that keeps history.
  void serve_history() {
    NaviAnswer answer;
    answer.history_msg = "true";
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  }

  VlimEngine* connected_engine() {
    VlimEngine* engine = c_engine();
    CCallRecorder connected;
    vlim_engine_connect(engine, kFixtureToken, 0, &connected, on_connect);
    EXPECT_TRUE(connected.wait_for(1));
    EXPECT_EQ(connected.calls().at(0).code, 0);
    return engine;
  }

  std::vector<ReceivedFrame> queries(const std::string& topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type == frame_type::kQuery && f.topic == topic) out.push_back(std::move(f));
    }
    return out;
  }

  // The one call of `recorder`, after waiting for it.
  static CCall one_call(CCallRecorder& recorder) {
    EXPECT_TRUE(recorder.wait_for(1));
    const auto calls = recorder.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? CCall{} : calls[0];
  }
};

// Refusals of a remote pull come in their order, once each, on the
// process-wide pool with an empty list, and nothing reaches the server.
TEST_F(CStore, RemoteHistoryRefusalsComeInTheirOrder) {
  serve_history();
  VlimEngine* engine = connected_engine();
  struct Case {
    const char* name;
    VlimEngine* engine;
    const char* target;
    std::int64_t send_time;
    std::int32_t count;
    std::int32_t code;
  };
  const Case cases[] = {
      {"null engine", nullptr, nullptr, -1, 0, VlimEngineError_InvalidArgumentEngineSync},
      {"null target", engine, nullptr, -1, 0, VlimEngineError_InvalidArgumentTargetId},
      {"negative time", engine, "bob", -1, 0, VlimEngineError_InvalidArgumentTimestamp},
      {"count 0", engine, "bob", 0, 0, VlimEngineError_InvalidArgumentCount},
      {"count -1", engine, "bob", 0, -1, VlimEngineError_InvalidArgumentCount},
  };
  for (const auto& c : cases) {
    CCallRecorder got;
    vlim_engine_get_remote_history_messages(c.engine, 1, c.target, nullptr, c.send_time, c.count, 1,
                                            0, &got, on_messages);
    const CCall call = one_call(got);
    EXPECT_EQ(call.code, c.code) << c.name;
    EXPECT_EQ(call.values, "cb null") << c.name;
    EXPECT_EQ(call.context, &got) << c.name;
  }
  // A null callback is allowed: the refusal is dropped.
  vlim_engine_get_remote_history_messages(nullptr, 1, "bob", nullptr, 0, 1, 1, 0, nullptr, nullptr);
  EXPECT_TRUE(queries("qryPMsg").empty());
}

// A pull reaches the server with the host's values and comes back on the
// engine's callback pool in the order asked for, whatever the server's.
TEST_F(CStore, RemoteHistoryComesInTheAskedOrder) {
  serve_history();
  vmsp.on_query("qryPMsg", [](const ReceivedFrame&) {
    pb::PbPullMessageResponse page;
    *page.add_message_list() = kept_message("h2", 2'000);
    *page.add_message_list() = kept_message("h1", 1'000);
    *page.add_message_list() = kept_message("h3", 3'000);
    page.set_recv_time(kFixtureNow);
    page.set_is_finished(1);
    return Answer{.body = body_of(page)};
  });
  VlimEngine* engine = connected_engine();

  CCallRecorder ascending;
  vlim_engine_get_remote_history_messages(engine, 1, "bob", nullptr, 5'000, 3, 1, 0, &ascending,
                                          on_messages);
  const CCall up = one_call(ascending);
  EXPECT_EQ(up.code, 0);
  EXPECT_EQ(up.values, "pool h1@1000,h2@2000,h3@3000,");

  // Any byte but 0 is ascending, 0 descending. Stored already, the
  // messages are left out, unless the flag asks for their stored copies.
  CCallRecorder left_out;
  vlim_engine_get_remote_history_messages(engine, 1, "bob", "", 0, 3, 0, 0, &left_out, on_messages);
  EXPECT_EQ(one_call(left_out).values, "pool null");
  CCallRecorder copies;
  vlim_engine_get_remote_history_messages(engine, 1, "bob", "", 0, 3, 0, 9, &copies, on_messages);
  EXPECT_EQ(one_call(copies).values, "pool h3@3000,h2@2000,h1@1000,");
  CCallRecorder flag_byte;
  vlim_engine_get_remote_history_messages(engine, 1, "bob", "", 0, 3, 7, 1, &flag_byte,
                                          on_messages);
  EXPECT_EQ(one_call(flag_byte).values, "pool h1@1000,h2@2000,h3@3000,");

  const auto pulls = queries("qryPMsg");
  ASSERT_EQ(pulls.size(), 4u);
  pb::PbPullHistoryMessageRequest first;
  ASSERT_TRUE(first.ParseFromArray(pulls[0].body.data(), static_cast<int>(pulls[0].body.size())));
  EXPECT_EQ(first.target_id(), "bob");
  EXPECT_EQ(first.record_time(), 5'000);
  EXPECT_EQ(first.count(), 3);
  EXPECT_EQ(first.order(), 1);
  EXPECT_EQ(first.channel_id(), "");
  pb::PbPullHistoryMessageRequest second;
  ASSERT_TRUE(second.ParseFromArray(pulls[1].body.data(), static_cast<int>(pulls[1].body.size())));
  EXPECT_EQ(second.order(), 0);
}

}  // namespace
}  // namespace vlim::test::c_store
