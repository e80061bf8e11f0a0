// vlim_destroy_engine as a host meets it: calls queued behind the running
// job do not run but complete at once as dropped, so the destroy waits for
// one job and the tasks' own ends, not for the queue; and a destroy called
// from the engine's own threads (a result on the engine's callback pool, a
// disconnect result, a result on the job thread, a listener, the log
// listener, a send's `saved`) succeeds and ends the engine on a thread of
// its own. Either way every callback comes once and no listener, upload
// handler or upload progress is called once destroy has returned.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "common/sql/connection.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_message_calls.h"
#include "tests/support/process_threads.h"
#include "vlim.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Listener calls, and those that came after destroy had returned.
struct ListenerSeen {
  std::atomic<bool> destroy_returned{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
};
void on_listened(void* c, std::int32_t) {
  auto& seen = *static_cast<ListenerSeen*>(c);
  ++seen.calls;
  if (seen.destroy_returned) ++seen.late;
}

void on_code(void* c, std::int32_t code) {
  recorder_of(c).add(c, code, "");
}

class CDestroy : public CMessageCalls {
 protected:
  // The threads running once an engine has connected and been destroyed,
  // so that what stays for the process (its pool, the HTTP driver, the log
  // database) is not taken for what an engine leaves.
  std::set<std::string> threads_after_warm_up() {
    (void)ffi::cb_pool();
    VlimEngine* warm = build_trusted("warm");
    keep_secret(kFixtureToken);
    CCallRecorder connected;
    vlim_engine_connect(
        warm, kFixtureToken, 0, &connected,
        [](void* c, std::int32_t code, const char*) { recorder_of(c).add(c, code, ""); });
    EXPECT_TRUE(connected.wait_for(1));
    EXPECT_EQ(vlim_destroy_engine(warm), 0);
    return thread_ids();
  }
};

// 500 sends queued behind a job that runs: destroy does not run them; their
// results come at once with EngineDropped, while that job still runs; the
// job finishes, and destroy returns once it has, every result delivered
// once and no listener called afterwards. Only the sends that had started
// before the destroy reached the server.
TEST_F(CDestroy, QueuedCallsCompleteAsDroppedWithoutRunning) {
  const auto before = threads_after_warm_up();
  VlimEngine* engine = connected();
  take_engine();
  ListenerSeen listened;
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, &listened, on_listened), 0);
  ASSERT_EQ(vlim_engine_set_cmp_send_listener(engine, &listened, on_listened), 0);

  CMessageRecord text;
  constexpr int kSentBefore = 2;
  for (int i = 0; i < kSentBefore; ++i) {
    CCallRecorder sent;
    vlim_engine_send_message(
        engine, text.get(), nullptr, &sent,
        [](void* c, std::int32_t code, const VlimMessageBox*) { recorder_of(c).add(c, code, ""); },
        nullptr);
    ASSERT_TRUE(sent.wait_for(1));
    ASSERT_EQ(sent.calls().at(0).code, 0);
  }
  auto message = ffi::to_engine(*text.get(), engine->sync, false);
  ASSERT_TRUE(message.has_value());

  // The job that runs when destroy is called.
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  engine->sync.post([&, released = release.get_future()]() mutable -> asio::awaitable<void> {
    started.set_value();
    EXPECT_EQ(released.wait_for(120s), std::future_status::ready);
    finished = true;
    co_return;
  });
  ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);

  constexpr int kQueued = 500;
  std::array<std::atomic<int>, kQueued> results{};
  std::atomic<int> dropped{0}, ran{0}, saved{0}, late{0};
  for (int i = 0; i < kQueued; ++i) {
    engine->sync.send_message(
        *message, std::nullopt,
        [&, i](EngineError code, MessageBox) {
          ++results[i];
          if (listened.destroy_returned) ++late;
          ++(code == EngineError::EngineDropped ? dropped : ran);
        },
        [&](MessageBox) { ++saved; });
  }

  auto destroyed = std::async(std::launch::async, [&] {
    const std::int32_t code = vlim_destroy_engine(engine);
    listened.destroy_returned = true;
    return code;
  });
  EXPECT_TRUE(testing::wait_until([&] { return dropped.load() == kQueued; }));
  EXPECT_FALSE(finished.load());
  release.set_value();
  ASSERT_EQ(destroyed.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), 0);
  EXPECT_TRUE(finished.load());

  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(saved.load(), 0);
  EXPECT_EQ(posts().size(), static_cast<std::size_t>(kSentBefore));
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(results[i].load(), 1) << i;
  EXPECT_EQ(wait_threads_started_since_end(before), std::set<std::string>{});
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(listened.late.load(), 0);
}

