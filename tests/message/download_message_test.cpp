// Downloads of stored media messages and of files by URL, through the
// engine's downloader against the in-process file server or through a host
// download handler, with their pauses and cancels, over a real user
// database.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/download_message.h"
#include "engine/src/network/http/download/download_file_info.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/folder_changes.h"
#include "tests/support/full_disk.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/store_hold.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Op = DownloadHandlerOperation;

constexpr const char* kMediaKind = "App:File";
// Long enough for a sanitized download on a loaded machine; a hang fails.
constexpr auto kDeadline = 120s;

// The results one download reported; each must come exactly once.
class Results {
 public:
  message::DownloadResult callback() {
    return [state = state_](Result<std::string> r) {
      std::lock_guard lock(state->mu);
      state->got.push_back(std::move(r));
      state->cv.notify_all();
    };
  }
  // Waits for the first result; none after the deadline fails the test.
  Result<std::string> wait() {
    std::unique_lock lock(state_->mu);
    const bool came = state_->cv.wait_for(lock, kDeadline, [&] { return !state_->got.empty(); });
    EXPECT_TRUE(came) << "no result";
    if (!came) return std::unexpected(EngineError::NotSupportedYet);
    return state_->got.front();
  }
  // The first result if it comes within `bound`.
  std::optional<Result<std::string>> within(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, bound, [&] { return !state_->got.empty(); })) return {};
    return state_->got.front();
  }
  std::size_t count() {
    std::lock_guard lock(state_->mu);
    return state_->got.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::string>> got;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Percentages {
 public:
  DownloadProgress callback() {
    return [state = state_](std::uint8_t p) {
      std::lock_guard lock(state->mu);
      state->values.push_back(p);
    };
  }
  std::vector<int> values() {
    std::lock_guard lock(state_->mu);
    return {state_->values.begin(), state_->values.end()};
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::uint8_t> values;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A gate that holds the server's answers until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits on the server's thread; opens by itself at the deadline, so a
  // failing test still ends.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, kDeadline, [&] { return open_; });
  }
  bool wait_waiting(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The names in `folder` but the folder's lock file, which is made once and
// stays: what the downloads there left.
std::vector<std::string> left_in(const fs::path& folder) {
  auto names = test::names_in(folder);
  std::erase(names, download_lock_path(folder / "any.temp").filename().string());
  return names;
}

asio::awaitable<void> store_status(std::shared_ptr<EngineContext> engine, ConnectionStatus status) {
  auto guard = co_await engine->status_manager().connection_status().lock();
  *guard = status;
}

class MessageDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::clear_proxies(); }

  MessageDownload() {
    EXPECT_TRUE(rt.run(db().try_open(t.engine, t.app_folder().string(), "me")));
    t.engine->message_context.register_message_type(
        MessageType{kMediaKind, MessageFlag::Count, true, false, false});
    set_connected(true);
    serve(test::generated_file(1024));
  }
  ~MessageDownload() override {
    rt.run(db().close());
    // File work a download left running resumes on the runtime when it
    // ends: the pool is done before the runtime goes.
    asio::query(t.engine->blocking().executor(), asio::execution::context).join();
    rt.stop();
  }
  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  DbAgent& db() { return t.engine->db_agent(); }
  void set_connected(bool on) {
    rt.run(store_status(t.engine,
                        on ? ConnectionStatus::connected() : ConnectionStatus::connecting()));
  }

  // Serves `file` with byte ranges; answers wait for `gate` when given, or
  // stall half-way when `stall` is set.
  void serve(std::string file, std::shared_ptr<Gate> gate = nullptr, bool stall = false) {
    file_ = file;
    server.handle([file = std::move(file), gate, stall](const test::HttpRequestRecord& request) {
      auto reply = test::range_reply(file, request);
      if (gate) gate->pass();
      if (stall) reply.as(test::HttpReply::Mode::StallMidBody);
      return reply;
    });
  }

  // A stored received message of the media kind, unread, with that remote
  // URL and local path.
  MessageBox stored_media(const std::string& url, const std::string& local_path = "") {
    std::string json = R"({"name":"a.pdf","remoteUrl":")" + url + R"(")";
    if (!local_path.empty()) json += R"(,"localPath":")" + local_path + R"(")";
    json += "}";
    auto content = t.engine->message_context.get_support_message_content(kMediaKind, json);
    auto m = MessageBox::new_(ConversationType::Private, "peer", "", std::move(content->value()));
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.is_mark_unread_count = true;
    m.message_uid = "U" + std::to_string(++stored_);
    m.message_cuid = 9000 + stored_;
    return rt.run(db().for_host_call().insert_messages({m}, false, false)).value().at(0);
  }
  std::string stored_path(std::int64_t id) {
    return rt.run(db().for_host_call().get_message_by_id(id))
        .value()
        .value()
        .content.content()
        .get_local_path();
  }

  void download(std::int64_t id, Results& results, Percentages* progress = nullptr,
                std::optional<MediaDownloadHandler> handler = std::nullopt) {
    rt.run(message::download_media_message(t.engine, id, results.callback(),
                                           progress ? progress->callback() : DownloadProgress{},
                                           std::move(handler)));
  }
  void download_file(std::string url, std::string name, std::string unique_id, Results& results) {
    rt.run(message::download_file_with_unique_id(t.engine, std::move(url), std::move(name),
                                                 std::move(unique_id), results.callback(), {}));
  }

  // Starts the download of `m` through the host's handler, which keeps its
  // reply (the future's), or through the engine's transfer, whose
  // answer `gate` holds; returns once it is under way.
  std::future<MediaDownloadReply> download_under_way(const MessageBox& m, Results& results,
                                                     bool by_host, Gate& gate) {
    auto handed = std::make_shared<std::promise<MediaDownloadReply>>();
    auto reply = handed->get_future();
    if (by_host) {
      download(m.message_id, results, nullptr,
               MediaDownloadHandler([handed](MessageBox, DownloadProgress, MediaDownloadReply r) {
                 handed->set_value(std::move(r));
               }));
      EXPECT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
    } else {
      download(m.message_id, results);
      EXPECT_TRUE(gate.wait_waiting(1));
    }
    return reply;
  }

  // Ends the open login and closes its files, as a logout does.
  void log_out() {
    rt.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      auto left = co_await e->db_agent().leave();
      co_await e->db_agent().close_left(std::move(left));
    }(t.engine));
  }
  void log_in(const std::string& user) {
    ASSERT_TRUE(rt.run(db().try_open(t.engine, t.app_folder().string(), user)));
  }

  bool registered(const std::string& unique_id) {
    return rt.run(t.engine->message_context.is_file_download_handler_exist(unique_id));
  }
  // Waits until `holds()` (false at the deadline).
  template <class Cond>
  static bool eventually(Cond holds) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static bool wait_exists(const fs::path& path) {
    return eventually([&] { return fs::exists(path); });
  }

  // The partial file of `m`'s download by `user` (the logged-in "me" by
  // default), and of the file download `unique_id`: the rest of a
  // download's files are named after it.
  fs::path partial_of(const MessageBox& m, const std::string& user = "me") const {
    return message::media_partial_path(t.engine->engine_config(), user, m);
  }
  fs::path file_partial(const std::string& unique_id) const {
    return message::file_partial_path(t.engine->engine_config(), unique_id);
  }

  fs::path files() const { return t.app_folder().parent_path() / "files"; }
  fs::path media_folder() const { return files() / "download" / "file"; }
  fs::path url_folder() const { return files() / "download" / "other"; }
  const std::string& file() const { return file_; }

  test::DevLogRecorder& dev_log = test::DevLogRecorder::install();
  test::HttpTestServer server;
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{3};
  test::TestUserDb t{{.encrypted = false}};

 private:
  std::string file_;
  int stored_ = 0;
};

