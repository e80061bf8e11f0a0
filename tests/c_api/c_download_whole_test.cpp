// Downloads by URL (and a message's media) through the C functions, against
// a file server: told 0 only for a file that is all of one answer at the
// length the server declared or states for it, never for a cut answer, a
// compressed one, nor for two versions joined under a tag that only spells
// the date and the length; an answer that stops moving ends the download,
// and what it keeps is resumed only under a strong tag. Every request asks
// for the file's own bytes.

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

#include <nlohmann/json.hpp>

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

void on_media_progress(void*, std::int64_t, std::int32_t) {}

// A stored message as a callback handed it over: its local id and the
// local path its content holds.
struct Stored {
  CCallRecorder calls;
  std::int64_t id = 0;
  std::string local_path;
};
void on_stored(void* c, std::int32_t code, const VlimMessageBox* message) {
  auto& stored = *static_cast<Stored*>(c);
  if (message != nullptr) {
    stored.id = message->message_id;
    const auto content = nlohmann::json::parse(c_text(message->content), nullptr, false);
    if (content.is_object()) stored.local_path = content.value("localPath", "");
  }
  stored.calls.add(c, code, "");
}

// The pause and the cancel of a file download, each under an id of its own,
// and the code the download ends with.
struct StoppingControl {
  const char* id;
  void (*call)(VlimEngine*, const char*, void*, VlimCodeCallback);
  std::int32_t ends_with;
};
std::vector<StoppingControl> stopping_controls() {
  return {{"paused", &vlim_engine_pause_download_file, VlimEngineError_RequestPaused},
          {"cancelled", &vlim_engine_cancel_download_file, VlimEngineError_RequestCanceled}};
}

// The file server's state: the file as it is now, the answers the test
// asks it to break off, and how it answers the requests for the file's
// length ("Range: bytes=0-0", then a HEAD; both ask the server to close):
// it is the download's GETs that a proxy cuts or that stall.
struct Served {
  // A length request answered by the ranged server, as a server without
  // ranges (200, the whole file with its length), as one that states no
  // length either (the same, close-delimited), with its connection closed
  // at once, or never.
  enum class Length : std::uint8_t { Ranged, NoRanges, NoLength, Dropped, Stalled };
  // Whole answers compressed: never, when the request lets it (a server may
  // compress an answer to a request that names no Accept-Encoding), or
  // even when the request asks for identity.
  enum class Gzip : std::uint8_t { Never, WhenAccepted, Always };
  // How the server answers beside its file and the faults of its GETs.
  struct Quirks {
    Length ranged = Length::Ranged;  // the answer to "Range: bytes=0-0"
    Length head = Length::Ranged;    // the answer to the HEAD
    bool lengthless = false;         // no answer gives a Content-Length
    Gzip gzip = Gzip::Never;
  };

  std::mutex mutex;
  std::shared_ptr<const ServedFile> file;
  // Every whole answer close-delimited, and then whole, cut at half, or
  // longer than the file by a few bytes (none: as it is).
  enum class Whole : std::uint8_t { AsIs, Unframed, Cut, Longer } whole = Whole::AsIs;
  std::optional<std::uint64_t> stall_at;  // the next answer stalls at this byte of the file
  Quirks quirks;
  // The file the length requests find, when it has been replaced by then.
  std::shared_ptr<const ServedFile> length_file;
};