// Where the destroying callback runs, and how the test makes the engine
// call it.
enum class From { PoolResult, DisconnectResult, JobThreadResult, StatusListener, LogListener };

struct DestroyCase {
  const char* name;
  From from;
};

// What the destroying callback shares with the test; it outlives the
// engine.
struct Destroyer {
  VlimEngine* engine = nullptr;
  std::atomic<bool> once{false};
  std::promise<std::int32_t> code;
  ThreadRole role = ThreadRole::None;  // where destroy was called
  CCallRecorder pending;               // calls queued just before the destroy
  ListenerSeen listened;
  static constexpr int kPending = 3;

  void destroy() {
    if (once.exchange(true)) return;
    role = current_thread_role();
    for (int i = 0; i < kPending; ++i) vlim_engine_disconnect(engine, 2, &pending, on_code);
    const std::int32_t result = vlim_destroy_engine(engine);
    listened.destroy_returned = true;
    code.set_value(result);
  }
};
Destroyer& destroyer_of(void* c) {
  return *static_cast<Destroyer*>(c);
}

// Called on each of the engine's own threads, destroy returns 0 at once: the
// engine ends on a thread of its own, every callback pending then comes
// once, and no listener is called once destroy has returned.
TEST_F(CDestroy, FromTheEnginesOwnThreads) {
  const DestroyCase cases[] = {
      {"connect result on the callback pool", From::PoolResult},
      {"disconnect result", From::DisconnectResult},
      {"unread count on the job thread", From::JobThreadResult},
      {"connection status listener", From::StatusListener},
      {"log listener", From::LogListener},
  };
  const auto before = threads_after_warm_up();
  keep_secret(kFixtureToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Destroyer d;
    d.engine = build_trusted(std::string("own-") + std::to_string(static_cast<int>(c.from)));
    ASSERT_NE(d.engine, nullptr);
    ASSERT_EQ(vlim_engine_set_database_status_listener(d.engine, &d.listened, on_listened), 0);
    if (c.from != From::StatusListener) {
      ASSERT_EQ(vlim_engine_set_connection_status_listener(d.engine, &d.listened, on_listened), 0);
    }
    CCallRecorder connect;
    switch (c.from) {
      case From::PoolResult:
        vlim_engine_connect(
            d.engine, kFixtureToken, 0, &d,
            [](void* ctx, std::int32_t, const char*) { destroyer_of(ctx).destroy(); });
        break;
      case From::DisconnectResult:
        vlim_engine_disconnect(d.engine, 2, &d,
                               [](void* ctx, std::int32_t) { destroyer_of(ctx).destroy(); });
        break;
      case From::JobThreadResult:
        vlim_engine_get_total_unread_count(d.engine, &d, [](void* ctx, std::int32_t, std::int64_t) {
          destroyer_of(ctx).destroy();
        });
        break;
      case From::StatusListener:
        ASSERT_EQ(vlim_engine_set_connection_status_listener(
                      d.engine, &d, [](void* ctx, std::int32_t) { destroyer_of(ctx).destroy(); }),
                  0);
        vlim_engine_connect(
            d.engine, kFixtureToken, 0, &connect,
            [](void* ctx, std::int32_t code, const char*) { recorder_of(ctx).add(ctx, code, ""); });
        break;
      case From::LogListener: {
        ASSERT_EQ(
            vlim_engine_set_log_listener(
                d.engine, &d, [](void* ctx, const VlimLogInfo*) { destroyer_of(ctx).destroy(); }),
            0);
        char tag[] = "destroy-probe";
        char content[] = "{}";
        const VlimInsertLogInfo record{1, 0, 3, tag, content, 0, nullptr};
        ASSERT_EQ(vlim_engine_insert_log(d.engine, &record), 0);
        break;
      }
    }
    auto code = d.code.get_future();
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
    const std::int32_t got = code.get();
    EXPECT_EQ(got, 0);
    if (c.from == From::JobThreadResult) EXPECT_EQ(d.role, ThreadRole::JobThread);
    if (c.from == From::PoolResult) EXPECT_EQ(d.role, ThreadRole::CallbackPool);
    // Refused, the engine still runs: end it here, so that nothing of it
    // outlives this case.
    if (got != 0) EXPECT_EQ(vlim_destroy_engine(d.engine), 0);

    EXPECT_TRUE(d.pending.wait_for(Destroyer::kPending));
    if (c.from == From::StatusListener) EXPECT_TRUE(connect.wait_for(1));
    EXPECT_EQ(wait_threads_started_since_end(before), std::set<std::string>{});
    const auto pending = d.pending.calls();
    EXPECT_EQ(pending.size(), static_cast<std::size_t>(Destroyer::kPending));
    for (const auto& p : pending) {
      EXPECT_TRUE(p.code == 0 || p.code == VlimEngineError_EngineDropped) << p.code;
    }
    if (c.from == From::StatusListener) EXPECT_EQ(connect.calls().size(), 1u);
    EXPECT_EQ(d.listened.late.load(), 0);
  }
}

