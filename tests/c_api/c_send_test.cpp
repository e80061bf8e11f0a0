// The host's sends through the C functions: the boundary's refusals on the
// process's pool, the stored copy before the result, the options as the
// server receives them, and a media send through the host's own upload,
// against a connected engine and the strict link server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_message_calls.h"
#include "vlim.h"

namespace vlim::test::c_send {
namespace {

using namespace std::chrono_literals;

// A 2x2 RGB image.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
    0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38,
    0x21, 0x27, 0x07, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x1f, 0x26, 0x04, 0x11, 0xa2, 0x8f, 0x22,
    0xaf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// What one send's callbacks heard, in order.
struct SendSeen {
  VlimEngine* engine = nullptr;
  CCallRecorder calls;
  std::atomic<int> results{0};
};
void on_result(void* c, std::int32_t code, const VlimMessageBox* m) {
  auto& seen = *static_cast<SendSeen*>(c);
  seen.calls.add(
      c, code,
      "result " + c_thread(seen.engine) + " " +
          (m == nullptr ? "<null>"
                        : std::to_string(m->message_id) + " " + c_text(m->message_uid) + " " +
                              std::to_string(m->sent_status) + " " + c_text(m->content)));
  ++seen.results;
}
void on_saved(void* c, const VlimMessageBox* m) {
  auto& seen = *static_cast<SendSeen*>(c);
  seen.calls.add(c, 0,
                 "saved " + c_thread(seen.engine) + " " + std::to_string(m->message_id) + " " +
                     std::to_string(m->sent_status));
}
void on_progress(void* c, const VlimMessageBox* m, std::int32_t percent) {
  auto& seen = *static_cast<SendSeen*>(c);
  seen.calls.add(c, 0, "progress " + std::to_string(percent) + " " + c_text(m->target_id));
}
// Waits until the send's result came and a little while for any late call.
std::vector<CCall> outcome_of(SendSeen& seen) {
  EXPECT_TRUE(testing::wait_until([&] { return seen.results.load() > 0; }));
  return seen.calls.calls();
}

class CSend : public CMessageCalls {
 protected:
  std::string image_file() {
    const auto path = dir.path() / "photo.png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof(kPng));
    return path.string();
  }
};

// Each refusal reaches the result callback alone, once, on the process's
// pool, with a null message; the stored copy never hears of it.
TEST_F(CSend, RefusalsReachTheResultAloneOnTheProcessPool) {
  VlimEngine* engine = c_engine();
  CMessageRecord text;
  CMessageRecord unknown;
  unknown.object_name = "app:Unknown";
  struct Case {
    const char* name;
    bool media;
    VlimEngine* engine;
    VlimMessageBox* message;
    std::int32_t code;
  };
  const Case cases[] = {
      {"null engine and message", false, nullptr, nullptr,
       VlimEngineError_InvalidArgumentEngineSync},
      {"null engine, media", true, nullptr, text.get(), VlimEngineError_InvalidArgumentEngineSync},
      {"null message", false, engine, nullptr, VlimEngineError_InvalidArgumentMessage},
      {"unregistered name", false, engine, unknown.get(), VlimEngineError_MessageNotRegistered},
      {"media send of a text", true, engine, text.get(),
       VlimEngineError_InvalidArgumentContentNotMedia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& seen = outliving<SendSeen>(engine);
    if (c.media) {
      vlim_engine_send_media_message(c.engine, c.message, nullptr, &seen, on_result, on_saved,
                                     on_progress, nullptr);
    } else {
      vlim_engine_send_message(c.engine, c.message, nullptr, &seen, on_result, on_saved);
    }
    const auto calls = outcome_of(seen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_EQ(calls[0].values, "result cb <null>");
  }
  // A null result callback drops the refusal.
  vlim_engine_send_message(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(posts().empty());
}

// A stored text: its stored copy, then the server's acknowledgement, both
// on the engine's callback pool; the copy never after the result, also
// when many sends run at once.
TEST_F(CSend, AStoredCopyComesBeforeTheAcknowledgedResult) {
  VlimEngine* engine = connected();
  constexpr int kSends = 40;
  auto& sends = outliving<std::vector<std::unique_ptr<SendSeen>>>();
  CMessageRecord text;
  for (int i = 0; i < kSends; ++i) {
    sends.push_back(std::make_unique<SendSeen>());
    sends.back()->engine = engine;
    vlim_engine_send_message(engine, text.get(), nullptr, sends.back().get(), on_result, on_saved);
  }
  for (auto& seen : sends) {
    EXPECT_TRUE(seen->calls.wait_for(2));
    const auto calls = outcome_of(*seen);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].values.substr(0, 11), "saved pool ");
    EXPECT_EQ(calls[1].code, 0);
    EXPECT_EQ(calls[1].values.substr(0, 12), "result pool ");
    EXPECT_NE(calls[1].values.find(" server-uid 30 "), std::string::npos) << calls[1].values;
  }
  EXPECT_EQ(posts().size(), static_cast<std::size_t>(kSends));
}

// A host whose stored-copy callback takes a while, and sends that fail at
// once after their copy was stored (the link is gone): the pool's threads
// take both callbacks together, and still the copy is heard first.
void on_slow_saved(void* c, const VlimMessageBox* m) {
  std::this_thread::sleep_for(20ms);
  on_saved(c, m);
}
TEST_F(CSend, AStoredCopyComesBeforeAnImmediateFailure) {
  VlimEngine* engine = connected();
  // The engine tries to reconnect; the teardown may cut that handshake.
  vmsp_faulty();
  vmsp.on_connect(ConnectAnswer{.silent = true});
  vmsp.close();
  ASSERT_TRUE(testing::wait_until([&] {
    VlimConnectionStatus status{};
    return vlim_engine_get_connection_status(engine, &status) == 0 &&
           status != VlimConnectionStatus_Connected;
  }));
  CMessageRecord text;
  for (int i = 0; i < 10; ++i) {
    auto& seen = outliving<SendSeen>(engine);
    vlim_engine_send_message(engine, text.get(), nullptr, &seen, on_result, on_slow_saved);
    // Both callbacks have run (or the deadline passed) before an assertion
    // may leave.
    EXPECT_TRUE(seen.calls.wait_for(2));
    const auto calls = outcome_of(seen);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].values.substr(0, 6), "saved ");
    EXPECT_EQ(calls[1].code, VlimEngineError_ConnectionClosed);
  }
}

// A send that fails before its message is stored (a media file the engine
// cannot read, a check) brings its message failed, never with the status of
// the host's record (30, sent, here), and no stored copy.
TEST_F(CSend, ASendThatFailsBeforeItIsStoredSaysFailed) {
  VlimEngine* engine = connected();
  const auto not_an_image = dir.path() / "notes.png";
  std::ofstream(not_an_image) << "not an image";
  const std::string missing = (dir.path() / "missing.png").string();
  struct Case {
    const char* name;
    const char* object_name;
    std::string content;
    std::string target;
    bool media;
    std::int32_t code;
  };
  const Case cases[] = {
      {"a missing image", "VL:ImgMsg", R"({"localPath":")" + missing + R"("})", "peer", true,
       VlimEngineError_InvalidArgumentMediaLocalPath},
      {"a missing image, plain send", "VL:ImgMsg", R"({"localPath":")" + missing + R"("})", "peer",
       false, VlimEngineError_InvalidArgumentMediaLocalPath},
      {"a file that is no image", "VL:ImgMsg",
       R"({"localPath":")" + not_an_image.string() + R"("})", "peer", true,
       VlimEngineError_InvalidArgumentMediaLocalPath},
      {"a missing file", "VL:FileMsg", R"({"localPath":")" + missing + R"("})", "peer", true,
       VlimEngineError_InvalidArgumentMediaLocalPath},
      {"a target id over 64 bytes", "VL:TxtMsg", R"({"content":"hi"})", std::string(65, 't'), false,
       VlimEngineError_InvalidArgumentTargetId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMessageRecord message;
    message.object_name = c.object_name;
    message.content = c.content;
    message.target = c.target;
    auto& seen = outliving<SendSeen>(engine);
    if (c.media) {
      vlim_engine_send_media_message(engine, message.get(), nullptr, &seen, on_result, on_saved,
                                     on_progress, nullptr);
    } else {
      vlim_engine_send_message(engine, message.get(), nullptr, &seen, on_result, on_saved);
    }
    const auto calls = outcome_of(seen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    // Its local id 0, no uid, sent_status 20.
    EXPECT_TRUE(calls[0].values.starts_with("result pool 0  20 {")) << calls[0].values;
  }
  EXPECT_TRUE(posts().empty());
}

// The options as the server receives them: none and an empty user list
// both send no users; two ids in a group reach the server; the first flag
// becomes the call-push mark.
TEST_F(CSend, OptionsReachTheServer) {
  VlimEngine* engine = connected();
  CMessageRecord text;
  CMessageRecord group;
  group.target = "group-1";
  char amy[] = "amy";
  char bob[] = "bob";
  char* users[] = {amy, bob};
  VlimSendMessageOption empty{};
  empty.user_ids = users;
  empty.user_id_count = 0;
  VlimSendMessageOption directed{};
  directed.voip_flag = 1;
  directed.user_ids = users;
  directed.user_id_count = 2;
  struct Case {
    VlimMessageBox* message;
    const VlimSendMessageOption* option;
  };
  const Case cases[] = {{text.get(), nullptr}, {text.get(), &empty}, {group.get(3), &directed}};
  for (const auto& c : cases) {
    auto& seen = outliving<SendSeen>(engine);
    vlim_engine_send_message(engine, c.message, c.option, &seen, on_result, nullptr);
    const auto calls = outcome_of(seen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 0) << calls[0].values;
  }
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].specified_users_size(), 0);
  EXPECT_EQ(sent[1].specified_users_size(), 0);
  ASSERT_EQ(sent[2].specified_users_size(), 2);
  EXPECT_EQ(sent[2].specified_users(0), "amy");
  EXPECT_EQ(sent[2].specified_users(1), "bob");
  EXPECT_EQ(sent[2].voip_push() & 1, 1);
  EXPECT_EQ(sent[0].voip_push() & 1, 0);
}

// A send made inside a listener would wait for the engine's own thread: it
// is refused with 99999 on the process's pool and nothing is sent.
TEST_F(CSend, ASendFromAListenerIsRefused) {
  VlimEngine* engine = c_engine();
  struct Probe {
    VlimEngine* engine;
    CMessageRecord text;
    SendSeen seen;
    std::atomic<bool> sent{false};
  };
  auto& probe = outliving<Probe>(engine);
  probe.seen.engine = engine;
  auto listener = [](void* c, std::int32_t) {
    auto& p = *static_cast<Probe*>(c);
    if (p.sent.exchange(true)) return;
    vlim_engine_send_message(p.engine, p.text.get(), nullptr, &p.seen, on_result, on_saved);
  };
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, &probe, listener), 0);
  keep_secret(kFixtureToken);
  auto& done = outliving<CCallRecorder>();
  vlim_engine_connect(engine, kFixtureToken, 0, &done, [](void* c, std::int32_t code, const char*) {
    recorder_of(c).add(c, code, "");
  });
  ASSERT_TRUE(done.wait_for(1));
  const auto calls = outcome_of(probe.seen);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, VlimEngineError_NotSupportedYet);
  EXPECT_EQ(calls[0].values, "result cb <null>");
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, nullptr, nullptr), 0);
  EXPECT_TRUE(posts().empty());
}

