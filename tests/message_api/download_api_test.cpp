// The engine handle's downloads (media of stored messages and files by URL,
// with pause and cancel) over a connected engine, a real encrypted user
// database and the in-process file server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transport_fixture.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// What the callbacks of one call heard.
class Heard {
 public:
  EngineSync::DownloadCallback result() {
    return [this](Result<std::string> r) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(r));
      changed_.notify_all();
    };
  }
  UniqueFunction<void(EngineError)> control() {
    return [this](EngineError code) {
      std::lock_guard lock(mutex_);
      results_.push_back(code == EngineError::Success ? Result<std::string>()
                                                      : std::unexpected(code));
      roles_.push_back(current_thread_role());
      changed_.notify_all();
    };
  }
  EngineSync::MessageDownloadProgress message_progress() {
    return [this](std::int64_t id, std::uint8_t percent) {
      std::lock_guard lock(mutex_);
      progress_.push_back(percent);
      ids_.push_back(std::to_string(id));
    };
  }
  Result<std::string> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return !results_.empty(); })) {
      ADD_FAILURE() << "no result";
      return std::unexpected(EngineError::NotSupportedYet);
    }
    return results_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::vector<Result<std::string>> all() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<int> progress() {
    std::lock_guard lock(mutex_);
    return {progress_.begin(), progress_.end()};
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<ThreadRole> roles() {
    std::lock_guard lock(mutex_);
    return roles_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<std::string>> results_;
  std::vector<std::uint8_t> progress_;
  std::vector<std::string> ids_;
  std::vector<ThreadRole> roles_;
};

// A random UUID in hyphenated lower case: version 4, RFC variant.
bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

class DownloadApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::clear_proxies(); }

  DownloadApi()
      : fx(test::test_timeouts(), {}, 4, true,
           InnerMessageContentRegister::support_message_type()) {}

  void SetUp() override {
    ASSERT_TRUE(fx.connect_user());
    handle.emplace(EngineSync::new_(EngineAsync(fx.engine)));
    file_ = test::generated_file(64 * 1024);
    serve(false);
  }
  void TearDown() override {
    handle.reset();
    EXPECT_TRUE(fx.server.no_errors());
    EXPECT_EQ(http.errors(), std::vector<std::string>{});
  }

  // Serves the file in ranges; ranged answers stall half-way when `stall`.
  void serve(bool stall) {
    http.handle([file = file_, stall](const test::HttpRequestRecord& request) {
      auto reply = test::range_reply(file, request);
      if (stall && request.header("Range")) reply.as(test::HttpReply::Mode::StallMidBody);
      return reply;
    });
  }

  std::int64_t stored_file_message(const std::string& url, const std::string& local_path = "") {
    std::string json = R"({"name":"a.pdf","fileUrl":")" + url + R"(")";
    if (!local_path.empty()) json += R"(,"localPath":")" + local_path + R"(")";
    json += "}";
    auto content = fx.engine->message_context.get_support_message_content("VL:FileMsg", json);
    auto m = MessageBox::new_(ConversationType::Private, "peer", "", std::move(content->value()));
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.message_uid = "U" + std::to_string(++stored_);
    return fx.store_message(std::move(m));
  }

  // Every record of `tag`.
  std::vector<logging::LogInfo> records(std::string_view tag) {
    std::vector<logging::LogInfo> out;
    for (auto& r : fx.logs->all()) {
      if (r.tag == tag) out.push_back(std::move(r));
    }
    return out;
  }
  bool cut(std::string_view target) {
    for (const auto& r : http.requests()) {
      if (r.target == target && r.header("Range")) return true;
    }
    return false;
  }
  template <class Cond>
  static bool eventually(Cond holds) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test::TransportFixture fx;
  test::HttpTestServer http;
  std::optional<EngineSync> handle;
  std::string file_;
  int stored_ = 0;
};

TEST_F(DownloadApi, MediaOfAStoredMessage) {
  const std::int64_t id = stored_file_message(http.url("/files/report.pdf"));
  Heard heard;
  handle->download_media_message(id, heard.result(), heard.message_progress(), std::nullopt);
  const auto path = heard.wait();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "report.pdf");
  EXPECT_TRUE(test::read_file(*path) == file_);
  const auto progress = heard.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(heard.ids().front(), std::to_string(id));
  // The call's records share its trace id.
  ASSERT_TRUE(fx.logs->wait_for("P-download_media_message-R", "report.pdf"));
  const auto t = records("P-download_media_message-T");
  ASSERT_EQ(t.size(), 1u);
  for (const auto* tag : {"P-download_media_message-S", "P-download_media_message-R"}) {
    for (const auto& r : records(tag)) EXPECT_EQ(r.trace_id, t[0].trace_id) << tag;
  }

  // Its file is there now: the path at once, nothing fetched.
  const auto requests = http.requests().size();
  Heard again;
  handle->download_media_message(id, again.result(), {}, std::nullopt);
  EXPECT_EQ(again.wait(), path);
  EXPECT_EQ(http.requests().size(), requests);

  // Message id 0 from all three.
  Heard zero;
  handle->download_media_message(0, zero.result(), {}, std::nullopt);
  handle->pause_download_media_message(0, zero.control());
  handle->cancel_download_media_message(0, zero.control());
  ASSERT_TRUE(eventually([&] { return zero.count() == 3; }));
  for (const auto& r : zero.all()) {
    EXPECT_EQ(r, std::unexpected(EngineError::InvalidArgumentMessageId));
  }
}

