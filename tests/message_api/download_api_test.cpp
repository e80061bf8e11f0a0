// The engine handle's downloads: the media of stored messages and files by
// URL, with pause and cancel, over a real engine connected to the link test
// server and an in-process file server that answers byte ranges.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/download/download_file_info.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMediaKind = "App:File";

// What the callbacks of one call heard, with the thread of each. Made with
// std::make_shared: its callbacks keep it alive.
class Heard : public std::enable_shared_from_this<Heard> {
 public:
  EngineSync::DownloadCallback result() {
    return [self = shared_from_this()](Result<std::string> r) { self->add(std::move(r)); };
  }
  // Folds the answer to a pause or cancel into the same list as download results: Success is kept
  // as an empty string, another code as the error. A control call that went well is therefore
  // compared with Result<std::string>().
  UniqueFunction<void(EngineError)> control() {
    return [self = shared_from_this()](EngineError code) {
      self->add(code == EngineError::Success ? Result<std::string>() : std::unexpected(code));
    };
  }
  EngineSync::MessageDownloadProgress message_progress() {
    // The numeric id is turned into text so that message and file downloads can share one list of
    // progress ids.
    return [self = shared_from_this()](std::int64_t id, std::uint8_t percent) {
      self->progress(std::to_string(id), percent);
    };
  }
  EngineSync::FileDownloadProgress file_progress() {
    return [self = shared_from_this()](std::string id, std::uint8_t percent) {
      self->progress(std::move(id), percent);
    };
  }

  // The first result (EngineDropped, with a test failure, when none came).
  Result<std::string> wait() {
    if (!wait_count(1)) return std::unexpected(EngineError::EngineDropped);
    // The result stays in the list, so waiting again returns the same first one.
    std::lock_guard lock(mutex_);
    return results_.front();
  }
  // Asks for at least n results, so a surplus one goes unnoticed here. Tests that need exactly one
  // compare the whole of results() instead.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, 60s, [&] { return results_.size() >= n; })) return true;
    ADD_FAILURE() << "fewer than " << n << " results came";
    return false;
  }
  // Returns a copy made under the lock, because callbacks may still add results from other threads
  // while the test compares.
  std::vector<Result<std::string>> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  // Entry i belongs to entry i of results(), since add() appends to both under one lock.
  std::vector<ThreadRole> roles() {
    std::lock_guard lock(mutex_);
    return roles_;
  }
  // Progress reports: the id each named and the percentages.
  std::vector<std::string> progress_ids() {
    std::lock_guard lock(mutex_);
    return progress_ids_;
  }
  std::vector<int> percentages() {
    std::lock_guard lock(mutex_);
    return percentages_;
  }
  std::vector<ThreadRole> progress_roles() {
    std::lock_guard lock(mutex_);
    return progress_roles_;
  }

 private:
  void add(Result<std::string> r) {
    {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(r));
      // Read inside the callback, because the role belongs to the calling thread; asked for later,
      // it would be that of the test's own thread.
      roles_.push_back(current_thread_role());
    }
    changed_.notify_all();
  }
  void progress(std::string id, std::uint8_t percent) {
    // The three lists grow together under the lock, so one index describes one report. Nobody is
    // notified, as wait_count looks only at results_.
    std::lock_guard lock(mutex_);
    progress_ids_.push_back(std::move(id));
    percentages_.push_back(percent);
    progress_roles_.push_back(current_thread_role());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<std::string>> results_;
  std::vector<ThreadRole> roles_;
  std::vector<std::string> progress_ids_;
  std::vector<int> percentages_;
  std::vector<ThreadRole> progress_roles_;
};