TEST_F(MessageDownload, AStoredFileIsGivenAtOnceAndAMissingOneIsFetched) {
  const fs::path on_disk = t.app_folder().parent_path() / "have.pdf";
  test::write_file(on_disk, "have");
  const std::string url = server.url("/media/report.pdf?sig=1");
  const auto present = stored_media(url, on_disk.string());
  Results at_once;
  download(present.message_id, at_once);
  EXPECT_EQ(at_once.wait(), on_disk.string());
  EXPECT_TRUE(t.logs().wait_for("P-file_downloading-S", "local_path"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(t.engine->message_context.download_handler_ids().empty());

  // A named file that is gone, then two more messages of the same URL: each
  // saved under a free name, written into its row.
  const std::vector<std::string> names{"report.pdf", "report(1).pdf", "report(2).pdf"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto m = stored_media(url, i == 0 ? (files() / "gone.pdf").string() : "");
    Results results;
    Percentages progress;
    download(m.message_id, results, &progress);
    const fs::path expected = media_folder() / names[i];
    EXPECT_EQ(results.wait(), expected.string());
    EXPECT_TRUE(test::read_file(expected) == file());
    EXPECT_EQ(stored_path(m.message_id), expected.string());
    const auto values = progress.values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    for (std::size_t k = 1; k < values.size(); ++k) EXPECT_GT(values[k], values[k - 1]);
    EXPECT_EQ(results.count(), 1u);
  }
  EXPECT_EQ(left_in(media_folder()),
            (std::vector<std::string>{"report(1).pdf", "report(2).pdf", "report.pdf"}));
}

TEST_F(MessageDownload, SecondStartIsRefusedAndTheHostHandlerTakesOver) {
  auto gate = std::make_shared<Gate>();
  serve(test::generated_file(1024), gate);
  const auto m = stored_media(server.url("/m.bin"));
  const auto unique_id = get_unique_id_from_message_id(m.message_id);
  Results first, second, host_download;
  download(m.message_id, first);
  ASSERT_TRUE(gate->wait_waiting(1));

  download(m.message_id, second);
  EXPECT_EQ(second.wait(), std::unexpected(EngineError::DownloadRequestExist));
  EXPECT_TRUE(registered(unique_id));
  EXPECT_EQ(first.count(), 0u);

  // The host's download replaces the engine's, which ends paused.
  std::promise<MediaDownloadReply> handed;
  MediaDownloadHandler handler = [&handed](MessageBox, DownloadProgress, MediaDownloadReply reply) {
    handed.set_value(std::move(reply));
  };
  download(m.message_id, host_download, nullptr, std::move(handler));
  EXPECT_EQ(first.wait(), std::unexpected(EngineError::RequestPaused));
  auto reply = handed.get_future();
  ASSERT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
  reply.get()("/host/m.bin");
  EXPECT_EQ(host_download.wait(), "/host/m.bin");
  EXPECT_EQ(stored_path(m.message_id), "/host/m.bin");
  EXPECT_FALSE(registered(unique_id));
  // The paused transfer left no partial file.
  EXPECT_FALSE(fs::exists(partial_of(m)));
  gate->open();
}

TEST_F(MessageDownload, PauseKeepsTheResumeDataAndCancelLeavesNothing) {
  const std::string content = test::generated_file(1 << 20);
  serve(content, nullptr, true);
  const auto m = stored_media(server.url("/big.bin"));
  const fs::path partial = partial_of(m);
  const fs::path record = download_record_path(partial);
  const fs::path part = download_part_path(partial, 0);

  Results paused;
  download(m.message_id, paused);
  ASSERT_TRUE(wait_exists(part));
  EXPECT_TRUE(rt.run(message::pause_download_media_message(t.engine, m.message_id)));
  EXPECT_EQ(paused.wait(), std::unexpected(EngineError::RequestPaused));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(part));

  // The next start goes on from there; the answers come whole now.
  serve(content);
  Results resumed;
  download(m.message_id, resumed);
  EXPECT_EQ(resumed.wait(), (media_folder() / "big.bin").string());
  EXPECT_TRUE(test::read_file(media_folder() / "big.bin") == content);

  serve(content, nullptr, true);
  const auto other = stored_media(server.url("/other.bin"));
  const fs::path other_part = download_part_path(partial_of(other), 0);
  Results cancelled;
  download(other.message_id, cancelled);
  ASSERT_TRUE(wait_exists(other_part));
  EXPECT_TRUE(rt.run(message::cancel_download_media_message(t.engine, other.message_id)));
  EXPECT_EQ(cancelled.wait(), std::unexpected(EngineError::RequestCanceled));
  EXPECT_EQ(left_in(media_folder()), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(stored_path(other.message_id), "");
}

TEST_F(MessageDownload, ControlsWithoutARunningDownload) {
  const auto m = stored_media(server.url("/x.bin"));
  const auto unique_id = get_unique_id_from_message_id(m.message_id);
  // Leftovers of interrupted downloads: of the message by this user and of
  // a file id of this app, which go; of another user's message with the
  // same row id, which stay.
  const std::vector<std::pair<fs::path, bool>> leftovers{
      {partial_of(m), true}, {file_partial("f1"), true}, {partial_of(m, "other"), false}};
  std::vector<std::string> kept;
  for (const auto& [partial, goes] : leftovers) {
    fs::create_directories(partial.parent_path());
    for (const auto& path :
         {partial, download_record_path(partial), download_part_path(partial, 1)}) {
      test::write_file(path, "x");
      if (!goes) kept.push_back(path.filename().string());
    }
  }
  // What an older version left under the ids' own names, which goes, and a
  // host's own file of such a name, which no record accounts for and stays.
  const std::vector<std::pair<fs::path, std::string>> older{{media_folder(), unique_id},
                                                            {url_folder(), "f1"}};
  for (const auto& [folder, id] : older) {
    const auto partial = file_service::get_downloading_temp_path(folder, id);
    const auto plan = DownloadFileInfo::new_(id, partial.native(), "http://old/x", 10, 1);
    ASSERT_TRUE(plan.to_file_path(file_service::get_downloading_temp_info_path(folder, id)));
    test::write_file(download_part_path(partial, 0), "01234");
  }
  const auto hosts = file_service::get_downloading_temp_path(media_folder(), unique_id);
  test::write_file(hosts, "the host's own");
  kept.push_back(hosts.filename().string());
  std::sort(kept.begin(), kept.end());
  for (int round = 0; round < 2; ++round) {  // the second finds nothing
    SCOPED_TRACE(round);
    EXPECT_TRUE(rt.run(message::cancel_download_media_message(t.engine, m.message_id)));
    EXPECT_TRUE(rt.run(message::cancel_download_file(t.engine, "f1")));
    EXPECT_EQ(left_in(media_folder()), kept);
    EXPECT_TRUE(left_in(url_folder()).empty());
  }
  EXPECT_EQ(test::read_file(hosts), "the host's own");
  EXPECT_EQ(rt.run(message::pause_download_media_message(t.engine, m.message_id)),
            std::unexpected(EngineError::InvalidArgumentMessageId));
  EXPECT_EQ(rt.run(message::pause_download_file(t.engine, "f1")),
            std::unexpected(EngineError::DownloadTaskNotExist));
}

// The same owner's download in another engine or process holds the owner's
// lock on its files: a start here is refused with DownloadRequestExist,
// asking nothing of the server, a cancel here leaves that download's files
// alone, and once it has let go a start here runs.
TEST_F(MessageDownload, ADownloadTheSameOwnerRunsElsewhereIsRefused) {
  const auto m = stored_media(server.url("/busy.bin"));
  const auto partial = partial_of(m);
  fs::create_directories(media_folder());
  test::write_file(download_part_path(partial, 0), "theirs");
  auto elsewhere = file_service::DownloadLock::take(partial);
  ASSERT_TRUE(elsewhere);

  Results refused;
  download(m.message_id, refused);
  EXPECT_EQ(refused.wait(), std::unexpected(EngineError::DownloadRequestExist));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(rt.run(message::cancel_download_media_message(t.engine, m.message_id)));
  EXPECT_EQ(test::read_file(download_part_path(partial, 0)), "theirs");
  EXPECT_EQ(stored_path(m.message_id), "");

  elsewhere->release();
  Results later;
  download(m.message_id, later);
  EXPECT_EQ(later.wait(), (media_folder() / "busy.bin").string());
  EXPECT_TRUE(test::read_file(media_folder() / "busy.bin") == file());
  EXPECT_EQ(left_in(media_folder()), std::vector<std::string>{"busy.bin"});
}

// A run killed once its file was whole and before it was saved leaves it at
// the owner's partial file, with no record planning it: of a server file
// that may have changed since, it goes, and the next start fetches the file.
TEST_F(MessageDownload, AWholeFileAKilledRunLeftUnsavedIsFetchedAgain) {
  const auto m = stored_media(server.url("/left.bin"));
  fs::create_directories(media_folder());
  test::write_file(partial_of(m), "an older file");
  Results results;
  download(m.message_id, results);
  EXPECT_EQ(results.wait(), (media_folder() / "left.bin").string());
  EXPECT_TRUE(test::read_file(media_folder() / "left.bin") == file());
  EXPECT_EQ(left_in(media_folder()), std::vector<std::string>{"left.bin"});
}

// A small download makes one file and renames it once, to its saved name:
// no lock file or staging file made and removed, no second rename, whatever
// names the server's file.
TEST_F(MessageDownload, ASmallDownloadMakesOneFileAndRenamesItOnce) {
  const std::string content = test::generated_file(4096);
  const test::FileTags tags[] = {test::FileTags::StrongAndDate, test::FileTags::DateOnly};
  int round = 0;
  for (const auto tag : tags) {
    const test::ServedFile served(content, test::kFileLastModified, tag);
    server.handle([&](const test::HttpRequestRecord& r) { return test::range_reply(served, r); });
    // A first download makes the folder, and its lock file, once.
    Results first;
    const std::string warm = "warm" + std::to_string(++round);
    download_file(server.url("/" + warm), warm + ".bin", warm, first);
    ASSERT_TRUE(first.wait());
    test::FolderChanges changes(url_folder());
    const std::string id = "small" + std::to_string(round);
    Results results;
    download_file(server.url("/" + id), id + ".bin", id, results);
    ASSERT_EQ(results.wait(), (url_folder() / (id + ".bin")).string());
    EXPECT_TRUE(test::read_file(url_folder() / (id + ".bin")) == content);
    const auto seen = changes.take();
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].front(), '+');
    EXPECT_EQ(seen[1], seen[0].substr(1) + ">");
    EXPECT_EQ(seen[2], ">" + id + ".bin");
  }
}

