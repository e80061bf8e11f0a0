// A download whose process is killed with SIGKILL, again and again, and then
// started anew: during its ranged run and during its merge; and the lock of
// a download's owner, held by another process. The download runs
// in a child process (this test binary, filtered to DownloadCrash.ChildRun)
// against the in-process file server of the parent. Every restart goes on
// from the positions in the record, nothing appears at the partial file
// before it is whole, and the last run ends byte-exact with nothing left
// beside it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/download/download_fixture.h"
#include "tests/support/child_process.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::DownloadTest;
using testing::names_in;
using testing::ProgressLog;
using testing::read_file;
using testing::write_file;

constexpr const char* kChildUrl = "VLIM_DOWNLOAD_CHILD_URL";
constexpr const char* kChildFolder = "VLIM_DOWNLOAD_CHILD_FOLDER";
constexpr const char* kChildFileLimit = "VLIM_DOWNLOAD_CHILD_FILE_LIMIT";
constexpr const char* kChildTest = "DownloadCrash.ChildRun";
constexpr const char* kChildLock = "VLIM_DOWNLOAD_CHILD_LOCK";
constexpr const char* kLockTest = "DownloadCrash.ChildHoldsALock";
// Four parts above it.
constexpr std::uint64_t kSplitThreshold = 1024;

class DownloadCrash : public DownloadTest {
 protected:
  DownloadCrash() {
    config->user_config.download_split_threshold = kSplitThreshold;
    std::filesystem::create_directories(folder);
  }

  struct Run {
    bool killed = false;  // by SIGKILL; otherwise it exited
    std::string out;
  };

  // Starts the child on `target`, kills it `kill_after` after its first part
  // request arrived (never when none), and reaps it.
  Run run_child(const std::string& target, std::optional<std::chrono::microseconds> kill_after,
                std::optional<std::uint64_t> file_limit = std::nullopt) {
    std::vector<std::string> env = {std::string(kChildUrl) + "=" + server.url(target),
                                    std::string(kChildFolder) + "=" + folder.native()};
    if (file_limit) env.push_back(std::string(kChildFileLimit) + "=" + std::to_string(*file_limit));
    test::RunningChild child;
    test::start_self(child, kChildTest, env);
    int status = 0;
    bool reaped = false;
    if (kill_after) {
      const auto give_up = std::chrono::steady_clock::now() + 120s;
      while (!reaped && part_requests(target).empty() &&
             std::chrono::steady_clock::now() < give_up) {
        reaped = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
        std::this_thread::sleep_for(200us);
      }
      if (!reaped) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(child.pid, SIGKILL);
      }
    }
    Run run;
    // Everything the child wrote, up to its end.
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(child.out, buf.data(), buf.size());
      if (n <= 0) break;
      run.out.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (!reaped) ::waitpid(child.pid, &status, 0);
    child.pid = -1;
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return run;
  }

  // The Range headers of the part requests to `target`.
  std::vector<std::string> part_requests(const std::string& target) {
    std::vector<std::string> out;
    for (auto& range : ranges_to(target)) {
      if (!range.empty()) out.push_back(std::move(range));
    }
    return out;
  }

  // What a run of `plan` asks for, in any order.
  static std::set<std::string> remaining(const DownloadFileInfo& plan) {
    const auto ranges = testing::part_ranges(plan);
    return {ranges.begin(), ranges.end()};
  }

  static std::uint64_t recorded(const DownloadFileInfo& plan) {
    std::uint64_t total = 0;
    for (const auto& c : plan.chunk_info_vec) total += c.downloaded_size;
    return total;
  }

  static std::uint64_t size_of(const std::filesystem::path& path) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path, missing);
    return missing ? 0 : size;
  }

  const std::filesystem::path folder = dir.path() / "d";
  const std::filesystem::path partial = folder / "u.temp";
  const std::filesystem::path record = folder / "u_cache_info.txt";
  const std::filesystem::path staging = download_staging_path(partial);
};

// A file size limit makes the child's write past it raise SIGXFSZ; this turns
// that into SIGKILL, so the process dies in the middle of that write's work.
extern "C" void kill_self(int) {
  ::kill(::getpid(), SIGKILL);
}