// A random UUID in hyphenated lower case: version 4, RFC variant.
bool is_uuid_v4(const std::string& text) {
  // 32 hex digits and 4 hyphens make 36; checking the length first also keeps the fixed indexes
  // below in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant sets the top two bits to 10, which leaves 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Gives a bare code the full result type, so that std::vector{failed(code)} deduces a list that
// compares with results().
Result<std::string> failed(EngineError code) {
  return std::unexpected(code);
}

// Connects a user to the link test server and serves one generated file over HTTP. A test stores a
// message or picks a URL, starts a download, and follows it through the Heard it gets back, the
// server's request list, the download folders and, after shut_down, the engine's records.
class DownloadApi : public test::EngineFixture {
 protected:
  void SetUp() override {
    connect_user();
    // Has to come before stored_media, which asks the engine to build content of this kind.
    engine().register_message_type(MessageType{kMediaKind, MessageFlag::Count, true, false, false});
    file_ = test::generated_file(256 * 1024);
    serve(false);
  }
  void TearDown() override {
    // The base teardown runs first, so that server errors it brings about are counted as well.
    EngineFixture::TearDown();
    EXPECT_EQ(http.errors(), std::vector<std::string>{});
  }

  // Serves the file whole and in ranges; answers stall half-way when
  // `stall`.
  void serve(bool stall) {
    // The handler keeps its own copy of the bytes and of the flag and ignores the path asked for:
    // every URL on this server yields the same file. Tests switch between stalling and complete
    // answers by calling serve again.
    http.handle([file = file_, stall](const test::HttpRequestRecord& request) {
      auto reply = test::range_reply(file, request);
      if (stall) reply.as(test::HttpReply::Mode::StallMidBody);
      return reply;
    });
  }
  // A received message of the media kind stored with that URL and local
  // path; its local id.
  std::int64_t stored_media(const std::string& url, const std::string& local_path = "") {
    // The JSON is joined as plain text without escaping, so the URL and the path must not hold
    // quotes or backslashes.
    std::string json = R"({"name":"a.pdf","remoteUrl":")" + url + R"(")";
    if (!local_path.empty()) json += R"(,"localPath":")" + local_path + R"(")";
    json += "}";
    // Three layers are unwrapped, and a missing one throws, which fails the test here instead of
    // storing a message without its content.
    auto content = engine().get_support_message_content(kMediaKind, json).value().value().value();
    auto m = MessageBox::new_(ConversationType::Private, "peer", "", std::move(content));
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    // The counter gives each message of a test a uid of its own: U1, U2 and so on.
    m.message_uid = "U" + std::to_string(++stored_);
    return test::store(*context(), std::move(m)).message_id;
  }
  std::string stored_path(std::int64_t id) {
    // Reads the row back from the database, not a message held by the test. The id must be stored,
    // as the look-up is dereferenced unchecked.
    return test::stored_by_id(*context(), id)->content.content().get_local_path();
  }
  // Passes no host handler, so the engine fetches the file itself. Returns without waiting; the
  // caller waits on the Heard.
  std::shared_ptr<Heard> download(std::int64_t id) {
    auto heard = std::make_shared<Heard>();
    engine().download_media_message(id, heard->result(), heard->message_progress(), std::nullopt);
    return heard;
  }
  // Takes the member pointer so that pause and cancel share one helper. It waits for the answer of
  // the control call only: the download it acts on reports its own end through its own Heard,
  // which tests wait for separately.
  std::shared_ptr<Heard> control(void (EngineSync::*call)(std::int64_t,
                                                          UniqueFunction<void(EngineError)>) const,
                                 std::int64_t id) {
    auto heard = std::make_shared<Heard>();
    (engine().*call)(id, heard->control());
    heard->wait();
    return heard;
  }
  std::shared_ptr<Heard> control(void (EngineSync::*call)(std::string,
                                                          UniqueFunction<void(EngineError)>) const,
                                 const std::string& id) {
    auto heard = std::make_shared<Heard>();
    (engine().*call)(id, heard->control());
    heard->wait();
    return heard;
  }
  std::shared_ptr<Heard> download_file(const std::string& url, const std::string& name,
                                       const std::string& unique_id) {
    auto heard = std::make_shared<Heard>();
    // Expects the start to be accepted even for an id or a URL the engine turns down: that refusal
    // arrives through the callback, not as the return value.
    EXPECT_TRUE(engine().download_file_with_unique_id(url, name, unique_id, heard->result(),
                                                      heard->file_progress()));
    return heard;
  }
  // True once a request for `target` has come.
  bool requested(std::string_view target) {
    // Polls the server's list until a deadline. With stalling answers, a request seen here means
    // that the download is under way and cannot finish.
    return testing::wait_until([&] {
      for (const auto& r : http.requests()) {
        if (r.target == target) return true;
      }
      return false;
    });
  }

  // The resume record of the download `id` in `folder` (named by the id and
  // its owner), or an empty path.
  static fs::path record_of(const fs::path& folder, const std::string& id) {
    for (const auto& name : test::names_in(folder)) {
      // The owner part between the two fixed ends is not known here, so only the ends are matched.
      // The dot after the id keeps "mine" from finding the record of "mine2".
      if (name.starts_with(id + ".") && name.ends_with("_cache_info.txt")) return folder / name;
    }
    return {};
  }
  // True once the resume record of download `id` in `folder` holds some
  // fetched bytes: a pause then keeps them for the next start.
  static bool recorded(const fs::path& folder, const std::string& id) {
    return testing::wait_until([&] {
      // The path is looked up anew on each try, since the record may not exist at first. While no
      // info can be read the sum stays 0 and the polling goes on.
      const auto info = DownloadFileInfo::from_file_path(record_of(folder, id));
      std::uint64_t fetched = 0;
      if (info) {
        for (const auto& chunk : info->chunk_info_vec) fetched += chunk.downloaded_size;
      }
      return fetched > 0;
    });
  }
  // Whether the ranged requests since the first `since` went on from the
  // kept bytes: some asked a range, none from the file's first byte, and
  // none asked the whole file.
  bool went_on_from_kept(std::size_t since) {
    // The argument is the length of the request list taken before the restart: with 3 requests so
    // far, checking begins at index 3. When nothing was requested since, the answer is false.
    const auto all = http.requests();
    bool ranged_any = false;
    for (std::size_t i = since; i < all.size(); ++i) {
      const auto header = all[i].header("Range");
      if (!header) return false;
      const auto range = test::parse_range_header(*header);
      // A range from byte 0 would fetch the beginning again; with 40 bytes kept from the start,
      // the next range has to begin at 40.
      if (!range || range->first == 0) return false;
      ranged_any = true;
    }
    return ranged_any;
  }

  fs::path files() const { return context()->engine_config().file_path; }
  // Message media and files by URL go to different folders, so records and leftovers must be
  // looked for in the one that fits the call.
  fs::path media_folder() const { return files() / "download" / "file"; }
  fs::path url_folder() const { return files() / "download" / "other"; }
  // The temporary files of a download in `folder` (partial file, resume
  // information, chunks).
  static std::vector<std::string> leftovers(const fs::path& folder, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& name : test::names_in(folder)) {
      // A plain prefix match, without the dot that record_of asks for, so that every kind of
      // temporary file is found. Ids used in one test must not be prefixes of each other: "kept"
      // would also list the files of "kept2".
      if (name.starts_with(id)) out.push_back(name);
    }
    return out;
  }

  test::HttpTestServer http;
  std::string file_;
  int stored_ = 0;
};