// The host's upload handler: what it answers decides the send.
struct HostUpload {
  std::int32_t answer = 0;
  const char* url = nullptr;
  bool keep = false;  // keeps the handle unanswered
  std::mutex mutex;
  std::string role;
  VlimMediaHandlerContext* handle = nullptr;
  VlimMediaResultFunction result = nullptr;
};
void on_upload(void* c, const VlimMessageBox* m, VlimMediaHandlerContext* handle,
               VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  auto& host = *static_cast<HostUpload*>(c);
  {
    std::lock_guard lock(host.mutex);
    host.role = thread_role_name(current_thread_role());
    host.role += m != nullptr && m->message_id > 0 ? " stored" : " unstored";
    host.handle = handle;
    host.result = result;
  }
  if (host.keep) return;
  progress(handle, 50);
  result(handle, host.answer, host.url);
}

// The upload handle's context is the send's host context: one struct for
// both here.
struct MediaSend : SendSeen, HostUpload {};
void on_media_upload(void* c, const VlimMessageBox* m, VlimMediaHandlerContext* handle,
                     VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  on_upload(static_cast<HostUpload*>(static_cast<MediaSend*>(c)), m, handle, progress, result);
}
void on_media_result(void* c, std::int32_t code, const VlimMessageBox* m) {
  on_result(static_cast<SendSeen*>(static_cast<MediaSend*>(c)), code, m);
}
void on_media_saved(void* c, const VlimMessageBox* m) {
  on_saved(static_cast<SendSeen*>(static_cast<MediaSend*>(c)), m);
}
void on_media_progress(void* c, const VlimMessageBox* m, std::int32_t percent) {
  on_progress(static_cast<SendSeen*>(static_cast<MediaSend*>(c)), m, percent);
}

