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
  bool whole = false;  // a block of the whole answer it took; of an ended part: that answer whole
};

// One part: its ranged GET raced against its stop channel. Its blocks and
// its end go to the run as events.
asio::awaitable<void> run_part(HttpClient client, std::string url, HeaderMap headers,
                               DownloadRange range, std::size_t index, ChanSender<PartEvent> events,
                               OneShotReceiver<Stop> stop) {
  std::shared_ptr<WholeAnswer> whole = range.whole;
  UniqueFunction<void(std::uint64_t)> on_block = [events, index, whole](std::uint64_t n) mutable {
    // Blocks come once the head is in: the take, if any, is made.
    const bool of_whole = whole && whole->taker.load() == static_cast<int>(index);
    (void)events.try_send(PartEvent{index, n, false, std::nullopt, false, of_whole});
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
      end.whole = **raced.a == RangeAnswer::Whole;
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

  // A block of a whole answer of `length` bytes (0: not declared): of
  // another file than the record's, which it leaves as it is.
  void add_whole(std::uint64_t block, std::uint64_t length) {
    whole_ += block;
    const std::uint8_t percent = download_io::percent_of(whole_, length);
    if (percent <= last_) return;
    last_ = percent;
    if (report_) report_(percent);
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
  std::uint64_t whole_ = 0;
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
    DownloadFileInfo info, std::filesystem::path record_path, DownloadProgress progress,
    std::shared_ptr<WholeAnswer> whole) {
  std::stable_sort(info.chunk_info_vec.begin(), info.chunk_info_vec.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  auto [events_tx, events_rx] = Chan<PartEvent>::unbounded();
  // Dropping these (when a part fails, or when this coroutine ends) stops
  // every part still running; by the index of its part.
  std::vector<std::pair<std::size_t, OneShotSender<Stop>>> stops;
  const auto ex = co_await asio::this_coro::executor;
  std::size_t running = 0;
  for (std::size_t i = 0; i < info.chunk_info_vec.size(); ++i) {
    const auto& chunk = info.chunk_info_vec[i];
    if (chunk.downloaded_size >= chunk.size) continue;
    auto [stop_tx, stop_rx] = make_one_shot<Stop>();
    stops.emplace_back(i, std::move(stop_tx));
    DownloadRange range{chunk.save_path,
                        chunk.downloaded_size,
                        chunk.range_start + chunk.downloaded_size,
                        chunk.range_end,
                        info.validator,
                        info.file_size,
                        static_cast<int>(i),
                        whole};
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
  bool whole_served = false;
  // A whole answer another part took: the run is that answer now.
  const auto whole_taker = [&whole]() -> std::optional<std::size_t> {
    const int taker = whole ? whole->taker.load() : -1;
    if (taker < 0) return std::nullopt;
    return static_cast<std::size_t>(taker);
  };
  std::exception_ptr stopped;
  try {
    while (running > 0) {
      auto event = co_await events_rx.async_receive();
      if (!event && event.error() == WaitError::Cancelled) throw_cancelled();
      // Every event that is already in, then one record write for all of them.
      while (event) {
        if (event->ended) {
          --running;
          whole_served = whole_served || event->whole;
          // A part that took the whole current file goes on alone: what the
          // others bring or fail is of the plan's file, of no use now.
          const auto taker = whole_taker();
          if (!taker || *taker == event->index) {
            // A server file that is not the plan's ends the run as a failure
            // does, and goes before it: nothing fetched is of use then.
            file_changed = file_changed || event->file_changed;
            if (event->error && !failure) failure = event->error;
          }
          if (failure || (file_changed && !taker)) {
            stops.clear();
          } else if (taker) {
            std::erase_if(stops, [&](const auto& stop) { return stop.first != *taker; });
          }
        } else if (event->whole) {
          state.add_whole(event->block, whole->length.load());
        } else {
          state.add(event->index, event->block);
        }
        event = events_rx.try_receive();
      }
      if (event.error() == WaitError::Closed && running > 0) {
        failure = failure.value_or(EngineError::HttpReqFailed);  // a part ended without a word
        break;
      }
      if (state.dirty() && running > 0 && !failure && !file_changed && !whole_taker()) {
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
  // The whole current file, or its failure: the caller drops the rest.
  if (whole_taker()) {
    if (whole_served && !failure) co_return RangeAnswer::Whole;
    co_return std::unexpected(failure.value_or(EngineError::HttpReqFailed));
  }
  // What was fetched is of another file: the caller drops it.
  if (file_changed) co_return RangeAnswer::FileChanged;
  if (!failure) co_return RangeAnswer::Served;
  // The record keeps what every part brought, for the next start.
  if (state.dirty()) co_await write_record(*ctx.blocking, state.snapshot(), record_path);
  co_return std::unexpected(*failure);
}

}  // namespace vlim