TEST_F(DownloadApi, MediaOfAStoredMessageWithItsRecords) {
  const std::int64_t id = stored_media(http.url("/files/report.pdf"));
  auto heard = download(id);
  const auto path = heard->wait();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), media_folder() / "report.pdf");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print 256 KiB of file content on a
  // mismatch.
  EXPECT_TRUE(test::read_file(*path) == file_);
  EXPECT_EQ(stored_path(id), *path);
  EXPECT_EQ(heard->roles(), std::vector<ThreadRole>{ThreadRole::CallbackPool});
  ASSERT_FALSE(heard->percentages().empty());
  EXPECT_EQ(heard->percentages().back(), 100);
  EXPECT_EQ(heard->progress_ids().front(), std::to_string(id));
  EXPECT_EQ(heard->progress_roles().front(), ThreadRole::ProgressRelay);

  // Its file is there now: that path at once, nothing fetched.
  const auto requests = http.requests().size();
  EXPECT_EQ(download(id)->wait(), path);
  EXPECT_EQ(http.requests().size(), requests);

  // Two more messages of the same URL name: free names, stored as used.
  const std::int64_t second = stored_media(http.url("/other/report.pdf"));
  const std::int64_t third = stored_media(http.url("/third/report.pdf"));
  // Each download is waited for before the next begins, so the names are taken in order:
  // report.pdf exists, then report(1).pdf does too, and the third gets report(2).pdf.
  EXPECT_EQ(download(second)->wait(), (media_folder() / "report(1).pdf").string());
  EXPECT_EQ(download(third)->wait(), (media_folder() / "report(2).pdf").string());
  EXPECT_EQ(stored_path(third), (media_folder() / "report(2).pdf").string());

  // The records are read once the engine has stopped, when no call can add to them any more.
  shut_down();
  const auto calls = records("P-download_media_message-T");
  // The first download, its repeat that fetched nothing, and one call each for the second and
  // third message.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].content, R"({"message_id":)" + std::to_string(id) + "}");
  const auto results = records("P-download_media_message-R");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].trace_id, calls[0].trace_id);
  EXPECT_EQ(results[0].content, R"({"result":")" + *path + R"("})");
  const auto reports = records("P-download_media_message-S");
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) {
    // The comma after the id keeps message 1 from matching a report of message 12.
    if (r.content.find(R"("message_id":)" + std::to_string(id) + ",") != std::string::npos) {
      EXPECT_EQ(r.trace_id, calls[0].trace_id);
    }
  }
  // The downloads ran one after another, so the first report on record must be the first one this
  // callback heard.
  EXPECT_EQ(reports.front().content, R"({"message_id":)" + std::to_string(id) + R"(,"progress":)" +
                                         std::to_string(heard->percentages().front()) + "}");
}