// An image sent through the host's upload: the stored copy, the host's
// progress and, for its answer 0, the result with the host's URL in the
// content; its other answers end the send with their codes.
TEST_F(CSend, AnImageThroughTheHostsUpload) {
  VlimEngine* engine = connected();
  CMessageRecord image;
  image.object_name = "VL:ImgMsg";
  image.content = R"({"localPath":")" + image_file() + R"("})";
  struct Case {
    std::int32_t answer;
    std::int32_t code;
  };
  const Case cases[] = {{0, 0},
                        {1, VlimEngineError_RequestCanceled},
                        {2, VlimEngineError_RequestPaused},
                        {5, VlimEngineError_MediaMessageHandlerError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto& send = outliving<MediaSend>();
    send.SendSeen::engine = engine;
    send.answer = c.answer;
    send.url = "https://files.example/photo.png";
    vlim_engine_send_media_message(engine, image.get(), nullptr, &send, on_media_result,
                                   on_media_saved, on_media_progress, on_media_upload);
    ASSERT_TRUE(send.calls.wait_for(3));
    const auto calls = outcome_of(send);
    EXPECT_EQ(send.role, "RuntimeWorker stored");
    std::vector<std::string> seen;
    for (const auto& call : calls) seen.push_back(call.values.substr(0, call.values.find(' ')));
    // The handler is called once the saved copy was delivered.
    EXPECT_EQ(seen, (std::vector<std::string>{"saved", "progress", "result"}));
    for (const auto& call : calls) {
      if (call.values.starts_with("progress")) EXPECT_EQ(call.values, "progress 50 peer");
    }
    EXPECT_EQ(calls.back().code, c.code);
    const bool has_url =
        calls.back().values.find("https://files.example/photo.png") != std::string::npos;
    EXPECT_EQ(has_url, c.answer == 0) << calls.back().values;
  }
  EXPECT_EQ(posts().size(), 1u);
}

// A host whose upload handler reports progress and then its failure, and
// stays in the handler until the send's result has come: the progress it
// reported before its result reaches the host before the result, not after
// it (a progress bar would move after the send ended).
void on_reporting_upload(void* c, const VlimMessageBox*, VlimMediaHandlerContext* handle,
                         VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  auto& send = *static_cast<MediaSend*>(c);
  progress(handle, 50);
  result(handle, 5, nullptr);
  EXPECT_TRUE(testing::wait_until([&] { return send.results.load() > 0; }));
}
TEST_F(CSend, NoUploadProgressComesAfterTheResult) {
  VlimEngine* engine = connected();
  CMessageRecord image;
  image.object_name = "VL:ImgMsg";
  image.content = R"({"localPath":")" + image_file() + R"("})";
  auto& send = outliving<MediaSend>();
  send.SendSeen::engine = engine;
  vlim_engine_send_media_message(engine, image.get(), nullptr, &send, on_media_result,
                                 on_media_saved, on_media_progress, on_reporting_upload);
  ASSERT_TRUE(send.calls.wait_for(3));
  std::vector<std::string> seen;
  for (const auto& call : send.calls.calls()) {
    seen.push_back(call.values.substr(0, call.values.find(' ')));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), "result");
  EXPECT_EQ(send.calls.calls().back().code, VlimEngineError_MediaMessageHandlerError);
}

