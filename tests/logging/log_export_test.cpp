// Export of a log command's window: its bounds, the folder and URL it is
// given, the cut into gzip chunks, the pages it reads, and the writer that
// stores records meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/logging/log_upload_fixture.h"

namespace vlim::logging::upload_test {
namespace {

TEST_F(LogUploadTest, WindowBoundsAreInclusive) {
  const auto key = unique_key("window");
  put_rows(key, {{0, 5, "t0"}, {1, 10, "t1"}, {2, 10, "t2"}, {3, 20, "t3"}, {4, 30, "t4"}});
  auto db = open(key);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* id;
    std::int64_t start, end;
    std::string csv;
  };
  const std::vector<Case> cases = {
      {"no-rows", 11, 19, "no-data"},
      {"bounds", 10, 20, line(10, "t1", "{}") + line(10, "t2", "{}") + line(20, "t3", "{}")},
      {"one-ms", 10, 10, line(10, "t1", "{}") + line(10, "t2", "{}")},
      {"reversed", 20, 10, "no-data"},
      {"../all", kMin, kMax,
       line(5, "t0", "{}") + line(10, "t1", "{}") + line(10, "t2", "{}") + line(20, "t3", "{}") +
           line(30, "t4", "{}")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(
        db->send_log_cmd(command(cases[i].id, cases[i].start, cases[i].end, server.url("/w"))));
    ASSERT_TRUE(db->wait_until_reported(i + 1, kWait));
  }
  const auto got = uploads();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].text, cases[i].csv) << cases[i].id;
    EXPECT_EQ(query_of(server.requests()[i].target).back().second, cases[i].id);
  }
  // The id that climbs out of "tmp" got a folder of its own inside it.
  EXPECT_FALSE(fs::exists(dir.path() / key / "all"));
  EXPECT_TRUE(fs::is_empty(tmp(key)));
}

TEST_F(LogUploadTest, FolderNames) {
  for (const std::string& id :
       std::vector<std::string>{"../x", "a/b", "", ".", "..", "a b", std::string(65, 'a')}) {
    const auto name = command_folder_name(id);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 32u) << id;
    EXPECT_EQ(name->find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  for (const std::string& id : std::vector<std::string>{"ok_1.2-3", "...", std::string(64, 'a')}) {
    EXPECT_EQ(command_folder_name(id), id);
  }
  EXPECT_NE(command_folder_name("../x"), command_folder_name("a/b"));
}

TEST_F(LogUploadTest, ServiceUrl) {
  struct Case {
    std::string uri;
    std::string base;
  };
  // A service named with its scheme is reached as named: a plain http://
  // service is not switched to TLS, whatever the deployment.
  const std::vector<Case> cases = {
      {"log.example/up", "https://log.example/up"},
      {"https://log.example/up", "https://log.example/up"},
      {"HTTPS://log.example/up", "HTTPS://log.example/up"},
      {"http://log.example/up", "http://log.example/up"},
      {"HTTP://log.example/up", "HTTP://log.example/up"},
      {"hTtP://log.example/up", "hTtP://log.example/up"},
      {"ftp://log.example/up", "https://ftp://log.example/up"},
  };
  for (const auto& c : cases) {
    LogCmd cmd{"id/1", 1, 2, "Linux", c.uri, "u&1=2", "0.17.1", "dev 1", "a|b|c"};
    EXPECT_EQ(format_service_url("key~1", cmd),
              c.base +
                  "?version=0.17.1&appkey=key~1&userId=u%261%3D2&deviceId=dev%201&"
                  "deviceInfo=a%7Cb%7Cc&platform=Linux&logId=id%2F1")
        << c.uri;
  }
}

TEST_F(LogUploadTest, ChunksEndBelowTwentyMebibytes) {
  const auto key = unique_key("chunks");
  // Every line is exactly 1 MiB, the one at time 120 a byte shorter.
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t overhead = Vllog{0, "s1", "IM", "", 3, "t", "", 0, 100}.to_csv().size();
  std::vector<Row> rows;
  for (int i = 0; i <= 20; ++i) {
    const std::size_t size = kMiB - overhead - (i == 20 ? 1 : 0);
    rows.push_back({i, 100 + i, "t", std::string(size, static_cast<char>('a' + i))});
  }
  put_rows(key, rows);
  auto db = open(key);
  const auto lines_of = [&](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += line(100 + i, "t", rows[i].content);
    return text;
  };
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      // 19 MiB + 1 MiB reaches the limit: the twentieth line starts file 1.
      {"exact", 100, 119, {lines_of(0, 18), lines_of(19, 19)}},
      // One byte less stays below it.
      {"below", 101, 120, {lines_of(1, 20)}},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / c.name;
    ASSERT_TRUE(create_log_tmp_files(folder, *db->pool(), command(c.name, c.start, c.end, "")));
    const auto files = list_chunk_files(folder);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < files->size(); ++i) {
      EXPECT_EQ((*files)[i].filename(), std::to_string(i) + ".gz");
      EXPECT_TRUE(gunzip(read_file((*files)[i])) == c.files[i]) << c.name << " file " << i;
    }
  }

  // A file that cannot be written fails the export.
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken / "1.gz");
  EXPECT_FALSE(create_log_tmp_files(broken, *db->pool(), command("b", 100, 119, "")));
  EXPECT_TRUE(has_record("log_db -> cannot write the log files: "));
}