// Once a small file's answer is in, it is saved under its name and its
// owner's lock let go where it was written (no other transfer under way
// there): its end waits for no job of the blocking pool, which other work (a
// long store statement, a large merge) may hold meanwhile. Whole (a date
// only) and one-part (a strong tag) alike.
TEST_F(MessageDownload, ASmallDownloadEndsWithoutWaitingForTheBlockingPool) {
  const std::string content = test::generated_file(4096);
  const test::FileTags tags[] = {test::FileTags::StrongAndDate, test::FileTags::DateOnly};
  int round = 0;
  for (const auto tag : tags) {
    SCOPED_TRACE(tag == test::FileTags::DateOnly ? "a date only" : "a strong tag");
    const test::ServedFile served(content, test::kFileLastModified, tag);
    // Holds every thread of the pool from the moment the request comes
    // until the test lets go.
    auto& pool = t.engine->blocking();
    auto held = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.threads()));
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    server.handle([&, held, released](const test::HttpRequestRecord& r) {
      for (std::size_t i = 0; i < pool.threads(); ++i) {
        post_blocking(pool, [held, released] {
          held->count_down();
          released.wait();
        });
      }
      held->wait();
      return test::range_reply(served, r);
    });
    const std::string id = "held" + std::to_string(++round);
    Results results;
    download_file(server.url("/" + id), id + ".bin", id, results);
    const auto told = results.within(30s);
    release->set_value();
    ASSERT_TRUE(told.has_value()) << "the end waited for the pool";
    EXPECT_EQ(*told, (url_folder() / (id + ".bin")).string());
    EXPECT_TRUE(test::read_file(url_folder() / (id + ".bin")) == content);
  }
}