// The child: one download of the URL into <folder>/u.temp, then
// "result=<code>" on standard output.
TEST_F(DownloadCrash, ChildRun) {
  const char* url = std::getenv(kChildUrl);
  const char* into = std::getenv(kChildFolder);
  if (url == nullptr || into == nullptr) GTEST_SKIP() << "run by the tests below";
  if (const char* limit = std::getenv(kChildFileLimit)) {
    struct sigaction action {};
    action.sa_handler = kill_self;
    ASSERT_EQ(::sigaction(SIGXFSZ, &action, nullptr), 0);
    const rlimit bytes{std::strtoull(limit, nullptr, 10), RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &bytes), 0);
  }
  const auto result = download(url, std::filesystem::path(into) / "u.temp", "u");
  std::printf("result=%d\n", result ? 0 : static_cast<int>(result.error()));
  std::fflush(stdout);
}

// The child of the lock test: takes the lock of the partial file the parent
// names, says whether it holds it, and keeps it until it is killed.
TEST_F(DownloadCrash, ChildHoldsALock) {
  const char* partial = std::getenv(kChildLock);
  if (partial == nullptr) GTEST_SKIP() << "run by the test below";
  auto lock = file_service::DownloadLock::take(partial);
  std::printf("%s\n", lock ? "lock held" : "lock refused");
  std::fflush(stdout);
  for (;;) ::pause();
}

// The lock of an owner's files has one holder: another open in this process
// (another engine) and another process are refused while it is held, the
// same owner of another id or another owner are not. A holder that is
// killed lets go too. The folder's lock file is made once and stays: no
// download creates or removes a file for its lock.
TEST_F(DownloadCrash, AnOwnersLockHasOneHolderAcrossEnginesAndProcesses) {
  using file_service::DownloadLock;
  const std::vector<std::string> lock_file = {".vlim-downloads.lock"};
  const auto mine = folder / "u.mine.temp";
  auto held = DownloadLock::take(mine);
  ASSERT_TRUE(held);
  EXPECT_EQ(names_in(folder), lock_file);
  EXPECT_EQ(DownloadLock::take(mine).error(), EngineError::DownloadRequestExist);
  EXPECT_TRUE(DownloadLock::take(folder / "u.other.temp")) << "another owner's";
  EXPECT_TRUE(DownloadLock::take(folder / "v.mine.temp")) << "another id's";
  held->release();
  EXPECT_TRUE(DownloadLock::take(mine)) << "let go";
  EXPECT_EQ(names_in(folder), lock_file);

  test::RunningChild child;
  test::start_self(child, kLockTest, {std::string(kChildLock) + "=" + mine.native()});
  ASSERT_TRUE(child.wait_for_output("lock held", 120s));
  EXPECT_EQ(DownloadLock::take(mine).error(), EngineError::DownloadRequestExist);
  EXPECT_TRUE(DownloadLock::take(folder / "u.other.temp")) << "another owner's, in this process";
  child.kill_and_reap();
  EXPECT_TRUE(DownloadLock::take(mine));
  EXPECT_EQ(names_in(folder), lock_file);
  EXPECT_EQ(DownloadLock::take(folder / "gone" / "u.temp").error(),
            EngineError::InvalidArgumentFileStoragePath);
}