// A destroy on the job thread while the log listener waits in a blocking
// call for the queue behind that thread: the call completes as dropped, so
// the listener returns and destroy, which waits for it, does too.
TEST_F(CDestroy, OnTheJobThreadWhileTheLogListenerWaitsForTheQueue) {
  const auto before = threads_after_warm_up();
  struct Scene {
    VlimEngine* engine = nullptr;
    std::atomic<bool> once{false};
    std::atomic<bool> listening{false};
    std::promise<std::int32_t> blocking_code;
    std::promise<std::int32_t> destroyed;
  } s;
  s.engine = build_trusted("log-wait");
  ASSERT_EQ(vlim_engine_set_log_listener(
                s.engine, &s,
                [](void* c, const VlimLogInfo* info) {
                  auto& s = *static_cast<Scene*>(c);
                  if (std::string(info->tag) != "wait-probe" || s.once.exchange(true)) {
                    return;
                  }
                  s.listening = true;
                  char* version = nullptr;
                  const std::int32_t code = vlim_engine_get_sdk_version(s.engine, &version);
                  vlim_free_char(version);
                  s.blocking_code.set_value(code);
                }),
            0);
  vlim_engine_get_total_unread_count(s.engine, &s, [](void* c, std::int32_t, std::int64_t) {
    auto& s = *static_cast<Scene*>(c);
    char tag[] = "wait-probe";
    char content[] = "{}";
    const VlimInsertLogInfo record{1, 0, 3, tag, content, 0, nullptr};
    EXPECT_EQ(vlim_engine_insert_log(s.engine, &record), 0);
    EXPECT_TRUE(testing::wait_until([&] { return s.listening.load(); }));
    s.destroyed.set_value(vlim_destroy_engine(s.engine));
  });
  auto destroyed = s.destroyed.get_future();
  ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), 0);
  auto blocking = s.blocking_code.get_future();
  ASSERT_EQ(blocking.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(blocking.get(), VlimEngineError_EngineDropped);
  EXPECT_EQ(wait_threads_started_since_end(before), std::set<std::string>{});
}

// What each of many sends reported: its code, uid and local id.
struct SendOutcome {
  std::atomic<int> calls{0};
  std::int32_t code = -1;
  std::string uid;
  std::int64_t message_id = 0;
};