TEST_F(DownloadApi, MessageIdZeroIsRefusedByAllThree) {
  auto started = download(0);
  EXPECT_EQ(started->wait(), failed(EngineError::InvalidArgumentMessageId));
  for (auto call :
       {&EngineSync::pause_download_media_message, &EngineSync::cancel_download_media_message}) {
    auto heard = control(call, 0);
    // Comparing the whole list also shows that the refused call answered exactly once.
    EXPECT_EQ(heard->results(), std::vector{failed(EngineError::InvalidArgumentMessageId)});
    EXPECT_EQ(heard->roles(), std::vector<ThreadRole>{ThreadRole::JobThread});
  }
  shut_down();
  EXPECT_EQ(contents("P-pause_download_media_message-R"),
            std::vector<std::string>{R"({"result":"InvalidArgumentMessageId"})"});
  EXPECT_EQ(contents("P-cancel_download_media_message-T"),
            std::vector<std::string>{R"({"message_id":0})"});
}

TEST_F(DownloadApi, PausedMediaDownloadsResumeAndCanceledOnesLeaveNothing) {
  // Answers that stall half-way keep a download running with some bytes received, for as long as
  // the test needs it.
  serve(true);
  const std::int64_t paused_id = stored_media(http.url("/paused.bin"));
  const std::string paused_uid = get_unique_id_from_message_id(paused_id);
  auto first = download(paused_id);
  // Waits for bytes in the record, not just for a request: a pause before anything was kept would
  // leave the restart nothing to go on from, and the range check further down would fail.
  ASSERT_TRUE(recorded(media_folder(), paused_uid));
  // A second engine download of it is refused; the first goes on.
  EXPECT_EQ(download(paused_id)->wait(), failed(EngineError::DownloadRequestExist));
  // The refusal went to the second call's callback alone; the running download has not ended.
  EXPECT_EQ(first->results().size(), 0u);

  auto paused = control(&EngineSync::pause_download_media_message, paused_id);
  EXPECT_EQ(paused->results(), std::vector<Result<std::string>>{Result<std::string>()});
  EXPECT_EQ(paused->roles(), std::vector<ThreadRole>{ThreadRole::JobThread});
  // Two callbacks are involved: the pause call answers Success, and the download it stopped ends
  // with RequestPaused.
  EXPECT_EQ(first->wait(), failed(EngineError::RequestPaused));
  EXPECT_FALSE(record_of(media_folder(), paused_uid).empty());
  // Nothing runs now.
  EXPECT_EQ(control(&EngineSync::pause_download_media_message, paused_id)->results(),
            std::vector{failed(EngineError::InvalidArgumentMessageId)});

  // Started again, it continues from what it kept.
  serve(false);
  // Marks where the resumed run begins, so that the requests of the stalled run are not judged.
  const auto fetched_before = http.requests().size();
  auto resumed = download(paused_id);
  const auto path = resumed->wait();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(test::read_file(*path) == file_);
  EXPECT_TRUE(went_on_from_kept(fetched_before));

  // Cancelled while it runs: its parts, record and partial file go.
  serve(true);
  const std::int64_t cancelled_id = stored_media(http.url("/cancelled.bin"));
  auto running = download(cancelled_id);
  // A request is enough here: the cancel throws everything away, so no bytes need to be on record.
  ASSERT_TRUE(requested("/cancelled.bin"));
  auto cancelled = control(&EngineSync::cancel_download_media_message, cancelled_id);
  EXPECT_EQ(cancelled->results(), std::vector<Result<std::string>>{Result<std::string>()});
  EXPECT_EQ(running->wait(), failed(EngineError::RequestCanceled));
  // Looked at right after the download reported its end, so the cleaning up has to be done before
  // that report.
  EXPECT_EQ(leftovers(media_folder(), get_unique_id_from_message_id(cancelled_id)),
            std::vector<std::string>{});
  EXPECT_EQ(stored_path(cancelled_id), "");

  // A cancel without a running download clears what a paused one kept.
  const std::int64_t kept_id = stored_media(http.url("/kept.bin"));
  const std::string kept_uid = get_unique_id_from_message_id(kept_id);
  auto kept = download(kept_id);
  ASSERT_TRUE(recorded(media_folder(), kept_uid));
  control(&EngineSync::pause_download_media_message, kept_id);
  // Waits for the paused download to end, so that the cancel below finds nothing running. The
  // check after it makes sure there is something to clear.
  EXPECT_EQ(kept->wait(), failed(EngineError::RequestPaused));
  ASSERT_FALSE(leftovers(media_folder(), kept_uid).empty());
  EXPECT_EQ(control(&EngineSync::cancel_download_media_message, kept_id)->results(),
            std::vector<Result<std::string>>{Result<std::string>()});
  EXPECT_EQ(leftovers(media_folder(), kept_uid), std::vector<std::string>{});
}

