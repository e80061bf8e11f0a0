#include "logger/src/log/log_upload.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/dev_log.h"
#include "common/http_text.h"
#include "common/md5_hex.h"
#include "common/thread_name.h"
#include "logger/src/log/log_db_error.h"
#include "logger/src/log/vllog.h"
#include "logger/src/storage/gzip_file.h"

namespace vlim::logging {

namespace {

namespace dev_log = common::dev_log;
namespace fs = std::filesystem;
namespace sql = common::sql;

// A page also ends once its texts hold this many bytes, so that a window of
// large (sliced) records keeps memory as bounded as one of small ones.
constexpr std::size_t kPageTextBytes = 4u * 1024 * 1024;
// Rendered CSV text is compressed once this much has gathered.
constexpr std::size_t kPendingBytes = 256u * 1024;
constexpr std::size_t kMaxFolderName = 64;

// Rows of the window in (create_time, id) order, a page at a time: the first
// page from the window's start, each later one after the last row read, first
// the rest of that millisecond, then the later ones. Each statement walks the
// create_time index (whose entries end with the id) in order, so a page costs
// its own rows even when one millisecond holds many.
constexpr std::string_view kFirstPageSql =
    "SELECT id, session_id, log_type, level, tag, content, create_time FROM vllog "
    "WHERE create_time >= ?1 AND create_time <= ?2 ORDER BY create_time, id LIMIT ?3";
constexpr std::string_view kSameTimeSql =
    "SELECT id, session_id, log_type, level, tag, content, create_time FROM vllog "
    "WHERE create_time = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
constexpr std::string_view kLaterSql =
    "SELECT id, session_id, log_type, level, tag, content, create_time FROM vllog "
    "WHERE create_time > ?1 AND create_time <= ?2 ORDER BY create_time, id LIMIT ?3";
constexpr std::string_view kCountSql =
    "SELECT count(*) FROM vllog WHERE create_time >= ?1 AND create_time <= ?2";

// Where the next page starts: after the row (create_time, id), or at the
// window's start before the first page.
struct PageKey {
  std::int64_t create_time;
  std::int64_t id;
  bool first = true;
};

// Copies text column `column` into `out`, reusing its storage.
sql::SqlResult<void> read_text(const sql::Statement& stmt, int column, std::string& out) {
  sqlite3_stmt* h = stmt.handle();
  const int type = sqlite3_column_type(h, column);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    // The typed reader words the error.
    auto typed = stmt.get<std::string>(column);
    return typed ? sql::SqlResult<void>() : std::unexpected(std::move(typed.error()));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(h, column));
  out.assign(data == nullptr ? "" : data,
             static_cast<std::size_t>(sqlite3_column_bytes(h, column)));
  return {};
}

// One page of rows. The rows' strings are kept from page to page, so that
// reading a row allocates nothing once the first pages are read.
struct Page {
  std::vector<Vllog> rows;  // the first `size` hold this page
  std::size_t size = 0;
  std::size_t text_bytes = 0;

  [[nodiscard]] bool full() const noexcept {
    return size == kLogExportPage || text_bytes >= kPageTextBytes;
  }
  [[nodiscard]] const Vllog& back() const { return rows[size - 1]; }
};

sql::SqlResult<void> read_row(const sql::Statement& stmt, Vllog& out) {
  auto numbers = stmt.row<std::int32_t>();
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  out.id = std::get<0>(*numbers);
  auto level = stmt.get<std::int16_t>(3);
  if (!level) return std::unexpected(std::move(level.error()));
  out.level = *level;
  auto time = stmt.get<std::int64_t>(6);
  if (!time) return std::unexpected(std::move(time.error()));
  out.create_time = *time;
  sql::SqlResult<void> r = read_text(stmt, 1, out.session_id);
  if (r) r = read_text(stmt, 2, out.log_type);
  if (r) r = read_text(stmt, 4, out.tag);
  if (r) r = read_text(stmt, 5, out.content);
  return r;
}

// Adds the rows of `sql` bound to (a, b, room left) to `page`, until it is
// full by count or by text.
sql::SqlResult<void> read_rows(sql::Connection& conn, std::string_view sql, std::int64_t a,
                               std::int64_t b, Page& page) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const auto room = static_cast<std::int64_t>(kLogExportPage - page.size);
  if (auto bound = (*stmt)->bind_all(a, b, room); !bound) return bound;
  while (!page.full()) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (page.rows.size() == page.size) page.rows.emplace_back();
    Vllog& out = page.rows[page.size];
    if (auto r = read_row(**stmt, out); !r) return r;
    ++page.size;
    page.text_bytes += out.session_id.size() + out.tag.size() + out.content.size();
  }
  return {};
}

// Reads the next page into `page`.
sql::SqlResult<void> read_page(sql::Connection& conn, const PageKey& after, const LogCmd& cmd,
                               Page& page) {
  page.size = 0;
  page.text_bytes = 0;
  if (after.first) return read_rows(conn, kFirstPageSql, cmd.start_time, cmd.end_time, page);
  auto same = read_rows(conn, kSameTimeSql, after.create_time, after.id, page);
  if (!same || page.full()) return same;
  return read_rows(conn, kLaterSql, after.create_time, cmd.end_time, page);
}