// Small downloads side by side (saved where they were written, or by the
// pool while other transfers are under way): each is told its own whole
// file, and nothing else is left in the folder.
TEST_F(MessageDownload, SmallDownloadsSideBySideAreEachSavedWhole) {
  constexpr int kAtOnce = 8;
  const std::string bytes = test::generated_file(kAtOnce * 4096);
  std::vector<std::unique_ptr<test::ServedFile>> files;
  for (int i = 0; i < kAtOnce; ++i) {
    files.push_back(std::make_unique<test::ServedFile>(
        bytes.substr(static_cast<std::size_t>(i) * 4096, 4096), test::kFileLastModified,
        i % 2 == 0 ? test::FileTags::StrongAndDate : test::FileTags::DateOnly));
  }
  server.handle([&files](const test::HttpRequestRecord& r) {
    const auto slash = r.target.rfind('/');
    const int i = std::stoi(r.target.substr(slash + 2));
    return test::range_reply(*files.at(static_cast<std::size_t>(i)), r);
  });
  std::vector<Results> results(kAtOnce);
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string id = "f" + std::to_string(i);
    download_file(server.url("/" + id), id + ".bin", id, results[i]);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_EQ(results[i].wait(), (url_folder() / name).string()) << i;
    EXPECT_TRUE(test::read_file(url_folder() / name) == files[i]->bytes()) << i;
    EXPECT_EQ(results[i].count(), 1u) << i;
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  auto left = left_in(url_folder());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

TEST_F(MessageDownload, RefusalsComeBeforeAnyWork) {
  const auto m = stored_media(server.url("/x.bin"));
  const fs::path on_disk = t.app_folder().parent_path() / "have.pdf";
  test::write_file(on_disk, "have");
  const auto present = stored_media(server.url("/x.bin"), on_disk.string());

  // Id 0 reads no database: with none open it is still the id's refusal.
  rt.run(db().close());
  Results zero;
  download(0, zero);
  EXPECT_EQ(zero.wait(), std::unexpected(EngineError::InvalidArgumentMessageId));
  EXPECT_EQ(rt.run(message::cancel_download_media_message(t.engine, 0)),
            std::unexpected(EngineError::InvalidArgumentMessageId));
  EXPECT_EQ(rt.run(message::pause_download_media_message(t.engine, -3)),
            std::unexpected(EngineError::InvalidArgumentMessageId));
  Results closed;
  download(m.message_id, closed);
  EXPECT_EQ(closed.wait(), std::unexpected(EngineError::DatabaseNotOpened));
  ASSERT_TRUE(rt.run(db().try_open(t.engine, t.app_folder().string(), "me")));

  struct Case {
    const char* name;
    bool connected;
    std::string url, file_name, unique_id;
    EngineError expected;
  };
  const std::string url = server.url("/f.bin");
  const Case cases[] = {
      {"not connected", false, "", "", "", EngineError::ConnectionClosed},
      {"no url and no name", true, "", "", "id", EngineError::InvalidArgumentMediaUrl},
      {"no name", true, url, "", "id", EngineError::InvalidArgumentFileNameEmpty},
      {"empty id", true, url, "f.bin", "", EngineError::InvalidArgumentUniqueId},
      {"parent id", true, url, "f.bin", "../x", EngineError::InvalidArgumentUniqueId},
      {"nested id", true, url, "f.bin", "a/b", EngineError::InvalidArgumentUniqueId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_connected(c.connected);
    Results results;
    download_file(c.url, c.file_name, c.unique_id, results);
    EXPECT_EQ(results.wait(), std::unexpected(c.expected));
  }
  // Not connected, also for a message whose file is on disk.
  set_connected(false);
  Results offline;
  download(present.message_id, offline);
  EXPECT_EQ(offline.wait(), std::unexpected(EngineError::ConnectionClosed));
  set_connected(true);
  EXPECT_TRUE(server.requests().empty());

  // What a path made from such an id would reach stays untouched.
  const fs::path outside = files() / "download" / "x.temp";
  const fs::path outside_record = files() / "download" / "x_cache_info.txt";
  fs::create_directories(outside.parent_path());
  test::write_file(outside, "keep");
  test::write_file(outside_record, "keep");
  for (const char* id : {"../x", "a/b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rt.run(message::cancel_download_file(t.engine, id)),
              std::unexpected(EngineError::InvalidArgumentUniqueId));
    EXPECT_EQ(rt.run(message::pause_download_file(t.engine, id)),
              std::unexpected(EngineError::InvalidArgumentUniqueId));
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(outside_record));
}

// Told 0, a download's file is saved and its row holds the path; told
// anything else, nothing the engine saved stays: the path that could not be
// written (the store failed, the login ended while the write was held, the
// message was deleted meanwhile) takes its file with it. The host's handler
// is told 0 only with the path in its row as well; its file is its own.
TEST_F(MessageDownload, ADownloadIsToldZeroOnlyWithItsFileAndItsRow) {
  enum class End { Written, StoreFails, LoginEndsInTheWrite, MessageDeleted };
  struct Case {
    const char* name;
    End end;
    std::optional<EngineError> told;  // none: told 0
  };
  const Case cases[] = {
      {"its row written", End::Written, std::nullopt},
      {"the store fails at the write", End::StoreFails, EngineError::DatabaseIOError},
      {"its login ends while the write is held", End::LoginEndsInTheWrite,
       EngineError::ConnectionClosed},
      {"the message deleted before the write", End::MessageDeleted,
       EngineError::InvalidArgumentMessageId},
  };
  int round = 0;
  for (const bool by_host : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(by_host ? "host handler, " : "engine transfer, ") + c.name);
      auto gate = std::make_shared<Gate>();
      serve(test::generated_file(1024), gate);
      const std::string name = "row" + std::to_string(++round) + ".bin";
      const auto m = stored_media(server.url("/" + name));
      const std::string host_path = "/host/" + name;
      Results results;
      auto reply = download_under_way(m, results, by_host, *gate);
      // Outlives every statement that may fire it.
      test::StoreHold hold;
      std::optional<test::FullDisk> disk;
      switch (c.end) {
        case End::Written: break;
        case End::StoreFails: disk.emplace(t.app_folder()); break;
        case End::LoginEndsInTheWrite:
          ASSERT_TRUE(rt.run(hold.install(t.engine, "BEFORE UPDATE ON vlt_message")));
          break;
        case End::MessageDeleted:
          ASSERT_TRUE(rt.run(db().for_host_call().delete_messages_by_ids({m.message_id})));
          break;
      }
      if (by_host) {
        reply.get()(host_path);
      } else {
        gate->open();
      }
      if (c.end == End::LoginEndsInTheWrite) {
        // The path is on its way into the row (the file saved).
        ASSERT_TRUE(hold.wait_entered());
        log_out();
      }
      const auto told = results.wait();
      hold.release();
      if (disk) disk->free_space();
      const fs::path saved = media_folder() / name;
      const std::string path = by_host ? host_path : saved.string();
      if (c.told) {
        EXPECT_EQ(told, std::unexpected(*c.told));
        EXPECT_FALSE(fs::exists(saved)) << "the file of a download told " << c.told->name();
      } else {
        EXPECT_EQ(told, path);
        if (!by_host) EXPECT_TRUE(test::read_file(saved) == file());
      }
      if (c.end == End::LoginEndsInTheWrite) log_in("me");
      if (c.end != End::MessageDeleted) {
        EXPECT_EQ(stored_path(m.message_id), c.told ? "" : path);
      }
      EXPECT_EQ(results.count(), 1u);
      // Nothing else of the download is left either.
      for (const auto& left : left_in(media_folder())) {
        EXPECT_TRUE(left.starts_with("row")) << left;
      }
    }
  }
}