class CDownloadWhole : public CMessageCalls {
 protected:
  void SetUp() override {
    CMessageCalls::SetUp();
    http.handle([served = served](const HttpRequestRecord& request) {
      std::lock_guard lock(served->mutex);
      HttpReply reply = answer_of(*served, request);
      const Served::Quirks& quirks = served->quirks;
      if (quirks.lengthless) reply.close_delimited = true;
      const bool gzip = quirks.gzip == Served::Gzip::Always ||
                        (quirks.gzip == Served::Gzip::WhenAccepted && accepts_gzip(request));
      if (gzip && reply.status == 200) reply = gzipped(std::move(reply));
      if (request.header("Connection") == "close") return reply;
      if (served->whole != Served::Whole::AsIs && reply.status == 200) {
        reply.close_delimited = true;
        if (served->whole == Served::Whole::Cut) {
          reply.cut_at = reply.body.size() / 2;
          reply.as(HttpReply::Mode::DropMidBody);
        } else if (served->whole == Served::Whole::Longer) {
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
    // The first GET, a part, the whole GET after a tag moved and the length
    // requests alike: none leaves the server free to compress.
    for (const auto& request : http.requests()) {
      EXPECT_EQ(request.count("Accept-Encoding"), 1u) << request.method << " " << request.target;
      EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.target;
    }
  }

  // The server's answer to `request` before it is framed, compressed,
  // broken off or stalled.
  static HttpReply answer_of(const Served& served, const HttpRequestRecord& request) {
    if (request.header("Connection") != "close") return range_reply(*served.file, request);
    const ServedFile& file = served.length_file ? *served.length_file : *served.file;
    switch (request.method == "HEAD" ? served.quirks.head : served.quirks.ranged) {
      case Served::Length::Ranged: break;
      case Served::Length::NoRanges: return whole_reply(file);
      case Served::Length::NoLength: {
        HttpReply reply = whole_reply(file);
        reply.close_delimited = true;
        return reply;
      }
      case Served::Length::Dropped: return HttpReply().as(HttpReply::Mode::Drop);
      case Served::Length::Stalled: return HttpReply().as(HttpReply::Mode::Silent);
    }
    return range_reply(file, request);
  }

  // From now on the server has `bytes`, named as `tags` says, its whole
  // answers as `whole` says, and its next answer stalling at `stall_at`;
  // it answers the length requests and compresses as `quirks` says.
  void serve(std::string bytes, FileTags tags, Served::Whole whole = Served::Whole::AsIs,
             std::optional<std::uint64_t> stall_at = std::nullopt, Served::Quirks quirks = {}) {
    std::lock_guard lock(served->mutex);
    served->file = std::make_shared<const ServedFile>(std::move(bytes), kFileLastModified, tags);
    served->whole = whole;
    served->stall_at = stall_at;
    served->quirks = quirks;
    served->length_file.reset();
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

  // Starts the download `id` of `target` once more, which must be told 0
  // with `file` byte for byte (the saved file then goes); the GETs it made.
  std::vector<HttpRequestRecord> fetch_again(VlimEngine* engine, const std::string& id,
                                             const std::string& target, const std::string& file) {
    const std::size_t before = http.requests().size();
    const CCall ended = result(start(engine, id, target));
    EXPECT_EQ(ended.code, 0);
    EXPECT_TRUE(read_file(ended.values) == file) << "not the file byte for byte";
    if (ended.code == 0) std::filesystem::remove(ended.values);
    return gets_since(before);
  }

  // The names in the folder of downloads by URL, but the folder's lock
  // file, which is made once and stays.
  std::vector<std::string> left_on_disk() const { return left_in("other"); }
  // The same in the download folder `kind` ("other", "file", ...).
  std::vector<std::string> left_in(const std::string& kind) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             dir.path() / "files/Velaro/file/download" / kind, ec)) {
      if (entry.path().filename() == ".vlim-downloads.lock") continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The requests of the server from the `from`-th on, but the length requests.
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

// Paused at 30 %, a download goes on from its bytes only under a tag of the
// bytes. A tag made of the file's metadata, in any static server's
// spelling and unit (IIS's FILETIME too, and a time a second or an hour off
// the date), is the date in other letters: with the file replaced by other
// bytes of the same length under the same date (so the same tag), the next
// start fetches the new file whole, from byte 0. A tag of the bytes (a
// digest, an object store's multipart tag, an opaque one) keeps the part,
// and the next start asks only the rest, under that tag.
TEST_F(CDownloadWhole, APausedDownloadGoesOnOnlyUnderATagOfTheBytes) {
  struct Case {
    FileTags tags;
    const char* id;
    bool of_the_bytes;
  };
  const Case cases[] = {{FileTags::DateAndLength, "seconds-length", false},
                        {FileTags::DateAndLengthNoDate, "no-date", false},
                        {FileTags::LengthAndMicros, "length-micros", false},
                        {FileTags::InodeLengthAndMicros, "inode-length-micros", false},
                        {FileTags::NanosAndLength36, "base36", false},
                        {FileTags::LengthAndMicrosSecondOff, "apache-1s", false},
                        {FileTags::LengthAndMicrosHourOff, "apache-1h", false},
                        {FileTags::Filetime, "iis", false},
                        {FileTags::FiletimeNoDate, "iis-no-date", false},
                        {FileTags::Md5, "md5", true},
                        {FileTags::Sha256, "sha256", true},
                        {FileTags::Multipart, "multipart", true},
                        {FileTags::Opaque, "opaque", true},
                        {FileTags::Base64Md5, "base64-md5", true}};
  VlimEngine* engine = connected();
  const std::string old_file = generated_file(kFileBytes);
  std::string new_file = old_file;
  std::reverse(new_file.begin(), new_file.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string target = std::string("/") + c.id + ".bin";
    serve(old_file, c.tags, Served::Whole::AsIs, kFileBytes * 3 / 10);
    const std::string held_tag = served->file->etag();
    Heard& first = start(engine, c.id, target);
    ASSERT_TRUE(testing::wait_until([&] { return first.percent.load() >= 29; }));
    auto& paused = outliving<CCallRecorder>();
    vlim_engine_pause_download_file(engine, c.id, &paused, heard_code);
    ASSERT_TRUE(paused.wait_for(1));
    EXPECT_EQ(paused.calls().front().code, 0);
    EXPECT_EQ(result(first).code, VlimEngineError_RequestPaused);
    const auto left = left_on_disk();
    EXPECT_EQ(left.empty(), !c.of_the_bytes);
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".temp")) << name;

    if (!c.of_the_bytes) {
      serve(new_file, c.tags);
      ASSERT_EQ(served->file->etag(), held_tag);
    }
    const auto gets = fetch_again(engine, c.id, target, c.of_the_bytes ? old_file : new_file);
    ASSERT_EQ(gets.size(), 1u);
    const auto range = gets.front().header("Range");
    if (!c.of_the_bytes) {
      EXPECT_EQ(range, std::nullopt) << "asked to go on from held bytes";
      continue;
    }
    const auto asked = range ? parse_range_header(*range) : std::nullopt;
    ASSERT_TRUE(asked.has_value());
    EXPECT_GE(asked->first, kFileBytes / 4);
    EXPECT_EQ(gets.front().header("If-Range"), held_tag);
  }
}

// An answer that stops sending and keeps its connection ends the download
// once no byte moved for the stall limit (the request's own time-out is an
// hour). Under a strong tag its parts stay and the next start goes on from
// them, unless the server has replaced the file (a new tag): the range is
// then answered with the whole new file, which is the download.
// Under a weak one nothing stays and the next start fetches it whole.
TEST_F(CDownloadWhole, AStalledAnswerEndsTheDownloadAndOnlyAStrongTagResumes) {
  struct Case {
    FileTags tags;
    const char* id;
    bool resumes;
    bool replaced = false;
  };
  const Case cases[] = {{FileTags::StrongAndDate, "strong", true},
                        {FileTags::StrongAndDate, "replaced", true, true},
                        {FileTags::WeakAndDate, "weak", false}};
  Timeouts timeouts = fixture_timeouts();
  timeouts.http_download = Millis{3'600'000};
  timeouts.http_download_stall = Millis{300};
  VlimEngine* engine = connected("c-store", false, timeouts);
  const std::string file = generated_file(kFileBytes);
  std::string new_file = file;
  std::reverse(new_file.begin(), new_file.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    serve(file, c.tags, Served::Whole::AsIs, kFileBytes * 3 / 10);
    const std::string held_tag = served->file->etag();
    const std::string target = std::string("/") + c.id + ".bin";
    const CCall stalled = result(start(engine, c.id, target));
    EXPECT_EQ(stalled.code, VlimEngineError_HttpReqFailed);
    EXPECT_EQ(stalled.values, "<null>");
    // Under a strong tag its part and record stay, else nothing; never a
    // file to save.
    const auto left = left_on_disk();
    EXPECT_EQ(left.empty(), !c.resumes);
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".temp")) << name;

    if (c.replaced) serve(new_file, c.tags);
    const auto gets = fetch_again(engine, c.id, target, c.replaced ? new_file : file);
    // A replaced file comes whole in the answer to the range: one request.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
    const auto range = gets.front().header("Range");
    const auto asked = range ? parse_range_header(*range) : std::nullopt;
    if (c.resumes) {
      ASSERT_TRUE(asked.has_value());
      EXPECT_GT(asked->first, 0u);
      EXPECT_EQ(gets.front().header("If-Range"), held_tag);
    } else {
      EXPECT_EQ(range, std::nullopt);
    }
  }
}

// The name a file by URL is saved under: an empty one is refused as a null
// one is; one of dots only gets the URL's MD5 name; a space stays; a taken
// name without an extension gets its number at its end.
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
                        {"spaced", "a b?.bin", "a b_.bin"},
                        {"noext", "noext", "noext"},
                        {"noext-again", "noext", "noext(1)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".bin", c.name));
    ASSERT_EQ(ended.code, 0);
    EXPECT_EQ(std::filesystem::path(ended.values).filename().string(), c.saved);
    EXPECT_EQ(read_file(ended.values), "small file");
  }
}

