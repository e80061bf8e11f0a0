#include "logger/src/log/db_log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/forever.h"
#include "common/path_component.h"
#include "common/sql/transaction.h"
#include "common/sql/write_failures.h"
#include "common/stack_capture.h"
#include "common/thread_name.h"
#include "common/utf8.h"
#include "logger/src/log/logger.h"
#include "logger/src/log/vllog.h"

namespace vlim::logging {

namespace {

namespace dev_log = common::dev_log;
namespace sql = common::sql;

constexpr std::string_view kDbLogTarget = kLogDbTarget;
// Written in front of this module's developer-log texts, except the "Error: …"
// records of a failed open.
constexpr std::string_view kPrefix = kLogDbPrefix;
constexpr std::string_view kInitVersion = "2024-05-21-074806_init_vllog";
// Most records the writer stores in one transaction, so that the connection
// is never held for long by one burst.
constexpr std::size_t kWriterBatch = 4096;
// How long the writer lets records gather before a transaction: commits, not
// rows, are the writer's main cost, and nobody reads the ring at once.
constexpr std::chrono::milliseconds kWriterLinger{5};
// How long after its last full batch the writer has the record pool let go
// of what a burst left in it.
constexpr std::chrono::seconds kPoolTrimAfter{1};

constexpr const char* kInitSql = R"sql(
-- The ring of stored records; ids 0..199999 are reused oldest first.
CREATE TABLE vllog (
  id INTEGER PRIMARY KEY NOT NULL,
  session_id VARCHAR(64) NOT NULL,
  log_type VARCHAR(4) NOT NULL,
  source VARCHAR(8) NOT NULL,
  level SMALLINT NOT NULL,
  tag VARCHAR(64) NOT NULL,
  content TEXT NOT NULL,
  trace_id BIGINT NOT NULL DEFAULT 0,
  create_time BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS log_time ON vllog (create_time);
-- Log commands waiting for their upload.
CREATE TABLE log_cmd (
  log_id VARCHAR(64) PRIMARY KEY NOT NULL,
  start_time BIGINT NOT NULL,
  end_time BIGINT NOT NULL,
  platform VARCHAR(20) NOT NULL,
  uri VARCHAR(256) NOT NULL,
  user_id VARCHAR(64) NOT NULL,
  sdk_ver VARCHAR(20) NOT NULL,
  device_id VARCHAR(64) NOT NULL,
  device_info VARCHAR(64) NOT NULL
);
)sql";

// Open log databases by app key. Entries are never removed, and the map is
// never destroyed: writer threads may still run while the process exits.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DBLog>, std::less<>> by_app_key;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

LogDbError open_failed(std::string text) {
  LogDbError error = LogDbError::open_failed(std::move(text));
  if (dev_log::enabled()) {
    dev_log::error(kDbLogTarget, "Error: {}, {}", error.debug(), common::capture_stack());
  }
  return error;
}

using ColumnRows = std::vector<
    std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>>;

// Name, declared type, NOT NULL, default and key position of each column.
sql::SqlResult<ColumnRows> columns_of(sql::Connection& conn, std::string_view table) {
  return conn
      .query_all<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>(
          "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
          table);
}

// True when both tables of `conn` have exactly the columns the migration
// creates, compared with a scratch database that ran it.
sql::SqlResult<bool> columns_match(sql::Connection& conn) {
  auto scratch = sql::Connection::open(":memory:");
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  if (auto made = scratch->execute_batch(kInitSql); !made) {
    return std::unexpected(std::move(made.error()));
  }
  for (std::string_view table : {"vllog", "log_cmd"}) {
    auto want = columns_of(*scratch, table);
    if (!want) return std::unexpected(std::move(want.error()));
    auto have = columns_of(conn, table);
    if (!have) return std::unexpected(std::move(have.error()));
    if (*want != *have) return false;
  }
  return true;
}

// A file from a build that created the schema without recording it would
// otherwise fail on CREATE TABLE at every open. Only a schema whose columns
// are ours is adopted: the writer's inserts would fail on any other, losing
// every record with nothing but a developer line each. Another schema is left
// to the migration, whose CREATE TABLE then fails the open.
sql::SqlResult<void> adopt_unrecorded_schema(sql::Connection& conn) {
  auto applied = sql::applied_migrations(conn);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (std::find(applied->begin(), applied->end(), kInitVersion) != applied->end()) return {};
  auto tables = conn.query_one<std::int64_t>(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('vllog', 'log_cmd')");
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (*tables != 2) return {};
  auto match = columns_match(conn);
  if (!match) return std::unexpected(std::move(match.error()));
  if (!*match) {
    dev_log::error(kDbLogTarget, "{}schema present without a migration record has other columns",
                   kPrefix);
    return {};
  }
  dev_log::warn(kDbLogTarget, "{}schema present without a migration record: recorded as migrated",
                kPrefix);
  return sql::record_migration(conn, kInitVersion);
}

sql::SqlResult<void> migrate(sql::Connection& conn) {
  if (auto adopted = adopt_unrecorded_schema(conn); !adopted) return adopted;
  auto applied = sql::run_pending_migrations(conn, log_db_migrations());
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

// In WAL mode, NORMAL syncs at checkpoints rather than at every commit: a
// power loss may drop the last records, never corrupt the file, and the
// writer's many small commits stay cheap.
sql::SqlResult<sql::Connection> open_connection(const std::string& file) {
  auto conn = sql::Connection::open(file);
  if (!conn) return conn;
  if (auto r = conn->execute_batch("PRAGMA synchronous=NORMAL;"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return conn;
}

sql::SqlResult<std::vector<LogCmd>> load_log_cmds(sql::Connection& conn) {
  auto rows = conn.query_all<std::string, std::int64_t, std::int64_t, std::string, std::string,
                             std::string, std::string, std::string, std::string>(
      "SELECT log_id, start_time, end_time, platform, uri, user_id, sdk_ver, device_id, "
      "device_info FROM log_cmd");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LogCmd> cmds;
  cmds.reserve(rows->size());
  for (auto& row : *rows) {
    auto& [id, start, end, platform, uri, user, sdk, device, info] = row;
    cmds.push_back(LogCmd{std::move(id), start, end, std::move(platform), std::move(uri),
                          std::move(user), std::move(sdk), std::move(device), std::move(info)});
  }
  return cmds;
}

// Body of a command-storing thread. A command stored already stays as it is.
void store_log_cmd(const LogCmd& cmd, const std::shared_ptr<sql::ConnectionPool>& pool) {
  auto conn = pool->get();
  auto stored =
      conn ? (*conn)->execute(
                 "INSERT INTO log_cmd (log_id, start_time, end_time, platform, uri, user_id, "
                 "sdk_ver, device_id, device_info) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                 "ON CONFLICT (log_id) DO NOTHING",
                 cmd.log_id, cmd.start_time, cmd.end_time, cmd.platform, cmd.uri, cmd.user_id,
                 cmd.sdk_ver, cmd.device_id, cmd.device_info)
           : sql::SqlResult<std::int64_t>(std::unexpect, conn.error());
  if (stored) {
    dev_log::info(kDbLogTarget, "{}insert log cmd done!", kPrefix);
  } else if (dev_log::enabled()) {
    dev_log::error(kDbLogTarget, "{}Error: {}, {}", kPrefix,
                   log_db_error_from_sql(stored.error()).debug(), common::capture_stack());
  }
}

// The writer's failures, reported when they start and when the writer
// stores again, with the rows lost meanwhile.
class WriteFailures {
 public:
  // A write failed with `error`; `lost` rows went with it (none when the
  // rows are tried again).
  void failed(const sql::SqlError& error, std::size_t lost) {
    if (failures_.failed(lost)) {
      dev_log::error(kDbLogTarget, "{}error inserting vllog: {}", kPrefix, error.debug());
    }
  }
  // A row was stored.
  void stored() {
    if (const auto lost = failures_.stored()) {
      dev_log::warn(kDbLogTarget, "{}writing vllog works again: {} rows were lost", kPrefix, *lost);
    }
  }

 private:
  sql::WriteFailures failures_;
};

// The writer touches each record long after the logging thread wrote it, so
// it would wait on memory for every row: the next records are fetched while
// the current one is stored.
void prefetch_record(const SharedLogInfo& record) noexcept {
  const auto* bytes = reinterpret_cast<const char*>(&*record);
  for (std::size_t at = 0; at < sizeof(LogInfo); at += 64) __builtin_prefetch(bytes + at);
}

void prefetch_texts(const LogInfo& record) noexcept {
  __builtin_prefetch(record.tag.data());
  for (std::size_t at = 0; at < std::min<std::size_t>(record.content.size(), 256); at += 64) {
    __builtin_prefetch(record.content.data() + at);
  }
}

// Calls `row(id, record)` for each row of `batch` in order, the ring ids
// following `last` (a record too long for one row gives one row per piece);
// returns the last id used. The same batch and `last` always give the same rows.
template <class Row>
std::int32_t for_each_row(const std::vector<SharedLogInfo>& batch, std::int32_t last, Row&& row) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i + 2 < batch.size()) prefetch_record(batch[i + 2]);
    if (i + 1 < batch.size()) prefetch_texts(*batch[i + 1]);
    const SharedLogInfo& info = batch[i];
    if (info.csv_size() <= kLogSliceThreshold) {
      last = next_ring_id(last);
      row(last, *info);
      continue;
    }
    for (const LogInfo& piece : LogInfo::slice(*info)) {
      last = next_ring_id(last);
      row(last, piece);
    }
  }
  return last;
}

void insert_one(sql::Statement& upsert, std::int32_t id, const LogInfo& record,
                WriteFailures& failures) {
  if (auto r = upsert_vllog(upsert, id, record); !r) {
    failures.failed(r.error(), 1);
  } else {
    failures.stored();
  }
}

// Stores the rows of `batch` in order after ring id `last`, and returns the
// last id used. A failed row is lost and counted in `failures`; the others
// are kept, whatever SQLite does to the surrounding transaction.
std::int32_t store_batch(sql::ConnectionPool& pool, const std::vector<SharedLogInfo>& batch,
                         std::int32_t last, WriteFailures& failures) {
  // Losing records to a busy connection would leave a gap the upload cannot
  // explain: wait again as long as the connection is merely in use.
  std::optional<sql::PooledConnection> held;
  while (!held) {
    auto conn = pool.get();
    if (conn) {
      held.emplace(std::move(*conn));
    } else if (conn.error().kind != sql::SqlError::Kind::PoolTimeout) {
      std::size_t rows = 0;
      const std::int32_t end =
          for_each_row(batch, last, [&rows](std::int32_t, const LogInfo&) { ++rows; });
      failures.failed(conn.error(), rows);
      return end;
    } else {
      failures.failed(conn.error(), 0);
    }
  }
  sql::Connection& c = **held;
  auto upsert = c.prepare(kUpsertVllogSql);
  if (!upsert) {
    // Without the shared statement each row is tried on its own: one that
    // can be prepared again is still stored.
    return for_each_row(batch, last, [&](std::int32_t id, const LogInfo& record) {
      auto one = c.prepare(kUpsertVllogSql);
      if (one) {
        insert_one(**one, id, record, failures);
      } else {
        failures.failed(one.error(), 1);
      }
    });
  }
  sql::Statement& stmt = **upsert;
  if (batch.size() == 1 && batch.front().csv_size() <= kLogSliceThreshold) {
    const std::int32_t id = next_ring_id(last);
    insert_one(stmt, id, *batch.front(), failures);
    return id;
  }
  // The rows that failed inside the transaction, in order, with their
  // errors: they count only once it is known whether the others were kept.
  std::vector<std::pair<std::size_t, sql::SqlError>> failed;
  std::int32_t end = last;
  std::size_t rows = 0;
  if (auto tx = sql::Transaction::begin(c, sql::TransactionMode::Immediate)) {
    bool lost = false;
    end = for_each_row(batch, last, [&](std::int32_t id, const LogInfo& record) {
      if (!lost) {
        if (auto r = upsert_vllog(stmt, id, record); !r) {
          failed.emplace_back(rows, std::move(r.error()));
          lost = c.autocommit();
        }
      }
      ++rows;
    });
    if (!lost) {
      auto committed = tx->commit();
      if (committed) {
        std::size_t n = 0;
        for (const auto& [at, error] : failed) {
          if (at > n) failures.stored();
          failures.failed(error, 1);
          n = at + 1;
        }
        if (rows > n) failures.stored();
        return end;
      }
      failures.failed(committed.error(), 0);
    }
  } else {
    failures.failed(tx.error(), 0);
  }
  // The transaction did not hold: store the rows one statement each.
  std::size_t n = 0;
  auto next_failed = failed.begin();
  return for_each_row(batch, last, [&](std::int32_t id, const LogInfo& record) {
    if (next_failed != failed.end() && next_failed->first == n) {
      failures.failed(next_failed->second, 1);
      ++next_failed;
    } else {
      insert_one(stmt, id, record, failures);
    }
    ++n;
  });
}

}  // namespace

const std::vector<sql::Migration>& log_db_migrations() {
  static const std::vector<sql::Migration>& migrations =
      common::forever<std::vector<sql::Migration>>(
          std::vector<sql::Migration>{{std::string(kInitVersion), kInitSql}});
  return migrations;
}

void run_log_writer(ChannelReceiver<SharedLogInfo> receiver,
                    std::shared_ptr<sql::ConnectionPool> pool, std::int32_t seed,
                    std::shared_ptr<ProgressCounter> written) {
  common::set_thread_name("vlim-logdb");
  std::int32_t last = seed;
  std::vector<SharedLogInfo> batch;
  batch.reserve(kWriterBatch);
  // A full batch means records are arriving faster than they are stored:
  // the next ones are taken as soon as they are there.
  auto linger = std::chrono::duration_cast<std::chrono::microseconds>(kWriterLinger);
  auto last_full = std::chrono::steady_clock::now();
  WriteFailures failures;
  while (true) {
    // What a burst left in the record pool goes once the writer has kept
    // up for a while, whether it then sleeps or stores a trickle.
    if (!receiver.wait_ready(kPoolTrimAfter)) SharedLogInfo::trim_pool();
    if (!receiver.recv_batch_lingering(batch, kWriterBatch, linger)) break;
    const std::size_t handled = batch.size();
    last = store_batch(*pool, batch, last, failures);
    SharedLogInfo::release_all(batch);
    written->advance(handled);
    if (handled == kWriterBatch) {
      linger = std::chrono::microseconds::zero();
      last_full = std::chrono::steady_clock::now();
    } else {
      linger = kWriterLinger;
      if (std::chrono::steady_clock::now() - last_full > kPoolTrimAfter) {
        SharedLogInfo::trim_pool();
      }
    }
  }
}

DBLog::DBLog(Private, std::string app_key, std::filesystem::path tmp_dir, bool is_harmony_os,
             std::string extra_roots_pem, std::shared_ptr<sql::ConnectionPool> pool,
             ChannelSender<SharedLogInfo> writer, std::thread writer_thread,
             std::shared_ptr<ProgressCounter> written)
    : writer_(std::move(writer)),
      log_cmd_sender_([&] {
        auto [sender, receiver] = make_channel<LogCmd>();
        log_cmd_receiver_.emplace(std::move(receiver));
        return std::move(sender);
      }()),
      pool_(std::move(pool)),
      writer_thread_(std::move(writer_thread)),
      written_(std::move(written)),
      app_key_(std::move(app_key)),
      tmp_dir_(std::move(tmp_dir)),
      is_harmony_os_(is_harmony_os),
      extra_roots_pem_(std::move(extra_roots_pem)) {}

DBLog::~DBLog() {
  // Closing the channel lets the writer store what is queued and end.
  { auto closing = std::move(writer_); }
  if (writer_thread_.joinable()) writer_thread_.join();
}

std::expected<std::shared_ptr<DBLog>, LogDbError> DBLog::try_open(std::string_view app_key,
                                                                  std::string_view store_path,
                                                                  bool is_harmony_os,
                                                                  std::string extra_roots_pem,
                                                                  LogUploadTimings timings) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.by_app_key.find(app_key); it != reg.by_app_key.end()) return it->second;

