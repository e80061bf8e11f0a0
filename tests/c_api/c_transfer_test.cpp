// Read receipts, recall, registration, burn countdowns and transfers
// through the C functions: the boundary's refusals in table order on the
// process's pool, and each result on its thread in the header's shape,
// against a connected engine, the strict link server and a file server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_message_calls.h"
#include "tests/support/http_test_server.h"
#include "vlim.h"

namespace vlim::test::c_transfer {
namespace {

using namespace std::chrono_literals;

// The recorder of a call, with the engine whose pool it tells apart.
struct Seen {
  VlimEngine* engine = nullptr;
  CCallRecorder calls;
};
Seen& seen_of(void* c) {
  return *static_cast<Seen*>(c);
}
void add(void* c, std::int32_t code, const std::string& values) {
  seen_of(c).calls.add(c, code, c_thread(seen_of(c).engine) + " " + values);
}

// One recording function per callback shape.
void on_code(void* c, std::int32_t code) {
  add(c, code, "-");
}
void on_message(void* c, std::int32_t code, const VlimMessageBox* m) {
  add(c, code, m == nullptr ? "<null>" : c_text(m->object_name) + " " + c_text(m->target_id));
}
void on_list(void* c, std::int32_t code, const VlimMessageBox* list, std::int32_t count) {
  std::string values = list == nullptr ? "<null>" : "";
  for (std::int32_t i = 0; i < count; ++i) values += c_text(list[i].message_uid) + ";";
  add(c, code, values + " " + std::to_string(count));
}
void on_readers(void* c, std::int32_t code, std::int32_t total,
                const VlimReadReceiptV2ReaderInfo* readers, std::int32_t count) {
  add(c, code,
      std::to_string(total) + " " + (readers == nullptr ? "<null>" : c_text(readers[0].user_id)) +
          " " + std::to_string(count));
}
void on_recall(void* c, std::int32_t code, const VlimRecallNotificationMessage* n) {
  add(c, code, n == nullptr ? "<null>" : c_text(n->original_object_name));
}
void on_text(void* c, std::int32_t code, const char* text) {
  add(c, code, c_text(text));
}
void on_file_progress(void* c, const char* id, std::int32_t percent) {
  add(c, -2, "progress " + c_text(id) + " " + std::to_string(percent));
}
// A pause or a cancel of a file download under the host's id, from a file
// of its own, and the code the download ends with.
struct DownloadControl {
  std::string id;
  std::string target;
  void (*call)(VlimEngine*, const char*, void*, VlimCodeCallback);
  std::int32_t ends_with;
};
std::vector<DownloadControl> stalled_controls(const std::string& prefix) {
  return {{prefix + "paused", "/" + prefix + "paused.bin", &vlim_engine_pause_download_file,
           VlimEngineError_RequestPaused},
          {prefix + "cancelled", "/" + prefix + "cancelled.bin", &vlim_engine_cancel_download_file,
           VlimEngineError_RequestCanceled}};
}

class CTransfer : public CMessageCalls {
 protected:
  void TearDown() override {
    CMessageCalls::TearDown();
    EXPECT_EQ(http.errors(), std::vector<std::string>{});
  }
  // The one call a recorder heard, once it came.
  static CCall one(Seen& seen) {
    EXPECT_TRUE(seen.calls.wait_for(1));
    auto calls = seen.calls.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? CCall{} : calls.front();
  }
  // Sends a text through the C function and gives the result's values.
  CCall send(VlimEngine* engine, CMessageRecord& record) {
    auto& seen = outliving<Seen>(engine);
    vlim_engine_send_message(engine, record.get(), nullptr, &seen, on_message, nullptr);
    return one(seen);
  }