// What a download leaves for later (a pause here) is its owner's and serves
// only the download it was made for: the same user's, of the same message,
// from the same URL. Another user's message of the same row id has files of
// its own: it fetches from the first byte, and the first user's next login
// still goes on from its own. A later download of the same files that is
// anything else (the message's new URL, a file download of the id from
// another URL), or files of the older form named by the id alone, are
// removed and the download fetches from the first byte.
TEST_F(MessageDownload, LeftoversServeOnlyTheDownloadTheyWereMadeFor) {
  const std::string a_bytes = test::generated_file(64 * 1024);
  const std::string b_bytes(a_bytes.rbegin(), a_bytes.rend());
  const std::uint64_t size = a_bytes.size();
  const std::uint64_t stalled_at = size / 2;
  // "/a..." serves A's bytes, "/b..." B's; the first answer after the test
  // arms the stall breaks off half-way.
  auto stall = std::make_shared<std::atomic<bool>>(false);
  server.handle([a_bytes, b_bytes, stall](const test::HttpRequestRecord& request) {
    auto reply = test::range_reply(request.target.starts_with("/a") ? a_bytes : b_bytes, request);
    if (stall->exchange(false)) reply.as(test::HttpReply::Mode::StallMidBody);
    return reply;
  });
  enum class Next { OtherUser, NextLogin, NewUrl, OlderForm, FileOfAnotherUrl, FileOlderForm };
  struct Case {
    const char* name;
    Next next;
    bool resumes;
  };
  const Case cases[] = {
      {"another user's message of the same row id", Next::OtherUser, false},
      {"the same user's message in its next login", Next::NextLogin, true},
      {"the same message with a new URL", Next::NewUrl, false},
      {"files of the older form, named by the id alone", Next::OlderForm, false},
      {"a file download of the same id from another URL", Next::FileOfAnotherUrl, false},
      // A host's own id may have been used before: unlike an id the engine
      // makes, its older files are looked for.
      {"files of the older form, named by a file download's own id", Next::FileOlderForm, false},
  };
  const auto ranges_since = [&](std::size_t asked) {
    std::vector<std::string> ranges;
    const auto all = server.requests();
    for (std::size_t i = asked; i < all.size(); ++i) {
      if (auto range = all[i].header("Range")) ranges.push_back(*range);
    }
    return ranges;
  };
  const auto from = [&](std::uint64_t first) {
    return std::vector<std::string>{"bytes=" + std::to_string(first) + "-" +
                                    std::to_string(size - 1)};
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = std::to_string(++round);
    const bool file = c.next == Next::FileOfAnotherUrl || c.next == Next::FileOlderForm;
    const std::string a_url = server.url("/a" + r + ".bin");
    const std::string b_url = server.url("/b" + r + ".bin");
    const std::string user = "a" + r;
    log_out();
    log_in(user);
    const MessageBox m = file ? MessageBox{} : stored_media(a_url);
    const std::string unique_id = file ? "f" + r : get_unique_id_from_message_id(m.message_id);
    const fs::path folder = file ? url_folder() : media_folder();
    const fs::path partial = file ? file_partial(unique_id) : partial_of(m, user);
    const fs::path record = download_record_path(partial);

    stall->store(true);
    Results paused;
    if (file) {
      download_file(a_url, "a" + r + ".bin", unique_id, paused);
    } else {
      download(m.message_id, paused);
    }
    ASSERT_TRUE(eventually([&] {
      const auto info = DownloadFileInfo::from_file_path(record);
      return info && info->chunk_info_vec.size() == 1 &&
             info->chunk_info_vec[0].downloaded_size == stalled_at;
    }));
    EXPECT_TRUE(rt.run(file ? message::pause_download_file(t.engine, unique_id)
                            : message::pause_download_media_message(t.engine, m.message_id)));
    EXPECT_EQ(paused.wait(), std::unexpected(EngineError::RequestPaused));

    std::int64_t row = m.message_id;
    bool b_file = true;
    switch (c.next) {
      case Next::OtherUser: {
        log_out();
        log_in("b" + r);
        row = stored_media(b_url).message_id;
        ASSERT_EQ(row, m.message_id);
        break;
      }
      case Next::NextLogin:
        log_out();
        log_in(user);
        b_file = false;
        break;
      case Next::NewUrl: {
        auto login = rt.run(db().login());
        ASSERT_TRUE(rt.run(db().set_message_media_url(login, m.conv_type, m.target_id, m.channel_id,
                                                      m.message_id, b_url, "")));
        break;
      }
      case Next::OlderForm:
      case Next::FileOlderForm: {
        // As an older version left them: the record and its part under the
        // id's own names, which served any owner.
        const auto old_partial = file_service::get_downloading_temp_path(folder, unique_id);
        auto info = DownloadFileInfo::from_file_path(record).value();
        info.download_path = old_partial.native();
        info.chunk_info_vec[0].save_path = download_part_path(old_partial, 0).native();
        ASSERT_TRUE(
            info.to_file_path(file_service::get_downloading_temp_info_path(folder, unique_id)));
        fs::rename(download_part_path(partial, 0), download_part_path(old_partial, 0));
        fs::remove(record);
        // A file download fetches the other URL, as its next start does.
        b_file = c.next == Next::FileOlderForm;
        break;
      }
      case Next::FileOfAnotherUrl: break;
    }
    const std::size_t asked = server.requests().size();
    Results next;
    const std::string name = (b_file ? "b" : "a") + r + ".bin";
    if (file) {
      download_file(b_url, name, unique_id, next);
    } else {
      download(row, next);
    }
    EXPECT_EQ(next.wait(), (folder / name).string());
    EXPECT_TRUE(test::read_file(folder / name) == (b_file ? b_bytes : a_bytes));
    if (c.resumes) {
      EXPECT_EQ(ranges_since(asked), from(stalled_at));
    } else {
      EXPECT_EQ(ranges_since(asked), std::vector<std::string>{});
      EXPECT_EQ(server.requests().size() - asked, 1u) << "the file whole, in one answer";
    }
    if (c.next == Next::OtherUser) {
      // The first user's files stay its own, and its next login goes on
      // from them.
      EXPECT_TRUE(fs::exists(record));
      log_out();
      log_in(user);
      const std::size_t again = server.requests().size();
      Results own;
      download(m.message_id, own);
      EXPECT_EQ(own.wait(), (folder / ("a" + r + ".bin")).string());
      EXPECT_TRUE(test::read_file(folder / ("a" + r + ".bin")) == a_bytes);
      EXPECT_EQ(ranges_since(again), from(stalled_at));
    }
    // Nothing of either download is left beside the saved files.
    for (const auto& left : test::names_in(folder)) {
      EXPECT_EQ(left.find(unique_id), std::string::npos) << left;
    }
  }
}

// A finished download writes back only its file's path, into the message's
// own row: the message read while it ran stays read, its conversation's
// count stays 0, and another conversation's message with the same client
// uid (which comes from the peer) is not touched.
TEST_F(MessageDownload, TheWriteBackSetsOnlyThePathOfItsOwnRow) {
  for (const bool by_host : {true, false}) {
    SCOPED_TRACE(by_host ? "host handler" : "engine transfer");
    auto gate = std::make_shared<Gate>();
    serve(test::generated_file(1024), gate);
    const auto m = stored_media(server.url(by_host ? "/host.bin" : "/engine.bin"));
    auto twin = test::text_message("other", "same client uid");
    twin.direction = MessageDirection::Receive;
    twin.sent_status = SentStatus::RECEIVED;
    twin.message_uid = "T" + std::to_string(m.message_id);
    twin.message_cuid = m.message_cuid;
    twin = rt.run(db().for_host_call().insert_messages({twin}, false, false)).value().at(0);
    const auto unread = [&] {
      return rt.run(db().for_host_call().get_unread_count(ConversationType::Private, "peer", ""))
          .value();
    };
    ASSERT_EQ(unread(), 1);
    ASSERT_FALSE(rt.run(db().for_host_call().get_message_by_id(m.message_id))
                     .value()
                     ->received_status.is_read);

    Results results;
    const std::string expected =
        by_host ? "/host/host.bin" : (media_folder() / "engine.bin").string();
    auto reply = download_under_way(m, results, by_host, *gate);
    ASSERT_TRUE(rt.run(
        db().for_host_call().clear_messages_unread_status(ConversationType::Private, "peer", "")));
    ASSERT_EQ(unread(), 0);
    if (by_host) {
      reply.get()(expected);
    } else {
      gate->open();
    }
    EXPECT_EQ(results.wait(), expected);

    const auto after = rt.run(db().for_host_call().get_message_by_id(m.message_id)).value().value();
    EXPECT_TRUE(after.received_status.is_read);
    EXPECT_EQ(after.content.content().get_local_path(), expected);
    EXPECT_EQ(unread(), 0);
    const auto twin_after =
        rt.run(db().for_host_call().get_message_by_id(twin.message_id)).value().value();
    EXPECT_EQ(twin_after.debug(), twin.debug());
  }
}