TEST_F(DownloadApi, AHostHandlerFetchesTheMedia) {
  const std::int64_t id = stored_media(http.url("/host.bin"));
  // Lies outside the download folders: the host may name any path, and the engine takes it as
  // given.
  const fs::path fetched = dir.path() / "fetched.bin";
  test::write_file(fetched, "host bytes");
  auto handed = std::make_shared<test::CallRecorder<std::int64_t>>();
  MediaDownloadHandler handler = [handed, fetched](MessageBox message, DownloadProgress progress,
                                                   MediaDownloadReply reply) mutable {
    handed->callback()(message.message_id);
    // The host answers from a thread of its own.
    std::thread([progress = std::move(progress), reply = std::move(reply), fetched]() mutable {
      // Runs after the handler may have returned, so the engine has to keep the download open
      // until the reply comes. The report goes first, while the download is still unanswered.
      progress(50);
      reply(fetched.string());
    }).detach();
  };
  auto heard = std::make_shared<Heard>();
  engine().download_media_message(id, heard->result(), heard->message_progress(),
                                  std::move(handler));
  EXPECT_EQ(heard->wait(), fetched.string());
  EXPECT_EQ(handed->first()->value, id);
  EXPECT_EQ(handed->first()->role, ThreadRole::RuntimeWorker);
  // Only the host's own figure is heard; the engine adds no closing 100 as it does for its own
  // downloads.
  EXPECT_EQ(heard->percentages(), std::vector<int>{50});
  EXPECT_EQ(heard->progress_roles(), std::vector<ThreadRole>{ThreadRole::ProgressRelay});
  EXPECT_EQ(stored_path(id), fetched.string());
  // The URL points at this server, so an empty list shows that the engine did not fetch the file
  // beside the host.
  EXPECT_TRUE(http.requests().empty());
  shut_down();
  const auto calls = records("P-download_media_message-T");
  const auto handler_records = records("P-download_media_message_handler_callback-S");
  ASSERT_EQ(handler_records.size(), 1u);
  EXPECT_EQ(handler_records[0].content, R"({"message_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(handler_records[0].trace_id, calls.at(0).trace_id);
}

// A host handler's download the host has not answered yet: a pause ends it
// with RequestPaused, a cancel with RequestCanceled, and the host's late
// answer is discarded.
TEST_F(DownloadApi, AHostHandlersDownloadEndsByAPauseOrACancelWithItsCode) {
  struct Case {
    void (EngineSync::*call)(std::int64_t, UniqueFunction<void(EngineError)>) const;
    EngineError ends_with;
  };
  const Case cases[] = {
      {&EngineSync::pause_download_media_message, EngineError::RequestPaused},
      {&EngineSync::cancel_download_media_message, EngineError::RequestCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends_with.name());
    const std::int64_t id = stored_media(http.url("/held.bin"));
    // Holds the reply beyond the handler's return, so the download stays unanswered until the test
    // decides. The mutex is needed because the handler runs on a thread of the engine.
    struct Kept {
      std::mutex mutex;
      std::optional<MediaDownloadReply> reply;
    };
    auto kept = std::make_shared<Kept>();
    auto handed = std::make_shared<test::CallRecorder<std::int64_t>>();
    MediaDownloadHandler handler = [kept, handed](MessageBox message, DownloadProgress,
                                                  MediaDownloadReply reply) mutable {
      {
        std::lock_guard lock(kept->mutex);
        kept->reply.emplace(std::move(reply));
      }
      // Signalled after the reply is stored: once the test sees this call, the reply is there to
      // be taken.
      handed->callback()(message.message_id);
    };
    auto heard = std::make_shared<Heard>();
    engine().download_media_message(id, heard->result(), heard->message_progress(),
                                    std::move(handler));
    ASSERT_TRUE(handed->first());
    EXPECT_EQ(control(c.call, id)->results(),
              std::vector<Result<std::string>>{Result<std::string>()});
    EXPECT_EQ(heard->wait(), failed(c.ends_with));
    std::optional<MediaDownloadReply> late;
    {
      std::lock_guard lock(kept->mutex);
      // Taken out under the lock but called after it is released, so that engine code does not run
      // while the test holds its mutex.
      late = std::move(kept->reply);
    }
    ASSERT_TRUE(late.has_value());
    (*late)(std::string("/late/answer.bin"));
    // Still one result, the code of the pause or cancel: the late path is neither reported nor
    // stored with the message.
    EXPECT_EQ(heard->results(), std::vector<Result<std::string>>{failed(c.ends_with)});
    EXPECT_EQ(stored_path(id), "");
  }
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(DownloadApi, FilesByUrlWithTheirRecords) {
  auto empty = std::make_shared<Heard>();
  // An empty URL is not refused by the return value: the caller gets an id, and the error comes
  // through the callback.
  const auto made = engine().download_file("", "a.bin", empty->result(), {});
  ASSERT_TRUE(made);
  EXPECT_TRUE(is_uuid_v4(*made)) << *made;
  EXPECT_EQ(empty->wait(), failed(EngineError::InvalidArgumentMediaUrl));

  auto saved = std::make_shared<Heard>();
  // The query is there to show that it stays out of the records. The question mark in the name is
  // replaced on disk, giving my file_.bin.
  const auto id = engine().download_file(http.url("/f.bin?sig=secret"), "my file?.bin",
                                         saved->result(), saved->file_progress());
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid_v4(*id)) << *id;
  EXPECT_NE(*id, *made);
  const auto path = saved->wait();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), url_folder() / "my file_.bin");
  EXPECT_TRUE(test::read_file(*path) == file_);
  ASSERT_FALSE(saved->progress_ids().empty());
  EXPECT_EQ(saved->progress_ids().front(), *id);
  EXPECT_EQ(saved->progress_roles().front(), ThreadRole::ProgressRelay);
  // The same name again: a free one.
  EXPECT_EQ(download_file(http.url("/f.bin"), "my file?.bin", "again")->wait(),
            (url_folder() / "my file_(1).bin").string());

  shut_down();
  const auto calls = records("P-download_file-T");
  // The refused empty URL comes first and the saved file second. The download with its own id is
  // recorded under another name and is checked at the end.
  ASSERT_EQ(calls.size(), 2u);
  // The URL's query is not recorded.
  EXPECT_EQ(calls[1].content.find("secret"), std::string::npos) << calls[1].content;
  // The record keeps the name as the caller gave it, with the character that was replaced on disk.
  EXPECT_NE(calls[1].content.find(R"("file_name":"my file?.bin")"), std::string::npos);
  const auto results = records("P-download_file-R");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content, R"({"result":"InvalidArgumentMediaUrl"})");
  EXPECT_EQ(results[1].content, R"({"result":")" + *path + R"("})");
  EXPECT_EQ(results[1].trace_id, calls[1].trace_id);
  // The refused call never made progress, so every report must carry the trace id of the second
  // call.
  for (const auto& r : records("P-download_file-S")) EXPECT_EQ(r.trace_id, calls[1].trace_id);
  bool announced = false;
  // Searches all announcements, because the download with the id "again" may have made one too.
  for (const auto& text : contents("P-file_downloading-S")) {
    announced = announced || text == R"({"unique_id":")" + *id + R"("})";
  }
  EXPECT_TRUE(announced);
  const auto own = contents("P-download_file_with_unique_id-T");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0].find(R"("unique_id":"again")"), std::string::npos);
  EXPECT_EQ(contents("P-download_file_with_unique_id-R").size(), 1u);
  EXPECT_FALSE(contents("P-download_file_with_unique_id-S").empty());
}