// One send's callbacks as the host heard them: "saved" when its callback
// returns, "handler" when the host's upload handler is called, each
// "progress" and the "result".
struct Ordered {
  bool late = false;  // the handler keeps its handle for the test to answer
  std::mutex mutex;
  std::vector<std::string> heard;
  std::atomic<int> results{0};
  VlimMediaHandlerContext* handle = nullptr;
  VlimMediaProgressFunction progress = nullptr;
  VlimMediaResultFunction result = nullptr;

  void add(std::string what) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(what));
  }
};
Ordered& ordered(void* c) {
  return *static_cast<Ordered*>(c);
}
// Takes a moment before it returns, as a host that sets up its state for
// the message does: a handler called meanwhile is heard first.
void ordered_saved(void* c, const VlimMessageBox*) {
  std::this_thread::sleep_for(2ms);
  ordered(c).add("saved");
}
void ordered_result(void* c, std::int32_t code, const VlimMessageBox*) {
  ordered(c).add("result " + std::to_string(code));
  ++ordered(c).results;
}
void ordered_progress(void* c, const VlimMessageBox*, std::int32_t percent) {
  ordered(c).add("progress " + std::to_string(percent));
}
void ordered_upload(void* c, const VlimMessageBox*, VlimMediaHandlerContext* handle,
                    VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  auto& send = ordered(c);
  send.add("handler");
  if (send.late) {
    std::lock_guard lock(send.mutex);
    send.handle = handle;
    send.progress = progress;
    send.result = result;
    return;
  }
  progress(handle, 50);
  result(handle, 0, "https://files.example/photo.png");
}