// Cuts the CSV text into chunk files "0.gz", "1.gz", … of whole lines, each
// below kLogChunkLimit bytes of text.
class ChunkWriter {
 public:
  explicit ChunkWriter(fs::path folder) : folder_(std::move(folder)) {}

  std::expected<void, std::string> add(const Vllog& row) {
    const std::size_t before = pending_.size();
    row.append_csv(pending_);
    const std::size_t line = pending_.size() - before;
    // A line that would reach the limit starts the next chunk; a chunk
    // always takes its first line, so no file is left empty.
    if (chunk_bytes_ > 0 && chunk_bytes_ + line >= kLogChunkLimit) {
      if (auto r = write_pending(before); !r) return r;
      if (auto r = close_chunk(); !r) return r;
    }
    chunk_bytes_ += line;
    if (pending_.size() >= kPendingBytes) return write_pending(pending_.size());
    return {};
  }

  // Writes what is left and closes the last file.
  std::expected<void, std::string> finish() {
    if (index_ == 0 && chunk_bytes_ == 0) pending_ = kNoDataChunk;
    if (auto r = write_pending(pending_.size()); !r) return r;
    return close_chunk();
  }

 private:
  // Compresses the first `n` bytes of the pending text into the current file.
  std::expected<void, std::string> write_pending(std::size_t n) {
    if (n == 0) return {};
    if (!open_) {
      if (auto r = file_.open(folder_ / (std::to_string(index_) + ".gz")); !r) return r;
      open_ = true;
    }
    if (auto r = file_.write(std::string_view(pending_).substr(0, n)); !r) return r;
    pending_.erase(0, n);
    return {};
  }

  std::expected<void, std::string> close_chunk() {
    if (!open_) return {};
    open_ = false;
    ++index_;
    chunk_bytes_ = 0;
    return file_.finish();
  }