// A destroy that cuts sends under way tells a host a message was dropped
// (34400) only when its row is not SENT: every row SENT was reported as
// sent (0) with its uid, also when the destroy came between the stored
// acknowledgement and the result. Many rounds of sends destroyed at once.
TEST_F(CDestroy, ADroppedSendWasNotAcknowledged) {
  auto acks = std::make_shared<std::atomic<int>>(0);
  vmsp.on_publish("", [acks](const ReceivedFrame&) {
    return Answer{.msg_uid = "acked-" + std::to_string(++*acks)};
  });
  keep_secret(kFixtureToken);
  constexpr int kRounds = 6;
  constexpr int kSends = 250;
  std::vector<std::unique_ptr<SendOutcome>> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    connected("cut-sends");
    VlimEngine* engine = take_engine();
    CMessageRecord text;
    for (int i = 0; i < kSends; ++i) {
      auto& outcome = *outcomes.emplace_back(std::make_unique<SendOutcome>());
      vlim_engine_send_message(
          engine, text.get(), nullptr, &outcome,
          [](void* c, std::int32_t code, const VlimMessageBox* m) {
            auto& o = *static_cast<SendOutcome*>(c);
            o.code = code;
            if (m != nullptr) {
              o.uid = m->message_uid != nullptr ? m->message_uid : "";
              o.message_id = m->message_id;
            }
            ++o.calls;
          },
          nullptr);
    }
    // From the test's thread destroy returns once every result has come.
    ASSERT_EQ(vlim_destroy_engine(engine), 0);
  }

  std::map<std::int64_t, const SendOutcome*> by_row;
  int sent = 0;
  int dropped = 0;
  for (const auto& o : outcomes) {
    ASSERT_EQ(o->calls.load(), 1);
    ASSERT_TRUE(o->code == 0 || o->code == VlimEngineError_EngineDropped) << o->code;
    (o->code == 0 ? sent : dropped)++;
    if (o->message_id > 0) by_row[o->message_id] = o.get();
  }
  ASSERT_GT(sent, 0);
  ASSERT_GT(dropped, 0);

  // The user's database, wherever under the store the engine keeps it.
  std::filesystem::path file;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir.path() / "cut-sends")) {
    const auto name = entry.path().filename();
    if (name == kEncryptedDbFileName || name == kPlainDbFileName) file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  common::sql::OpenOptions options;
  if (file.filename() == kEncryptedDbFileName) {
    options.key = user_db_key(kFixtureAppKey, kFixtureUser);
  }
  auto conn = common::sql::Connection::open(file.string(), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().debug();
  auto rows = conn->query_all<std::int64_t, std::int32_t, std::optional<std::string>>(
      "SELECT `id`, `send_status`, `extra_column5` FROM `vlt_message`");
  ASSERT_TRUE(rows.has_value()) << rows.error().debug();
  std::set<std::int64_t> sent_rows;
  for (const auto& [id, status, uid] : *rows) {
    if (status != 30) continue;
    sent_rows.insert(id);
    const auto reported = by_row.find(id);
    ASSERT_NE(reported, by_row.end()) << "row " << id << " is SENT, its send unreported";
    EXPECT_EQ(reported->second->code, 0) << "row " << id << " is SENT";
    EXPECT_EQ(reported->second->uid, uid.value_or("")) << "row " << id;
  }
  for (const auto& [id, o] : by_row) {
    if (o->code == VlimEngineError_EngineDropped) {
      EXPECT_FALSE(sent_rows.contains(id)) << "row " << id << " reported dropped is SENT";
    }
  }
}

// What a media send whose `saved` destroys the engine told the host, and
// what came after destroy had returned.
struct DestroyInSaved {
  VlimEngine* engine = nullptr;
  std::atomic<bool> destroy_returned{false};
  std::atomic<std::int32_t> destroy_code{-1};
  std::atomic<int> handler_calls{0};
  std::atomic<int> late_handler_calls{0};
  std::atomic<int> late_progress{0};
  std::atomic<int> results{0};
  std::atomic<std::int32_t> code{-1};
  std::atomic<std::int32_t> sent_status{-1};
};
DestroyInSaved& in_saved_of(void* c) {
  return *static_cast<DestroyInSaved*>(c);
}

// Destroy asked inside a media send's `saved` returns 0 at once; the upload,
// which would start once `saved` has returned, never does: no call of the
// host's handler nor of `progress` comes after destroy returned, and the
// send ends 34400 with its message as its row stays, sending (10), until
// the next connect marks it failed. Many rounds: the engine's own end races
// the start of the upload.
TEST_F(CDestroy, InsideSavedNoUploadStartsAfterItReturned) {
  keep_secret(kFixtureToken);
  const std::string path = (dir.path() / "report.pdf").string();
  {
    std::ofstream file(path, std::ios::binary);
    file << "%PDF-1.4 a report";
  }
  CMessageRecord media;
  media.object_name = "VL:FileMsg";
  media.content = R"({"name":"report.pdf","localPath":")" + path + R"("})";
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto& scene = outliving<DestroyInSaved>();
    connected("in-saved-" + std::to_string(round));
    scene.engine = take_engine();
    vlim_engine_send_media_message(
        scene.engine, media.get(), nullptr, &scene,
        [](void* c, std::int32_t code, const VlimMessageBox* m) {
          auto& s = in_saved_of(c);
          s.sent_status = m != nullptr ? m->sent_status : -1;
          s.code = code;
          ++s.results;
        },
        [](void* c, const VlimMessageBox*) {
          auto& s = in_saved_of(c);
          s.destroy_code = vlim_destroy_engine(s.engine);
          s.destroy_returned = true;
        },
        [](void* c, const VlimMessageBox*, std::int32_t) {
          auto& s = in_saved_of(c);
          if (s.destroy_returned) ++s.late_progress;
        },
        [](void* c, const VlimMessageBox*, VlimMediaHandlerContext* handle,
           VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
          auto& s = in_saved_of(c);
          ++s.handler_calls;
          if (s.destroy_returned) ++s.late_handler_calls;
          progress(handle, 50);
          result(handle, 0, "https://files.example.com/report.pdf");
        });
    ASSERT_TRUE(testing::wait_until([&] { return scene.results.load() == 1; }));
    EXPECT_EQ(scene.destroy_code.load(), 0);
    EXPECT_EQ(scene.code.load(), VlimEngineError_EngineDropped);
    EXPECT_EQ(scene.sent_status.load(), 10);
    EXPECT_EQ(scene.late_handler_calls.load(), 0) << "of " << scene.handler_calls.load();
    EXPECT_EQ(scene.late_progress.load(), 0);
  }
}