  HttpTestServer http;
};

// Every refusal of the boundary, in the order of each function's checks:
// the code with empty values, once, on the process's pool; the media
// cancel hands id 0 to the engine, which refuses it in its job.
TEST_F(CTransfer, RefusalsComeInTableOrderOnTheProcessPool) {
  VlimEngine* e = c_engine();
  VlimSendReadReceiptResponseMessageData item{};
  const char* uids[] = {"u1"};
  char* out = nullptr;
  CMessageRecord text;
  struct Case {
    const char* name;
    std::function<void(Seen*)> call;
    std::int32_t code;
    std::string values;
  };
  const std::vector<Case> cases = {
      {"cancel send, null engine",
       [&](Seen* s) { vlim_engine_cancel_send_media_message(nullptr, 1, s, on_code); }, 34401,
       "cb -"},
      {"receipt, null engine",
       [&](Seen* s) {
         vlim_engine_send_read_receipt_message(nullptr, 1, nullptr, nullptr, 0, s, on_message);
       },
       34401, "cb <null>"},
      {"receipt, null target",
       [&](Seen* s) {
         vlim_engine_send_read_receipt_message(e, 1, nullptr, nullptr, 0, s, on_message);
       },
       34210, "cb <null>"},
      {"request, null uid",
       [&](Seen* s) { vlim_engine_send_read_receipt_request(e, nullptr, s, on_code); }, 26009,
       "cb -"},
      {"response, count 0",
       [&](Seen* s) {
         vlim_engine_send_read_receipt_response(e, 3, "g", nullptr, &item, 0, s, on_list);
       },
       34206, "cb <null> 0"},
      {"response, null target and items",
       [&](Seen* s) {
         vlim_engine_send_read_receipt_response(e, 3, nullptr, nullptr, nullptr, 0, s, on_list);
       },
       34210, "cb <null> 0"},
      {"response v2, null uids",
       [&](Seen* s) {
         vlim_engine_send_read_receipt_response_v2(e, 3, "g", nullptr, nullptr, 2, s, on_list);
       },
       34206, "cb <null> 0"},
      {"response v2, negative count",
       [&](Seen* s) {
         vlim_engine_send_read_receipt_response_v2(e, 3, "g", nullptr, uids, -1, s, on_list);
       },
       34206, "cb <null> 0"},
      {"readers, null target",
       [&](Seen* s) {
         vlim_engine_get_read_receipt_v2_readers(e, 3, nullptr, nullptr, nullptr, s, on_readers);
       },
       34210, "cb 0 <null> 0"},
      {"readers, null uid",
       [&](Seen* s) {
         vlim_engine_get_read_receipt_v2_readers(e, 3, "g", nullptr, nullptr, s, on_readers);
       },
       26009, "cb 0 <null> 0"},
      {"recall, null message",
       [&](Seen* s) { vlim_engine_recall_message(e, nullptr, s, on_recall); }, 34243, "cb <null>"},
      {"media download, null engine",
       [&](Seen* s) {
         vlim_engine_download_media_message(nullptr, 1, s, on_text, nullptr, nullptr);
       },
       34401, "cb <null>"},
      {"media pause, id 0",
       [&](Seen* s) { vlim_engine_pause_download_media_message(e, 0, s, on_code); }, 34408, "cb -"},
      {"media cancel, id 0 (the engine's refusal)",
       [&](Seen* s) { vlim_engine_cancel_download_media_message(e, 0, s, on_code); }, 34408,
       "JobThread -"},
      {"file, null URL and name",
       [&](Seen* s) {
         vlim_engine_download_file_with_progress(e, nullptr, nullptr, nullptr, s, on_text, nullptr);
       },
       34235, "cb <null>"},
      {"file, null name",
       [&](Seen* s) {
         vlim_engine_download_file_with_progress(e, "u", nullptr, &out, s, on_text, nullptr);
       },
       33201, "cb <null>"},
      {"file, null out",
       [&](Seen* s) {
         vlim_engine_download_file_with_progress(e, "u", "n", nullptr, s, on_text, nullptr);
       },
       34436, "cb <null>"},
      {"file by id, null id",
       [&](Seen* s) {
         vlim_engine_download_file_with_unique_id(e, nullptr, nullptr, nullptr, s, on_text,
                                                  nullptr);
       },
       34435, "cb <null>"},
      {"file cancel, null id",
       [&](Seen* s) { vlim_engine_cancel_download_file(e, nullptr, s, on_code); }, 34408, "cb -"},
      {"file pause, null id",
       [&](Seen* s) { vlim_engine_pause_download_file(e, nullptr, s, on_code); }, 34408, "cb -"},
      {"burn, null message",
       [&](Seen* s) { vlim_engine_message_begin_destruct(e, nullptr, s, on_code); }, 34243, "cb -"},
      {"burn stop, null engine",
       [&](Seen* s) { vlim_engine_message_stop_destruct(nullptr, text.get(), s, on_code); }, 34401,
       "cb -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& seen = outliving<Seen>(e);
    c.call(&seen);
    const CCall call = one(seen);
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.values, c.values);
  }
  EXPECT_EQ(out, nullptr);

  VlimMessageType kind{};
  EXPECT_EQ(vlim_engine_register_message_types(nullptr, &kind, 1), 34401);
  EXPECT_EQ(vlim_engine_register_message_types(e, nullptr, 1), 34409);
  EXPECT_EQ(vlim_engine_register_message_types(e, &kind, 0), 34409);
}

// A kind the registry does not know is refused before anything is queued;
// once registered, the same record is stored and sent.
TEST_F(CTransfer, ARegisteredKindIsSent) {
  VlimEngine* engine = connected();
  CMessageRecord card;
  card.object_name = "app:Card";
  card.content = R"({"title":"hi"})";
  EXPECT_EQ(send(engine, card).code, VlimEngineError_MessageNotRegistered);
  char name[] = "app:Card";
  VlimMessageType kinds[] = {{name, 1, 0}};
  ASSERT_EQ(vlim_engine_register_message_types(engine, kinds, 1), 0);
  const CCall sent = send(engine, card);
  EXPECT_EQ(sent.code, 0);
  EXPECT_EQ(sent.values, "pool app:Card peer");
  bool posted = false;
  for (const auto& request : posts()) posted = posted || request.object_name() == "app:Card";
  EXPECT_TRUE(posted);
}

// A private read receipt, a recall and the two countdown calls of a sent
// message: each result once, on the engine's pool, in its shape.
TEST_F(CTransfer, ReceiptRecallAndCountdownReachTheirCallbacks) {
  VlimEngine* engine = connected();
  auto& receipt = outliving<Seen>(engine);
  vlim_engine_send_read_receipt_message(engine, 1, "peer", nullptr, 1'700'000'000'000, &receipt,
                                        on_message);
  const CCall r = one(receipt);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.values, "pool VL:ReadNtf peer");