// Every send path hears its stored copy first, the host's upload handler
// and its progress only once that callback has returned, and the result
// last: the engine's own upload (which the fixture's navigation refuses,
// naming no upload service), and the host's handler answering at once or
// later, from a thread of the host's; 20 sends each.
TEST_F(CSend, ASendsCallbacksComeInOneOrder) {
  VlimEngine* engine = connected();
  CMessageRecord image;
  image.object_name = "VL:ImgMsg";
  image.content = R"({"localPath":")" + image_file() + R"("})";
  enum class Path { EngineUpload, PlainSend, HostAtOnce, HostLate };
  const std::vector<std::string> refused = {
      "saved", "result " + std::to_string(VlimEngineError_NaviReqFailed)};
  const std::vector<std::string> uploaded = {"saved", "handler", "progress 50", "result 0"};
  struct Case {
    const char* name;
    Path path;
    const std::vector<std::string>& heard;
  };
  const Case cases[] = {{"the engine's upload", Path::EngineUpload, refused},
                        {"the engine's upload, plain send", Path::PlainSend, refused},
                        {"the host's upload, answered at once", Path::HostAtOnce, uploaded},
                        {"the host's upload, answered later", Path::HostLate, uploaded}};
  constexpr int kRuns = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(run);
      auto& send = outliving<Ordered>();
      send.late = c.path == Path::HostLate;
      if (c.path == Path::PlainSend) {
        vlim_engine_send_message(engine, image.get(), nullptr, &send, ordered_result,
                                 ordered_saved);
      } else {
        vlim_engine_send_media_message(engine, image.get(), nullptr, &send, ordered_result,
                                       ordered_saved, ordered_progress,
                                       c.path == Path::EngineUpload ? nullptr : ordered_upload);
      }
      if (send.late) {
        ASSERT_TRUE(testing::wait_until([&] {
          std::lock_guard lock(send.mutex);
          return send.handle != nullptr;
        }));
        std::this_thread::sleep_for(10ms);
        send.progress(send.handle, 50);
        send.result(send.handle, 0, "https://files.example/photo.png");
      }
      ASSERT_TRUE(testing::wait_until([&] { return send.results.load() > 0; }));
      std::lock_guard lock(send.mutex);
      ASSERT_EQ(send.heard, c.heard);
    }
  }
  EXPECT_EQ(posts().size(), 2u * kRuns);
}

// What one send's result brought.
struct Told {
  std::atomic<bool> done{false};
  std::int32_t code = -1;
  std::int64_t id = -1;
  std::int32_t status = -1;
  std::string uid;
  std::string content;
};
void on_told(void* c, std::int32_t code, const VlimMessageBox* m) {
  auto& told = *static_cast<Told*>(c);
  told.code = code;
  if (m != nullptr) {
    told.id = m->message_id;
    told.status = m->sent_status;
    told.uid = c_text(m->message_uid);
    told.content = c_text(m->content);
  }
  told.done = true;
}