TEST_F(DownloadApi, PauseAndCancelOfAMediaDownload) {
  serve(true);
  const std::int64_t id = stored_file_message(http.url("/big.bin"));
  Heard running;
  handle->download_media_message(id, running.result(), {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return cut("/big.bin"); }));
  Heard second;
  handle->download_media_message(id, second.result(), {}, std::nullopt);
  EXPECT_EQ(second.wait(), std::unexpected(EngineError::DownloadRequestExist));

  Heard paused;
  handle->pause_download_media_message(id, paused.control());
  EXPECT_TRUE(paused.wait());
  EXPECT_EQ(paused.roles(), std::vector<ThreadRole>{ThreadRole::JobThread});
  EXPECT_EQ(running.wait(), std::unexpected(EngineError::RequestPaused));
  Heard none;
  handle->pause_download_media_message(id, none.control());
  EXPECT_EQ(none.wait(), std::unexpected(EngineError::InvalidArgumentMessageId));

  // Again, then cancelled: nothing of it stays.
  Heard resumed;
  handle->download_media_message(id, resumed.result(), {}, std::nullopt);
  ASSERT_TRUE(
      eventually([&] { return fx.engine->message_context.download_handler_ids().size() == 1; }));
  Heard cancelled;
  handle->cancel_download_media_message(id, cancelled.control());
  EXPECT_TRUE(cancelled.wait());
  EXPECT_EQ(resumed.wait(), std::unexpected(EngineError::RequestCanceled));
  const std::string unique_id = get_unique_id_from_message_id(id);
  const fs::path folder = fs::path(fx.engine->engine_config().file_path) / "download" / "file";
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(unique_id), std::string::npos) << entry.path();
  }
}

TEST_F(DownloadApi, FilesByUrl) {
  Heard empty;
  const auto made = handle->download_file("", "a.bin", empty.result(), {});
  ASSERT_TRUE(made);
  EXPECT_TRUE(is_uuid_v4(*made)) << *made;
  EXPECT_EQ(empty.wait(), std::unexpected(EngineError::InvalidArgumentMediaUrl));

  Heard saved;
  const auto id =
      handle->download_file(http.url("/f.bin?sig=secret"), "my file!.bin", saved.result(), {});
  ASSERT_TRUE(id);
  EXPECT_NE(*id, *made);
  const auto path = saved.wait();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "my_file_.bin");
  EXPECT_EQ(fs::path(*path).parent_path().filename(), "other");
  EXPECT_TRUE(fx.logs->wait_for("P-file_downloading-S", *id));
  // The URL's query is not recorded.
  for (const auto& r : records("P-download_file-T")) {
    EXPECT_EQ(r.content.find("secret"), std::string::npos) << r.content;
  }

  // Ids that are not one plain file name, for start, pause and cancel.
  for (const std::string bad : {"../x", "a/b", ""}) {
    SCOPED_TRACE(bad);
    Heard heard;
    ASSERT_TRUE(
        handle->download_file_with_unique_id(http.url("/f.bin"), "x.bin", bad, heard.result(), {}));
    handle->pause_download_file(bad, heard.control());
    handle->cancel_download_file(bad, heard.control());
    ASSERT_TRUE(eventually([&] { return heard.count() == 3; }));
    for (const auto& r : heard.all()) {
      EXPECT_EQ(r, std::unexpected(EngineError::InvalidArgumentUniqueId));
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(fx.engine->engine_config().file_path) / "download" / "x.temp"));

  Heard idle;
  handle->pause_download_file("nothing", idle.control());
  handle->cancel_download_file("nothing", idle.control());
  ASSERT_TRUE(eventually([&] { return idle.count() == 2; }));
  EXPECT_EQ(idle.all()[0], std::unexpected(EngineError::DownloadTaskNotExist));
  EXPECT_TRUE(idle.all()[1]);
}

// The engine stops while a download stalls: its callback gets
// EngineDropped, once, before the stop returns.
TEST_F(DownloadApi, EngineStoppedDuringADownload) {
  serve(true);
  Heard heard;
  ASSERT_TRUE(handle->download_file_with_unique_id(http.url("/s.bin"), "s.bin", "stalled",
                                                   heard.result(), {}));
  ASSERT_TRUE(eventually([&] { return cut("/s.bin"); }));
  ASSERT_TRUE(handle->shutdown());
  EXPECT_EQ(heard.count(), 1u);
  EXPECT_EQ(heard.wait(), std::unexpected(EngineError::EngineDropped));
}

}  // namespace
}  // namespace vlim