TEST_F(DownloadApi, FileDownloadsByUniqueIdPauseResumeAndCancel) {
  serve(true);
  auto first = download_file(http.url("/u.bin"), "u.bin", "mine");
  // As with media, the pause must come after some bytes are on record, or the restart would have
  // nothing to continue.
  ASSERT_TRUE(recorded(url_folder(), "mine"));
  EXPECT_EQ(download_file(http.url("/u.bin"), "u.bin", "mine")->wait(),
            failed(EngineError::DownloadRequestExist));
  EXPECT_EQ(first->results().size(), 0u);
  auto paused = control(&EngineSync::pause_download_file, std::string("mine"));
  EXPECT_EQ(paused->results(), std::vector<Result<std::string>>{Result<std::string>()});
  EXPECT_EQ(paused->roles(), std::vector<ThreadRole>{ThreadRole::JobThread});
  EXPECT_EQ(first->wait(), failed(EngineError::RequestPaused));
  // With nothing running, a file pause answers DownloadTaskNotExist, where the same call for a
  // message answers InvalidArgumentMessageId.
  EXPECT_EQ(control(&EngineSync::pause_download_file, std::string("mine"))->results(),
            std::vector{failed(EngineError::DownloadTaskNotExist)});

  serve(false);
  const auto fetched_before = http.requests().size();
  // The kept record is found through the id, so the restart has to use "mine" again.
  const auto path = download_file(http.url("/u.bin"), "u.bin", "mine")->wait();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(test::read_file(*path) == file_);
  EXPECT_TRUE(went_on_from_kept(fetched_before));

  // Cancel with nothing running clears the id's leftovers.
  serve(true);
  auto kept = download_file(http.url("/k.bin"), "k.bin", "kept");
  ASSERT_TRUE(recorded(url_folder(), "kept"));
  control(&EngineSync::pause_download_file, std::string("kept"));
  // The download's own end is awaited, so the cancel below meets kept files only and not a running
  // task.
  EXPECT_EQ(kept->wait(), failed(EngineError::RequestPaused));
  ASSERT_FALSE(leftovers(url_folder(), "kept").empty());
  EXPECT_EQ(control(&EngineSync::cancel_download_file, std::string("kept"))->results(),
            std::vector<Result<std::string>>{Result<std::string>()});
  EXPECT_EQ(leftovers(url_folder(), "kept"), std::vector<std::string>{});

  // Cancel while it runs.
  auto running = download_file(http.url("/c.bin"), "c.bin", "gone");
  ASSERT_TRUE(requested("/c.bin"));
  EXPECT_EQ(control(&EngineSync::cancel_download_file, std::string("gone"))->results(),
            std::vector<Result<std::string>>{Result<std::string>()});
  EXPECT_EQ(running->wait(), failed(EngineError::RequestCanceled));
  // The parts have to be gone by the time RequestCanceled is reported, since nothing waits in
  // between.
  EXPECT_EQ(leftovers(url_folder(), "gone"), std::vector<std::string>{});
}