  // Checked before it is logged: a key with line breaks or control
  // characters would otherwise forge lines of the developer log.
  if (!common::is_plain_path_component(app_key)) {
    return std::unexpected(
        open_failed("app key cannot name a folder: " + common::debug_quote(app_key)));
  }
  // As the user database refuses it: the key is written into records and
  // URLs as text.
  if (!common::utf8::is_valid(app_key)) {
    return std::unexpected(
        open_failed("app key is not valid UTF-8: " + common::debug_quote(app_key)));
  }
  dev_log::warn(kDbLogTarget, "{}initialize_log_database: app_key: {}, store_path: {}", kPrefix,
                app_key, store_path);
  const std::filesystem::path dir = std::filesystem::path(store_path) / app_key;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(open_failed(dir.string() + ": " + ec.message()));

  const std::string file = (dir / kLogDbFileName).string();
  auto pool =
      sql::ConnectionPool::open([file] { return open_connection(file); }, kLogDbCheckoutTimeout);
  if (!pool) return std::unexpected(open_failed(pool.error().message));
  std::int32_t seed = -1;
  {
    auto conn = (*pool)->get();
    if (!conn) return std::unexpected(open_failed(conn.error().message));
    if (auto wal = (*conn)->query_one<std::string>("PRAGMA journal_mode=WAL"); !wal) {
      dev_log::error(kDbLogTarget, "{}set journal_mode failed: {}", kPrefix, wal.error().debug());
      return std::unexpected(LogDbError::open_failed(wal.error().message));
    }
    if (auto migrated = migrate(**conn); !migrated) {
      dev_log::error(kDbLogTarget, "{}run_pending_migrations failed: {}", kPrefix,
                     migrated.error().debug());
      return std::unexpected(LogDbError::open_failed(migrated.error().message));
    }
    seed = read_ring_seed(**conn);
  }

