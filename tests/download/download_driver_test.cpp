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
  };
  const std::vector<Case> cases = {
      {"no length", [&](const auto&) { return HttpReply::with(200, file).as(Mode::Chunked); }},
      {"no ranges", [&](const auto&) { return HttpReply::with(200, file); }},
      {"no Accept-Ranges but 206 without Content-Range",
       [&](const HttpRequestRecord& r) {
         auto reply = test::range_reply(file, r);
         reply.headers.clear();
         return reply;
       }},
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
    EXPECT_EQ(ranges, std::vector<std::string>{""}) << c.name << ": the first answer is the file";
    EXPECT_FALSE(std::filesystem::exists(record_path(id))) << c.name;
    const auto logged = contents(records);
    EXPECT_EQ(logged.back(), R"({"description":"non-chunked and non-cache"})") << c.name;
  }
}

// A file that needs no parts costs one request, whatever names it: the first
// answer is the download.
TEST_F(DownloadTest, ASmallFileCostsOneRequestWhateverItsValidator) {
  const std::string file = test::generated_file(4096);
  const test::FileTags tags[] = {test::FileTags::StrongAndDate, test::FileTags::WeakAndDate,
                                 test::FileTags::DateOnly, test::FileTags::None,
                                 test::FileTags::PerAnswer};
  int n = 0;
  for (const auto tag : tags) {
    const test::ServedFile served(file, test::kFileLastModified, tag);
    server.handle([&](const HttpRequestRecord& r) { return test::range_reply(served, r); });
    const std::string id = "s" + std::to_string(n++);
    const std::size_t before = server.requests().size();
    ProgressLog progress;
    ASSERT_TRUE(download(server.url("/s"), temp_path(id), id, &progress)) << id;
    EXPECT_EQ(server.requests().size() - before, 1u) << id;
    EXPECT_EQ(server.requests().back().header("Range"), std::nullopt) << id;
    EXPECT_TRUE(read_file(temp_path(id)) == file) << id;
    EXPECT_EQ(progress.values(), (std::vector<int>{0, 100})) << id;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{id + ".temp"}) << id;
    std::filesystem::remove(temp_path(id));
  }
}

// The first request asks for the whole file. Its answer is the download
// unless the file runs in parts: above the threshold, strongly tagged and
// served in ranges ("Accept-Ranges: bytes"); only then is it stopped at its
// head and the parts asked.
TEST_F(DownloadTest, RangedDownloadsRunOneOrFourPartsAboveTheThreshold) {
  config->user_config.download_split_threshold = 1000;
  struct Case {
    std::size_t size;
    bool accept_ranges;
    std::vector<std::string> parts;  // asked after the first answer
    std::string logged;              // the record after the first
  };
  const std::vector<Case> cases = {
      {1000, true, {}, R"({"chunk_size":1})"},
      {1001,
       true,
       {"bytes=0-250", "bytes=251-500", "bytes=501-750", "bytes=751-1000"},
       R"({"chunk_size":4})"},
      {1002, false, {}, R"({"description":"non-chunked and non-cache"})"},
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
    ASSERT_EQ(ranges.size(), c.parts.size() + 1);
    EXPECT_EQ(ranges[0], "") << "the first answer";
    EXPECT_EQ(sorted({ranges.begin() + 1, ranges.end()}), c.parts);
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
    EXPECT_EQ(logged[1], c.logged);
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
  EXPECT_EQ(sorted(ranges_to("/f?again")), sorted(part_ranges(*kept)))
      << "only what the record lacks, asked at once";
  EXPECT_TRUE(read_file(temp_path("u")) == file);
  std::uint64_t done = 0;
  for (const auto& c : kept->chunk_info_vec) done += c.downloaded_size;
  EXPECT_EQ(progress.values().front(), static_cast<int>(done * 100 / 4000));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"u.temp"});
}