TEST_F(MessageDownload, HostHandlerOutcomes) {
  const auto m = stored_media(server.url("/h.bin"));
  struct Case {
    const char* name;
    std::optional<EngineError> reported;  // none: the reply is released
    EngineError expected;
  };
  for (const auto& c : {Case{"released", std::nullopt, EngineError::MediaMessageHandlerError},
                        Case{"cancelled by the host", EngineError::RequestCanceled,
                             EngineError::RequestCanceled}}) {
    SCOPED_TRACE(c.name);
    Results results;
    MediaDownloadHandler handler = [&c](MessageBox, DownloadProgress, MediaDownloadReply reply) {
      if (c.reported) reply(std::unexpected(*c.reported));
    };
    download(m.message_id, results, nullptr, std::move(handler));
    EXPECT_EQ(results.wait(), std::unexpected(c.expected));
    EXPECT_EQ(results.count(), 1u);
  }
  EXPECT_EQ(stored_path(m.message_id), "");
}

// A pause or cancel sent as soon as the start of a host's download has
// returned, while the download's task has not run yet (the runtime it was
// started on waits): the download stops with the operation's code, and the
// host is not asked to fetch what is already stopped.
TEST_F(MessageDownload, AHostDownloadStoppedBeforeItsTaskRuns) {
  const auto m = stored_media(server.url("/h.bin"));
  const auto unique_id = get_unique_id_from_message_id(m.message_id);
  struct Case {
    const char* name;
    Op operation;
    EngineError expected;
  };
  for (const auto& c : {Case{"cancel", Op::Cancel, EngineError::RequestCanceled},
                        Case{"pause", Op::Pause, EngineError::RequestPaused}}) {
    SCOPED_TRACE(c.name);
    asio::io_context parked;
    auto parked_work = asio::make_work_guard(parked);
    t.engine->set_runtime(parked.get_executor());
    auto asked = std::make_shared<std::atomic<int>>(0);
    MediaDownloadHandler handler = [asked](MessageBox, DownloadProgress, MediaDownloadReply reply) {
      ++*asked;
      reply("/host/h.bin");
    };
    Results results;
    download(m.message_id, results, nullptr, std::move(handler));
    EXPECT_TRUE(rt.run(c.operation == Op::Cancel
                           ? message::cancel_download_media_message(t.engine, m.message_id)
                           : message::pause_download_media_message(t.engine, m.message_id)));
    EXPECT_EQ(results.count(), 0u);

    std::thread runner([&parked] { parked.run(); });
    EXPECT_EQ(results.wait(), std::unexpected(c.expected));
    parked_work.reset();
    runner.join();
    t.engine->set_runtime(rt.executor());
    EXPECT_EQ(results.count(), 1u);
    EXPECT_EQ(*asked, 0);
    EXPECT_FALSE(registered(unique_id));
  }
  EXPECT_EQ(stored_path(m.message_id), "");
}

