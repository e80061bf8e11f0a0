// The download driver against the in-process file server: checks on entry,
// the single stream, ranged downloads in one or four parts, resuming after a
// failure or a pause, stored records, the merge, and the private cloud.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/download/download_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using testing::DownloadTest;
using testing::names_in;
using testing::part_ranges;
using testing::ProgressLog;
using testing::read_file;
using testing::record_texts;
using testing::rising;
using testing::write_file;
using Mode = HttpReply::Mode;

constexpr const char* kTag = "P-file_downloading-S";

// The contents of the download's structured records.
std::vector<std::string> contents(test::LogListenerRecords& records) {
  std::vector<std::string> out;
  for (const auto& r : records.settle()) {
    EXPECT_EQ(r.tag, kTag);
    EXPECT_EQ(r.level, logging::kLevelDebug);
    out.push_back(r.content);
  }
  return out;
}

// The bytes in a part's file; 0 when a part stopped before its answer made
// none.
std::uint64_t part_file_size(const DownloadChunkInfo& chunk) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(chunk.save_path, missing);
  return missing ? 0 : size;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(DownloadTest, EntryChecksRefuseBeforeAnyRequest) {
  serve_file("abc");
  const auto taken = dir.path() / "taken.temp";
  write_file(taken, "mine");
  struct Case {
    const char* name;
    ConnectionStatus status;
    std::string url;
    std::filesystem::path path;
    std::string unique_id;
    EngineError expected;
    std::vector<std::string> records;  // developer records before the error record
  };
  const auto ok_path = dir.path() / "u.temp";
  const std::string url = server.url("/f");
  const std::vector<Case> cases = {
      {"not connected",
       ConnectionStatus::connecting(),
       "",
       {},
       "",
       EngineError::ConnectionClosed,
       {}},
      {"empty url",
       ConnectionStatus::connected(),
       "",
       ok_path,
       "u",
       EngineError::InvalidArgumentMediaUrl,
       {"invalid 'origin_url': is empty"}},
      {"empty path",
       ConnectionStatus::connected(),
       url,
       {},
       "u",
       EngineError::InvalidArgumentFileStoragePath,
       {"invalid 'local_path': is empty"}},
      {"empty id",
       ConnectionStatus::connected(),
       url,
       ok_path,
       "",
       EngineError::InvalidArgumentUniqueId,
       {"invalid 'unique_id': is empty"}},
      {"id climbs",
       ConnectionStatus::connected(),
       url,
       ok_path,
       "..",
       EngineError::InvalidArgumentUniqueId,
       {"invalid 'unique_id': is not a plain file name"}},
      {"id with a slash",
       ConnectionStatus::connected(),
       url,
       ok_path,
       "a/b",
       EngineError::InvalidArgumentUniqueId,
       {"invalid 'unique_id': is not a plain file name"}},
      {"id with a newline",
       ConnectionStatus::connected(),
       url,
       ok_path,
       "a\nb",
       EngineError::InvalidArgumentUniqueId,
       {"invalid 'unique_id': is not a plain file name"}},
      {"path taken",
       ConnectionStatus::connected(),
       url,
       taken,
       "u",
       EngineError::InvalidArgumentFileStoragePath,
       {}},
      {"path is a folder",
       ConnectionStatus::connected(),
       url,
       dir.path(),
       "u",
       EngineError::InvalidArgumentFileStoragePath,
       {}},
      {"not http",
       ConnectionStatus::connected(),
       "ftp://127.0.0.1/f",
       ok_path,
       "u",
       EngineError::HttpReqFailed,
       {"invalid download url: not http or https"}},
  };
  for (const auto& c : cases) {
    set_status(c.status);
    dev_log.take();
    records.settle();
    EXPECT_EQ(download(c.url, c.path, c.unique_id), std::unexpected(c.expected)) << c.name;
    auto texts = record_texts(dev_log);
    ASSERT_EQ(texts.size(), c.records.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.records.size(); ++i) EXPECT_EQ(texts[i], c.records[i]);
    EXPECT_TRUE(texts.back().starts_with("Error: " + std::string(c.expected.name()) + ", "))
        << c.name;
    // One record of the start, and nothing more.
    const auto logged = contents(records);
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_TRUE(logged[0].starts_with("{\"origin_url\":")) << logged[0];
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(read_file(taken), "mine");
}

TEST_F(DownloadTest, ServersWithoutLengthOrRangesGetOneStream) {
  const std::string file = test::generated_file(50'000);
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequestRecord&)> answer;
    std::size_t probes;
  };
  const std::vector<Case> cases = {
      {"no length", [&](const auto&) { return HttpReply::with(200, file).as(Mode::Chunked); }, 1},
      {"no ranges", [&](const auto&) { return HttpReply::with(200, file); }, 2},
      {"no Accept-Ranges but 206 without Content-Range",
       [&](const HttpRequestRecord& r) {
         auto reply = test::range_reply(file, r);
         reply.headers.clear();
         return reply;
       },
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.handle(c.answer);
    new_ranges();
    records.settle();
    const std::string id = "u" + std::to_string(n++);
    ProgressLog progress;
    ASSERT_TRUE(download(server.url("/f"), temp_path(id), id, &progress)) << c.name;
    EXPECT_TRUE(read_file(temp_path(id)) == file) << c.name;
    const auto values = progress.values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0) << c.name;
    EXPECT_EQ(values.back(), 100) << c.name;
    EXPECT_TRUE(rising(values)) << c.name;
    const auto ranges = new_ranges();
    ASSERT_EQ(ranges.size(), c.probes + 1) << c.name;
    EXPECT_EQ(ranges.back(), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(record_path(id))) << c.name;
    const auto logged = contents(records);
    EXPECT_EQ(logged.back(), R"({"description":"non-chunked and non-cache"})") << c.name;
  }
}