// The file replaced after a run left its four parts: the ranges asked with
// If-Range are each answered with the whole new file, and the first such
// answer is the download (the others are stopped): no request more, the
// old parts and record gone. That answer broken off leaves nothing, and the
// next start fetches the file whole.
TEST_F(DownloadTest, AResumeWhoseFileChangedIsTheWholeAnswerToItsRanges) {
  config->user_config.download_split_threshold = 1000;
  const std::string file = test::generated_file(4000);
  const std::string tag = test::file_etag(file);
  const std::string replaced = test::generated_file(7000).substr(4000);
  for (const bool breaks_off : {false, true}) {
    SCOPED_TRACE(breaks_off ? "its answer breaks off" : "whole");
    const std::string id = breaks_off ? "broken" : "u";
    std::atomic<bool> short_answer{true};
    serve_file(file, [&](const HttpRequestRecord& r, HttpReply& reply) {
      if (r.header("Range") == "bytes=2000-2999" && short_answer.exchange(false)) {
        reply = HttpReply::with(206, file.substr(2000, 300),
                                {{"Content-Range", "bytes 2000-2299/4000"}, {"ETag", tag}});
      }
    });
    ASSERT_EQ(download(server.url("/f"), temp_path(id), id),
              std::unexpected(EngineError::HttpReqFailed));
    ASSERT_TRUE(DownloadFileInfo::from_file_path(record_path(id)));

    serve_file(replaced, [&](const HttpRequestRecord&, HttpReply& reply) {
      if (!breaks_off || reply.status != 200) return;
      reply.cut_at = 1000;
      reply.as(Mode::DropMidBody);
    });
    const std::size_t before = server.requests().size();
    ProgressLog progress;
    const auto again = download(server.url("/f"), temp_path(id), id, &progress);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), before + 1);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("If-Range"), tag) << "a range of the old file, nothing else";
    }
    EXPECT_LE(requests.size() - before, 4u);
    EXPECT_TRUE(rising(progress.values()));
    if (breaks_off) {
      EXPECT_EQ(again, std::unexpected(EngineError::HttpReqFailed));
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"u.temp"});
      serve_file(replaced);
      const std::size_t fresh = server.requests().size();
      ASSERT_TRUE(download(server.url("/f"), temp_path(id), id));
      EXPECT_FALSE(server.requests().at(fresh).header("Range").has_value()) << "a fresh start";
    } else {
      ASSERT_TRUE(again);
      EXPECT_EQ(progress.values().back(), 100);
    }
    EXPECT_TRUE(read_file(temp_path(id)) == replaced);
    if (breaks_off) std::filesystem::remove(temp_path(id));
  }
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
    EXPECT_EQ(sorted(ranges_to(again)), sorted(part_ranges(*kept))) << c.name;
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
    EXPECT_EQ(sorted(new_ranges()), sorted(part_ranges(*kept)));
    const auto values = second.values();
    EXPECT_EQ(values.front(), static_cast<int>(done * 100 / file.size()));
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(rising(values));
    std::filesystem::remove(temp_path(id));
  }
}