// The download's temporary files are named after the id: one that is not a
// plain file name is refused before any path is made.
TEST_F(DownloadApi, UniqueIdsThatAreNotPlainNamesAreRefused) {
  // Where a temporary file for "../x" would land: one step up from download/other is download,
  // which gives download/x.temp.
  const fs::path outside = files() / "download" / "x.temp";
  for (const std::string bad : {"../x", "a/b", "..", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(download_file(http.url("/f.bin"), "x.bin", bad)->wait(),
              failed(EngineError::InvalidArgumentUniqueId));
    for (auto call : {&EngineSync::pause_download_file, &EngineSync::cancel_download_file}) {
      // Pause and cancel must refuse such ids as well, because a cancel removes files by names
      // made from the id.
      EXPECT_EQ(control(call, bad)->results(),
                std::vector{failed(EngineError::InvalidArgumentUniqueId)});
    }
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(http.requests().empty());
}

// Starting a download waits for the job queue: refused on the engine's own
// threads, without calling the callback, since nothing was started.
TEST_F(DownloadApi, StartsAreRefusedOnTheEnginesThreads) {
  auto heard = std::make_shared<Heard>();
  // The lambda captures nothing and takes its data as parameters: a coroutine copies its
  // parameters into its frame, but captures stay in the lambda object and end with it.
  const bool refused = run([](EngineSync* handle, std::shared_ptr<Heard> heard,
                              std::string url) -> boost::asio::awaitable<bool> {
    const auto made = handle->download_file(url, "a.bin", heard->result(), {});
    const auto own = handle->download_file_with_unique_id(url, "a.bin", "id", heard->result(), {});
    // The refusal is in the return value alone, unlike a bad URL or id, so the caller must not
    // wait for a callback.
    co_return !made && made.error() == EngineError::NotSupportedYet && !own &&
        own.error() == EngineError::NotSupportedYet;
  }(&engine(), heard, http.url("/f.bin")));
  EXPECT_TRUE(refused);
  // Stopping the engine first means that a callback still on its way would have come before the
  // list is checked.
  shut_down();
  EXPECT_TRUE(heard->results().empty());
  EXPECT_TRUE(http.requests().empty());
}

// The engine stops while two downloads stall: each reports EngineDropped
// once, before the stop returns.
TEST_F(DownloadApi, TheEnginesStopEndsEveryDownloadOnce) {
  serve(true);
  auto media = download(stored_media(http.url("/m.bin")));
  auto file = download_file(http.url("/s.bin"), "s.bin", "stalled");
  // Both requests must have arrived, so that the stop meets two running downloads and not calls
  // still waiting to start.
  ASSERT_TRUE(requested("/m.bin"));
  ASSERT_TRUE(requested("/s.bin"));
  shut_down();
  // Uses results() and not wait(): the single EngineDropped must already be there when shut_down
  // returns, and waiting would hide a late one.
  EXPECT_EQ(media->results(), std::vector{failed(EngineError::EngineDropped)});
  EXPECT_EQ(file->results(), std::vector{failed(EngineError::EngineDropped)});
}

}  // namespace
}  // namespace vlim
