// Log upload on a server log command: the stored command, the export of its
// window as gzip CSV chunks, the multipart uploads with their retries, TLS,
// and what is left once a command is done.

#include "logger/src/log/log_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "logger/src/log/db_log.h"
#include "logger/src/log/logger.h"
#include "logger/src/log/vllog.h"
#include "logger/src/storage/gzip_file.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/http_multipart.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"

namespace vlim::logging {
namespace {

namespace fs = std::filesystem;
namespace sql = common::sql;
using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::HttpTestServer;

constexpr auto kWait = std::chrono::seconds(60);
const std::string kPartHead = "Content-Type: application/x-gzip";

std::string unique_key(const std::string& name) {
  static std::atomic<int> n{0};
  return "upload-" + name + "-" + std::to_string(n++);
}

LogUploadTimings fast_timings() {
  LogUploadTimings t;
  t.request = 5s;
  t.retry_waits = {10ms, 20ms};
  return t;
}

// The text of one gzip member; throws when `bytes` is anything else.
std::string gunzip(const std::string& bytes) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::vector<char> buf(1 << 16);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&s);
      throw std::runtime_error("not a whole gzip member");
    }
    out.append(buf.data(), buf.size() - s.avail_out);
  }
  const bool one_member = s.avail_in == 0;
  inflateEnd(&s);
  if (!one_member) throw std::runtime_error("bytes after the gzip member");
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_gzip(const fs::path& path, const std::string& text) {
  GzipFile file;
  ASSERT_TRUE(file.open(path));
  ASSERT_TRUE(file.write(text));
  ASSERT_TRUE(file.finish());
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// The query of a request target, values decoded, in order.
Query query_of(const std::string& target) {
  Query out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// One upload as the server saw it.
struct Upload {
  std::string path;      // target without the query
  std::string query;     // raw, after "?"
  std::string field;     // form field name
  std::string filename;  // file name of the part
  std::string text;      // the part's content, gunzipped
};

Upload upload_of(const HttpRequestRecord& r) {
  Upload u;
  const auto q = r.target.find('?');
  u.path = r.target.substr(0, q);
  if (q != std::string::npos) u.query = r.target.substr(q + 1);
  const auto parts = test::parts_of(r);
  if (parts.size() != 1) throw std::runtime_error("one form part expected: " + r.body);
  const std::string& head = parts[0].first;
  const std::string name_at = "Content-Disposition: form-data; name=\"";
  if (!head.starts_with(name_at) || !head.ends_with("\"\r\n" + kPartHead)) {
    throw std::runtime_error("unexpected part head: " + head);
  }
  const auto name_end = head.find('"', name_at.size());
  u.field = head.substr(name_at.size(), name_end - name_at.size());
  const std::string file_at = "; filename=\"";
  if (head.compare(name_end + 1, file_at.size(), file_at) != 0) {
    throw std::runtime_error("no file name: " + head);
  }
  const auto file_start = name_end + 1 + file_at.size();
  u.filename = head.substr(file_start, head.find('"', file_start) - file_start);
  u.text = gunzip(parts[0].second);
  return u;
}

// A stored record: ring id, creation time, tag, content (session "s1", kind
// IM, level 3).
struct Row {
  std::int32_t id;
  std::int64_t time;
  std::string tag;
  std::string content = "{}";
};

// Its CSV line, written out by hand.
std::string line(std::int64_t time, const std::string& tag, const std::string& quoted_content) {
  return "s1," + std::to_string(time) + ",IM,3," + tag + ",\"" + quoted_content + "\"\n";
}

LogCmd command(const std::string& id, std::int64_t start, std::int64_t end, std::string uri) {
  return LogCmd{id, start, end, "Linux", std::move(uri), "user 1", "0.17.1", "dev-1", "a|b|c"};
}

// Closes `gate` when the scope ends, whatever the test did.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool open_ = false;
  void open() {
    if (!open_) promise.set_value();
    open_ = true;
  }
  ~Gate() { open(); }
};

class LogUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::clear_proxies(); }
  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  fs::path db_file(const std::string& key) const { return dir.path() / key / "vl-log.db"; }
  fs::path tmp(const std::string& key) const { return dir.path() / key / "tmp"; }

  // A connection of the test's own to the log database of `key` (made and
  // migrated when missing, as before an open).
  sql::Connection connect(const std::string& key) const {
    fs::create_directories(dir.path() / key);
    auto conn = sql::Connection::open(db_file(key).string()).value();
    sql::run_pending_migrations(conn, log_db_migrations()).value();
    return conn;
  }

  // Stores `rows`. Done before the open, so that the writer continues after
  // them instead of overwriting them.
  void put_rows(const std::string& key, const std::vector<Row>& rows) const {
    auto conn = connect(key);
    conn.execute_batch("BEGIN").value();
    for (const auto& r : rows) {
      conn.execute(
              "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, "
              "trace_id, create_time) VALUES (?1, 's1', 'IM', 'Nucore', 3, ?2, ?3, 0, ?4)",
              r.id, r.tag, r.content, r.time)
          .value();
    }
    conn.execute_batch("COMMIT").value();
  }

  void put_command(const std::string& key, const LogCmd& c) const {
    connect(key)
        .execute("INSERT INTO log_cmd VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", c.log_id,
                 c.start_time, c.end_time, c.platform, c.uri, c.user_id, c.sdk_ver, c.device_id,
                 c.device_info)
        .value();
  }

  std::vector<std::string> stored_commands(const std::string& key) const {
    return connect(key)
        .query_all<std::string>("SELECT log_id FROM log_cmd ORDER BY log_id")
        .value();
  }

  std::shared_ptr<DBLog> open(const std::string& key, std::string roots = {},
                              bool private_cloud = true,
                              LogUploadTimings timings = fast_timings()) const {
    auto db =
        DBLog::try_open(key, dir.path().string(), false, std::move(roots), private_cloud, timings);
    if (!db) throw std::runtime_error(db.error().debug());
    return *db;
  }

  std::vector<Upload> uploads() const {
    std::vector<Upload> out;
    for (const auto& r : server.requests()) out.push_back(upload_of(r));
    return out;
  }

  // Every developer record written since the last call, added to `records`.
  const std::vector<std::string>& gather() {
    for (auto& r : log.take()) records.push_back(std::move(r.text));
    return records;
  }

  bool has_record(const std::string& prefix) {
    const auto& all = gather();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& r) { return r.starts_with(prefix); });
  }

  std::size_t count_records(const std::string& prefix) {
    const auto& all = gather();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
  }

  // Polls until `done` holds; false after kWait.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  std::vector<std::string> records;
  test::TempDir dir;
  HttpTestServer server;
};

