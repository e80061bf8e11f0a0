// Progress counting and the file bodies, pulled without a network, and sent
// again after a server's idle close.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/network/http/uploader/upload_bodies.h"
#include "tests/network/http_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/upload/upload_test_util.h"

namespace vlim {
namespace {

using Reports = std::vector<int>;

ProgressFn recording(Reports& into) {
  return [&into](std::uint8_t percent) { into.push_back(percent); };
}

TEST(ProgressCounter, ReportsRisingPercentsThenOneHundredOnce) {
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> pieces;
    Reports expected;
  };
  const Case cases[] = {
      {1, {1}, {100}},
      {4097, {4096, 1}, {99, 100}},
      {10'000, {4096, 4096, 1808}, {40, 81, 100}},
      {100, {29}, {28}},  // the division comes first: 0.29 * 100 is just below 29
      {1000, {300, 300, 300, 100}, {30, 60, 90, 100}},
      {1000, {300, 300, 400}, {30, 60, 100}},
      {3, {1, 1, 1}, {33, 66, 100}},
      {1000, {1, 1, 8}, {1}},            // 0 is never reported
      {1000, {600, 600, 5}, {60, 100}},  // past the total: 100 once, then nothing
  };
  for (const auto& c : cases) {
    Reports seen;
    ProgressCounter counter(c.total, recording(seen));
    for (const auto piece : c.pieces) counter.add(piece);
    EXPECT_EQ(seen, c.expected) << c.total;
  }
  Reports seen;
  ProgressCounter counter(100, recording(seen));
  counter.add(50);
  counter.stop();
  counter.add(50);
  EXPECT_EQ(seen, Reports{50});
}

class UploadBodies : public ::testing::Test {
 protected:
  test::DevLogRecorder& log = test::DevLogRecorder::install();
  test::TempDir dir;
};

// The client's buffer may be of any size, aligned to the reads or not: the
// reports are those of 4096-byte pieces all the same.
TEST_F(UploadBodies, WholeFileReportsEachPieceWhateverTheBufferSize) {
  struct Case {
    std::uint64_t size;
    Reports expected;
  };
  const Case cases[] = {{0, {}}, {1, {100}}, {4097, {99, 100}}, {10'000, {40, 81, 100}}};
  for (const auto& c : cases) {
    const std::string path = dir.file("f" + std::to_string(c.size));
    const std::string bytes = testing::pattern_bytes(c.size);
    testing::write_file(path, bytes);
    for (const std::size_t buffer :
         {std::size_t{4096}, std::size_t{65536}, std::size_t{5000}, std::size_t{1000}}) {
      Reports seen;
      auto body = get_upload_body_with_progress(recording(seen), testing::open_file(path));
      ASSERT_TRUE(body);
      EXPECT_EQ(body->length, c.size);
      const auto pulled = testing::pull(*body, buffer);
      EXPECT_FALSE(pulled.failed);
      EXPECT_EQ(pulled.bytes, bytes) << c.size << " " << buffer;
      EXPECT_EQ(seen, c.expected) << c.size << " " << buffer;
    }
  }
}

TEST_F(UploadBodies, WholeFileSendsExactlyTheLengthItWasBuiltWith) {
  const std::string path = dir.file("f");
  testing::write_file(path, testing::pattern_bytes(10'000));

  // A file that grows after its length was taken: the first 10,000 bytes.
  Reports seen;
  auto grown = get_upload_body_with_progress(recording(seen), testing::open_file(path));
  ASSERT_TRUE(grown);
  testing::write_file(path, testing::pattern_bytes(20'000));
  const auto pulled = testing::pull(*grown, 65536);
  EXPECT_FALSE(pulled.failed);
  EXPECT_EQ(pulled.bytes, testing::pattern_bytes(10'000));
  EXPECT_EQ(seen, (Reports{40, 81, 100}));

  // A file cut short fails the body instead of ending it early.
  auto cut = get_upload_body_with_progress([](std::uint8_t) {}, testing::open_file(path));
  ASSERT_TRUE(cut);
  std::filesystem::resize_file(path, 5'000);
  EXPECT_TRUE(testing::pull(*cut, 4096).failed);
}

TEST_F(UploadBodies, UnreadableMetadataFailsWithItsTwoRecords) {
  auto body = get_upload_body_with_progress([](std::uint8_t) {}, common::UniqueFd());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), EngineError::UploadMediaFailed);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, R"(get upload file metadata error: "Bad file descriptor")");
  EXPECT_TRUE(records[1].text.starts_with("Error: UploadMediaFailed, ")) << records[1].text;
}

TEST_F(UploadBodies, PartsReadTheirOwnRangeInPieces) {
  constexpr std::uint64_t kFile = 26'214'400;
  constexpr std::uint64_t kPart = 10'485'760;
  const std::string path = dir.file("big");
  const std::string bytes = testing::pattern_bytes(kFile);
  testing::write_file(path, bytes);

  struct Case {
    std::uint64_t start;
    std::uint64_t size;
    std::size_t pieces;
  };
  for (const Case c : {Case{0, kPart, 2560}, Case{2 * kPart, 5'242'880, 1280}}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
    auto body = get_upload_chunk_body_with_progress(
        path, c.start, c.size,
        [&](std::uint64_t piece, std::uint64_t sent) { reported.emplace_back(piece, sent); });
    ASSERT_TRUE(body);
    EXPECT_EQ(body->length, c.size);
    const auto pulled = testing::pull(*body, 65536);
    EXPECT_FALSE(pulled.failed);
    EXPECT_TRUE(pulled.bytes == bytes.substr(c.start, c.size)) << c.start;
    ASSERT_EQ(reported.size(), c.pieces);
    for (std::size_t i = 0; i < reported.size(); ++i) {
      ASSERT_EQ(reported[i], std::make_pair(std::uint64_t{4096}, 4096 * (i + 1))) << i;
    }
  }

  // A part past the end of a file that was cut short fails its request.
  std::filesystem::resize_file(path, kPart + 100);
  auto cut = get_upload_chunk_body_with_progress(path, kPart, kPart, [](auto, auto) {});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(testing::pull(*cut, 65536).failed);
}

TEST_F(UploadBodies, PartOfAFileThatCannotBeOpened) {
  auto body = get_upload_chunk_body_with_progress(dir.file("missing"), 0, 1, [](auto, auto) {});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), EngineError::InvalidArgumentMediaLocalPath);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].text.starts_with("Error: InvalidArgumentMediaLocalPath, "))
      << records[0].text;
}

class FileBodiesOverHttp : public testing::HttpClientTest {
 protected:
  test::TempDir dir;
};

// Servers close idle kept-alive connections whenever they like, also just as
// the client sends its next request on one; libcurl then sends the request
// again on a new connection, reading the file from the body's start.
TEST_F(FileBodiesOverHttp, AreSentAgainWhenTheServerClosedTheKeptConnection) {
  constexpr std::uint64_t kSize = 300'000;
  constexpr std::uint64_t kPartStart = 50'000;
  constexpr std::uint64_t kPartSize = 200'000;
  const std::string path = dir.file("f");
  const std::string bytes = testing::pattern_bytes(kSize);
  testing::write_file(path, bytes);
  server.handle([](const test::HttpRequestRecord& r) {
    if (r.target != "/warm") return test::HttpReply::with(201, "made");
    auto reply = test::HttpReply::with(200);
    reply.idle_close = true;
    return reply;
  });
  for (const bool part : {false, true}) {
    SCOPED_TRACE(part ? "part" : "whole file");
    // Leaves a kept-alive connection that the server closes once it is used.
    ASSERT_EQ(run(client().post(server.url("/warm"), {}, "")), (HttpAnswer{200, ""}));
    const int cut_before = server.cut_requests();
    Reports percents;
    std::vector<std::uint64_t> sent;
    auto body = part ? get_upload_chunk_body_with_progress(
                           path, kPartStart, kPartSize,
                           [&](std::uint64_t, std::uint64_t total) { sent.push_back(total); })
                     : get_upload_body_with_progress(recording(percents), testing::open_file(path));
    ASSERT_TRUE(body);
    const auto got =
        run(client().upload_file_with_body("PUT", server.url("/up"), {}, std::move(*body)));
    EXPECT_EQ(got, (HttpAnswer{201, "made"}));
    EXPECT_EQ(server.cut_requests(), cut_before + 1);
    const auto r = server.requests().back();
    EXPECT_EQ(r.connection, server.connection_count());
    EXPECT_TRUE(r.body == (part ? bytes.substr(kPartStart, kPartSize) : bytes));
    // Each byte counted once, though sent twice.
    if (part) {
      ASSERT_EQ(sent.size(), (kPartSize + kUploadReadSize - 1) / kUploadReadSize);
      for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i], (i + 1) * kUploadReadSize);
      }
      EXPECT_EQ(sent.back(), kPartSize);
    } else {
      ASSERT_FALSE(percents.empty());
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
      EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
      EXPECT_EQ(percents.back(), 100);
    }
  }
}

}  // namespace
}  // namespace vlim
