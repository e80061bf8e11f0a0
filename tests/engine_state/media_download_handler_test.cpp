#include "engine/src/network/http/download/media_download_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using Op = DownloadHandlerOperation;

// The host's side: what its handler was given, kept for the test to answer.
struct Host {
  std::mutex mutex;
  std::condition_variable called_cv;
  bool called = false;
  std::optional<MessageBox> message;
  DownloadProgress progress;
  MediaDownloadReply reply;
  // Held by the handler object: expires when the engine releases it.
  std::weak_ptr<int> handler_alive;

  MediaDownloadHandler handler() {
    auto alive = std::make_shared<int>(0);
    handler_alive = alive;
    return [this, alive](MessageBox m, DownloadProgress p, MediaDownloadReply r) {
      std::lock_guard lock(mutex);
      message = std::move(m);
      progress = std::move(p);
      reply = std::move(r);
      called = true;
      called_cv.notify_all();
    };
  }
  void wait_called() {
    std::unique_lock lock(mutex);
    called_cv.wait(lock, [&] { return called; });
  }
  void answer(Result<std::string> outcome) {
    MediaDownloadReply r;
    {
      std::lock_guard lock(mutex);
      r = std::move(reply);
    }
    r(std::move(outcome));
  }
  // Releases the reply unanswered.
  void drop_reply() {
    MediaDownloadReply r;
    std::lock_guard lock(mutex);
    r = std::move(reply);
  }
  void report(std::uint8_t percent) {
    std::lock_guard lock(mutex);
    progress(percent);
  }
};

// Percentages the download passed on.
struct Progress {
  std::mutex mutex;
  std::vector<std::uint8_t> values;
  DownloadProgress sink() {
    return [this](std::uint8_t p) {
      std::lock_guard lock(mutex);
      values.push_back(p);
    };
  }
  std::vector<std::uint8_t> taken() {
    std::lock_guard lock(mutex);
    return values;
  }
};

struct Downloads {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{3};
  test::TestUserDb t{{.encrypted = false}};
  // The registrations of the downloads started, held as their tasks hold
  // them.
  std::vector<MessageContext::DownloadLease> leases;

  explicit Downloads(bool open = true) {
    if (open) {
      EXPECT_TRUE(rt.run(t.engine->db_agent().try_open(t.engine, t.app_folder().string(), "me")));
    }
  }
  ~Downloads() { rt.run(t.engine->db_agent().close()); }