// Whatever a download of the engine's transfer is told, it has let go of its
// owner's lock before its callback runs: the same owner's download started
// from the callback is never refused because of it. Checked inside the
// callback, for a download told 0, paused, cancelled, ended by its login
// and failed by the server.
TEST_F(MessageDownload, ADownloadToldItsEndHasLetGoOfItsOwnersLock) {
  // The answer of "/held-<n>" waits for gate n.
  std::array<Gate, 5> gates;
  const std::string file = test::generated_file(1024);
  server.handle([&](const test::HttpRequestRecord& r) {
    if (r.target.starts_with("/missing")) return test::HttpReply::with(404);
    if (r.target.starts_with("/held-")) {
      gates.at(static_cast<std::size_t>(r.target[6] - '0')).pass();
    }
    return test::range_reply(file, r);
  });
  enum class End { Saved, Paused, Cancelled, LoggedOut, Failed };
  struct Case {
    const char* name;
    End end;
    const char* path;
    std::optional<EngineError> told;
  };
  const Case cases[] = {
      {"told 0", End::Saved, "/f.bin", std::nullopt},
      {"paused", End::Paused, "/held-1.bin", EngineError::RequestPaused},
      {"cancelled", End::Cancelled, "/held-2.bin", EngineError::RequestCanceled},
      {"its login ended", End::LoggedOut, "/held-3.bin", EngineError::ConnectionClosed},
      {"the server refused it", End::Failed, "/missing.bin", EngineError::HttpReqFailed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto m = stored_media(server.url(c.path));
    const fs::path partial = partial_of(m);
    auto lock_free = std::make_shared<std::promise<bool>>();
    auto free_in_callback = lock_free->get_future();
    Results results;
    auto told = results.callback();
    rt.run(message::download_media_message(
        t.engine, m.message_id,
        [lock_free, partial, told = std::move(told)](Result<std::string> r) mutable {
          lock_free->set_value(file_service::DownloadLock::take(partial).has_value());
          told(std::move(r));
        },
        {}, std::nullopt));
    if (c.end != End::Saved && c.end != End::Failed) {
      ASSERT_TRUE(gates.at(i).wait_waiting(1));
      if (c.end == End::Paused) {
        EXPECT_TRUE(rt.run(message::pause_download_media_message(t.engine, m.message_id)));
      } else if (c.end == End::Cancelled) {
        EXPECT_TRUE(rt.run(message::cancel_download_media_message(t.engine, m.message_id)));
      } else {
        log_out();
      }
    }
    const auto got = results.wait();
    EXPECT_EQ(got.has_value() ? std::nullopt : std::optional(got.error()), c.told);
    ASSERT_EQ(free_in_callback.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(free_in_callback.get()) << "the lock was still held as the caller heard the end";
    gates.at(i).open();
    if (c.end == End::LoggedOut) log_in("me");
  }
}

TEST_F(MessageDownload, FileDownloadsByUniqueId) {
  auto gate = std::make_shared<Gate>();
  serve(test::generated_file(1024), gate);
  const std::string url = server.url("/docs/f.bin");
  // Two starts at the same moment: one runs, the other is refused.
  Results a, b;
  auto start_a = rt.start(
      message::download_file_with_unique_id(t.engine, url, "f.bin", "same", a.callback(), {}));
  auto start_b = rt.start(
      message::download_file_with_unique_id(t.engine, url, "f.bin", "same", b.callback(), {}));
  start_a.get();
  start_b.get();
  ASSERT_TRUE(eventually([&] { return a.count() + b.count() == 1; }));
  Results& refused = a.count() == 1 ? a : b;
  Results& running = a.count() == 1 ? b : a;
  EXPECT_EQ(refused.wait(), std::unexpected(EngineError::DownloadRequestExist));
  gate->open();
  EXPECT_EQ(running.wait(), (url_folder() / "f.bin").string());
  EXPECT_TRUE(test::read_file(url_folder() / "f.bin") == file());
  EXPECT_EQ(a.count() + b.count(), 2u);

  // A process killed while merging a download leaves its record, its parts
  // and a half-written staging file: the next start of the id completes.
  serve(file(), nullptr, true);
  const fs::path partial = file_partial("killed");
  Results interrupted;
  download_file(url, "g.bin", "killed", interrupted);
  ASSERT_TRUE(wait_exists(partial.string() + "_0"));
  EXPECT_TRUE(rt.run(message::pause_download_file(t.engine, "killed")));
  EXPECT_EQ(interrupted.wait(), std::unexpected(EngineError::RequestPaused));
  test::write_file(download_staging_path(partial), "half");
  serve(file());
  Results after_kill;
  download_file(url, "g.bin", "killed", after_kill);
  EXPECT_EQ(after_kill.wait(), (url_folder() / "g.bin").string());
  EXPECT_TRUE(test::read_file(url_folder() / "g.bin") == file());
  EXPECT_EQ(left_in(url_folder()), (std::vector<std::string>{"f.bin", "g.bin"}));
}

// A download is its login's. User B's store holds six file messages of the
// conversation (rows 1 to 6); user A stores one (row 1 of A's store) and
// asks for its media, through the host's handler or the engine's transfer;
// A logs out and B logs in. Stopped before its task ran or under way, the
// download ends 30001 at A's logout, without waiting for the transfer or
// the host, and its late answer writes nothing: B's rows stay as they were
// and A's row 1 holds no path. One that ended before the logout wrote its
// path into A's row 1 and was told 0.
TEST_F(MessageDownload, ADownloadWritesOnlyIntoItsLoginsStore) {
  enum class When { BeforeItsTaskRuns, UnderWay, AnsweredBeforeTheLogout };
  struct Case {
    const char* name;
    bool by_host;
    When when;
  };
  const Case cases[] = {
      {"host, before its task runs", true, When::BeforeItsTaskRuns},
      {"host, under way", true, When::UnderWay},
      {"host, answered before the logout", true, When::AnsweredBeforeTheLogout},
      {"engine, before its task runs", false, When::BeforeItsTaskRuns},
      {"engine, under way", false, When::UnderWay},
      {"engine, answered before the logout", false, When::AnsweredBeforeTheLogout},
  };
  // At the logout: at once, not once the transfer or the host ends.
  constexpr auto kAtTheLogout = 10s;
  // The uid and content of each row: the path is in the content.
  const auto rows_1_to_6 = [&] {
    std::vector<std::string> rows;
    for (std::int64_t id = 1; id <= 6; ++id) {
      auto row = rt.run(db().for_host_call().get_message_by_id(id));
      rows.push_back(row && *row ? (*row)->message_uid + " " +
                                       (*row)->content.content().encode().value_or("?")
                                 : "none");
    }
    return rows;
  };
  log_out();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "a" + std::to_string(++round);
    const std::string b = "b" + std::to_string(round);
    log_in(b);
    for (int i = 0; i < 6; ++i) stored_media(server.url("/b" + std::to_string(i) + ".bin"));
    const auto b_rows = rows_1_to_6();
    log_out();

    auto gate = std::make_shared<Gate>();
    const std::string name = a + ".bin";
    serve(test::generated_file(4096), c.when == When::UnderWay ? gate : nullptr);
    log_in(a);
    const auto m = stored_media(server.url("/" + name));
    ASSERT_EQ(m.message_id, 1);
    const auto unique_id = get_unique_id_from_message_id(m.message_id);
    const std::string host_path = "/host/" + name;
    const fs::path engine_path = media_folder() / name;
    const std::string told_path = c.by_host ? host_path : engine_path.string();

    // The host answers at once, or once the test says.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto handed = std::make_shared<std::promise<MediaDownloadReply>>();
    auto reply = handed->get_future();
    std::optional<MediaDownloadHandler> handler;
    if (c.by_host) {
      const bool at_once = c.when != When::UnderWay;
      handler = [asked, handed, at_once, host_path](MessageBox, DownloadProgress,
                                                    MediaDownloadReply reply) {
        ++*asked;
        if (at_once) {
          reply(host_path);
        } else {
          handed->set_value(std::move(reply));
        }
      };
    }
    asio::io_context parked;
    auto parked_work = asio::make_work_guard(parked);
    if (c.when == When::BeforeItsTaskRuns) t.engine->set_runtime(parked.get_executor());
    const std::size_t requests = server.requests().size();
    Results results;
    download(m.message_id, results, nullptr, std::move(handler));
    t.engine->set_runtime(rt.executor());

    if (c.when == When::UnderWay) {
      if (c.by_host) {
        ASSERT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
      } else {
        ASSERT_TRUE(gate->wait_waiting(1));
      }
    }
    if (c.when == When::AnsweredBeforeTheLogout) {
      EXPECT_EQ(results.wait(), told_path);
    }
    log_out();
    if (c.when == When::UnderWay) {
      const auto at_logout = results.within(kAtTheLogout);
      EXPECT_TRUE(at_logout) << "no result at the logout";
      if (at_logout) EXPECT_EQ(*at_logout, std::unexpected(EngineError::ConnectionClosed));
      if (!c.by_host) {
        // As a cancel leaves it: nothing another user's row 1 could resume.
        EXPECT_EQ(left_in(media_folder()), std::vector<std::string>{});
      }
    }
    log_in(b);

    // The late answer, after B's login.
    std::thread runner;
    if (c.when == When::BeforeItsTaskRuns) runner = std::thread([&parked] { parked.run(); });
    if (c.when == When::UnderWay) {
      if (c.by_host) {
        reply.get()(host_path);
      } else {
        gate->open();
      }
    }
    const auto told = results.wait();
    parked_work.reset();
    if (runner.joinable()) runner.join();
    EXPECT_EQ(results.count(), 1u);
    if (c.when == When::AnsweredBeforeTheLogout) {
      EXPECT_EQ(told, told_path);
    } else {
      EXPECT_EQ(told, std::unexpected(EngineError::ConnectionClosed));
    }
    if (c.when == When::BeforeItsTaskRuns) {
      EXPECT_EQ(*asked, 0);
      EXPECT_EQ(server.requests().size(), requests);
    }
    // Nothing of the download is left to write.
    ASSERT_TRUE(
        eventually([&] { return t.engine->message_context.download_handler_ids().empty(); }));
    EXPECT_EQ(rows_1_to_6(), b_rows) << "B's rows changed";
    log_out();
    log_in(a);
    EXPECT_EQ(stored_path(m.message_id), told ? told_path : "");
    log_out();
    gate->open();
  }
}

// The runtime of a download the test holds: its task makes no step while
// held. Whatever is still on it at the end is dropped.
class HeldRuntime {
 public:
  HeldRuntime() { resume(); }
  ~HeldRuntime() {
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  void hold() {
    io_.stop();
    runner_.join();
  }
  void resume() {
    io_.restart();
    runner_ = std::thread([this] { io_.run(); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
};

// A start of an id whose download a pause or a cancel has reached while that
// download's task has not cleared up yet (its runtime is held): the start
// waits for that end, sending no request and touching no file before, then
// goes on from what the pause kept, or afresh after the cancel deleted
// everything. Each reports once and nothing of the first is left.
TEST_F(MessageDownload, AStartWaitsUntilTheStoppedDownloadOfItsIdHasClearedUp) {
  const std::string content = test::generated_file(64 * 1024);
  const std::string whole = "bytes=0-" + std::to_string(content.size() - 1);
  struct Case {
    const char* name;
    bool media;
    Op operation;
    EngineError expected;
  };
  const Case cases[] = {
      {"file, paused", false, Op::Pause, EngineError::RequestPaused},
      {"file, cancelled", false, Op::Cancel, EngineError::RequestCanceled},
      {"media, paused", true, Op::Pause, EngineError::RequestPaused},
      {"media, cancelled", true, Op::Cancel, EngineError::RequestCanceled},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first answer stalls half-way; the others come whole.
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    server.handle([content, stalled](const test::HttpRequestRecord& request) {
      auto reply = test::range_reply(content, request);
      if (!stalled->exchange(true)) {
        reply.as(test::HttpReply::Mode::StallMidBody);
      }
      return reply;
    });
    const std::string name = "held" + std::to_string(++round) + ".bin";
    const std::string url = server.url("/" + name);
    const MessageBox m = c.media ? stored_media(url) : MessageBox{};
    const std::string unique_id =
        c.media ? get_unique_id_from_message_id(m.message_id) : "held" + std::to_string(round);
    const fs::path folder = c.media ? media_folder() : url_folder();
    const fs::path partial = c.media ? partial_of(m) : file_partial(unique_id);
    const fs::path record = download_record_path(partial);
    const auto start = [&](Results& results) {
      if (c.media) {
        download(m.message_id, results);
      } else {
        download_file(url, name, unique_id, results);
      }
    };
    const auto stop = [&] {
      if (c.media) {
        return rt.run(c.operation == Op::Pause
                          ? message::pause_download_media_message(t.engine, m.message_id)
                          : message::cancel_download_media_message(t.engine, m.message_id));
      }
      return rt.run(c.operation == Op::Pause ? message::pause_download_file(t.engine, unique_id)
                                             : message::cancel_download_file(t.engine, unique_id));
    };

    HeldRuntime held;
    t.engine->set_runtime(held.executor());
    Results first;
    start(first);
    t.engine->set_runtime(rt.executor());
    // Under way, with bytes on record; then its task is held.
    ASSERT_TRUE(eventually([&] {
      const auto info = DownloadFileInfo::from_file_path(record);
      return info && !info->chunk_info_vec.empty() && info->chunk_info_vec[0].downloaded_size > 0;
    }));
    held.hold();
    const std::size_t requests = server.requests().size();

    ASSERT_TRUE(stop());
    Results next;
    start(next);
    // Until the first has ended, the next one waits: as the developer log
    // tells, without a request or a result of its own.
    bool waits = false;
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : dev_log.take()) {
        waits = waits ||
                r.text.find("starts once the earlier one of its id has ended") != std::string::npos;
      }
      return waits || next.count() > 0 || server.requests().size() > requests;
    }));
    EXPECT_EQ(next.count(), 0u);
    EXPECT_EQ(server.requests().size(), requests);

    held.resume();
    EXPECT_EQ(first.wait(), std::unexpected(c.expected));
    const auto saved = next.wait();
    EXPECT_EQ(saved, (folder / name).string()) << (saved ? "" : saved.error().name());
    EXPECT_TRUE(test::read_file(folder / name) == content);
    if (c.media) EXPECT_EQ(stored_path(m.message_id), (folder / name).string());
    std::vector<std::string> ranges;
    const auto all = server.requests();
    for (std::size_t i = requests; i < all.size(); ++i) {
      if (auto range = all[i].header("Range")) ranges.push_back(*range);
    }
    EXPECT_EQ(server.requests().size() - requests, 1u);
    if (c.operation == Op::Pause) {
      ASSERT_EQ(ranges.size(), 1u);
      EXPECT_NE(ranges[0], whole) << "the resume data the pause kept were not used";
    } else {
      EXPECT_EQ(ranges, std::vector<std::string>{}) << "afresh: the file in one answer";
    }
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(next.count(), 1u);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(partial.string() + "_0"));
    EXPECT_TRUE(t.engine->message_context.download_handler_ids().empty());
  }
}