TEST_F(DownloadCrash, KillsDuringTheRangedRunResumeFromTheRecord) {
  const std::string file = test::generated_file(4u << 20);
  serve_file(file);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto fresh = remaining(DownloadFileInfo::new_("u", partial.native(), "", file.size(), 4));

  // How long after its first part request a run is killed: up to `window`,
  // halved whenever a run got to its end first, doubled whenever a kill came
  // before any new progress was recorded (the machine may be slow).
  std::chrono::microseconds window = 100ms;
  int kills = 0;
  int kills_with_progress = 0;
  int completed = 0;
  for (int n = 0; kills < 20; ++n) {
    ASSERT_LT(n, 400) << "runs keep ending before they are killed";
    const std::string target = "/f?run=" + std::to_string(n);
    SCOPED_TRACE(target);
    const auto before = DownloadFileInfo::from_file_path(record);
    const auto expected = before ? remaining(*before) : fresh;
    std::uniform_int_distribution<std::int64_t> pick(0, window.count());
    std::optional<std::chrono::microseconds> kill_after;
    if (!expected.empty()) kill_after = std::chrono::microseconds(pick(rng));
    const auto run = run_child(target, kill_after);

    // A run asks for what the record says is missing, from where it says,
    // and for each part once.
    const auto asked = part_requests(target);
    const std::set<std::string> distinct(asked.begin(), asked.end());
    EXPECT_EQ(distinct.size(), asked.size());
    for (const auto& range : asked) EXPECT_TRUE(expected.contains(range)) << range;
    if (!run.killed) {
      ASSERT_NE(run.out.find("result=0"), std::string::npos) << run.out;
      EXPECT_EQ(distinct, expected);
    }

    if (std::filesystem::exists(partial)) {
      // The run got past its merge: the partial file is whole.
      ASSERT_TRUE(read_file(partial) == file);
      EXPECT_FALSE(std::filesystem::exists(staging));
      if (std::filesystem::exists(record)) {
        // Killed between the merge and its end: the next start finishes.
        const auto again = run_child(target + "-end", std::nullopt);
        ASSERT_NE(again.out.find("result=0"), std::string::npos) << again.out;
        EXPECT_EQ(part_requests(target + "-end"), std::vector<std::string>{});
        ASSERT_TRUE(read_file(partial) == file);
      }
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"u.temp"});
      std::filesystem::remove(partial);
      ++completed;
      window = std::max<std::chrono::microseconds>(window / 2, 1us);
      continue;
    }
    ASSERT_TRUE(run.killed) << run.out;
    // The record is whole, fits the download, and is never ahead of the
    // part files.
    const auto kept = DownloadFileInfo::from_file_path(record);
    ASSERT_TRUE(kept) << "record: " << read_file(record).size() << " bytes";
    ASSERT_TRUE(kept->usable_for(partial, file.size(), owner, test::file_etag(file)));
    for (const auto& c : kept->chunk_info_vec) {
      EXPECT_LE(c.downloaded_size, size_of(c.save_path)) << c.save_path;
    }
    if (std::filesystem::exists(staging)) continue;  // killed in its merge: not counted here
    ++kills;
    if (recorded(*kept) > (before ? recorded(*before) : 0)) {
      ++kills_with_progress;
    } else {
      window = std::min<std::chrono::microseconds>(window * 2, 4s);
    }
  }
  // The kills did land while parts were arriving.
  EXPECT_GE(kills_with_progress, 5);

  // Unkilled runs from here on end the download byte-exact.
  for (int n = 0; !std::filesystem::exists(partial); ++n) {
    ASSERT_LT(n, 3);
    const std::string target = "/f?last=" + std::to_string(n);
    const auto before = DownloadFileInfo::from_file_path(record);
    const auto run = run_child(target, std::nullopt);
    ASSERT_NE(run.out.find("result=0"), std::string::npos) << run.out;
    const auto asked = part_requests(target);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
              before ? remaining(*before) : fresh);
  }
  EXPECT_TRUE(read_file(partial) == file);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"u.temp"});
  std::printf("%d kills, %d with progress, %d downloads completed\n", kills, kills_with_progress,
              completed);
}

TEST_F(DownloadCrash, KillsDuringTheMergeKeepThePartsAndTheNextStartMergesAgain) {
  const std::string file = test::generated_file(1u << 20);
  serve_file(file);
  auto plan = DownloadFileInfo::new_("u", partial.native(), server.url("/f"), file.size(), 4);
  plan.owner = owner;
  plan.validator = test::file_etag(file);
  for (auto& c : plan.chunk_info_vec) {
    write_file(c.save_path, file.substr(c.range_start, c.size));
    c.downloaded_size = c.size;
  }
  ASSERT_TRUE(plan.to_file_path(record));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Past the record's size, so that only the merge reaches the limit.
  std::uniform_int_distribution<std::uint64_t> pick(64 * 1024, file.size() - 1);

  for (int kill = 0; kill < 10; ++kill) {
    const std::string target = "/f?merge=" + std::to_string(kill);
    SCOPED_TRACE(target);
    const std::uint64_t limit = pick(rng);
    const auto run = run_child(target, std::nullopt, limit);
    ASSERT_TRUE(run.killed) << run.out;
    // Killed while writing byte `limit` of the merged file.
    EXPECT_EQ(size_of(staging), limit);
    EXPECT_FALSE(std::filesystem::exists(partial)) << "nothing at the partial file early";
    for (const auto& c : plan.chunk_info_vec) {
      EXPECT_TRUE(read_file(c.save_path) == file.substr(c.range_start, c.size)) << c.save_path;
    }
    EXPECT_EQ(DownloadFileInfo::from_file_path(record), plan);
    EXPECT_EQ(part_requests(target), std::vector<std::string>{}) << "every part is complete";
  }

  const auto run = run_child("/f?merge=last", std::nullopt);
  ASSERT_NE(run.out.find("result=0"), std::string::npos) << run.out;
  EXPECT_EQ(part_requests("/f?merge=last"), std::vector<std::string>{});
  EXPECT_TRUE(read_file(partial) == file);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"u.temp"});
}

