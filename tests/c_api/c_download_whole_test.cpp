// Downloads by URL through the C functions, against a file server: told 0
// only for a file that is all of one answer at the length the server
// declared for it, never for a cut answer nor for two versions joined under
// a tag that only spells the date and the length; an answer that stops
// moving ends the download, and what it keeps is resumed only under a
// strong tag.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/md5_hex.h"
#include "tests/c_api/c_download_calls.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_message_calls.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "vlim.h"

namespace vlim::test::c_download_whole {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 3'000'000;

// The file server's state: the file as it is now, and the answers the test
// asks it to break off. A length probe (the request that asks the server to
// close) is always answered in full form: it is the GETs that a proxy cuts
// or that stall.
struct Served {
  std::mutex mutex;
  std::shared_ptr<const ServedFile> file;
  // Every whole answer close-delimited, and then cut at half, or longer
  // than the file by a few bytes (none: as it is).
  enum class Whole : std::uint8_t { AsIs, Cut, Longer } whole = Whole::AsIs;
  std::optional<std::uint64_t> stall_at;  // the next answer stalls at this byte of the file
};

class CDownloadWhole : public CMessageCalls {
 protected:
  void SetUp() override {
    CMessageCalls::SetUp();
    http.handle([served = served](const HttpRequestRecord& request) {
      std::lock_guard lock(served->mutex);
      HttpReply reply = range_reply(*served->file, request);
      if (request.header("Connection") == "close") return reply;
      if (served->whole != Served::Whole::AsIs && reply.status == 200) {
        reply.close_delimited = true;
        if (served->whole == Served::Whole::Cut) {
          reply.cut_at = reply.body.size() / 2;
          reply.as(HttpReply::Mode::DropMidBody);
        } else {
          reply.body += "and more";
        }
      }
      if (served->stall_at && (reply.status == 200 || reply.status == 206)) {
        const auto range = request.header("Range");
        const auto asked = range ? parse_range_header(*range) : std::nullopt;
        const std::uint64_t first = reply.status == 206 && asked ? asked->first : 0;
        reply.cut_at = *served->stall_at > first ? *served->stall_at - first : 0;
        reply.as(HttpReply::Mode::StallMidBody);
        served->stall_at.reset();
      }
      return reply;
    });
  }
  void TearDown() override {
    CMessageCalls::TearDown();
    EXPECT_EQ(http.errors(), std::vector<std::string>{});
  }

  // From now on the server has `bytes`, named as `tags` says, its whole
  // answers as `whole` says, and its next answer stalling at `stall_at`.
  void serve(std::string bytes, FileTags tags, Served::Whole whole = Served::Whole::AsIs,
             std::optional<std::uint64_t> stall_at = std::nullopt) {
    std::lock_guard lock(served->mutex);
    served->file = std::make_shared<const ServedFile>(std::move(bytes), kFileLastModified, tags);
    served->whole = whole;
    served->stall_at = stall_at;
  }

  // Starts the download `id` of `target` and gives what it heard.
  Heard& start(VlimEngine* engine, const std::string& id, const std::string& target,
               const std::string& name = "f.bin") {
    auto& heard = outliving<Heard>();
    vlim_engine_download_file_with_unique_id(engine, id.c_str(), http.url(target).c_str(),
                                             name.c_str(), &heard, heard_text, heard_progress);
    return heard;
  }
  static CCall result(Heard& heard) { return told_once(heard); }

  // The names in the folder of downloads by URL, but the folder's lock
  // file, which is made once and stays.
  std::vector<std::string> left_on_disk() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir.path() / "files/Velaro/file/download/other", ec)) {
      if (entry.path().filename() == ".vlim-downloads.lock") continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The requests of the server from the `from`-th on, but the probes.
  std::vector<HttpRequestRecord> gets_since(std::size_t from) const {
    std::vector<HttpRequestRecord> out;
    const auto all = http.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].header("Connection") != "close") out.push_back(all[i]);
    }
    return out;
  }

  HttpTestServer http;
  std::shared_ptr<Served> served = std::make_shared<Served>();
};

// A whole answer without a length of its own, cut at half where its
// connection closes, or longer than the file: asked, the server declares
// the file's length, so neither is the file. The first answer is the
// download whatever the tag (the file needs no parts).
TEST_F(CDownloadWhole, AWholeAnswerNotOfTheFilesLengthIsAFailureThatLeavesNothing) {
  struct Case {
    FileTags tags;
    Served::Whole whole;
    const char* id;
  };
  const Case cases[] = {{FileTags::WeakAndDate, Served::Whole::Cut, "weak"},
                        {FileTags::DateOnly, Served::Whole::Cut, "date"},
                        {FileTags::PerAnswer, Served::Whole::Cut, "moving"},
                        {FileTags::DateOnly, Served::Whole::Longer, "longer"}};
  VlimEngine* engine = connected();
  const std::string file = generated_file(kFileBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    serve(file, c.tags, c.whole);
    const std::size_t before = http.requests().size();
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".bin"));
    EXPECT_EQ(ended.code, VlimEngineError_HttpReqFailed);
    EXPECT_EQ(ended.values, "<null>");
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
    const auto gets = gets_since(before);
    ASSERT_EQ(gets.size(), 1u) << "the first answer is the download";
    EXPECT_FALSE(gets.front().header("Range").has_value());
  }
}

