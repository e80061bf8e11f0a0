// Sustained records per second through Logger → log database writer, against
// raw prepared upserts into the same table (same schema, WAL, one process,
// transactions of the writer's size).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/ratio.h"
#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "logger/src/log/db_log.h"
#include "logger/src/log/logger.h"

namespace {

using vlim::logging::DBLog;
using vlim::logging::Logger;

constexpr int kRecordsPerIteration = 50'000;
// Most records the log writer stores in one transaction (kWriterBatch in
// db_log.cpp); a burst reaches it in full batches, and the raw loop commits
// as often, so that both pay for the same commits and checkpoints.
constexpr int kRecordsPerTransaction = 4096;
const std::string kTag = "P-send_message-T";
const std::string kContent =
    R"({"conversation_type":1,"target_id":"user-42","object_name":"VL:TxtMsg","message_id":1234567})";
const std::string kLocation = "engine/src/module/message/send.cpp:127:5";

std::filesystem::path bench_dir() {
  static const auto dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("vlim-bench-log-" + std::to_string(getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_LogWriter(benchmark::State& state) {
  static std::atomic<int> run{0};
  auto db = DBLog::try_open("writer-" + std::to_string(run++), bench_dir().string(), false, {});
  if (!db) throw std::runtime_error(db.error().debug());
  Logger logger("bench-session", *db);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerIteration; ++i) {
      logger.info(kTag, kContent, static_cast<std::int64_t>(sent + 1), kLocation);
      ++sent;
    }
    if (!(*db)->wait_until_written(sent, std::chrono::minutes(5))) {
      state.SkipWithError("writer did not catch up");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void BM_RawPreparedInsert(benchmark::State& state) {
  static std::atomic<int> run{0};
  const auto dir = bench_dir() / ("raw-" + std::to_string(run++));
  std::filesystem::create_directories(dir);
  auto conn = vlim::common::sql::Connection::open((dir / "vl-log.db").string()).value();
  // The same settings as the log database's connection.
  (void)conn.query_one<std::string>("PRAGMA journal_mode=WAL").value();
  conn.execute_batch("PRAGMA synchronous=NORMAL;").value();
  vlim::common::sql::run_pending_migrations(conn, vlim::logging::log_db_migrations()).value();
  sqlite3* db = conn.handle();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, trace_id, "
      "create_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO UPDATE SET "
      "session_id = excluded.session_id, log_type = excluded.log_type, source = excluded.source, "
      "level = excluded.level, tag = excluded.tag, content = excluded.content, "
      "trace_id = excluded.trace_id, create_time = excluded.create_time",
      -1, &stmt, nullptr);
  std::int64_t id = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRecordsPerIteration; ++i) {
      if (i > 0 && i % kRecordsPerTransaction == 0) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      }
      sqlite3_bind_int64(stmt, 1, id % 200'000);
      sqlite3_bind_text(stmt, 2, "bench-session", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, "IM", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, "Nucore", -1, SQLITE_STATIC);
      sqlite3_bind_int(stmt, 5, 3);
      sqlite3_bind_text(stmt, 6, kTag.data(), static_cast<int>(kTag.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 7, kContent.data(), static_cast<int>(kContent.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 8, id + 1);
      sqlite3_bind_int64(stmt, 9, vlim::logging::wall_clock_ms());
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
      ++id;
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(id);
}

// What a logging thread pays per call: stamping and two queue pushes.
void BM_LoggerCallOnly(benchmark::State& state) {
  static std::atomic<int> run{0};
  auto db = DBLog::try_open("caller-" + std::to_string(run++), bench_dir().string(), false, {});
  if (!db) throw std::runtime_error(db.error().debug());
  Logger logger("bench-session", *db);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    logger.info(kTag, kContent, 1, kLocation);
    ++sent;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  (*db)->wait_until_written(sent, std::chrono::minutes(5));
}

// Real time: the writer's work happens on its own thread. Both sides are
// timed in short repetitions run in random order, each compared by its
// median: one long run of each, one after the other, let a burst of other
// work on the machine (the disk's included) land on one side only.
constexpr int kRepetitions = 7;
BENCHMARK(BM_LogWriter)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(kRepetitions)
    ->UseRealTime();
BENCHMARK(BM_RawPreparedInsert)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(kRepetitions)
    ->UseRealTime();
BENCHMARK(BM_LoggerCallOnly);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions interleaved, unless the caller chose otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
      })) {
    args.insert(args.begin() + 1, interleave.data());
  }
  int count = static_cast<int>(args.size());
  const int rc = vlim::bench::run_with_ratios(
      count, args.data(),
      {{"log records stored per second, writer vs raw prepared upserts",
        "BM_LogWriter/min_time:0.500/repeats:7/real_time",
        "BM_RawPreparedInsert/min_time:0.500/repeats:7/real_time"}});
  std::filesystem::remove_all(bench_dir());
  return rc;
}