TEST_F(DownloadTest, RangedDownloadsRunOneOrFourPartsAboveTheThreshold) {
  config->user_config.download_split_threshold = 1000;
  struct Case {
    std::size_t size;
    bool accept_ranges;  // else the probe's second request finds them
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {1000, true, {"bytes=0-999"}},
      {1001, true, {"bytes=0-250", "bytes=251-500", "bytes=501-750", "bytes=751-1000"}},
      {1002, false, {"bytes=0-250", "bytes=251-501", "bytes=502-751", "bytes=752-1001"}},
  };
  for (const auto& c : cases) {
    const std::string file = test::generated_file(c.size);
    serve_file(file, [&](const HttpRequestRecord&, HttpReply& reply) {
      if (c.accept_ranges) return;
      std::erase_if(reply.headers, [](const auto& h) { return h.first == "Accept-Ranges"; });
    });
    new_ranges();
    records.settle();
    ProgressLog progress;
    const std::string id = "vl_message[" + std::to_string(c.size) + "]";
    ASSERT_TRUE(download(server.url("/f?token=secret"), temp_path(id), id, &progress)) << c.size;
    EXPECT_TRUE(read_file(temp_path(id)) == file) << c.size;
    auto ranges = new_ranges();
    const std::size_t probes = c.accept_ranges ? 1 : 2;
    ASSERT_EQ(ranges.size(), c.ranges.size() + probes);
    EXPECT_EQ(ranges[0], "") << "the probe";
    if (!c.accept_ranges) {
      EXPECT_EQ(ranges[1], "bytes=0-1") << "the probe's second request";
    }
    EXPECT_EQ(sorted({ranges.begin() + probes, ranges.end()}), c.ranges);
    const auto values = progress.values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(rising(values));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{id + ".temp"}))
        << "the record and the part files are gone";
    std::filesystem::remove(temp_path(id));
    const auto logged = contents(records);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], R"({"origin_url":")" + server.url("/f") +
                             R"(?<redacted>","local_path":")" + temp_path(id).native() + R"("})");
    EXPECT_EQ(logged[1], R"({"chunk_size":)" + std::to_string(c.ranges.size()) + "}");
  }
}

