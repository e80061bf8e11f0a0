// A large file in four parts, paused halfway and resumed. Kept out of the
// ThreadSanitizer run, where moving 64 MiB through the test server takes
// minutes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "tests/download/download_fixture.h"

namespace vlim {
namespace {

using test::HttpReply;
using test::HttpRequestRecord;
using testing::DownloadTest;
using testing::ProgressLog;
using testing::read_file;
using Mode = HttpReply::Mode;

TEST_F(DownloadTest, ALargeFileInFourPartsPausedHalfwayEndsByteForByte) {
  // The default threshold: 64 MiB is fetched in four parts.
  const std::string file = test::generated_file(64u << 20);
  // The stalled parts are ended by the pause, never by the request time-out:
  // on a loaded machine one part can stall long before the others have sent
  // their halves, and a part that timed out would keep progress below 50.
  http_timeout = std::chrono::minutes(4);
  std::atomic<bool> stall{true};
  serve_file(file, [&](const HttpRequestRecord& r, HttpReply& reply) {
    if (r.header("Range") && stall.load()) reply.as(Mode::StallMidBody);
  });
  ProgressLog first;
  auto run = start_pausable(server.url("/big"), temp_path("big"), "big", first);
  ASSERT_TRUE(first.wait_for(50));
  ASSERT_TRUE(run.pause.send(1));
  EXPECT_EQ(run.done.get(), std::nullopt);
  EXPECT_EQ(testing::open_files_in(dir.path()), std::vector<std::string>{});
  std::filesystem::remove(temp_path("big"));
  const auto kept = DownloadFileInfo::from_file_path(record_path("big"));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->chunk_info_vec.size(), 4u);
  std::uint64_t done = 0;
  for (const auto& c : kept->chunk_info_vec) done += c.downloaded_size;

  stall = false;
  new_ranges();
  ProgressLog second;
  ASSERT_TRUE(download(server.url("/big"), temp_path("big"), "big", &second));
  const auto ranges = new_ranges();
  ASSERT_EQ(ranges.size(), 4u) << "only what the record lacks";
  std::vector<std::string> expected;
  for (const auto& c : kept->chunk_info_vec) {
    expected.push_back("bytes=" + std::to_string(c.range_start + c.downloaded_size) + "-" +
                       std::to_string(c.range_end));
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> parts = ranges;
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, expected);
  EXPECT_EQ(second.values().front(), static_cast<int>(done * 100 / file.size()));
  EXPECT_EQ(second.values().back(), 100);
  EXPECT_TRUE(read_file(temp_path("big")) == file);
}

}  // namespace
}  // namespace vlim
