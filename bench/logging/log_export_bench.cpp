// Export of a log command's window: 200,000 stored records (CSV lines of
// about 200 bytes) read from the log database and written as gzip chunk
// files, against raw zlib (level 6, gzip wrapper) of the same CSV text
// already in memory. Also the log writer's latency while an export runs,
// against the same writer when nothing else uses the connection.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratio.h"
#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "logger/src/log/db_log.h"
#include "logger/src/log/log_upload.h"
#include "logger/src/log/logger.h"
#include "logger/src/log/vllog.h"

namespace {

namespace fs = std::filesystem;
using vlim::logging::DBLog;
using vlim::logging::LogCmd;
using vlim::logging::Logger;
using vlim::logging::Vllog;

constexpr int kRows = 200'000;
// Exports in a row while the writer's latency is sampled.
constexpr int kExportsWhileSampling = 5;
const std::string kSession = "48213_1700000000000_4242";
const std::string kTag = "P-send_message-T";

fs::path bench_dir() {
  static const auto dir = [] {
    auto d = fs::temp_directory_path() / ("vlim-bench-export-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

Vllog row(int i) {
  Vllog r;
  r.id = i;
  r.session_id = kSession;
  r.log_type = "IM";
  r.source = "Nucore";
  r.level = 3;
  r.tag = kTag;
  r.content = R"({"conversation_type":1,"target_id":"user-)" + std::to_string(i % 977) +
              R"(","object_name":"VL:TxtMsg","message_id":)" + std::to_string(1'000'000 + i) +
              R"(,"info":"sent"})";
  r.create_time = 1'700'000'000'000 + i;
  return r;
}

// The log database with kRows stored records, opened once.
struct Fixture {
  std::shared_ptr<DBLog> db;
  std::string csv;  // the text an export writes, for the raw baseline

  static Fixture& get() {
    static Fixture* f = [] {
      auto* out = new Fixture;
      const std::string key = "export";
      fs::create_directories(bench_dir() / key);
      {
        auto conn =
            vlim::common::sql::Connection::open((bench_dir() / key / "vl-log.db").string()).value();
        vlim::common::sql::run_pending_migrations(conn, vlim::logging::log_db_migrations()).value();
        conn.execute_batch("BEGIN").value();
        for (int i = 0; i < kRows; ++i) {
          const Vllog r = row(i);
          conn.execute(
                  "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, "
                  "trace_id, create_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)",
                  r.id, r.session_id, r.log_type, r.source, r.level, r.tag, r.content,
                  r.create_time)
              .value();
          r.append_csv(out->csv);
        }
        conn.execute_batch("COMMIT").value();
      }
      auto db = DBLog::try_open(key, bench_dir().string(), false, {});
      if (!db) throw std::runtime_error(db.error().debug());
      out->db = *db;
      return out;
    }();
    return *f;
  }
};

LogCmd whole_window() {
  return LogCmd{"bench",
                std::numeric_limits<std::int64_t>::min(),
                std::numeric_limits<std::int64_t>::max(),
                "Linux",
                "",
                "",
                "",
                "",
                ""};
}

void BM_LogExport(benchmark::State& state) {
  auto& f = Fixture::get();
  int run = 0;
  for (auto _ : state) {
    const fs::path folder = bench_dir() / ("out-" + std::to_string(run++));
    if (!vlim::logging::create_log_tmp_files(folder, *f.db->pool(), whole_window())) {
      state.SkipWithError("export failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.csv.size()));
}

void BM_RawGzip(benchmark::State& state) {
  auto& f = Fixture::get();
  std::vector<unsigned char> out(8192);
  std::uint64_t compressed = 0;
  for (auto _ : state) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    s.next_in = reinterpret_cast<Bytef*>(f.csv.data());
    s.avail_in = static_cast<uInt>(f.csv.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&s, Z_FINISH);
      compressed += out.size() - s.avail_out;
    }
    deflateEnd(&s);
  }
  benchmark::DoNotOptimize(compressed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.csv.size()));
}

// Times `step` again and again, `pause` apart, while `busy` says so, and
// reports the spread of those times. `step` returns false on a failure.
void sample(benchmark::State& state, const std::function<bool()>& busy,
            const std::function<bool()>& step, std::chrono::microseconds pause) {
  std::vector<double> times_ms;
  while (busy()) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) {
      state.SkipWithError("a sampled step failed");
      return;
    }
    times_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    std::this_thread::sleep_for(pause);
  }
  if (times_ms.empty()) return;
  std::sort(times_ms.begin(), times_ms.end());
  state.counters["samples"] = static_cast<double>(times_ms.size());
  state.counters["median_ms"] = times_ms[times_ms.size() / 2];
  state.counters["p99_ms"] = times_ms[times_ms.size() * 99 / 100];
  state.counters["max_ms"] = times_ms.back();
}

// Runs `measure(busy)` while kExportsWhileSampling exports run one after the
// other on another thread; `busy` is true until they are done.
void while_exporting(benchmark::State& state,
                     const std::function<void(const std::function<bool()>&)>& measure) {
  auto& f = Fixture::get();
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread exporter([&] {
    for (int i = 0; i < kExportsWhileSampling; ++i) {
      const fs::path folder = bench_dir() / "during";
      if (!vlim::logging::create_log_tmp_files(folder, *f.db->pool(), whole_window())) {
        failed = true;
      }
      fs::remove_all(folder);
    }
    done = true;
  });
  measure([&] { return !done; });
  exporter.join();
  if (failed) state.SkipWithError("export failed");
}

// From the logging call until the writer has stored the record.
bool one_record_stored(Logger& logger) {
  static std::uint64_t sent = 0;  // records this DBLog's writer has been given
  logger.info(kTag, "{}", 0, "");
  return Fixture::get().db->wait_until_written(++sent, std::chrono::minutes(1));
}

void BM_WriterDuringExport(benchmark::State& state) {
  Logger logger("bench-session", Fixture::get().db);
  for (auto _ : state) {
    while_exporting(state, [&](const std::function<bool()>& busy) {
      sample(
          state, busy, [&] { return one_record_stored(logger); }, std::chrono::milliseconds(1));
    });
  }
}

// The wait for the connection alone, as the writer takes it: how long the
// export holds it at a time.
void BM_CheckoutDuringExport(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    while_exporting(state, [&](const std::function<bool()>& busy) {
      sample(
          state, busy, [&] { return f.db->pool()->get().has_value(); },
          std::chrono::microseconds(200));
    });
  }
}

void BM_WriterIdle(benchmark::State& state) {
  Logger logger("bench-session", Fixture::get().db);
  for (auto _ : state) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    sample(
        state, [&] { return std::chrono::steady_clock::now() < until; },
        [&] { return one_record_stored(logger); }, std::chrono::milliseconds(1));
  }
}

BENCHMARK(BM_LogExport)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawGzip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_WriterDuringExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CheckoutDuringExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriterIdle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = vlim::bench::run_with_ratios(
      argc, argv,
      {{"log export bytes per second, 200,000 stored rows to gzip files vs raw gzip in memory",
        "BM_LogExport/min_time:3.000/real_time", "BM_RawGzip/min_time:3.000/real_time"}});
  fs::remove_all(bench_dir());
  return rc;
}
