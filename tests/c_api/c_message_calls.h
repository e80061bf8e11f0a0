#pragma once
// What the tests of the C message functions share: a host message record
// over texts the test keeps, where a callback ran, and a C engine connected
// to the link server, which acknowledges every publish.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "vlim.h"

namespace vlim::test {

// Where a callback ran: the process's pool ("cb"), the callback pool of
// `engine` ("pool"), or a thread of another role (its name).
inline std::string c_thread(VlimEngine* engine) {
  if (ffi::cb_pool().running_in_this_thread()) return "cb";
  if (engine != nullptr && engine->sync.callback_pool() &&
      engine->sync.callback_pool()->running_in_this_thread()) {
    return "pool";
  }
  return thread_role_name(current_thread_role());
}

// A host message record over texts the test keeps.
struct CMessageRecord {
  std::string target = "peer";
  std::string object_name = "VL:TxtMsg";
  std::string content = R"({"content":"hello"})";
  std::string uid;
  VlimMessageBox box{};
  CMessageRecord() = default;
  CMessageRecord(const CMessageRecord&) = delete;
  CMessageRecord& operator=(const CMessageRecord&) = delete;
  VlimMessageBox* get(std::int32_t conv_type = 1) {
    box = VlimMessageBox{};
    box.conv_type = conv_type;
    box.target_id = target.data();
    box.object_name = object_name.data();
    box.content = content.data();
    box.message_uid = uid.empty() ? nullptr : uid.data();
    box.direction = 1;
    box.sent_status = 30;
    return &box;
  }
};

class CMessageCalls : public CBuiltEngine {
 protected:
  void SetUp() override { vmsp.on_publish("", Answer{.msg_uid = "server-uid"}); }

  // The test's C engine, its store in folder `store` of the test's folder
  // (with `encrypted`, encrypted) and its files (sent media, downloads) in
  // the test's folder, connected.
  VlimEngine* connected(const std::string& store = "c-store", bool encrypted = false,
                        Timeouts timeouts = fixture_timeouts()) {
    VlimEngineBuilder* builder = builder_for_servers(true, store);
    EXPECT_EQ(vlim_engine_builder_set_file_path(builder, (dir.path() / "files").c_str()), 0);
    EXPECT_EQ(vlim_engine_builder_set_db_encrypted(builder, encrypted), 0);
    return connected(builder, std::move(timeouts));
  }
  // The test's C engine built from `builder` (consumed), connected.
  VlimEngine* connected(VlimEngineBuilder* builder, Timeouts timeouts = fixture_timeouts()) {
    return connected_own(builder, std::move(timeouts), true);
  }
  // A C engine built from `builder` (consumed), connected: with `keep`, the
  // test's, else one the test destroys itself.
  VlimEngine* connected_own(VlimEngineBuilder* builder, Timeouts timeouts = fixture_timeouts(),
                            bool keep = false) {
    VlimEngine* engine = build(builder, std::move(timeouts));
    if (keep) keep_engine(engine);
    keep_secret(kFixtureToken);
    auto& done = outliving<CCallRecorder>();
    vlim_engine_connect(
        engine, kFixtureToken, 0, &done,
        [](void* c, std::int32_t code, const char*) { recorder_of(c).add(c, code, ""); });
    EXPECT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.calls().at(0).code, 0);
    return engine;
  }

  // The post requests the server received, in order.
  std::vector<pb::PbPostMessageRequest> posts() {
    std::vector<pb::PbPostMessageRequest> out;
    for (const auto& f : vmsp.frames()) {
      if (f.type != frame_type::kPublish) continue;
      pb::PbPostMessageRequest request;
      if (request.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }
};

}  // namespace vlim::test