  CMessageRecord text;
  ASSERT_EQ(send(engine, text).code, 0);
  text.uid = "server-uid";
  auto& recall = outliving<Seen>(engine);
  vmsp.on_publish("recallMsg", Answer{});
  vlim_engine_recall_message(engine, text.get(), &recall, on_recall);
  const CCall notice = one(recall);
  EXPECT_EQ(notice.code, 0);
  EXPECT_EQ(notice.values, "pool VL:TxtMsg");

  for (auto* call : {&vlim_engine_message_begin_destruct, &vlim_engine_message_stop_destruct}) {
    auto& done = outliving<Seen>(engine);
    call(engine, text.get(), &done, on_code);
    const CCall c = one(done);
    EXPECT_EQ(c.values, "pool -");
  }
}

// A file from the file server: the unique id written out, each progress
// call carrying it, then the local path on the engine's pool; a stalled
// download paused and another cancelled, their codes on the job thread.
TEST_F(CTransfer, FileDownloadsWithProgressPauseAndCancel) {
  const std::string body(64 * 1024, 'x');
  // The handler owns its copy: a request of a stopped download may still
  // reach the server once this body has returned.
  http.handle([body](const HttpRequestRecord& request) {
    HttpReply reply = HttpReply::with(200, body);
    if (request.target.starts_with("/stall")) reply.as(HttpReply::Mode::StallMidBody);
    return reply;
  });
  VlimEngine* engine = connected();
  auto& file = outliving<Seen>(engine);
  char* id = nullptr;
  vlim_engine_download_file_with_progress(engine, http.url("/f.bin").c_str(), "f.bin", &id, &file,
                                          on_text, on_file_progress);
  ASSERT_NE(id, nullptr);
  const std::string unique_id = id;
  vlim_free_char(id);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& c : file.calls.calls()) {
      if (c.code != -2) return true;
    }
    return false;
  }));
  std::string path;
  int progress = 0;
  for (const auto& c : file.calls.calls()) {
    if (c.code == -2) {
      ++progress;
      EXPECT_EQ(c.values.find("ProgressRelay progress " + unique_id + " "), 0u) << c.values;
    } else {
      EXPECT_EQ(c.code, 0);
      ASSERT_EQ(c.values.substr(0, 5), "pool ");
      path = c.values.substr(5);
    }
  }
  EXPECT_GT(progress, 0);
  std::ifstream saved(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), body);

  // Two stalled downloads under the host's ids, each from a file of its
  // own: one paused, one cancelled.
  for (const auto& c : stalled_controls("stall-")) {
    SCOPED_TRACE(c.id);
    auto& download = outliving<Seen>(engine);
    vlim_engine_download_file_with_unique_id(engine, c.id.c_str(), http.url(c.target).c_str(),
                                             "stall.bin", &download, on_text, nullptr);
    // A request of this download has reached the server: it is running. A
    // request of the one before cannot stand for it: a stopped download's
    // last request may still arrive after its end was reported.
    ASSERT_TRUE(testing::wait_until([&] {
      for (const auto& r : http.requests()) {
        if (r.target == c.target) return true;
      }
      return false;
    }));
    auto& control = outliving<Seen>(engine);
    c.call(engine, c.id.c_str(), &control, on_code);
    const CCall answer = one(control);
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.values, "JobThread -");
    const CCall ended = one(download);
    EXPECT_EQ(ended.code, c.ends_with);
    EXPECT_EQ(ended.values, "pool <null>");
  }
}