// A tag that spells the file's date and length is the date in other
// letters: paused at 30 %, the file replaced by other bytes of the same
// length under the same date, the next start fetches the new file whole.
TEST_F(CDownloadWhole, ATagOfTheDateAndLengthKeepsNothingToGoOnFrom) {
  VlimEngine* engine = connected();
  const std::string old_file = generated_file(kFileBytes);
  std::string new_file = old_file;
  std::reverse(new_file.begin(), new_file.end());
  serve(old_file, FileTags::DateAndLength, Served::Whole::AsIs, kFileBytes * 3 / 10);
  Heard& first = start(engine, "tagged", "/tagged.bin");
  ASSERT_TRUE(testing::wait_until([&] { return first.percent.load() >= 29; }));
  auto& paused = outliving<CCallRecorder>();
  vlim_engine_pause_download_file(engine, "tagged", &paused, heard_code);
  ASSERT_TRUE(paused.wait_for(1));
  EXPECT_EQ(paused.calls().front().code, 0);
  EXPECT_EQ(result(first).code, VlimEngineError_RequestPaused);
  EXPECT_EQ(left_on_disk(), std::vector<std::string>{});

  serve(new_file, FileTags::DateAndLength);
  ASSERT_EQ(ServedFile(old_file, kFileLastModified, FileTags::DateAndLength).etag(),
            served->file->etag());
  const std::size_t before = http.requests().size();
  const CCall ended = result(start(engine, "tagged", "/tagged.bin"));
  ASSERT_EQ(ended.code, 0);
  EXPECT_TRUE(read_file(ended.values) == new_file) << "not the new file byte for byte";
  for (const auto& get : gets_since(before)) {
    EXPECT_EQ(get.header("Range"), std::nullopt) << "asked to go on from held bytes";
  }
}

// An answer that stops sending and keeps its connection ends the download
// once no byte moved for the stall limit (the request's own time-out is an
// hour). Under a strong tag its parts stay and the next start goes on from
// them; under a weak one nothing stays and the next start fetches it whole.
TEST_F(CDownloadWhole, AStalledAnswerEndsTheDownloadAndOnlyAStrongTagResumes) {
  struct Case {
    FileTags tags;
    const char* id;
    bool resumes;
  };
  const Case cases[] = {{FileTags::StrongAndDate, "strong", true},
                        {FileTags::WeakAndDate, "weak", false}};
  Timeouts timeouts = fixture_timeouts();
  timeouts.http_download = Millis{3'600'000};
  timeouts.http_download_stall = Millis{300};
  VlimEngine* engine = connected("c-store", false, timeouts);
  const std::string file = generated_file(kFileBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    serve(file, c.tags, Served::Whole::AsIs, kFileBytes * 3 / 10);
    const std::string target = std::string("/") + c.id + ".bin";
    const CCall stalled = result(start(engine, c.id, target));
    EXPECT_EQ(stalled.code, VlimEngineError_HttpReqFailed);
    EXPECT_EQ(stalled.values, "<null>");
    // Under a strong tag its part and record stay, else nothing; never a
    // file to save.
    const auto left = left_on_disk();
    EXPECT_EQ(left.empty(), !c.resumes);
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".temp")) << name;

    const std::size_t before = http.requests().size();
    const CCall ended = result(start(engine, c.id, target));
    ASSERT_EQ(ended.code, 0);
    EXPECT_TRUE(read_file(ended.values) == file) << "not the file byte for byte";
    const auto gets = gets_since(before);
    ASSERT_FALSE(gets.empty());
    const auto range = gets.front().header("Range");
    const auto asked = range ? parse_range_header(*range) : std::nullopt;
    if (c.resumes) {
      ASSERT_TRUE(asked.has_value());
      EXPECT_GT(asked->first, 0u);
      EXPECT_EQ(gets.front().header("If-Range"), served->file->etag());
    } else {
      EXPECT_EQ(range, std::nullopt);
    }
    std::filesystem::remove(ended.values);
  }
}

// The name a file by URL is saved under: an empty one is refused as a null
// one is; one of dots only gets the URL's MD5 name; a space stays.
TEST_F(CDownloadWhole, TheSavedNameIsTheHostsCleanedOrTheUrlsDigest) {
  serve("small file", FileTags::StrongAndDate);
  VlimEngine* engine = connected();
  const CCall empty = result(start(engine, "empty", "/empty.bin", ""));
  EXPECT_EQ(empty.code, VlimEngineError_InvalidArgumentFileNameEmpty);
  EXPECT_EQ(empty.values, "<null>");
  struct Case {
    const char* id;
    const char* name;
    std::string saved;
  };
  const std::string dots_url = http.url("/dots.bin");
  const Case cases[] = {{"dots", "...", common::md5_hex({dots_url}).value_or("")},
                        {"spaced", "a b?.bin", "a b_.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".bin", c.name));
    ASSERT_EQ(ended.code, 0);
    EXPECT_EQ(std::filesystem::path(ended.values).filename().string(), c.saved);
    EXPECT_EQ(read_file(ended.values), "small file");
  }
}

}  // namespace
}  // namespace vlim::test::c_download_whole