TEST_F(LogUploadTest, PagesSplitRowsOfOneMillisecondWithoutLoss) {
  const auto key = unique_key("pages");
  std::vector<Row> rows{{0, 49, "early"}};
  for (int i = 1; i <= 2500; ++i) rows.push_back({i, 50, "t" + std::to_string(i)});
  rows.push_back({2501, 51, "late"});
  put_rows(key, rows);
  auto db = open(key);
  const fs::path folder = dir.path() / "out";
  ASSERT_TRUE(create_log_tmp_files(folder, *db->pool(), command("p", 50, 50, "")));
  std::string want;
  for (int i = 1; i <= 2500; ++i) want += line(50, "t" + std::to_string(i), "{}");
  EXPECT_TRUE(gunzip(read_file(folder / "0.gz")) == want);
  EXPECT_EQ(list_chunk_files(folder)->size(), 1u);
}

// While an export compresses, the writer stores records: the export holds the
// connection only while it reads. Its first file is a pipe that nobody reads
// yet, so the export cannot end before the writer has been served.
TEST_F(LogUploadTest, WriterStoresWhileAnExportWrites) {
  const auto key = unique_key("writer");
  put_rows(key, {{0, 10, "t0"}, {1, 11, "t1"}});
  auto db = open(key);
  const fs::path folder = dir.path() / "out";
  fs::create_directories(folder);
  const std::string pipe = (folder / "0.gz").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  std::atomic<bool> exported{false};
  std::atomic<bool> export_ok{false};
  std::thread exporter([&] {
    export_ok = create_log_tmp_files(folder, *db->pool(), command("w", 10, 11, ""));
    exported = true;
  });
  ASSERT_TRUE(eventually([&] { return has_record("log_db -> start to write logs to csv files"); }));
  Logger logger("sess", db);
  logger.info("P-during-S", "{}", 0, "");
  EXPECT_TRUE(db->wait_until_written(1, kWait));
  EXPECT_FALSE(exported);

  std::string compressed;
  std::thread reader([&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) compressed.append(buf, n);
    ::close(fd);
  });
  exporter.join();
  // An export that failed never opened the pipe: release the reader.
  if (const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
  reader.join();
  EXPECT_TRUE(export_ok);
  EXPECT_EQ(gunzip(compressed), line(10, "t0", "{}") + line(11, "t1", "{}"));
}

}  // namespace
}  // namespace vlim::logging::upload_test