// The states a kill after the merged file was written can leave, and the
// leftovers of a killed single stream, met in process.
TEST_F(DownloadCrash, WhatAKilledRunLeftIsFinishedOrClearedAtTheNextStart) {
  const std::string file = test::generated_file(8000);
  const auto complete = [&] {
    auto plan = DownloadFileInfo::new_("u", partial.native(), "http://old/f", file.size(), 4);
    plan.owner = owner;
    plan.validator = test::file_etag(file);
    for (auto& c : plan.chunk_info_vec) {
      write_file(c.save_path, file.substr(c.range_start, c.size));
      c.downloaded_size = c.size;
    }
    EXPECT_TRUE(plan.to_file_path(record));
    return plan;
  };
  struct Case {
    const char* name;
    bool ranges;  // the server serves ranges
    std::function<void()> leave;
    Result<void> expected;
    bool asked;  // a request reached the server
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"renamed, nothing removed yet",
       true,
       [&] {
         complete();
         write_file(partial, file);
       },
       {},
       false,
       {"u.temp"}},
      {"renamed, two parts removed",
       true,
       [&] {
         const auto plan = complete();
         write_file(partial, file);
         std::filesystem::remove(plan.chunk_info_vec[0].save_path);
         std::filesystem::remove(plan.chunk_info_vec[1].save_path);
       },
       {},
       false,
       {"u.temp"}},
      {"renamed before the last positions were recorded",
       true,
       [&] {
         auto plan = complete();
         plan.chunk_info_vec[2].downloaded_size -= 1000;
         ASSERT_TRUE(plan.to_file_path(record));
         write_file(partial, file);
       },
       {},
       false,
       {"u.temp"}},
      {"a partial file the record does not account for is not ours",
       true,
       [&] {
         complete();
         write_file(partial, file.substr(1));
       },
       std::unexpected(EngineError::InvalidArgumentFileStoragePath),
       false,
       {"u.temp", "u.temp_0", "u.temp_1", "u.temp_2", "u.temp_3", "u_cache_info.txt"}},
      {"renamed by another owner's run: cleared, fetched afresh",
       true,
       [&] {
         auto plan = complete();
         plan.owner = download_owner({"url", "another"});
         ASSERT_TRUE(plan.to_file_path(record));
         write_file(partial, file);
       },
       {},
       true,
       {"u.temp"}},
      {"a partial file no record names is not ours",
       true,
       [&] { write_file(partial, file); },
       std::unexpected(EngineError::InvalidArgumentFileStoragePath),
       false,
       {"u.temp"}},
      {"half a merge and half a record write",
       true,
       [&] {
         complete();
         write_file(staging, file.substr(0, 3000));
         write_file(download_record_temp_path(record), "{\"unique_id\":");
       },
       {},
       false,
       {"u.temp"}},
      {"half a single stream",
       false,
       [&] { write_file(staging, file.substr(0, 10)); },
       {},
       true,
       {"u.temp"}},
  };
  for (const auto& c : cases) {
    // A server without ranges answers every GET with the whole file.
    serve_file(file, [&](const test::HttpRequestRecord&, test::HttpReply& reply) {
      if (!c.ranges) reply = test::HttpReply::with(200, file);
    });
    c.leave();
    const auto seen = server.requests().size();
    ProgressLog progress;
    EXPECT_EQ(download(server.url("/f"), partial, "u", &progress), c.expected) << c.name;
    EXPECT_EQ(server.requests().size() > seen, c.asked) << c.name;
    EXPECT_EQ(names_in(folder), c.left) << c.name;
    if (c.expected) {
      EXPECT_TRUE(read_file(partial) == file) << c.name;
      EXPECT_EQ(progress.values().back(), 100) << c.name;
    }
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
}

}  // namespace
}  // namespace vlim