// Small files downloaded 8 at once under ids the engine makes, all into one
// host file name: each answer is saved as it ends, while the others still
// run, and each download is told the file it fetched, byte for byte, under
// the first free name; one request each, and nothing beside the files.
TEST_F(CDownloadWhole, SmallFilesAtOnceUnderOneNameEachGetTheirOwnFreeName) {
  constexpr int kAtOnce = 8;
  auto files = std::make_shared<std::vector<ServedFile>>();
  for (int i = 0; i < kAtOnce; ++i) {
    files->emplace_back(generated_file(4096 + i));
  }
  // The answers wait a little, so that they end while the others run.
  http.handle([files](const HttpRequestRecord& request) {
    const std::size_t i = std::stoul(request.target.substr(std::string("/s/").size()));
    HttpReply reply = range_reply(files->at(i), request);
    reply.delay = 30ms;
    return reply;
  });
  VlimEngine* engine = connected();
  std::vector<Heard*> heard;
  for (int i = 0; i < kAtOnce; ++i) {
    auto& h = outliving<Heard>();
    char* id = nullptr;
    vlim_engine_download_file_with_progress(engine, http.url("/s/" + std::to_string(i)).c_str(),
                                            "s.bin", &id, &h, heard_text, heard_progress);
    ASSERT_NE(id, nullptr);
    vlim_free_char(id);
    heard.push_back(&h);
  }
  std::vector<std::string> names;
  for (int i = 0; i < kAtOnce; ++i) {
    SCOPED_TRACE(i);
    const CCall ended = result(*heard[i]);
    ASSERT_EQ(ended.code, 0);
    EXPECT_TRUE(read_file(ended.values) == files->at(i).bytes()) << "not its file";
    EXPECT_EQ(heard[i]->percent.load(), 100);
    names.push_back(std::filesystem::path(ended.values).filename().string());
  }
  std::vector<std::string> free_names{"s.bin"};
  for (int n = 1; n < kAtOnce; ++n) free_names.push_back("s(" + std::to_string(n) + ").bin");
  std::sort(names.begin(), names.end());
  std::sort(free_names.begin(), free_names.end());
  EXPECT_EQ(names, free_names);
  EXPECT_EQ(left_on_disk(), free_names);
  EXPECT_EQ(http.requests().size(), static_cast<std::size_t>(kAtOnce));
}