  auto [writer, receiver] = make_channel<SharedLogInfo>();
  auto written = std::make_shared<ProgressCounter>();
  std::thread writer_thread;
  try {
    writer_thread = std::thread(run_log_writer, std::move(receiver), *pool, seed, written);
  } catch (const std::system_error& e) {
    return std::unexpected(open_failed(std::string("cannot start the writer: ") + e.what()));
  }
  auto db =
      std::make_shared<DBLog>(Private{}, std::string(app_key), dir / kLogTmpDirName, is_harmony_os,
                              std::move(extra_roots_pem), *pool, std::move(writer),
                              std::move(writer_thread), std::move(written));
  // The reporter runs until the process ends, like the DBLog it serves.
  LogReporter reporter{*db->take_log_cmd_receiver(),
                       db->tmp_dir(),
                       db->app_key(),
                       *pool,
                       LogUploadClient{is_harmony_os, db->extra_roots_pem(), timings},
                       db->reported_};
  dev_log::info(kDbLogTarget, "{}start log reporter thread", kPrefix);
  try {
    std::thread(start_log_reporter, std::move(reporter)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(open_failed(std::string("cannot start the log reporter: ") + e.what()));
  }
  reg.by_app_key.emplace(std::string(app_key), db);

  // Commands stored before the last exit resume their upload. The database
  // is usable whatever happens here, so a failure is reported, not returned.
  std::vector<LogCmd> stored;
  {
    auto conn = (*pool)->get();
    auto loaded = conn ? load_log_cmds(**conn)
                       : sql::SqlResult<std::vector<LogCmd>>(std::unexpect, conn.error());
    if (loaded) {
      stored = std::move(*loaded);
    } else {
      const LogDbError error = log_db_error_from_sql(loaded.error());
      dev_log::error(kDbLogTarget, "{}loading stored log commands failed: {}", kPrefix,
                     error.debug());
    }
  }
  for (auto& cmd : stored) {
    if (!db->send_log_cmd(std::move(cmd))) {
      (void)open_failed(kClosedChannel);
      break;
    }
  }
  return db;
}

void DBLog::send_2_writer(LogInfo info) {
  send_2_writer(SharedLogInfo::make(std::move(info)));
}

void DBLog::send_2_writer(SharedLogInfo info) {
  if (writer_.send(std::move(info))) std::fprintf(stderr, "send log err! \"%s\"\n", kClosedChannel);
}

void DBLog::insert_log_cmd(LogCmd cmd, Logger& logger) {
  dev_log::info(kDbLogTarget, "{}insert_log_cmd {}", kPrefix, cmd.debug());
  const bool reporter_alive = log_cmd_sender_.receiver_alive();
  // The row goes in before the reporter hears of the command: the upload
  // deletes the row once it is done, and a row stored after that would
  // upload the command again at the next start. Storing waits for the
  // database, so a short thread of its own stores and then queues.
  try {
    std::optional<ChannelSender<LogCmd>> sender;
    if (reporter_alive) sender.emplace(log_cmd_sender_);
    std::thread([cmd, pool = pool_, sender = std::move(sender)]() mutable {
      common::set_thread_name("vlim-logcmd");
      store_log_cmd(cmd, pool);
      // A reporter that ended meanwhile: the stored row is uploaded at
      // the next start.
      if (sender && sender->send(std::move(cmd))) {
        dev_log::error(kDbLogTarget, "{}send to log_reporter failed: {}", kPrefix, kClosedChannel);
      }
    }).detach();
    if (reporter_alive) return;
  } catch (const std::system_error& e) {
    // The command is still uploaded in this process; only a restart before
    // that would lose it.
    dev_log::error(kDbLogTarget,
                   "{}Error: cannot start the thread that stores the log command: {}, {}", kPrefix,
                   e.what(), common::capture_stack());
    if (reporter_alive && send_log_cmd(std::move(cmd))) return;
  }
  dev_log::error(kDbLogTarget, "{}send to log_reporter failed: {}", kPrefix, kClosedChannel);
  logger.error("P-send_log_cmd_msg-E",
               Logger::create_log_content("error", {nlohmann::json(kClosedChannel)}), 0,
               log_location());
}

bool DBLog::send_log_cmd(LogCmd cmd) {
  return !log_cmd_sender_.send(std::move(cmd)).has_value();
}

std::optional<ChannelReceiver<LogCmd>> DBLog::take_log_cmd_receiver() {
  std::lock_guard lock(log_cmd_mutex_);
  std::optional<ChannelReceiver<LogCmd>> out = std::move(log_cmd_receiver_);
  log_cmd_receiver_.reset();
  return out;
}

bool DBLog::wait_until_written(std::uint64_t count, std::chrono::milliseconds timeout) {
  return written_->wait_until(count, timeout);
}

bool DBLog::wait_until_reported(std::uint64_t count, std::chrono::milliseconds timeout) {
  return reported_->wait_until(count, timeout);
}

}  // namespace vlim::logging
