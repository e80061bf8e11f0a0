// The client's two downloads: a whole file in one stream, and one ranged
// part written at its place.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/download/download_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using testing::DownloadTest;
using testing::ProgressLog;
using testing::read_file;
using testing::record_texts;
using testing::rising;
using testing::run_value;
using testing::write_file;
using Mode = HttpReply::Mode;

// Each case serves one canned reply to a new client and checks four things together: the result,
// the developer records, the reported percentages and the file on disk. A status of 200 is the one
// accepted, so a 206 with a sound Content-Range fails just as a 304 does, because this call asks
// for a whole file.
TEST_F(DownloadTest, SingleStreamTakesOnly200AndReportsRisingPercentages) {
  const std::string file = test::generated_file(300'000);
  struct Case {
    const char* name;
    HttpReply reply;
    Result<void> expected;
    // Compared by count and then by prefix, so an extra record fails a case as surely as a missing
    // one. The 206 text stops right after the host, before the port, which the table does not fix.
    std::vector<std::string> records;  // beginnings of the developer records
    bool kept;                         // the file holds the body
  };
  const std::vector<Case> cases = {
      {"file", HttpReply::with(200, file), {}, {}, true},
      {"no declared length", HttpReply::with(200, file).as(Mode::Chunked), {}, {}, true},
      {"empty", HttpReply::with(200), {}, {}, true},
      {"206",
       HttpReply::with(206, file.substr(0, 10), {{"Content-Range", "bytes 0-9/300000"}}),
       std::unexpected(EngineError::HttpReqFailed),
       {"http response is not 200(OK), url: http://127.0.0.1:"},
       false},
      {"304",
       HttpReply::with(304),
       std::unexpected(EngineError::HttpReqFailed),
       {"http response is not 200(OK), url: "},
       false},
      {"breaks off",
       HttpReply::with(200, file).as(Mode::DropMidBody),
       std::unexpected(EngineError::HttpReqFailed),
       {"HttpError: RequestFailed", "Error: HttpReqFailed, "},
       false},
  };
  for (const auto& c : cases) {
    server.handle([&](const HttpRequestRecord&) { return c.reply; });
    const auto path = dir.path() / "u.temp";
    // The path must be free before each case: the cases share one name, the kept ones leave a file
    // there, and a download refuses an entry that already exists.
    std::filesystem::remove(path);
    // Drops what the previous case logged, so the counts below cover this download alone.
    dev_log.take();
    ProgressLog progress;
    const auto client = HttpClient::new_(Platform::Linux, 0, 5s);
    // The query carries a marker word, which the loop below looks for in each record: a failing
    // URL may be logged, but not its query.
    const auto got = run_value(
        rt, client.download_file(server.url("/f?sig=secret"), {}, path, progress.function()));
    EXPECT_EQ(got, c.expected) << c.name;
    const auto records = record_texts(dev_log);
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(records[i].starts_with(c.records[i])) << c.name << ": " << records[i];
      EXPECT_EQ(records[i].find("secret"), std::string::npos) << c.name;
    }
    const auto values = progress.values();
    if (c.kept) {
      EXPECT_EQ(read_file(path), c.reply.body) << c.name;
      // Even an empty body gives at least two values, 0 first and 100 last, so a listener sees
      // both a start and an end.
      ASSERT_GE(values.size(), 2u) << c.name;
      EXPECT_EQ(values.front(), 0) << c.name;
      EXPECT_EQ(values.back(), 100) << c.name;
      EXPECT_TRUE(rising(values)) << c.name;
      // Without a declared length there is no total to take a percentage of, so nothing may come
      // between 0 and 100.
      if (c.reply.mode == Mode::Chunked) {
        EXPECT_EQ(values, (std::vector<int>{0, 100})) << "100 at the first block";
      }
    } else if (c.reply.status != 200) {
      // A refused status leaves no file behind and reports no progress, not even the 0. The reply
      // that breaks off has status 200 and is not kept, so it enters neither branch: only its
      // result and records are checked.
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
      EXPECT_EQ(values, std::vector<int>{}) << c.name;
    }
  }
}