  // A message of a media kind the host registered.
  MessageBox file_message(bool store = true) {
    t.engine->message_context.register_message_type(
        MessageType{"App:File", MessageFlag::Count, true, false, false});
    auto content = t.engine->message_context.get_support_message_content(
        "App:File", R"({"name":"report.pdf","remoteUrl":"https://files.example/report.pdf"})");
    auto m = MessageBox::new_(ConversationType::Private, "peer", "", std::move(content->value()));
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.message_uid = "U-file";
    m.message_cuid = 4711;  // what a write back finds the row by
    m.message_id = 1;
    if (!store) return m;
    return rt.run(t.engine->db_agent().for_host_call().insert_messages({m}, false, false))
        .value()
        .at(0);
  }

  // Registers the message's control channel, as the download task does, and
  // starts the host's download in the login open now.
  std::future<MediaDownloadHandlerEnd> start(const MessageBox& m, Host& host, Progress& progress) {
    leases.push_back(t.engine->message_context.add_file_download_handler(
        get_unique_id_from_message_id(m.message_id)));
    auto login = rt.run(t.engine->db_agent().login());
    return rt.start(run_media_download_handler(t.engine, std::move(login), m,
                                               leases.back().take_control(), host.handler(),
                                               progress.sink()));
  }

  Result<void> operate(const MessageBox& m, Op op) {
    return rt.run(t.engine->message_context.operation_download(
        get_unique_id_from_message_id(m.message_id), op));
  }

  std::string stored_path(const MessageBox& m) {
    auto row = rt.run(t.engine->db_agent().for_host_call().get_message_by_id(m.message_id)).value();
    return row.value().content.content().get_local_path();
  }
};

Result<std::string> outcome_of(const MediaDownloadHandlerEnd& end) {
  EXPECT_TRUE(std::holds_alternative<Result<std::string>>(end));
  return std::get<Result<std::string>>(end);
}

TEST(MediaDownloadHandler, PathReplyIsStoredWithTheMessage) {
  Downloads d;
  Host host;
  Progress progress;
  auto m = d.file_message();
  auto end = d.start(m, host, progress);
  host.wait_called();
  EXPECT_EQ(host.message->message_id, m.message_id);
  EXPECT_EQ(host.message->content.content().get_media_url(), "https://files.example/report.pdf");
  host.report(30);
  host.report(150);  // cut to 100
  host.answer(std::string("/data/app/download/file/report.pdf"));

  EXPECT_EQ(outcome_of(end.get()), "/data/app/download/file/report.pdf");
  EXPECT_EQ(d.stored_path(m), "/data/app/download/file/report.pdf");
  EXPECT_TRUE(host.handler_alive.expired());
  host.report(60);  // after the end: dropped
  EXPECT_EQ(progress.taken(), (std::vector<std::uint8_t>{30, 100}));
  // The download no longer listens.
  EXPECT_EQ(d.operate(m, Op::Pause).error(), EngineError::DownloadTaskNotExist);
}

TEST(MediaDownloadHandler, ErrorOrNoReplyEndsWithoutStoring) {
  auto& dev_log = test::DevLogRecorder::install();
  Downloads d;
  auto m = d.file_message();
  struct Case {
    const char* name;
    bool drop;  // release the reply unanswered
    EngineError expected;
  };
  for (const Case& c : {Case{"error reply", false, EngineError::RequestCanceled},
                        Case{"released reply", true, EngineError::MediaMessageHandlerError}}) {
    SCOPED_TRACE(c.name);
    Host host;
    Progress progress;
    dev_log.take();
    auto end = d.start(m, host, progress);
    host.wait_called();
    if (c.drop) {
      host.drop_reply();
    } else {
      host.answer(std::unexpected(EngineError::RequestCanceled));
    }
    EXPECT_EQ(outcome_of(end.get()).error(), c.expected);
    EXPECT_EQ(d.stored_path(m), "");
    EXPECT_TRUE(host.handler_alive.expired());
    bool recorded = false;
    for (const auto& r : dev_log.take()) {
      recorded = recorded || r.text.starts_with("Error: MediaMessageHandlerError, ");
    }
    EXPECT_EQ(recorded, c.drop);
  }
}

TEST(MediaDownloadHandler, AnOperationEndsTheWaitAndTheLateReplyIsDropped) {
  Downloads d;
  auto m = d.file_message();
  struct Case {
    const char* name;
    std::optional<Op> op;  // none: the channel closes without one
    Op expected;
  };
  for (const Case& c : {Case{"pause", Op::Pause, Op::Pause}, Case{"cancel", Op::Cancel, Op::Cancel},
                        Case{"closed channel", std::nullopt, Op::Pause}}) {
    SCOPED_TRACE(c.name);
    Host host;
    Progress progress;
    auto end = d.start(m, host, progress);
    host.wait_called();
    if (c.op) {
      EXPECT_TRUE(d.operate(m, *c.op));
    } else {
      // Another download of the message takes its place.
      d.leases.push_back(d.t.engine->message_context.add_file_download_handler(
          get_unique_id_from_message_id(m.message_id)));
    }
    auto ended = end.get();
    ASSERT_TRUE(std::holds_alternative<Op>(ended));
    EXPECT_EQ(std::get<Op>(ended), c.expected);
    EXPECT_TRUE(host.handler_alive.expired());
    host.report(50);
    host.answer(std::string("/late/report.pdf"));
    EXPECT_EQ(d.stored_path(m), "");
    EXPECT_TRUE(progress.taken().empty());
  }
}

TEST(MediaDownloadHandler, PathReplyWithoutADatabase) {
  Downloads d(false);
  Host host;
  Progress progress;
  auto m = d.file_message(false);
  auto end = d.start(m, host, progress);
  host.wait_called();
  host.answer(std::string("/data/report.pdf"));
  EXPECT_EQ(outcome_of(end.get()).error(), EngineError::DatabaseNotOpened);
}

// The host's path comes after its login ended and another user's store,
// which numbers its rows alike, was opened: nothing is written, neither
// there nor in the first user's store, and the download ends 30001.
TEST(MediaDownloadHandler, APathReplyAfterItsLoginEndedWritesNowhere) {
  Downloads d;
  const auto open_as = [&d](const char* user) {
    ASSERT_TRUE(
        d.rt.run(d.t.engine->db_agent().try_open(d.t.engine, d.t.app_folder().string(), user)));
  };
  const auto log_out = [&d] {
    auto left = d.rt.run(d.t.engine->db_agent().leave());
    d.rt.run(d.t.engine->db_agent().close_left(std::move(left)));
  };
  open_as("other");
  const auto theirs = d.file_message();
  log_out();
  open_as("me");
  Host host;
  Progress progress;
  auto m = d.file_message();
  ASSERT_EQ(m.message_id, theirs.message_id);
  auto end = d.start(m, host, progress);
  host.wait_called();
  log_out();
  open_as("other");

  host.answer(std::string("/data/report.pdf"));
  EXPECT_EQ(outcome_of(end.get()), std::unexpected(EngineError::ConnectionClosed));
  EXPECT_EQ(d.stored_path(theirs), "");
  log_out();
  open_as("me");
  EXPECT_EQ(d.stored_path(m), "");
}

// The host answers on its own thread while a pause arrives: the download ends
// once, and stores the path exactly when it ends with it.
TEST(MediaDownloadHandler, ReplyRacingAPause) {
  Downloads d;
  auto m = d.file_message();
  std::string stored;
  for (int i = 0; i < 40; ++i) {
    Host host;
    Progress progress;
    auto end = d.start(m, host, progress);
    host.wait_called();
    const std::string path = "/data/report-" + std::to_string(i) + ".pdf";
    std::atomic<bool> go{false};
    // Head starts of either side (or none), so that both outcomes come up.
    const auto hold_back = [&](bool held) {
      while (!go) std::this_thread::yield();
      if (held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::thread replier([&] {
      hold_back(i % 3 == 0);
      host.report(10);
      host.answer(path);
    });
    go = true;
    hold_back(i % 3 == 1);
    auto operating = d.rt.start(d.t.engine->message_context.operation_download(
        get_unique_id_from_message_id(m.message_id), Op::Pause));
    auto operated = operating.get();
    replier.join();
    auto ended = end.get();
    if (std::holds_alternative<Op>(ended)) {
      EXPECT_EQ(std::get<Op>(ended), Op::Pause);
      EXPECT_TRUE(operated);
    } else {
      EXPECT_EQ(outcome_of(ended), path);
      stored = path;
    }
    EXPECT_EQ(d.stored_path(m), stored);
    EXPECT_TRUE(host.handler_alive.expired());
  }
}

}  // namespace
}  // namespace vlim
