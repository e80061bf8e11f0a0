#include "common/sql/connection.h"

#include "common/sql/wal_batch_vfs.h"

#include <atomic>
#include <unordered_map>
#include <utility>

namespace vlim::common::sql {

namespace detail {

// Idle prepared statements by SQL text. A statement in use is out of the map,
// so a nested use of the same SQL prepares a second one.
struct StatementCache {
  static constexpr std::size_t kCapacity = 64;
  std::unordered_map<std::string, Statement> idle;
};

}  // namespace detail

CachedStatement::~CachedStatement() {
  if (stmt_.handle() == nullptr) return;
  stmt_.reset();
  if (cache_->idle.size() < detail::StatementCache::kCapacity) {
    cache_->idle.try_emplace(std::move(sql_), std::move(stmt_));
  }
}

namespace {

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<detail::StatementCache>()), serial_(next_serial()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      serial_(std::exchange(other.serial_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();  // statements are finalized before the connection closes
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlError Connection::last_error(int rc) const {
  return SqlError::sqlite(db_ != nullptr ? sqlite3_extended_errcode(db_) : rc,
                          db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

SqlResult<WriteMark> Connection::write_mark() {
  // The count of rows this connection changed covers its own writes;
  // data_version moves with every commit of another connection (it reads the
  // file's state at once, outside a transaction) and schema_version with
  // every change of the schema, which changes no row.
  auto versions = query_one<std::int64_t, std::int64_t>(
      "SELECT data_version, schema_version FROM pragma_data_version, pragma_schema_version");
  if (!versions) return std::unexpected(std::move(versions.error()));
  return WriteMark{serial_, sqlite3_total_changes64(db_), std::get<0>(*versions),
                   std::get<1>(*versions)};
}

SqlResult<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  // Commits write each page of the log in two small writes; the layer
  // gathers them into a few.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, wal_batch_vfs_name());
  if (raw == nullptr) return std::unexpected(SqlError::sqlite(rc, sqlite3_errstr(rc)));
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  if (options.key) {
    // An empty key would leave the file unencrypted without saying so.
    if (options.key->empty()) {
      return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "empty database key"));
    }
    const int key_rc =
        sqlite3_key_v2(raw, "main", options.key->data(), static_cast<int>(options.key->size()));
    if (key_rc != SQLITE_OK) return std::unexpected(conn.last_error(key_rc));
  }
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  // Reading the schema fails at once on a wrong key or a file that is not a
  // database, rather than at the first real statement.
  if (auto checked = conn.execute_batch("SELECT count(*) FROM sqlite_master;"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return conn;
}

SqlResult<void> Connection::execute_batch(std::string_view script) {
  const std::string text(script);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqlError error = SqlError::sqlite(sqlite3_extended_errcode(db_),
                                    message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

SqlResult<CachedStatement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_->idle.find(key); it != cache_->idle.end()) {
    Statement stmt = std::move(it->second);
    cache_->idle.erase(it);
    return CachedStatement(cache_.get(), std::move(key), std::move(stmt));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  Statement stmt(raw);
  if (raw == nullptr) {
    return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "no statement in the SQL"));
  }
  if (tail != nullptr &&
      std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "more than one statement in the SQL"));
  }
  return CachedStatement(cache_.get(), std::move(key), std::move(stmt));
}

}  // namespace vlim::common::sql