TEST_F(DownloadTest, AFailedPartIsResumedFromWhatTheRecordKept) {
  config->user_config.download_split_threshold = 1000;
  const std::string file = test::generated_file(4000);
  // The third part (2000..2999) first answers with its first 300 bytes only.
  std::atomic<bool> short_answer{true};
  const std::string tag = test::file_etag(file);
  serve_file(file, [&](const HttpRequestRecord& r, HttpReply& reply) {
    if (r.header("Range") == "bytes=2000-2999" && short_answer.exchange(false)) {
      reply = HttpReply::with(206, file.substr(2000, 300),
                              {{"Content-Range", "bytes 2000-2299/4000"}, {"ETag", tag}});
    }
  });
  EXPECT_EQ(download(server.url("/f"), temp_path("u"), "u"),
            std::unexpected(EngineError::HttpReqFailed));
  const auto kept = DownloadFileInfo::from_file_path(record_path("u"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->chunk_info_vec[2].downloaded_size, 300u);
  for (const auto& c : kept->chunk_info_vec) {
    EXPECT_LE(c.downloaded_size, part_file_size(c)) << "never ahead";
  }
  EXPECT_FALSE(std::filesystem::exists(temp_path("u")));

  ProgressLog progress;
  ASSERT_TRUE(download(server.url("/f?again"), temp_path("u"), "u", &progress));
  const auto ranges = ranges_to("/f?again");
  EXPECT_EQ(sorted({ranges.begin() + 1, ranges.end()}), sorted(part_ranges(*kept)));
  EXPECT_TRUE(read_file(temp_path("u")) == file);
  std::uint64_t done = 0;
  for (const auto& c : kept->chunk_info_vec) done += c.downloaded_size;
  EXPECT_EQ(progress.values().front(), static_cast<int>(done * 100 / 4000));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"u.temp"});
}