// A host that builds a new message (message_id 0) from a copy of an earlier
// record sends it with that message's uid: the new send stores its own
// content in a row of its own, as told, whether the server answers it, a
// logout ends it or destroy does, and the earlier message's row stays as it
// was, sent.
TEST_F(CSend, ANewSendCarryingAnotherMessagesUidKeepsARowOfItsOwn) {
  enum class End { Answered, Logout, Destroy };
  struct Case {
    const char* name;
    End end;
    std::int32_t code;
    std::int32_t status;  // of B's row as told and as stored
  };
  const Case cases[] = {
      {"answered", End::Answered, 0, 30},
      {"a NoPush logout before the answer", End::Logout, VlimEngineError_ConnectionClosed, 20},
      {"destroy before the answer", End::Destroy, VlimEngineError_EngineDropped, 10},
  };
  struct Server {
    std::atomic<int> answered{0};
    std::atomic<bool> silent{false};
  };
  auto& server = outliving<Server>();
  vmsp.on_publish("", [&server](const ReceivedFrame&) {
    if (server.silent) return Answer{.silent = true};
    return Answer{.msg_uid = "srv-" + std::to_string(++server.answered)};
  });
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.silent = false;
    const std::string store = "own-row-" + std::to_string(++run);
    VlimEngine* engine = connected(store);
    const std::size_t posted = posts().size();

    CMessageRecord a;
    a.content = R"({"content":"text A"})";
    auto& told_a = outliving<Told>();
    vlim_engine_send_message(engine, a.get(), nullptr, &told_a, on_told, nullptr);
    ASSERT_TRUE(testing::wait_until([&] { return told_a.done.load(); }));
    ASSERT_EQ(told_a.code, 0);
    ASSERT_GE(told_a.id, 1);
    ASSERT_EQ(told_a.status, 30);
    ASSERT_FALSE(told_a.uid.empty());

    server.silent = c.end != End::Answered;
    CMessageRecord b;
    b.content = R"({"content":"text B"})";
    b.uid = told_a.uid;
    auto& told_b = outliving<Told>();
    vlim_engine_send_message(engine, b.get(), nullptr, &told_b, on_told, nullptr);
    if (c.end == End::Logout) {
      ASSERT_TRUE(testing::wait_until([&] { return posts().size() == posted + 2; }));
      auto& disconnected = outliving<CCallRecorder>();
      vlim_engine_disconnect(
          engine, VlimDisconnectMode_NoPush, &disconnected,
          [](void* ctx, std::int32_t code) { recorder_of(ctx).add(ctx, code, ""); });
      ASSERT_TRUE(disconnected.wait_for(1));
    } else if (c.end == End::Destroy) {
      ASSERT_TRUE(testing::wait_until([&] { return posts().size() == posted + 2; }));
      EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);
    }
    ASSERT_TRUE(testing::wait_until([&] { return told_b.done.load(); }));
    if (c.end != End::Destroy) EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);

    EXPECT_EQ(told_b.code, c.code);
    EXPECT_GE(told_b.id, 1);
    EXPECT_NE(told_b.id, told_a.id);
    EXPECT_EQ(told_b.status, c.status);
    EXPECT_EQ(told_b.content, b.content);
    const auto rows = stored_rows_in(dir.path() / store);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows.count(told_a.id), 1u);
    EXPECT_EQ(rows.at(told_a.id).content, a.content);
    EXPECT_EQ(rows.at(told_a.id).send_status, 30);
    EXPECT_EQ(rows.at(told_a.id).uid, told_a.uid);
    ASSERT_EQ(rows.count(told_b.id), 1u);
    EXPECT_EQ(rows.at(told_b.id).content, b.content);
    EXPECT_EQ(rows.at(told_b.id).send_status, c.status);
    // A's uid stays A's: B's row has only the uid the server gave it.
    EXPECT_EQ(rows.at(told_b.id).uid, c.end == End::Answered ? told_b.uid : "");
    EXPECT_NE(rows.at(told_b.id).uid, told_a.uid);
  }
}

// The engine is destroyed while the host's upload runs: the result comes
// once, with EngineDropped, before the destroy returns; the host's answer
// afterwards is discarded.
TEST_F(CSend, ADestroyDuringTheHostsUploadEndsTheSendOnce) {
  VlimEngine* engine = connected();
  CMessageRecord image;
  image.object_name = "VL:ImgMsg";
  image.content = R"({"localPath":")" + image_file() + R"("})";
  auto& send = outliving<MediaSend>();
  send.SendSeen::engine = engine;
  send.keep = true;
  vlim_engine_send_media_message(engine, image.get(), nullptr, &send, on_media_result,
                                 on_media_saved, on_media_progress, on_media_upload);
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(send.mutex);
    return send.handle != nullptr;
  }));
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);
  EXPECT_EQ(send.results.load(), 1);
  const auto calls = send.calls.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().code, VlimEngineError_EngineDropped);
  // Stored SENDING, and left so by destroy: its result says what its row
  // holds, sending (10), which the next connect marks failed.
  EXPECT_NE(calls.back().values.find(" 10 {"), std::string::npos) << calls.back().values;
  send.result(send.handle, 0, "https://late");
  EXPECT_EQ(send.results.load(), 1);
}

}  // namespace
}  // namespace vlim::test::c_send