// Bytes held are continued only under a strong ETag the server gave for
// them and gives again. The first answer stalls half-way and is paused; the
// server's file is then replaced by another of the same length (its date
// kept, as a copy that keeps dates makes it), or it stays. Under a strong tag
// the first answer went into a part of its own and the pause keeps it with a
// record: the next start asks only what it lacks, under the tag (If-Range),
// and, when the file changed, fetches it again. A weak tag, a date alone or
// nothing proves nothing of the bytes: the pause keeps nothing, and the next
// start fetches the file whole again.
TEST_F(DownloadTest, HeldBytesAreContinuedOnlyUnderTheSameStrongTag) {
  config->user_config.download_split_threshold = 100'000;  // one part
  const std::string first = test::generated_file(40'000);
  std::string second = first;
  std::fill(second.begin() + 30'000, second.end(), 'b');
  struct Case {
    const char* name;
    test::FileTags tags;
    bool replaced;
    std::vector<std::string> asked;  // by the next start; "rest": what the record lacks
  };
  const Case cases[] = {
      {"strong tag, the same file", test::FileTags::StrongAndDate, false, {"rest"}},
      // The range's answer is the whole new file, which is the download.
      {"strong tag, replaced: seen by If-Range", test::FileTags::StrongAndDate, true, {"rest"}},
      {"weak tag, replaced", test::FileTags::WeakAndDate, true, {""}},
      {"a date alone, replaced under the same date", test::FileTags::DateOnly, true, {""}},
      {"nothing, replaced", test::FileTags::None, true, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool strong = c.tags == test::FileTags::StrongAndDate;
    std::mutex mu;
    auto served = std::make_shared<test::ServedFile>(first, test::kFileLastModified, c.tags);
    std::atomic<int> requests{0};
    server.handle([&](const HttpRequestRecord& r) {
      // The first answer stalls half-way.
      const bool stalls = ++requests == 1;
      std::lock_guard lock(mu);
      auto reply = test::range_reply(*served, r);
      if (stalls) reply.as(Mode::StallMidBody);
      return reply;
    });
    new_ranges();
    ProgressLog progress;
    auto run = start_pausable(server.url("/f"), temp_path("u"), "u", progress);
    ASSERT_TRUE(progress.wait_for(25));
    if (strong) {
      // Recorded while it streams, for a process that ends without a pause.
      ASSERT_TRUE(testing::wait_until([&] {
        const auto record = DownloadFileInfo::from_file_path(record_path("u"));
        return record && record->chunk_info_vec.at(0).downloaded_size > 0;
      }));
    }
    ASSERT_TRUE(run.pause.send(1));
    EXPECT_EQ(run.done.get(), std::nullopt);
    EXPECT_EQ(new_ranges(), std::vector<std::string>{""}) << "one request";
    const auto kept = DownloadFileInfo::from_file_path(record_path("u"));
    ASSERT_EQ(kept.has_value(), strong);
    if (!strong) EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << "nothing kept";
    if (strong) {
      ASSERT_EQ(kept->chunk_info_vec.size(), 1u);
      EXPECT_GT(kept->chunk_info_vec[0].downloaded_size, 0u);
      EXPECT_EQ(kept->validator, test::file_etag(first));
      EXPECT_EQ(std::filesystem::file_size(download_part_path(temp_path("u"), 0)),
                kept->chunk_info_vec[0].downloaded_size)
          << "the record counts what the part holds";
    }
    std::filesystem::remove(temp_path("u"));

    if (c.replaced) {
      std::lock_guard lock(mu);
      served = std::make_shared<test::ServedFile>(second, test::kFileLastModified, c.tags);
    }
    ASSERT_TRUE(download(server.url("/f"), temp_path("u"), "u"));
    std::vector<std::string> expected = c.asked;
    for (auto& range : expected) {
      if (range == "rest") range = part_ranges(*kept).at(0);
    }
    EXPECT_EQ(new_ranges(), expected);
    const auto& requests_seen = server.requests();
    if (strong) {
      EXPECT_EQ(requests_seen.at(requests_seen.size() - expected.size()).header("If-Range"),
                test::file_etag(first))
          << "the resumed range is asked of the file it continues";
    }
    EXPECT_TRUE(read_file(temp_path("u")) == (c.replaced ? second : first))
        << "the file the server holds now, whole";
    std::filesystem::remove(temp_path("u"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
}

// A tag that moves between the answers of the same bytes (several back ends
// behind one name, each tagging its own way) proves no part is of the
// first answer's file: the ranges are answered with the whole file, whose
// first such answer is the download, told 0; it fails only when that
// answer itself fails, leaving nothing.
TEST_F(DownloadTest, ATagThatMovesBringsTheFileWholeInOneAnswer) {
  config->user_config.download_split_threshold = 1000;  // four parts
  const std::string file = test::generated_file(4000);
  const test::ServedFile served(file, test::kFileLastModified, test::FileTags::PerAnswer);
  for (const bool whole_breaks_off : {false, true}) {
    SCOPED_TRACE(whole_breaks_off ? "the whole answer breaks off" : "the whole answer comes");
    server.handle([&](const HttpRequestRecord& r) {
      auto reply = test::range_reply(served, r);
      if (whole_breaks_off && r.header("Range") && reply.status == 200) {
        reply.cut_at = 1000;
        reply.as(Mode::DropMidBody);
      }
      return reply;
    });
    new_ranges();
    const auto got = download(server.url("/f"), temp_path("u"), "u");
    auto ranges = new_ranges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_LE(ranges.size(), 5u);
    EXPECT_EQ(ranges.front(), "") << "the first answer";
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ""), 1) << "no request but the ranges";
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

// A stored record of the owner is gone on from without a request of the
// whole file: each part it lacks is asked under its tag (If-Range), and an
// answer of another file (another tag, another length) brings the file
// whole. A record that does not fit is replaced, and the file comes anew.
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
  // The stored record, changed by `change`, with its last part not fetched.
  const auto lacking_last = [&](std::function<void(DownloadFileInfo&)> change) {
    return [&, change] {
      auto info = DownloadFileInfo::from_file_path(record_path("u")).value();
      change(info);
      info.chunk_info_vec.back().downloaded_size = 0;
      ASSERT_TRUE(info.to_file_path(record_path("u")));
    };
  };
  struct Case {
    const char* name;
    std::uint64_t stored_size;  // of the stored record, whose part files are complete
    std::function<void()> damage;
    Result<void> expected;
    std::vector<std::string> requests;  // their Range headers, sorted
    std::vector<int> progress;
  };
  const std::vector<std::string> fresh = {"", "bytes=0-499", "bytes=1000-1499", "bytes=1500-1999",
                                          "bytes=500-999"};
  std::vector<Case> cases;
  cases.push_back({"every part complete: merged", 2000, [] {}, {}, {}, {100}});
  cases.push_back({"the last part lacking: only it is asked",
                   2000,
                   lacking_last([](DownloadFileInfo&) {}),
                   {},
                   {"bytes=1500-1999"},
                   {75, 100}});
  cases.push_back({"another length: the answer shows it, the file comes whole",
                   1999,
                   lacking_last([](DownloadFileInfo&) {}),
                   {},
                   {"", "bytes=1500-1998"},
                   {}});
  cases.push_back(
      {"made of another server file: the whole file in the answer to the range",
       2000,
       lacking_last([&](DownloadFileInfo& info) { info.validator = test::file_etag(file + "x"); }),
       {},
       {"bytes=1500-1999"},
       {}});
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
    EXPECT_EQ(sorted(new_ranges()), c.requests) << c.name;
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
      EXPECT_EQ(sorted(new_ranges()), fresh) << c.name;
      EXPECT_TRUE(read_file(partial) == file) << c.name;
      std::filesystem::remove(partial);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace vlim