TEST_F(DownloadTest, EveryPartFaultFailsTheRunAndTheNextStartCompletes) {
  config->user_config.download_split_threshold = 1000;
  const std::string file = test::generated_file(4000);
  const std::string tag = test::file_etag(file);
  struct Case {
    const char* name;
    std::function<void(HttpReply&)> fault;  // of the second part's first answer
    EngineError expected;
  };
  const std::vector<Case> cases = {
      {"Content-Range starts elsewhere",
       [&](HttpReply& r) {
         r = HttpReply::with(206, file.substr(999, 1000),
                             {{"Content-Range", "bytes 999-1998/4000"}, {"ETag", tag}});
       },
       EngineError::HttpReqFailed},
      {"drop mid-body", [](HttpReply& r) { r.as(Mode::DropMidBody); }, EngineError::HttpReqFailed},
      {"stall mid-body", [](HttpReply& r) { r.as(Mode::StallMidBody); },
       EngineError::HttpReqFailed},
      {"no answer", [](HttpReply& r) { r.as(Mode::Silent); }, EngineError::HttpReqTimeout},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::atomic<bool> once{true};
    serve_file(file, [&](const HttpRequestRecord& r, HttpReply& reply) {
      if (r.header("Range") == "bytes=1000-1999" && once.exchange(false)) c.fault(reply);
    });
    const std::string id = "u" + std::to_string(n++);
    // A part that stalls or never answers ends at its time-out; the run
    // that completes gets all the time a loaded machine may need.
    http_timeout = 1500ms;
    EXPECT_EQ(download(server.url("/f"), temp_path(id), id), std::unexpected(c.expected)) << c.name;
    http_timeout = 30s;
    EXPECT_FALSE(std::filesystem::exists(temp_path(id))) << c.name;
    const auto kept = DownloadFileInfo::from_file_path(record_path(id));
    ASSERT_TRUE(kept) << c.name;
    for (const auto& chunk : kept->chunk_info_vec) {
      EXPECT_LE(chunk.downloaded_size, part_file_size(chunk)) << c.name;
    }
    const std::string again = "/f?" + id;
    ASSERT_TRUE(download(server.url(again), temp_path(id), id)) << c.name;
    EXPECT_TRUE(read_file(temp_path(id)) == file) << c.name;
    const auto ranges = ranges_to(again);
    EXPECT_EQ(sorted({ranges.begin() + 1, ranges.end()}), sorted(part_ranges(*kept))) << c.name;
    std::filesystem::remove(temp_path(id));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(DownloadTest, APausedDownloadGoesOnFromItsRecordAndACancelLeavesNothing) {
  config->user_config.download_split_threshold = 100'000;
  const std::string file = test::generated_file(400'000);
  // The first run gets half of each part, then the server stalls.
  std::atomic<bool> stall{true};
  serve_file(file, [&](const HttpRequestRecord& r, HttpReply& reply) {
    if (r.header("Range") && stall.load()) reply.as(Mode::StallMidBody);
  });
  for (const bool cancel : {false, true}) {
    stall = true;
    const std::string id = cancel ? "c" : "p";
    ProgressLog first;
    auto run = start_pausable(server.url("/f"), temp_path(id), id, first);
    ASSERT_TRUE(first.wait_for(50)) << "half of every part arrived";
    ASSERT_TRUE(run.pause.send(1));
    EXPECT_EQ(run.done.get(), std::nullopt) << "the pause won";
    EXPECT_EQ(testing::open_files_in(dir.path()), std::vector<std::string>{})
        << "a stopped download writes none of its files any more";
    EXPECT_TRUE(rising(first.values()));
    // The caller's clean-up of a pause or a cancel.
    std::filesystem::remove(temp_path(id));
    if (cancel) {
      testing::run_value(
          rt, [](DownloadContext ctx, std::filesystem::path partial) -> asio::awaitable<int> {
            co_await DownloadUtils::clear_download_cache(std::move(ctx), std::move(partial));
            co_return 0;
          }(context(), temp_path(id)));
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << "nothing of the download";
      continue;
    }
    const auto kept = DownloadFileInfo::from_file_path(record_path(id));
    ASSERT_TRUE(kept);
    std::uint64_t done = 0;
    for (const auto& c : kept->chunk_info_vec) {
      EXPECT_LE(c.downloaded_size, part_file_size(c));
      EXPECT_LE(c.downloaded_size, 50'000u);
      done += c.downloaded_size;
    }
    stall = false;
    new_ranges();
    ProgressLog second;
    ASSERT_TRUE(download(server.url("/f"), temp_path(id), id, &second));
    EXPECT_TRUE(read_file(temp_path(id)) == file);
    const auto ranges = new_ranges();
    EXPECT_EQ(sorted({ranges.begin() + 1, ranges.end()}), sorted(part_ranges(*kept)));
    const auto values = second.values();
    EXPECT_EQ(values.front(), static_cast<int>(done * 100 / file.size()));
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(rising(values));
    std::filesystem::remove(temp_path(id));
  }
}

// Bytes held are continued only under a strong ETag the server gave for
// them and gives again. The first run stalls half-way and is paused; the
// server's file is then replaced by another of the same length (its date
// kept, as a copy that keeps dates makes it), seen at the probe already or
// only when the resumed range is asked (If-Range); or it stays. Under a
// strong tag the pause keeps the record and the next start asks only what
// it lacks, or, when the file changed, fetches it again. A weak tag, a date
// alone or nothing proves nothing of the bytes: the file comes as one whole
// answer (no Range asked), the pause keeps nothing, and the next start
// fetches it whole again.
TEST_F(DownloadTest, HeldBytesAreContinuedOnlyUnderTheSameStrongTag) {
  config->user_config.download_split_threshold = 100'000;  // one part
  const std::string first = test::generated_file(40'000);
  std::string second = first;
  std::fill(second.begin() + 30'000, second.end(), 'b');
  enum class Change { None, BeforeTheProbe, AfterTheProbe };
  struct Case {
    const char* name;
    test::FileTags tags;
    Change change;
    std::vector<std::string> asked;  // by the next start; "rest": what the record lacks
  };
  const std::string whole = "bytes=0-39999";
  const Case cases[] = {
      {"strong tag, the same file", test::FileTags::StrongAndDate, Change::None, {"", "rest"}},
      {"strong tag, replaced: seen at the probe",
       test::FileTags::StrongAndDate,
       Change::BeforeTheProbe,
       {"", whole}},
      {"strong tag, replaced: seen by If-Range",
       test::FileTags::StrongAndDate,
       Change::AfterTheProbe,
       {"", "rest", ""}},
      {"weak tag, replaced", test::FileTags::WeakAndDate, Change::BeforeTheProbe, {"", ""}},
      {"a date alone, replaced under the same date",
       test::FileTags::DateOnly,
       Change::BeforeTheProbe,
       {"", ""}},
      {"nothing, replaced", test::FileTags::None, Change::BeforeTheProbe, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool strong = c.tags == test::FileTags::StrongAndDate;
    std::mutex mu;
    auto served = std::make_shared<test::ServedFile>(first, test::kFileLastModified, c.tags);
    std::atomic<int> requests{0};
    std::atomic<bool> replace_at_range{false};
    server.handle([&](const HttpRequestRecord& r) {
      // The first request after the probe stalls half-way.
      const bool stalls = ++requests == 2;
      std::lock_guard lock(mu);
      if (r.header("Range") && replace_at_range.exchange(false)) {
        served = std::make_shared<test::ServedFile>(second, test::kFileLastModified, c.tags);
      }
      auto reply = test::range_reply(*served, r);
      if (stalls) reply.as(Mode::StallMidBody);
      return reply;
    });
    new_ranges();
    ProgressLog progress;
    auto run = start_pausable(server.url("/f"), temp_path("u"), "u", progress);
    ASSERT_TRUE(progress.wait_for(25));
    ASSERT_TRUE(run.pause.send(1));
    EXPECT_EQ(run.done.get(), std::nullopt);
    EXPECT_EQ(new_ranges(), (std::vector<std::string>{"", strong ? whole : ""}));
    const auto kept = DownloadFileInfo::from_file_path(record_path("u"));
    ASSERT_EQ(kept.has_value(), strong);
    if (!strong) EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << "nothing kept";

    {
      std::lock_guard lock(mu);
      if (c.change == Change::BeforeTheProbe) {
        served = std::make_shared<test::ServedFile>(second, test::kFileLastModified, c.tags);
      }
    }
    replace_at_range = c.change == Change::AfterTheProbe;
    ASSERT_TRUE(download(server.url("/f"), temp_path("u"), "u"));
    std::vector<std::string> expected = c.asked;
    for (auto& range : expected) {
      if (range == "rest") range = part_ranges(*kept).at(0);
    }
    EXPECT_EQ(new_ranges(), expected);
    const auto& requests_seen = server.requests();
    if (strong && c.change != Change::BeforeTheProbe) {
      EXPECT_EQ(requests_seen.at(requests_seen.size() - expected.size() + 1).header("If-Range"),
                test::file_etag(first))
          << "the resumed range is asked of the file it continues";
    }
    EXPECT_TRUE(read_file(temp_path("u")) == (c.change == Change::None ? first : second))
        << "the file the server holds now, whole";
    std::filesystem::remove(temp_path("u"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
}

// A tag that moves between the answers of the same bytes (several back ends
// behind one name, each tagging its own way) proves no part is of the
// probe's file: the file comes as one whole answer, told 0, and fails only
// when that answer itself fails, leaving nothing.
TEST_F(DownloadTest, ATagThatMovesBringsTheFileWholeInOneAnswer) {
  config->user_config.download_split_threshold = 1000;  // four parts
  const std::string file = test::generated_file(4000);
  const test::ServedFile served(file, test::kFileLastModified, test::FileTags::PerAnswer);
  for (const bool whole_breaks_off : {false, true}) {
    SCOPED_TRACE(whole_breaks_off ? "the whole answer breaks off" : "the whole answer comes");
    server.handle([&](const HttpRequestRecord& r) {
      auto reply = test::range_reply(served, r);
      // Not the probe, which asks the server to close after its head.
      if (whole_breaks_off && !r.header("Range") && r.header("Connection") != "close") {
        reply.as(Mode::DropMidBody);
      }
      return reply;
    });
    new_ranges();
    const auto got = download(server.url("/f"), temp_path("u"), "u");
    auto ranges = new_ranges();
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges.front(), "") << "the probe";
    EXPECT_EQ(ranges.back(), "") << "the whole answer";
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ""), 2);
    if (whole_breaks_off) {
      EXPECT_EQ(got, std::unexpected(EngineError::HttpReqFailed));
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(read_file(temp_path("u")) == file);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"u.temp"});
      std::filesystem::remove(temp_path("u"));
    }
  }
}

TEST_F(DownloadTest, StoredRecordsAreUsedOnlyWhenTheyFit) {
  config->user_config.download_split_threshold = 1000;
  const std::string file = test::generated_file(2000);
  serve_file(file);
  const auto partial = temp_path("u");
  const auto complete_plan = [&](std::uint64_t size) {
    auto plan = DownloadFileInfo::new_("u", partial.native(), "http://old/f", size, 4);
    plan.owner = owner;
    plan.validator = test::file_etag(file);
    for (auto& c : plan.chunk_info_vec) {
      write_file(c.save_path, file.substr(c.range_start, c.size));
      c.downloaded_size = c.size;
    }
    return plan;
  };
  struct Case {
    const char* name;
    std::uint64_t stored_size;  // of the stored record, whose part files are complete
    std::function<void()> damage;
    Result<void> expected;
    std::vector<std::string> part_ranges;  // requested after the probe
    std::vector<int> progress;
  };
  const std::vector<std::string> fresh = {"bytes=0-499", "bytes=1000-1499", "bytes=1500-1999",
                                          "bytes=500-999"};
  std::vector<Case> cases;
  cases.push_back({"every part complete", 2000, [] {}, {}, {}, {100}});
  cases.push_back({"another length: replaced", 1999, [] {}, {}, fresh, {}});
  // Whoever the record was made for but this download, its parts are not
  // this download's bytes.
  for (const std::string& other :
       std::vector<std::string>{download_owner({"url", "another"}), std::string()}) {
    cases.push_back(
        {other.empty() ? "a record naming no owner: replaced" : "another owner's record: replaced",
         2000,
         [&, other] {
           auto info = DownloadFileInfo::from_file_path(record_path("u")).value();
           info.owner = other;
           ASSERT_TRUE(info.to_file_path(record_path("u")));
         },
         {},
         fresh,
         {}});
  }
  cases.push_back({"made of another server file: replaced",
                   2000,
                   [&] {
                     auto info = DownloadFileInfo::from_file_path(record_path("u")).value();
                     info.validator = test::file_etag(file + "x");
                     ASSERT_TRUE(info.to_file_path(record_path("u")));
                   },
                   {},
                   fresh,
                   {}});
  cases.push_back({"a part file lost bytes: replaced",
                   2000,
                   [&] { write_file(download_part_path(partial, 1), "x"); },
                   {},
                   fresh,
                   {}});
  cases.push_back({"a part file with more than planned: the merge fails",
                   2000,
                   [&] { write_file(download_part_path(partial, 3), file.substr(1500) + "x"); },
                   std::unexpected(EngineError::InvalidArgumentFileStoragePath),
                   {},
                   {100}});
  for (auto& c : cases) {
    ASSERT_TRUE(complete_plan(c.stored_size).to_file_path(record_path("u")));
    c.damage();
    new_ranges();
    dev_log.take();
    ProgressLog progress;
    EXPECT_EQ(download(server.url("/f"), partial, "u", &progress), c.expected) << c.name;
    const auto ranges = new_ranges();
    EXPECT_EQ(sorted({ranges.begin() + 1, ranges.end()}), c.part_ranges) << c.name;
    if (!c.progress.empty()) {
      EXPECT_EQ(progress.values(), c.progress) << c.name;
    }
    if (c.expected) {
      EXPECT_TRUE(read_file(partial) == file) << c.name;
      std::filesystem::remove(partial);
    } else {
      const auto texts = record_texts(dev_log);
      ASSERT_FALSE(texts.empty());
      EXPECT_TRUE(texts.back().starts_with("Error: InvalidArgumentFileStoragePath, "));
      // The next start has nothing to resume and fetches the file afresh.
      ASSERT_TRUE(download(server.url("/f"), partial, "u")) << c.name;
      const auto again = new_ranges();
      EXPECT_EQ(sorted({again.begin() + 1, again.end()}), fresh) << c.name;
      EXPECT_TRUE(read_file(partial) == file) << c.name;
      std::filesystem::remove(partial);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace vlim