// A whole answer with no length of its own, cut at half where its
// connection closes: the length the server states proves it is not the
// file, and a length request that fails (dropped, stalled, or a HEAD that
// does after a range stated none) proves nothing. Each is 34026, nothing
// left. The length is asked with "Range: bytes=0-0" first, which names it
// in its Content-Range where the GETs give no Content-Length at all.
TEST_F(CDownloadWhole, ACutAnswerWithoutALengthIsAFailureUnlessTheServerStatesNone) {
  using Length = Served::Length;
  struct Case {
    const char* id;
    Served::Quirks quirks;
    bool asks_head;
  };
  const Case cases[] = {
      {"range-dropped", {.ranged = Length::Dropped}, false},
      {"range-stalled", {.ranged = Length::Stalled}, false},
      {"range-total", {.lengthless = true}, false},
      {"head-states-it", {.ranged = Length::NoLength}, true},
      {"head-dropped", {.ranged = Length::NoLength, .head = Length::Dropped}, true},
      {"head-stalled", {.ranged = Length::NoLength, .head = Length::Stalled}, true},
  };
  Timeouts timeouts = fixture_timeouts();
  timeouts.http_download_stall = Millis{500};
  VlimEngine* engine = connected("c-store", false, timeouts);
  const std::string file = generated_file(kFileBytes);
  bool weak = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A weak tag and a date alone, in turn: neither proves a length.
    weak = !weak;
    serve(file, weak ? FileTags::WeakAndDate : FileTags::DateOnly, Served::Whole::Cut, std::nullopt,
          c.quirks);
    const std::size_t before = http.requests().size();
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".bin"));
    EXPECT_EQ(ended.code, VlimEngineError_HttpReqFailed);
    EXPECT_EQ(ended.values, "<null>");
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
    std::vector<std::string> asked;
    const auto all = http.requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      asked.push_back(all[i].method + " " + all[i].header("Range").value_or("-"));
    }
    std::vector<std::string> expected = {"GET -", "GET bytes=0-0"};
    if (c.asks_head) expected.push_back("HEAD -");
    EXPECT_EQ(asked, expected);
  }
}