  fs::path folder_;
  GzipFile file_;
  bool open_ = false;
  std::size_t index_ = 0;        // number of the current file
  std::size_t chunk_bytes_ = 0;  // CSV bytes of the current chunk, written or pending
  std::string pending_;          // rendered, not yet compressed
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

bool plain_folder_name(std::string_view id) {
  if (id.empty() || id.size() > kMaxFolderName || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// True when `name` is "<digits>.gz"; its number goes to `number`.
bool chunk_number(const std::string& name, std::uint64_t& number) {
  constexpr std::string_view kExt = ".gz";
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return false;
  const std::string_view digits(name.data(), name.size() - kExt.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc() && end == digits.data() + digits.size();
}

void log_fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  dev_log::error(kLogDbTarget, "{}{} {}: {}", kLogDbPrefix, what, path.string(), ec.message());
}

// Makes sure the command folder holds a whole export: an earlier pass's
// folder is taken as it is, otherwise the window is exported into the
// partial folder and renamed. False when the export failed; nothing of it
// is left behind.
bool ensure_export(const fs::path& folder, const fs::path& partial, sql::ConnectionPool& pool,
                   const LogCmd& cmd) {
  std::error_code ec;
  fs::remove_all(partial, ec);
  if (ec) {
    log_fs_error("cannot remove the unfinished export", partial, ec);
    return false;
  }
  if (fs::is_directory(folder, ec)) return true;
  // Something else standing under the folder's name would block the rename.
  fs::remove_all(folder, ec);
  const bool exported = !ec && create_log_tmp_files(partial, pool, cmd);
  if (exported) fs::rename(partial, folder, ec);
  if (exported && !ec) return true;
  if (ec) log_fs_error("cannot complete the export", folder, ec);
  std::error_code ignored;
  fs::remove_all(partial, ignored);
  return false;
}

void delete_command_row(sql::ConnectionPool& pool, const LogCmd& cmd) {
  dev_log::info(kLogDbTarget, "{}delete log_cmd line data: {}", kLogDbPrefix, cmd.debug());
  auto conn = pool.get();
  auto deleted = conn ? (*conn)->execute("DELETE FROM log_cmd WHERE log_id = ?1", cmd.log_id)
                      : sql::SqlResult<std::int64_t>(std::unexpect, conn.error());
  if (!deleted) {
    dev_log::error(kLogDbTarget, "{}delete log_cmd line error: {}", kLogDbPrefix,
                   log_db_error_from_sql(deleted.error()).debug());
  }
}

void handle_command(const LogReporter& reporter, const LogCmd& cmd) {
  dev_log::info(kLogDbTarget, "{}reporter recv cmd: {}", kLogDbPrefix, cmd.debug());
  const auto name = command_folder_name(cmd.log_id);
  if (!name) {
    dev_log::error(kLogDbTarget, "{}cannot name the folder of {}", kLogDbPrefix, cmd.debug());
    return;
  }
  const fs::path folder = reporter.tmp_dir / *name;
  const fs::path partial = reporter.tmp_dir / (*name + std::string(kPartialSuffix));
  if (!ensure_export(folder, partial, *reporter.pool, cmd)) {
    dev_log::error(kLogDbTarget, "{}export failed, the command is kept for the next start: {}",
                   kLogDbPrefix, cmd.debug());
    return;
  }

  const std::string url = format_service_url(reporter.app_key, cmd);
  dev_log::info(kLogDbTarget, "{}upload url: {}", kLogDbPrefix, common::http_text::redact_url(url));
  if (const auto files = list_chunk_files(folder)) {
    for (std::size_t p = 0; p < files->size(); ++p) {
      (void)send_single_gz_file(url, p, (*files)[p], reporter.client);
    }
  } else {
    dev_log::error(kLogDbTarget, "{}cannot list {}", kLogDbPrefix, folder.string());
  }

  dev_log::info(kLogDbTarget, "{}delete tmp dir: {}", kLogDbPrefix, folder.string());
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) log_fs_error("cannot remove", folder, ec);
  delete_command_row(*reporter.pool, cmd);
}

}  // namespace

void start_log_reporter(LogReporter reporter) {
  common::set_thread_name("vlim-logreport");
  while (auto cmd = reporter.commands.recv()) {
    try {
      handle_command(reporter, *cmd);
    } catch (const std::exception& e) {
      // One command never ends the reporter.
      dev_log::error(kLogDbTarget, "{}log command failed: {}: {}", kLogDbPrefix, cmd->debug(),
                     e.what());
    }
    reporter.finished->advance();
  }
}

std::optional<std::string> command_folder_name(std::string_view log_id) {
  if (plain_folder_name(log_id)) return std::string(log_id);
  return common::md5_hex({log_id});
}

bool create_log_tmp_files(const fs::path& folder, sql::ConnectionPool& pool, const LogCmd& cmd) {
  dev_log::info(kLogDbTarget, "{}create tmp dir: {}", kLogDbPrefix, folder.string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    dev_log::error(kLogDbTarget, "{}create log tmp_dir failed: {}", kLogDbPrefix, ec.message());
    return false;
  }
  const auto load_failed = [&](const sql::SqlError& error) {
    dev_log::error(kLogDbTarget, "{}cannot load logs from db: {}", kLogDbPrefix,
                   log_db_error_from_sql(error).debug());
    return false;
  };

  dev_log::info(kLogDbTarget, "{}load logs from db", kLogDbPrefix);
  {
    auto conn = pool.get();
    if (!conn) return load_failed(conn.error());
    auto count = (*conn)->query_one<std::int64_t>(kCountSql, cmd.start_time, cmd.end_time);
    if (!count) return load_failed(count.error());
    dev_log::info(kLogDbTarget, "{}loaded logs from db, len: {}", kLogDbPrefix, *count);
  }
  dev_log::info(kLogDbTarget, "{}start to write logs to csv files", kLogDbPrefix);

  ChunkWriter chunks(folder);
  Page page;
  PageKey after{cmd.start_time, 0};
  do {
    {
      // Held for the read only: the writer waits for this connection.
      auto conn = pool.get();
      if (!conn) return load_failed(conn.error());
      if (auto read = read_page(**conn, after, cmd, page); !read) {
        return load_failed(read.error());
      }
    }
    for (std::size_t i = 0; i < page.size; ++i) {
      if (auto added = chunks.add(page.rows[i]); !added) {
        dev_log::error(kLogDbTarget, "{}cannot write the log files: {}", kLogDbPrefix,
                       added.error());
        return false;
      }
    }
    if (page.size > 0) after = {page.back().create_time, page.back().id, false};
  } while (page.size > 0);
  if (auto finished = chunks.finish(); !finished) {
    dev_log::error(kLogDbTarget, "{}cannot write the log files: {}", kLogDbPrefix,
                   finished.error());
    return false;
  }
  dev_log::info(kLogDbTarget, "{}csv files created", kLogDbPrefix);
  return true;
}

std::string format_service_url(std::string_view app_key, const LogCmd& cmd) {
  using common::http_text::percent_encode;
  const bool has_scheme = starts_with_ignoring_case(cmd.uri, "https://") ||
                          starts_with_ignoring_case(cmd.uri, "http://");
  std::string url = has_scheme ? cmd.uri : "https://" + cmd.uri;
  const std::pair<std::string_view, std::string_view> query[] = {
      {"?version=", cmd.sdk_ver},        {"&appkey=", app_key},
      {"&userId=", cmd.user_id},         {"&deviceId=", cmd.device_id},
      {"&deviceInfo=", cmd.device_info}, {"&platform=", cmd.platform},
      {"&logId=", cmd.log_id},
  };
  for (const auto& [key, value] : query) {
    url += key;
    url += percent_encode(value);
  }
  return url;
}

std::optional<std::vector<fs::path>> list_chunk_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::tuple<std::uint64_t, std::string, fs::path>> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // A link is not followed: only files of the export itself are sent.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().string();
    std::uint64_t number = 0;
    if (chunk_number(name, number)) found.emplace_back(number, std::move(name), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  files.reserve(found.size());
  for (auto& entry : found) files.push_back(std::move(std::get<2>(entry)));
  return files;
}

}  // namespace vlim::logging
