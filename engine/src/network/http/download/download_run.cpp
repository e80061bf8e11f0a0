// The ranged run of a download: its parts side by side, and the one
// coroutine that records their progress.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/network/http/download/download_io.h"
#include "engine/src/network/http/download/download_jobs.h"
#include "engine/src/network/http/download/download_records.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"

namespace vlim {

namespace {

// The value of a part's stop channel; dropping its sender stops the part.
struct Stop {};

// What a part tells its run: a block written into its file, or its end.
struct PartEvent {
  std::size_t index = 0;
  std::uint64_t block = 0;
  bool ended = false;
  std::optional<EngineError> error;  // of an ended part: its failure; none for Ok or a stop
  bool file_changed = false;         // of an ended part: the server has another file now
};

// One part: its ranged GET raced against its stop channel. Its blocks and
// its end go to the run as events.
asio::awaitable<void> run_part(HttpClient client, std::string url, HeaderMap headers,
                               DownloadRange range, std::size_t index, ChanSender<PartEvent> events,
                               OneShotReceiver<Stop> stop) {
  UniqueFunction<void(std::uint64_t)> on_block = [events, index](std::uint64_t n) mutable {
    (void)events.try_send(PartEvent{index, n, false, std::nullopt});
  };
  auto fetch = client.chunk_download_file(std::move(url), std::move(headers), std::move(range),
                                          std::move(on_block));
  auto stopped = stop.async_receive(asio::deferred);
  auto raced = co_await race(std::move(fetch), std::move(stopped));
  PartEvent end{index, 0, true, std::nullopt};
  if (raced.first == 0) {
    if (!raced.a) {
      end.error = EngineError::HttpReqFailed;  // it threw
    } else if (!*raced.a) {
      end.error = raced.a->error();
    } else {
      end.file_changed = **raced.a == RangeAnswer::FileChanged;
    }
  }
  (void)events.try_send(std::move(end));
}

// The run's view of the record: positions of the parts, the total and the
// percentage last reported.
class Progress {
 public:
  Progress(DownloadFileInfo info, DownloadProgress report)
      : info_(std::move(info)), report_(std::move(report)) {
    for (const auto& chunk : info_.chunk_info_vec) total_ += chunk.downloaded_size;
  }

  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  [[nodiscard]] bool dirty() const noexcept { return dirty_; }

  // The first report: the percentage on record.
  void start() {
    last_ = download_io::percent_of(total_, info_.file_size);
    if (report_) report_(last_);
  }

  void add(std::size_t index, std::uint64_t block) {
    auto& chunk = info_.chunk_info_vec[index];
    chunk.downloaded_size = std::min(chunk.size, chunk.downloaded_size + block);
    total_ += block;
    dirty_ = true;
    const std::uint8_t percent = download_io::percent_of(total_, info_.file_size);
    if (percent <= last_) return;
    last_ = percent;
    if (report_) report_(percent);
  }

  // The record as it now stands, to be written.
  DownloadFileInfo snapshot() {
    dirty_ = false;
    return info_;
  }

 private:
  DownloadFileInfo info_;
  DownloadProgress report_;
  std::uint64_t total_ = 0;
  std::uint8_t last_ = 0;
  bool dirty_ = false;
};

asio::awaitable<void> write_record(BlockingPool& pool, DownloadFileInfo info,
                                   std::filesystem::path path) {
  // The run goes on whether or not its record could be written.
  UniqueFunction<void()> job = [info = std::move(info), path = std::move(path)] {
    (void)info.to_file_path(path);
  };
  co_await run_file_job(pool, std::move(job));
}

}  // namespace

asio::awaitable<Result<RangeAnswer>> DownloadUtils::chunk_download_file(
    DownloadContext ctx, HttpClient client, std::string url, HeaderMap headers,
    DownloadFileInfo info, std::filesystem::path record_path, DownloadProgress progress) {
  std::stable_sort(info.chunk_info_vec.begin(), info.chunk_info_vec.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  auto [events_tx, events_rx] = Chan<PartEvent>::unbounded();
  // Dropping these (when a part fails, or when this coroutine ends) stops
  // every part still running.
  std::vector<OneShotSender<Stop>> stops;
  const auto ex = co_await asio::this_coro::executor;
  std::size_t running = 0;
  for (std::size_t i = 0; i < info.chunk_info_vec.size(); ++i) {
    const auto& chunk = info.chunk_info_vec[i];
    if (chunk.downloaded_size >= chunk.size) continue;
    auto [stop_tx, stop_rx] = make_one_shot<Stop>();
    stops.push_back(std::move(stop_tx));
    DownloadRange range{
        chunk.save_path, chunk.downloaded_size, chunk.range_start + chunk.downloaded_size,
        chunk.range_end, info.validator,        info.file_size};
    auto part = run_part(client, url, headers, std::move(range), i, events_tx, std::move(stop_rx));
    spawn(ex, std::move(part), "download part");
    ++running;
  }
  events_tx = ChanSender<PartEvent>();

  Progress state(std::move(info), std::move(progress));
  if (state.total() > 0) download_records::count(*ctx.engine, "total_downloaded", state.total());
  state.start();
  std::optional<EngineError> failure;
  bool file_changed = false;
  std::exception_ptr stopped;
  try {
    while (running > 0) {
      auto event = co_await events_rx.async_receive();
      if (!event && event.error() == WaitError::Cancelled) throw_cancelled();
      // Every event that is already in, then one record write for all of them.
      while (event) {
        if (event->ended) {
          --running;
          // A server file that is not the plan's ends the run as a failure
          // does, and goes before it: nothing fetched is of use then.
          file_changed = file_changed || event->file_changed;
          if (event->error && !failure) failure = event->error;
          if (file_changed || failure) stops.clear();
        } else {
          state.add(event->index, event->block);
        }
        event = events_rx.try_receive();
      }
      if (event.error() == WaitError::Closed && running > 0) {
        failure = failure.value_or(EngineError::HttpReqFailed);  // a part ended without a word
        break;
      }
      if (state.dirty() && running > 0 && !failure && !file_changed) {
        co_await write_record(*ctx.blocking, state.snapshot(), record_path);
      }
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) {
    // Stopped by the owner: the parts stop too, and the run ends only once
    // none of them writes its file any more, so that a new run of the same
    // download can take the files over. What they brought since the last
    // record write is not recorded; the record stays behind the files.
    co_await asio::this_coro::reset_cancellation_state();
    stops.clear();
    while (running > 0) {
      auto event = co_await events_rx.async_receive();
      if (!event) break;
      if (event->ended) --running;
    }
    std::rethrow_exception(stopped);
  }
  // What was fetched is of another file: the caller drops it.
  if (file_changed) co_return RangeAnswer::FileChanged;
  if (!failure) co_return RangeAnswer::Served;
  // The record keeps what every part brought, for the next start.
  if (state.dirty()) co_await write_record(*ctx.blocking, state.snapshot(), record_path);
  co_return std::unexpected(*failure);
}

}  // namespace vlim