// A whole answer with no length of its own, cut at half, and by the
// length request the server has another file of that half's length: the
// length is of another version (another tag, compared weakly, or another
// date) and proves nothing of the cut answer: 34026, nothing left. Stated
// by a range's total, a server without ranges, or a HEAD.
TEST_F(CDownloadWhole, ALengthOfAnotherVersionProvesNothing) {
  using Length = Served::Length;
  struct Case {
    const char* id;
    FileTags first;
    FileTags then;
    const char* then_date;
    Served::Quirks quirks;
  };
  const Case cases[] = {
      {"weak-tags", FileTags::WeakAndDate, FileTags::WeakAndDate, kFileLastModified, {}},
      {"weak-then-strong", FileTags::WeakAndDate, FileTags::StrongAndDate, kFileLastModified, {}},
      {"dates", FileTags::DateOnly, FileTags::DateOnly, "Fri, 25 Dec 2026 10:00:00 GMT", {}},
      {"no-ranges",
       FileTags::WeakAndDate,
       FileTags::WeakAndDate,
       kFileLastModified,
       {.ranged = Length::NoRanges}},
      {"head",
       FileTags::WeakAndDate,
       FileTags::WeakAndDate,
       kFileLastModified,
       {.ranged = Length::NoLength}},
  };
  VlimEngine* engine = connected();
  const std::string file = generated_file(kFileBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    serve(file, c.first, Served::Whole::Cut, std::nullopt, c.quirks);
    {
      std::lock_guard lock(served->mutex);
      served->length_file = std::make_shared<const ServedFile>(
          std::string(file.rbegin(), file.rbegin() + kFileBytes / 2), c.then_date, c.then);
    }
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".bin"));
    EXPECT_EQ(ended.code, VlimEngineError_HttpReqFailed);
    EXPECT_EQ(ended.values, "<null>");
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
  }
}

// A whole answer with no length of its own is the file at the length the
// server states in any form: a range's Content-Range total, the
// Content-Length a server without ranges gives to it, or a HEAD's. A
// server that states no length in any form leaves the engine nothing but
// the close to end the file by: its answer is saved as it came, even cut.
TEST_F(CDownloadWhole, AWholeAnswerWithoutALengthIsTheFileAtTheLengthTheServerStates) {
  using Length = Served::Length;
  struct Case {
    const char* id;
    Served::Quirks quirks;
    Served::Whole whole;
    std::size_t saved;  // bytes of the file saved
  };
  const Case cases[] = {
      {"range-total", {.lengthless = true}, Served::Whole::Unframed, kFileBytes},
      {"no-ranges", {.ranged = Length::NoRanges}, Served::Whole::Unframed, kFileBytes},
      {"head", {.ranged = Length::NoLength}, Served::Whole::Unframed, kFileBytes},
      {"none",
       {.ranged = Length::NoLength, .head = Length::NoLength},
       Served::Whole::Unframed,
       kFileBytes},
      {"none-cut",
       {.ranged = Length::NoLength, .head = Length::NoLength},
       Served::Whole::Cut,
       kFileBytes / 2},
  };
  VlimEngine* engine = connected();
  const std::string file = generated_file(kFileBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    serve(file, FileTags::DateOnly, c.whole, std::nullopt, c.quirks);
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".bin"));
    ASSERT_EQ(ended.code, 0);
    EXPECT_TRUE(read_file(ended.values) == file.substr(0, c.saved))
        << "not the answer byte for byte";
    std::filesystem::remove(ended.values);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
  }
}