// Both a symbolic link and a plain file at the target path are refused with the same error and one
// record. Reading the link's target afterwards shows that the link was not followed for writing.
TEST_F(DownloadTest, SingleStreamNeverWritesThroughAnExistingEntry) {
  server.handle([](const HttpRequestRecord&) { return HttpReply::with(200, "new"); });
  const auto client = HttpClient::new_(Platform::Linux, 0, 5s);
  const auto victim = dir.path() / "victim";
  write_file(victim, "keep");
  const auto link = dir.path() / "link.temp";
  std::filesystem::create_symlink(victim, link);
  const auto existing = dir.path() / "existing.temp";
  write_file(existing, "old");
  for (const auto& path : {link, existing}) {
    dev_log.take();
    EXPECT_EQ(run_value(rt, client.download_file(server.url("/f"), {}, path, {})),
              std::unexpected(EngineError::InvalidArgumentFileStoragePath));
    const auto records = record_texts(dev_log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("Error: InvalidArgumentFileStoragePath, "));
  }
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(existing), "old");
}

TEST_F(DownloadTest, APartTakesOnlyItsOwnRangeOfTheTaggedFileAndWritesItInPlace) {
  // Remote bytes 40..59 of a 100-byte file whose strong tag the range holds;
  // the part file holds 10 recorded bytes, then 5 that were never recorded.
  const std::string file = test::generated_file(100);
  // The first 10 bytes of the part file are settled and must survive each case. The transfer
  // writes from offset 10, so remote byte 40 lands at local byte 10, and a complete part is 10 +
  // 20 = 30 bytes long.
  const std::string recorded = "0123456789";
  const std::string part_40_59 = file.substr(40, 20);
  const std::string etag = test::file_etag(file);
  // A 206 of the file's bytes, named as `tag` says (none when empty).
  const auto with_range = [&](std::string body, std::string range, std::string tag = "") {
    HttpReply reply = HttpReply::with(206, std::move(body), {{"Content-Range", std::move(range)}});
    // Without a tag of its own a reply carries the file's right one, so a case fails or passes on
    // its range alone unless it names another tag. The reply with no ETag at all has to be built
    // without this helper.
    reply.headers.emplace_back("ETag", tag.empty() ? etag : std::move(tag));
    return reply;
  };
  // A changed file is an answer and not an error: FileChanged comes back as a value, while a
  // malformed or broken reply is HttpReqFailed.
  const auto served = Result<RangeAnswer>(RangeAnswer::Served);
  const auto changed = Result<RangeAnswer>(RangeAnswer::FileChanged);
  const auto failed = Result<RangeAnswer>(std::unexpected(EngineError::HttpReqFailed));
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequestRecord&)> answer;
    Result<RangeAnswer> expected;
    std::string part_file;  // after the transfer
    std::string start;      // before it; empty: the 10 recorded bytes and 5 more
  };
  // A reply refused by its headers leaves the 5 unrecorded bytes as they were. One that begins at
  // the right place is written even when it ends early: bytes 40-47 overwrite them and leave 10 +
  // 8 = 18 bytes, though the result is still a failure.
  const std::vector<Case> cases = {
      {"its range", [&](const auto& r) { return test::range_reply(file, r); }, served,
       recorded + part_40_59},
      {"open range answer", [&](const auto&) { return with_range(part_40_59, "bytes 40-59/*"); },
       served, recorded + part_40_59},
      {"the file changed: If-Range answered whole",
       [&](const auto& r) { return test::range_reply(file + "x", r); }, changed,
       recorded + "xxxxx"},
      {"the file changed: another ETag",
       [&](const auto&) {
         // Range and total length are both right here, so the tag is the one sign that the file is
         // another.
         return with_range(part_40_59, "bytes 40-59/100", test::file_etag(file + "x"));
       },
       changed, recorded + "xxxxx"},
      // A server that ignores If-Range serves a range of whatever it has:
      // without the tag again, nothing proves the bytes are the file's.
      {"no ETag on the part",
       [&](const auto&) {
         return HttpReply::with(206, part_40_59, {{"Content-Range", "bytes 40-59/100"}});
       },
       changed, recorded + "xxxxx"},
      {"the tag weak on the part",
       [&](const auto&) { return with_range(part_40_59, "bytes 40-59/100", "W/" + etag); }, changed,
       recorded + "xxxxx"},
      {"the file changed: another length",
       [&](const auto&) { return with_range(part_40_59, "bytes 40-59/120"); }, changed,
       recorded + "xxxxx"},
      {"the file changed: shorter than the range",
       [&](const auto&) {
         // The current file has 30 bytes and the range starts at 40, so the 416 means a changed
         // file and not a failed request.
         return HttpReply::with(416, {}, {{"Content-Range", "bytes */30"}});
       },
       changed, recorded + "xxxxx"},
      {"starts elsewhere",
       [&](const auto&) { return with_range(file.substr(39, 20), "bytes 39-58/100"); }, failed,
       recorded + "xxxxx"},
      {"ends past the part",
       [&](const auto&) { return with_range(file.substr(40, 21), "bytes 40-60/100"); }, failed,
       recorded + "xxxxx"},
      {"no Content-Range",
       [&](const auto&) {
         // The tag matches, so what is missing is the place of the bytes: that is a failure, not a
         // change.
         return HttpReply::with(206, part_40_59, {{"ETag", etag}});
       },
       failed, recorded + "xxxxx"},
      {"length not the range's",
       [&](const auto&) { return with_range(file.substr(40, 19), "bytes 40-59/100"); }, failed,
       recorded + "xxxxx"},
      {"shorter range",
       [&](const auto&) { return with_range(file.substr(40, 8), "bytes 40-47/100"); }, failed,
       recorded + file.substr(40, 8)},
      {"breaks off",
       [&](const auto& r) { return test::range_reply(file, r).as(Mode::DropMidBody); }, failed,
       recorded + file.substr(40, 10)},
      {"part file shorter than recorded", [&](const auto& r) { return test::range_reply(file, r); },
       std::unexpected(EngineError::InvalidArgumentMediaLocalPath), "01234", "01234"},
  };
  const auto client = HttpClient::new_(Platform::Linux, 0, 5s);
  for (const auto& c : cases) {
    server.handle(c.answer);
    const auto path = dir.path() / "u.temp_1";
    // 15 bytes unless the case brings its own start. The case with 5 bytes is shorter than the 10
    // recorded ones, so there is no sound place to go on from, and the file stays untouched.
    const std::string start = c.start.empty() ? recorded + "xxxxx" : c.start;
    write_file(path, start);
    new_ranges();
    // Shared with the callback, which is moved into the client, so the count can still be read
    // after the transfer.
    auto reported = std::make_shared<std::atomic<std::uint64_t>>(0);
    UniqueFunction<void(std::uint64_t)> on_block = [reported](std::uint64_t n) { *reported += n; };
    // In order: the part file, the local offset to write at, the first and last remote byte (both
    // included), the tag, and the length of the whole file.
    const DownloadRange range{path, 10, 40, 59, etag, 100};
    const auto got =
        run_value(rt, client.chunk_download_file(server.url("/f"), {{"authorization", "t"}}, range,
                                                 std::move(on_block)));
    EXPECT_EQ(got, c.expected) << c.name;
    // Exactly one request per case, also when the part file turns out too short.
    EXPECT_EQ(new_ranges(), std::vector<std::string>{"bytes=40-59"}) << c.name;
    EXPECT_EQ(server.requests().back().header("authorization"), "t");
    EXPECT_EQ(server.requests().back().header("If-Range"), etag) << c.name;
    const std::string now = read_file(path);
    EXPECT_TRUE(now == c.part_file) << c.name << ": " << now.size() << " bytes";
    // Every block written was reported, and only those.
    const std::uint64_t written = now.size() > 10 && now != start ? now.size() - 10 : 0;
    // A full part gives 30 - 10 = 20 and the short range 18 - 10 = 8. A file equal to its start
    // counts as 0, or the 5 unrecorded bytes of a refused reply would pass for written ones.
    EXPECT_EQ(reported->load(), written) << c.name;
  }
  // A range that nothing could prove of one file with the others is not
  // asked at all.
  new_ranges();
  write_file(dir.path() / "u.temp_1", recorded);
  EXPECT_EQ(
      run_value(rt, client.chunk_download_file(server.url("/f"), {},
                                               {dir.path() / "u.temp_1", 10, 40, 59, "", 100}, {})),
      failed);
  // The empty tag is what stops it: the call fails without a request reaching the server.
  EXPECT_TRUE(new_ranges().empty());
  EXPECT_EQ(read_file(dir.path() / "u.temp_1"), recorded);
}