// A pause or cancel the host sends as soon as the start has returned reaches
// the download, though it has not sent a request yet: the cancel does not
// pass it by as "nothing running" and leave it to run on.
TEST_F(CTransfer, APauseOrCancelRightAfterTheStartStopsTheDownload) {
  http.handle([](const HttpRequestRecord&) {
    HttpReply reply = HttpReply::with(200, std::string(64 * 1024, 'x'));
    reply.as(HttpReply::Mode::StallMidBody);
    return reply;
  });
  VlimEngine* engine = connected();
  for (const auto& c : stalled_controls("early-")) {
    SCOPED_TRACE(c.id);
    auto& download = outliving<Seen>(engine);
    auto& control = outliving<Seen>(engine);
    vlim_engine_download_file_with_unique_id(engine, c.id.c_str(), http.url(c.target).c_str(),
                                             c.id.c_str(), &download, on_text, nullptr);
    c.call(engine, c.id.c_str(), &control, on_code);
    EXPECT_EQ(one(control).code, 0);
    EXPECT_EQ(one(download).code, c.ends_with);
  }
}

void on_media_progress(void* c, std::int64_t id, std::int32_t percent) {
  add(c, -2, "progress " + std::to_string(id) + " " + std::to_string(percent));
}
// The host's download handler: it reports progress and answers with the
// file it fetched (named by the test through `fetched_path`).
std::string fetched_path;
void on_host_download(void* c, const VlimMessageBox* m, VlimMediaHandlerContext* handle,
                      VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  add(c, -3, "handler " + std::to_string(m->message_id));
  progress(handle, 60);
  result(handle, 0, fetched_path.c_str());
}

// A stored message's media fetched by the host's own handler: the handler
// gets the message, its progress reaches the host's progress callback with
// the message id, and the result carries the path the host gave.
TEST_F(CTransfer, AHostHandlerFetchesAStoredMessagesMedia) {
  VlimEngine* engine = connected();
  char name[] = "app:File";
  VlimMessageType kinds[] = {{name, 1, 1}};
  ASSERT_EQ(vlim_engine_register_message_types(engine, kinds, 1), 0);
  auto& context = *engine->sync.context();
  auto content =
      engine->sync
          .get_support_message_content(
              "app:File", R"({"name":"a.pdf","remoteUrl":"https://files.example/a.pdf"})")
          .value()
          .value()
          .value();
  auto received = MessageBox::new_(ConversationType::Private, "peer", "", std::move(content));
  received.direction = MessageDirection::Receive;
  received.sent_status = SentStatus::RECEIVED;
  received.message_uid = "media-uid";
  auto stored = boost::asio::co_spawn(
      *context.runtime(),
      context.db_agent().for_host_call().insert_messages({received}, false, false),
      boost::asio::use_future);
  ASSERT_EQ(stored.wait_for(60s), std::future_status::ready);
  const std::int64_t id = stored.get().value().at(0).message_id;
  fetched_path = (dir.path() / "fetched.pdf").string();
  std::ofstream(fetched_path) << "host bytes";

  auto& seen = outliving<Seen>(engine);
  vlim_engine_download_media_message(engine, id, &seen, on_text, on_media_progress,
                                     on_host_download);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& c : seen.calls.calls()) {
      if (c.code >= 0) return true;
    }
    return false;
  }));
  ASSERT_TRUE(seen.calls.wait_for(3));
  std::vector<std::string> heard;
  for (const auto& c : seen.calls.calls()) heard.push_back(std::to_string(c.code) + " " + c.values);
  const std::string ids = std::to_string(id);
  EXPECT_EQ(heard, (std::vector<std::string>{"-3 RuntimeWorker handler " + ids,
                                             "-2 ProgressRelay progress " + ids + " 60",
                                             "0 pool " + fetched_path}));
}

}  // namespace
}  // namespace vlim::test::c_transfer