// A download asks for the file's own bytes: a server that compresses what
// a request leaves it free to (one that names no Accept-Encoding) sends the
// file as it is. An answer compressed all the same holds none of the file's
// bytes, and the length it declares is the gzip data's: it is refused
// (34026) before anything is written, whatever the tag.
TEST_F(CDownloadWhole, ACompressedAnswerIsNeverSavedAsTheFile) {
  struct Case {
    const char* id;
    Served::Gzip gzip;
    FileTags tags;
    std::int32_t code;
  };
  const Case cases[] = {
      {"identity", Served::Gzip::WhenAccepted, FileTags::StrongAndDate, 0},
      {"unasked-strong", Served::Gzip::Always, FileTags::StrongAndDate,
       VlimEngineError_HttpReqFailed},
      {"unasked-date", Served::Gzip::Always, FileTags::DateOnly, VlimEngineError_HttpReqFailed},
  };
  // Text, which compresses well: a server compresses what gains by it.
  std::string file;
  for (int row = 0; file.size() < kFileBytes; ++row) file += "row " + std::to_string(row) + "\n";
  file.resize(kFileBytes);
  VlimEngine* engine = connected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    serve(file, c.tags, Served::Whole::AsIs, std::nullopt, {.gzip = c.gzip});
    const CCall ended = result(start(engine, c.id, std::string("/") + c.id + ".txt"));
    ASSERT_EQ(ended.code, c.code);
    if (c.code == 0) {
      EXPECT_TRUE(read_file(ended.values) == file) << "not the file byte for byte";
      std::filesystem::remove(ended.values);
    } else {
      EXPECT_EQ(ended.values, "<null>");
    }
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
  }
}

// A pause or a cancel while the server holds the request for the length of
// a close-delimited answer: the download is told so once and leaves
// nothing, since a whole answer is never resumed.
TEST_F(CDownloadWhole, APauseOrCancelWhileTheLengthIsAskedLeavesNothing) {
  VlimEngine* engine = connected();
  const std::string file = generated_file(kFileBytes);
  for (const auto& control : stopping_controls()) {
    SCOPED_TRACE(control.id);
    serve(file, FileTags::WeakAndDate, Served::Whole::Unframed, std::nullopt,
          {.ranged = Served::Length::Stalled});
    const std::size_t before = http.requests().size();
    Heard& heard = start(engine, control.id, std::string("/") + control.id + ".bin");
    ASSERT_TRUE(testing::wait_until([&] {
      const auto all = http.requests();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].header("Connection") == "close") return true;
      }
      return false;
    }));
    auto& stopped = outliving<CCallRecorder>();
    control.call(engine, control.id, &stopped, heard_code);
    ASSERT_TRUE(stopped.wait_for(1));
    EXPECT_EQ(stopped.calls().front().code, 0);
    EXPECT_EQ(result(heard).code, control.ends_with);
    EXPECT_EQ(left_on_disk(), std::vector<std::string>{});
  }
}

// A message's media, cut where its close-delimited answer ends, with its
// length request dropped: 34026, nothing in the media folder, and the
// message's row holds no path.
TEST_F(CDownloadWhole, AMessagesMediaFromACutAnswerIsNotSaved) {
  VlimEngine* engine = connected();
  serve(generated_file(kFileBytes), FileTags::WeakAndDate, Served::Whole::Cut, std::nullopt,
        {.ranged = Served::Length::Dropped});
  CMessageRecord record;
  record.object_name = "VL:FileMsg";
  record.content = R"({"name":"f.bin","fileUrl":")" + http.url("/media.bin") + R"(","type":"bin"})";
  std::string sender = "peer";
  VlimMessageBox* box = record.get();
  box->sender_id = sender.data();
  auto& inserted = outliving<Stored>();
  vlim_engine_insert_local_message(engine, box, &inserted, on_stored);
  ASSERT_TRUE(inserted.calls.wait_for(1));
  ASSERT_EQ(inserted.calls.calls().front().code, 0);
  const std::int64_t id = inserted.id;

  auto& heard = outliving<Heard>();
  vlim_engine_download_media_message(engine, id, &heard, heard_text, on_media_progress, nullptr);
  const CCall ended = result(heard);
  EXPECT_EQ(ended.code, VlimEngineError_HttpReqFailed);
  EXPECT_EQ(ended.values, "<null>");
  EXPECT_EQ(left_in("file"), std::vector<std::string>{});
  auto& row = outliving<Stored>();
  vlim_engine_get_local_message_by_id(engine, id, &row, on_stored);
  ASSERT_TRUE(row.calls.wait_for(1));
  EXPECT_EQ(row.local_path, "");
}

}  // namespace
}  // namespace vlim::test::c_download_whole