// Asked to, a part takes the server's whole current file (its answer to an
// If-Range that is no longer its file's) into a file of its own, when that
// answer has an end of its own and no other part took one: the part file
// stays as it was. A close-delimited or coded answer, or one after another
// part's take, is FileChanged; one that breaks off fails.
TEST_F(DownloadTest, ARangeAnsweredWithTheWholeCurrentFileIsTakenOnce) {
  const std::string file = test::generated_file(100);
  // Also 100 bytes long, so the length cannot tell it from the planned file and the tag has to.
  const std::string now_file = test::generated_file(150).substr(50);
  const auto changed = Result<RangeAnswer>(RangeAnswer::FileChanged);
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequestRecord&)> answer;
    bool taken_before;  // another part took a whole answer first
    Result<RangeAnswer> expected;
    // None differs from an empty text: it demands that the file was not created at all.
    std::optional<std::string> whole;  // what the whole answer's file holds; none: not made
  };
  const auto now = [&](const HttpRequestRecord& r) { return test::range_reply(now_file, r); };
  const std::vector<Case> cases = {
      {"with its length", now, false, RangeAnswer::Whole, now_file},
      {"in chunks", [&](const auto& r) { return now(r).as(Mode::Chunked); }, false,
       RangeAnswer::Whole, now_file},
      {"taken by another part", now, true, changed, std::nullopt},
      {"ending where its connection closes",
       [&](const auto& r) {
         auto reply = now(r);
         reply.close_delimited = true;
         return reply;
       },
       false, changed, std::nullopt},
      {"compressed", [&](const auto& r) { return test::gzipped(now(r)); }, false, changed,
       std::nullopt},
      {"breaking off",
       [&](const auto& r) {
         auto reply = now(r);
         // The 30 bytes that arrived stay in the whole answer's file although the transfer fails.
         reply.cut_at = 30;
         return reply.as(Mode::DropMidBody);
       },
       false, std::unexpected(EngineError::HttpReqFailed), now_file.substr(0, 30)},
  };
  const auto client = HttpClient::new_(Platform::Linux, 0, 5s);
  for (const auto& c : cases) {
    server.handle(c.answer);
    const auto part = dir.path() / "w.temp_2";
    write_file(part, "0123456789");
    // New for each case, since a taker left from the case before would turn the next whole answer
    // into FileChanged.
    auto whole = std::make_shared<WholeAnswer>();
    whole->file = dir.path() / "w.temp.staging";
    std::filesystem::remove(whole->file);
    // Part 1 stands in as the earlier taker; the part under test is number 2.
    if (c.taken_before) whole->taker.store(1);
    auto reported = std::make_shared<std::atomic<std::uint64_t>>(0);
    UniqueFunction<void(std::uint64_t)> on_block = [reported](std::uint64_t n) { *reported += n; };
    // The last two values are this part's number and the shared place for a whole answer. The
    // ranges of the test above leave them out, and there the same kind of answer is FileChanged.
    const DownloadRange range{part, 10, 40, 59, test::file_etag(file), 100, 2, whole};
    EXPECT_EQ(
        run_value(rt, client.chunk_download_file(server.url("/f"), {}, range, std::move(on_block))),
        c.expected)
        << c.name;
    EXPECT_EQ(read_file(part), "0123456789") << c.name;
    EXPECT_EQ(std::filesystem::exists(whole->file), c.whole.has_value()) << c.name;
    if (c.whole) {
      EXPECT_TRUE(read_file(whole->file) == *c.whole) << c.name;
      // The part stays the taker even when its answer broke off, and the bytes reported are those
      // in the new file: 100 for a full take, 30 for the cut one.
      EXPECT_EQ(whole->taker.load(), 2) << c.name;
      EXPECT_EQ(reported->load(), c.whole->size()) << c.name;
    }
  }
}

TEST_F(DownloadTest, APartFileIsNeverOpenedThroughALink) {
  const std::string file = test::generated_file(100);
  server.handle([&](const HttpRequestRecord& r) { return test::range_reply(file, r); });
  const auto victim = dir.path() / "victim";
  write_file(victim, "keep");
  // The link bears a part file's name, and the request below is one the server would serve in
  // full: nothing recorded, bytes 0 to 99 of 100, the right tag. Only the link can be the reason
  // for the refusal.
  const auto link = dir.path() / "u.temp_0";
  std::filesystem::create_symlink(victim, link);
  const auto client = HttpClient::new_(Platform::Linux, 0, 5s);
  dev_log.take();
  EXPECT_EQ(
      run_value(rt, client.chunk_download_file(server.url("/f"), {},
                                               {link, 0, 0, 99, test::file_etag(file), 100}, {})),
      std::unexpected(EngineError::InvalidArgumentFileStoragePath));
  EXPECT_EQ(read_file(victim), "keep");
  const auto records = record_texts(dev_log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("Error: InvalidArgumentFileStoragePath, "));
}

}  // namespace
}  // namespace vlim