TEST_F(LogUploadTest, StoresExportsUploadsAndCleansUp) {
  const auto key = unique_key("main");
  put_rows(key, {
                    {0, 999, "before"},
                    {1, 1000, "P-a-T", R"({"q":"x"})"},
                    {2, 1500, "tag,with,commas", "a,b\nc"},
                    {3, 2000, "P-end-R"},
                    {4, 2001, "after"},
                });
  auto db = open(key);
  // The same log_id is already stored, with other values.
  put_command(key, command("cmd-1", 1, 2, "stale.example"));

  Gate gate;
  server.handle([opened = gate.opened](const HttpRequestRecord&) {
    opened.wait();
    return HttpReply::with(200);
  });
  Logger logger("sess", db);
  const LogCmd cmd = command("cmd-1", 1000, 2000, server.url("/logs"));
  logger.handle_recv_log_cmd_msg(cmd);
  // Storing a known log_id is no error and changes nothing.
  ASSERT_TRUE(eventually([&] { return has_record("log_db -> insert log cmd done!"); }));
  EXPECT_EQ(connect(key).query_one<std::string>("SELECT uri FROM log_cmd").value(),
            "stale.example");
  gate.open();
  ASSERT_TRUE(db->wait_until_reported(1, kWait));

  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/logs");
  EXPECT_EQ(query_of(server.requests()[0].target), (Query{{"version", "0.17.1"},
                                                          {"appkey", key},
                                                          {"userId", "user 1"},
                                                          {"deviceId", "dev-1"},
                                                          {"deviceInfo", "a|b|c"},
                                                          {"platform", "Linux"},
                                                          {"logId", "cmd-1"}}));
  EXPECT_NE(got[0].query.find("&deviceInfo=a%7Cb%7Cc&"), std::string::npos) << got[0].query;
  EXPECT_EQ(got[0].field, "0.gz");
  EXPECT_EQ(got[0].filename, "0.gz");
  EXPECT_EQ(got[0].text, line(1000, "P-a-T", R"({""q"":""x""})") +
                             line(1500, "tag,with,commas", "a,b\nc") + line(2000, "P-end-R", "{}"));

  // The folder and the row are gone; "tmp" stays.
  EXPECT_TRUE(fs::is_directory(tmp(key)));
  EXPECT_TRUE(fs::is_empty(tmp(key)));
  EXPECT_EQ(stored_commands(key), std::vector<std::string>{});

  // The records of the command, in order, behind the module's prefix. The
  // upload URL's query is not written.
  const std::string folder = (tmp(key) / "cmd-1").string();
  const std::string redacted = server.url("/logs") + "?<redacted>";
  const std::vector<std::string> expected = {
      "log_db -> start log reporter thread",
      "log_db -> insert_log_cmd " + cmd.debug(),
      "log_db -> reporter recv cmd: " + cmd.debug(),
      "log_db -> create tmp dir: " + folder + ".part~",
      "log_db -> load logs from db",
      "log_db -> loaded logs from db, len: 3",
      "log_db -> start to write logs to csv files",
      "log_db -> csv files created",
      "log_db -> upload url: " + redacted,
      "log_db -> send_single_gz_file response status: 200, url: " + redacted,
      "log_db -> delete tmp dir: " + folder,
      "log_db -> delete log_cmd line data: " + cmd.debug(),
  };
  ASSERT_TRUE(eventually([&] { return has_record(expected.back()); }));
  auto at = records.begin();
  for (const auto& want : expected) {
    at = std::find(at, records.end(), want);
    ASSERT_NE(at, records.end()) << "missing or out of order: " << want;
  }
  for (const auto& r : records) EXPECT_EQ(r.find("deviceId="), std::string::npos) << r;
}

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
    bool private_cloud;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"log.example/up", false, "https://log.example/up"},
      {"https://log.example/up", false, "https://log.example/up"},
      {"HTTPS://log.example/up", false, "HTTPS://log.example/up"},
      {"http://log.example/up", true, "http://log.example/up"},
      {"HTTP://log.example/up", true, "HTTP://log.example/up"},
      // The public service is never reached without TLS.
      {"http://log.example/up", false, "https://log.example/up"},
      {"hTtP://log.example/up", false, "https://log.example/up"},
      {"ftp://log.example/up", true, "https://ftp://log.example/up"},
  };
  for (const auto& c : cases) {
    LogCmd cmd{"id/1", 1, 2, "Linux", c.uri, "u&1=2", "0.17.1", "dev 1", "a|b|c"};
    EXPECT_EQ(format_service_url("key~1", cmd, c.private_cloud),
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

TEST_F(LogUploadTest, AnExistingFolderIsUploadedInNumberOrder) {
  const auto key = unique_key("existing");
  put_rows(key, {{0, 10, "not exported"}});
  auto db = open(key);
  const fs::path twelve = tmp(key) / "twelve";
  const fs::path gaps = tmp(key) / "gaps";
  fs::create_directories(twelve);
  fs::create_directories(gaps);
  for (int i = 11; i >= 0; --i)
    write_gzip(twelve / (std::to_string(i) + ".gz"), "file " + std::to_string(i));
  for (const char* name : {"notes.txt", "3.gz.bak", "x.gz", ".gz", "-1.gz"}) {
    std::ofstream(twelve / name) << "junk";
  }
  fs::create_directories(twelve / "12.gz");
  fs::create_symlink(twelve / "0.gz", twelve / "13.gz");
  for (const char* name : {"7.gz", "0.gz", "05.gz"}) write_gzip(gaps / name, name);

  ASSERT_TRUE(db->send_log_cmd(command("twelve", 0, 100, server.url("/a"))));
  ASSERT_TRUE(db->send_log_cmd(command("gaps", 0, 100, server.url("/b"))));
  ASSERT_TRUE(db->wait_until_reported(2, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].field, std::to_string(i) + ".gz");
    EXPECT_EQ(got[i].filename, std::to_string(i) + ".gz");
    EXPECT_EQ(got[i].text, "file " + std::to_string(i));
  }
  // Field names follow the position, file names stay their own.
  const std::pair<std::string, std::string> gap_parts[] = {
      {"0.gz", "0.gz"}, {"1.gz", "05.gz"}, {"2.gz", "7.gz"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[12 + i].field, gap_parts[i].first);
    EXPECT_EQ(got[12 + i].filename, gap_parts[i].second);
  }
  EXPECT_TRUE(fs::is_empty(tmp(key)));
}

TEST_F(LogUploadTest, RetriesThenGivesUp) {
  struct Case {
    const char* name;
    std::vector<HttpReply> replies;  // the last one repeats
    std::size_t posts;
    std::string failure;  // record of a failed attempt
    bool gives_up;
  };
  HttpReply silent;
  silent.mode = HttpReply::Mode::Silent;
  const std::vector<Case> cases = {
      {"second-succeeds",
       {HttpReply::with(500), HttpReply::with(201)},
       2,
       "log_db -> send_single_gz_file response status: 500, url: ",
       false},
      {"always-500",
       {HttpReply::with(500)},
       3,
       "log_db -> send_single_gz_file response status: 500, url: ",
       true},
      {"no-answer", {silent}, 3, "log_db -> send_single_gz_file error: ", true},
  };
  LogUploadTimings timings;
  timings.request = 1s;
  timings.retry_waits = {100ms, 200ms};
  for (const auto& c : cases) {
    HttpTestServer peer;
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    peer.handle([&](const HttpRequestRecord&) {
      std::lock_guard lock(m);
      arrivals.push_back(std::chrono::steady_clock::now());
      return c.replies[std::min(arrivals.size(), c.replies.size()) - 1];
    });
    const auto key = unique_key(c.name);
    put_rows(key, {{0, 10, "t"}});
    const auto cmd = command(c.name, 0, 100, peer.url("/up"));
    put_command(key, cmd);
    gather();
    records.clear();
    auto db = open(key, {}, true, timings);
    ASSERT_TRUE(db->wait_until_reported(1, kWait)) << c.name;
    EXPECT_EQ(peer.requests().size(), c.posts) << c.name;
    EXPECT_EQ(count_records(c.failure), c.gives_up ? 3u : 1u) << c.name;
    EXPECT_EQ(count_records("log_db -> send_single_gz_file failed: " +
                            (tmp(key) / c.name / "0.gz").string()),
              c.gives_up ? 1u : 0u)
        << c.name;
    {
      std::lock_guard lock(m);
      ASSERT_EQ(arrivals.size(), c.posts);
      // The waits grow 5 : 10 (here 100 ms, then 200 ms).
      EXPECT_GE(arrivals[1] - arrivals[0], 100ms) << c.name;
      if (c.posts == 3) {
        EXPECT_GE(arrivals[2] - arrivals[1], 200ms) << c.name;
      }
    }
    // Given up or not, the command is over.
    EXPECT_TRUE(fs::is_empty(tmp(key))) << c.name;
    EXPECT_EQ(stored_commands(key), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(peer.errors(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(LogUploadTest, TlsIsVerifiedAgainstTheSystemAndTheHostsRoots) {
  struct Case {
    const char* name;
    bool extra_roots;
    bool private_cloud;
    bool uploaded;
  };
  const Case cases[] = {
      {"without-roots", false, false, false},
      {"with-roots", true, false, true},
      {"private-cloud-still-verifies", false, true, false},
  };
  for (const auto& c : cases) {
    HttpTestServer peer(HttpTestServer::Transport::Tls);
    const auto key = unique_key(c.name);
    put_rows(key, {{0, 10, "t"}});
    auto db = open(key, c.extra_roots ? test::test_certificates().ca_pem : "", c.private_cloud);
    ASSERT_TRUE(db->send_log_cmd(command(c.name, 0, 100, peer.url("/up"))));
    ASSERT_TRUE(db->wait_until_reported(1, kWait)) << c.name;
    EXPECT_EQ(peer.requests().size(), c.uploaded ? 1u : 0u) << c.name;
    if (c.uploaded) {
      EXPECT_EQ(upload_of(peer.requests()[0]).text, line(10, "t", "{}"));
      EXPECT_EQ(peer.errors(), std::vector<std::string>{});
    } else {
      // Each of the three attempts was refused in the handshake.
      EXPECT_EQ(peer.errors().size(), 3u) << c.name;
    }
  }
}

TEST_F(LogUploadTest, StoredCommandsGoFirstAfterAnOpen) {
  const auto key = unique_key("stored");
  put_rows(key, {{0, 10, "t"}});
  const LogCmd a = command("id-a", 0, 100, server.url("/a"));
  const LogCmd b = command("id-b", 0, 100, server.url("/b"));
  put_command(key, a);
  put_command(key, b);
  auto db = open(key);
  EXPECT_FALSE(db->take_log_cmd_receiver()) << "the reporter has it";
  ASSERT_TRUE(db->send_log_cmd(command("id-c", 0, 100, server.url("/c"))));
  ASSERT_TRUE(db->wait_until_reported(3, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::set<std::string>{got[0].path, got[1].path}), (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(got[2].path, "/c");
  EXPECT_EQ(
      a.debug(),
      "LogCmd { log_id: \"id-a\", start_time: 0, end_time: 100, platform: \"Linux\", uri: \"" +
          server.url("/a") +
          "\", user_id: \"user 1\", sdk_ver: \"0.17.1\", device_id: \"dev-1\", "
          "device_info: \"a|b|c\" }");
}

// A process that ended during an export left a partial folder: the next open
// exports the window again and uploads the whole of it.
TEST_F(LogUploadTest, AnInterruptedExportIsDoneAgain) {
  const auto key = unique_key("interrupted");
  put_rows(key, {{0, 10, "t0"}, {1, 20, "t1"}});
  put_command(key, command("cmd", 0, 100, server.url("/up")));
  const fs::path partial = tmp(key) / "cmd.part~";
  fs::create_directories(partial);
  std::ofstream(partial / "0.gz") << "half a file";
  std::ofstream(partial / "1.gz") << "junk";
  auto db = open(key);
  ASSERT_TRUE(db->wait_until_reported(1, kWait));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, line(10, "t0", "{}") + line(20, "t1", "{}"));
  EXPECT_TRUE(fs::is_empty(tmp(key)));
  EXPECT_EQ(stored_commands(key), std::vector<std::string>{});
}

TEST_F(LogUploadTest, AFailedExportKeepsTheCommandForTheNextOpen) {
  const auto key = unique_key("failed");
  put_rows(key, {{0, 10, "t0"}});
  auto db = open(key);
  const auto cmd = command("cmd", 0, 100, server.url("/up"));
  put_command(key, cmd);
  connect(key).execute_batch("ALTER TABLE vllog RENAME TO vllog_gone;").value();
  ASSERT_TRUE(db->send_log_cmd(cmd));
  ASSERT_TRUE(db->wait_until_reported(1, kWait));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(stored_commands(key), std::vector<std::string>{"cmd"});
  EXPECT_TRUE(fs::is_empty(tmp(key)));
  EXPECT_TRUE(has_record("log_db -> cannot load logs from db: "));
}

}  // namespace
}  // namespace vlim::logging