// Many downloads of a few ids, paused, cancelled and started again at
// random: each reports once, and nothing lands outside the download folders.
TEST_F(MessageDownload, ConcurrentStartsPausesAndCancels) {
  serve(test::generated_file(64 * 1024));
  std::mt19937 random(20261215);
  std::vector<Results> results(50);
  std::vector<std::future<Result<void>>> controls;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string id = "id" + std::to_string(i % 10);
    rt.start(message::download_file_with_unique_id(t.engine, server.url("/c/" + id), id + ".bin",
                                                   id, results[i].callback(), {}));
    switch (random() % 3) {
      case 0: controls.push_back(rt.start(message::pause_download_file(t.engine, id))); break;
      case 1: controls.push_back(rt.start(message::cancel_download_file(t.engine, id))); break;
      default: break;
    }
  }
  // A cancel may wait for a download of its id that is still ending.
  for (auto& control : controls) {
    ASSERT_EQ(control.wait_for(kDeadline), std::future_status::ready);
    const auto done = control.get();
    EXPECT_TRUE(done || done.error() == EngineError::DownloadTaskNotExist) << done.error();
  }
  for (auto& r : results) {
    const auto outcome = r.wait();
    if (!outcome) {
      EXPECT_TRUE(outcome.error() == EngineError::RequestPaused ||
                  outcome.error() == EngineError::RequestCanceled ||
                  outcome.error() == EngineError::DownloadRequestExist)
          << outcome.error();
    }
  }
  for (auto& r : results) EXPECT_EQ(r.count(), 1u);
  EXPECT_TRUE(t.engine->message_context.download_handler_ids().empty());
  for (const auto& entry : fs::recursive_directory_iterator(files())) {
    if (entry.is_regular_file())
      EXPECT_EQ(entry.path().parent_path(), url_folder()) << entry.path();
  }
}

// The engine stops while two transfers stall half-way (a media download
// and a file download): its runtime is stopped and destroyed
// as the engine's teardown does it, and each download reports EngineDropped,
// once.
TEST(MessageDownloadStop, TransfersCutByTheEngineStopReportOnce) {
  test::clear_proxies();
  test::TestUserDb t{{.encrypted = false}};
  // The server's handler reads these until the server is gone.
  const std::string big = test::generated_file(1 << 20);
  const std::string small = big.substr(0, 4096);
  test::HttpTestServer server;
  server.handle([&](const test::HttpRequestRecord& request) {
    auto reply = test::range_reply(request.target.starts_with("/small") ? small : big, request);
    reply.as(test::HttpReply::Mode::StallMidBody);
    return reply;
  });
  auto rt = std::make_unique<testing::Runtime>(3);
  ASSERT_TRUE(rt->run(t.engine->db_agent().try_open(t.engine, t.app_folder().string(), "me")));
  t.engine->message_context.register_message_type(
      MessageType{kMediaKind, MessageFlag::Count, true, false, false});
  rt->run(store_status(t.engine, ConnectionStatus::connected()));
  auto content = t.engine->message_context.get_support_message_content(
      kMediaKind, R"({"name":"a.bin","remoteUrl":")" + server.url("/big.bin") + R"("})");
  auto m = MessageBox::new_(ConversationType::Private, "peer", "", std::move(content->value()));
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.message_uid = "U1";
  const auto stored =
      rt->run(t.engine->db_agent().for_host_call().insert_messages({m}, false, false)).value();

  Results media;
  Results file;
  rt->run(message::download_media_message(t.engine, stored.at(0).message_id, media.callback(), {},
                                          std::nullopt));
  rt->run(message::download_file_with_unique_id(t.engine, server.url("/small.bin"), "s.bin",
                                                "stalled", file.callback(), {}));
  // Both transfers are under way, their answers stalled half-way.
  ASSERT_TRUE(testing::wait_until([&] {
    bool big_cut = false;
    bool small_cut = false;
    for (const auto& r : server.requests()) {
      (r.target == "/big.bin" ? big_cut : small_cut) = true;
    }
    return big_cut && small_cut;
  }));
  EXPECT_EQ(media.count() + file.count(), 0u);

  // The engine's teardown: the runtime stops, file work under way ends, the
  // engine's spawns go to a context that never runs, the runtime goes.
  rt->stop();
  asio::query(t.engine->blocking().executor(), asio::execution::context).join();
  asio::io_context parked;
  t.engine->set_runtime(parked.get_executor());
  rt.reset();

  EXPECT_EQ(media.wait(), std::unexpected(EngineError::EngineDropped));
  EXPECT_EQ(file.wait(), std::unexpected(EngineError::EngineDropped));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(media.count(), 1u);
  EXPECT_EQ(file.count(), 1u);
}

}  // namespace
}  // namespace vlim
