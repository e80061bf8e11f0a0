#pragma once
// The fixture of the log upload tests: a log database of the test's own, a
// recording HTTP server, the developer records, and readers of what the
// server received (multipart parts, gzip members, decoded queries).

#include "logger/src/log/log_upload.h"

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
#include "tests/support/form_parts.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"

namespace vlim::logging::upload_test {

namespace fs = std::filesystem;
using test::read_file;
namespace sql = common::sql;
using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::HttpTestServer;

inline constexpr auto kWait = std::chrono::seconds(60);
inline const std::string kPartHead = "Content-Type: application/x-gzip";

inline std::string unique_key(const std::string& name) {
  static std::atomic<int> n{0};
  return "upload-" + name + "-" + std::to_string(n++);
}

// Short waits between attempts; the production time-out of a request, as a
// test of content must not depend on speed.
inline LogUploadTimings fast_timings() {
  LogUploadTimings t;
  t.request = 30s;
  t.retry_waits = {10ms, 20ms};
  return t;
}

// The text of one gzip member; throws when `bytes` is anything else.
inline std::string gunzip(const std::string& bytes) {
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

inline void write_gzip(const fs::path& path, const std::string& text) {
  GzipFile file;
  ASSERT_TRUE(file.open(path));
  ASSERT_TRUE(file.write(text));
  ASSERT_TRUE(file.finish());
}

inline std::string percent_decode(std::string_view text) {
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
inline Query query_of(const std::string& target) {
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

inline Upload upload_of(const HttpRequestRecord& r) {
  Upload u;
  const auto q = r.target.find('?');
  u.path = r.target.substr(0, q);
  if (q != std::string::npos) u.query = r.target.substr(q + 1);
  const auto parts = test::form_parts(r);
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
inline std::string line(std::int64_t time, const std::string& tag,
                        const std::string& quoted_content) {
  return "s1," + std::to_string(time) + ",IM,3," + tag + ",\"" + quoted_content + "\"\n";
}

inline LogCmd command(const std::string& id, std::int64_t start, std::int64_t end,
                      std::string uri) {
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
                              LogUploadTimings timings = fast_timings()) const {
    auto db = DBLog::try_open(key, dir.path().string(), false, std::move(roots), timings);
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

}  // namespace vlim::logging::upload_test