// A `saved` that has not returned holds one of the engine's callback
// threads: destroy from a host thread returns only once it has, and the
// send's result comes once, after it.
TEST_F(CDestroy, FromAHostThreadWaitsForARunningSaved) {
  struct Held {
    std::atomic<bool> in_saved{false};
    std::atomic<bool> release{false};
    CCallRecorder result;
  };
  auto& held = outliving<Held>();
  connected("held-saved");
  VlimEngine* engine = take_engine();
  CMessageRecord text;
  vlim_engine_send_message(
      engine, text.get(), nullptr, &held,
      [](void* c, std::int32_t code, const VlimMessageBox*) {
        static_cast<Held*>(c)->result.add(c, code, "");
      },
      [](void* c, const VlimMessageBox*) {
        auto& h = *static_cast<Held*>(c);
        h.in_saved = true;
        while (!h.release) std::this_thread::sleep_for(1ms);
      });
  ASSERT_TRUE(testing::wait_until([&] { return held.in_saved.load(); }));
  auto destroyed = std::async(std::launch::async, [engine] { return vlim_destroy_engine(engine); });
  EXPECT_EQ(destroyed.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(held.result.calls().empty());
  held.release = true;
  ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), 0);
  const auto results = held.result.calls();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].code == 0 || results[0].code == VlimEngineError_EngineDropped)
      << results[0].code;
}

}  // namespace
}  // namespace vlim::test
