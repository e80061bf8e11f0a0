// The download driver and the blocking-pool steps around it.

#include "engine/src/network/http/download/download_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/dev_log.h"
#include "common/path_component.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/download/download_jobs.h"
#include "engine/src/network/http/download/download_records.h"
#include "engine/src/network/http/submit_gate.h"
#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

// What a download's look at its files found before its first request.
struct Look {
  file_service::DownloadStart start = file_service::DownloadStart::Free;
  std::optional<DownloadFileInfo> resume;  // the owner's plan to go on from
};

// The look's job opens `gate` to the download's first request (or shuts it)
// as it ends, whatever happened, then tells what it found on `found`.
class DownloadLookAhead {
 public:
  DownloadLookAhead(std::shared_ptr<SubmitGate> gate, OneShotReceiver<Result<Look>> found)
      : gate(std::move(gate)), found_(std::move(found)) {}

  // What the look found, once its job has ended. Once taken, later calls
  // return at once (the job has ended then too) with nothing usable. The
  // calls come one after another, from the download's coroutines.
  asio::awaitable<Result<Look>> take() {
    if (taken_) co_return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    auto found = found_.try_receive();
    if (!found && found.error() == WaitError::Empty) found = co_await found_.async_receive();
    // Cancelled, the wait may come again: the job has not ended yet.
    if (!found && found.error() == WaitError::Cancelled) throw_cancelled();
    taken_ = true;
    // A job that ended without telling (it threw) found nothing usable.
    if (!found) co_return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    co_return std::move(*found);
  }

  const std::shared_ptr<SubmitGate> gate;

 private:
  OneShotReceiver<Result<Look>> found_;
  bool taken_ = false;
};

namespace {

namespace dev_log = common::dev_log;

// True when anything (a dangling link, a folder) is at `path`, or when that
// cannot be told.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// `progress` passing on only values above every earlier one.
DownloadProgress only_rising(DownloadProgress progress) {
  if (!progress) return {};
  return [progress = std::move(progress), last = -1](std::uint8_t percent) mutable {
    if (percent <= last) return;
    last = percent;
    progress(percent);
  };
}

bool is_http_url(std::string_view url) {
  const auto scheme_is = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != scheme[i]) return false;
    }
    return true;
  };
  return scheme_is("http://") || scheme_is("https://");
}

// The single stream: the whole file from its first byte in one answer, into
// `local_path` under its staging name until it is complete, so that a
// process killed meanwhile leaves no T that the next start would refuse.
// The answer is published only at the length the server declared for the
// file (its own, else `file_size`, the plan's). Nothing of it is kept to
// resume from, and nothing an earlier ranged run left is continued: a
// stopped or failed stream removes what it wrote.
asio::awaitable<Result<void>> stream_whole(DownloadContext ctx, HttpClient client, std::string url,
                                           HeaderMap headers, std::filesystem::path local_path,
                                           std::uint64_t file_size, DownloadProgress progress) {
  auto ready = [local_path] {
    file_service::clear_parts(local_path);
    return !entry_exists(local_path);
  };
  if (!co_await file_job(*ctx.blocking, std::move(ready))) {
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  const auto staging = download_staging_path(local_path);
  Result<void> fetched;
  std::exception_ptr stopped;
  try {
    fetched = co_await client.download_file(std::move(url), std::move(headers), staging,
                                            std::move(progress), file_size);
  } catch (...) {
    stopped = std::current_exception();
  }
  auto publish = [local_path, staging, ok = !stopped && fetched.has_value()] {
    if (ok) return file_service::publish_staging(local_path);
    ::unlink(staging.c_str());
    return false;
  };
  if (stopped) {
    // The file is written no more (the client waited for that): it goes
    // before the stop is passed on.
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await file_job(*ctx.blocking, std::move(publish));
    std::rethrow_exception(stopped);
  }
  const bool published = co_await file_job(*ctx.blocking, std::move(publish));
  if (!fetched) co_return fetched;
  if (!published) {
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  co_return Result<void>{};
}

// The ranged run of `plan` into `local_path` (its record at `record_path`),
// then the merge of its parts. An answer that shows another file drops what
// was fetched and fetches the file as one whole answer.
asio::awaitable<Result<void>> run_parts(DownloadContext ctx, HttpClient client, std::string url,
                                        HeaderMap headers, DownloadFileInfo plan,
                                        std::filesystem::path local_path,
                                        std::filesystem::path record_path,
                                        DownloadProgress progress) {
  download_records::count(*ctx.engine, "chunk_size", plan.chunk_info_vec.size());
  // The progress function serves the whole stream too.
  DownloadProgress parts_progress;
  if (progress) parts_progress = [&progress](std::uint8_t percent) { progress(percent); };
  // A range refused because the file changed comes with the whole current
  // file: that answer is the download, into the staging file.
  auto whole = std::make_shared<WholeAnswer>();
  whole->file = download_staging_path(local_path);
  Result<RangeAnswer> ran;
  std::exception_ptr stopped;
  try {
    ran = co_await DownloadUtils::chunk_download_file(ctx, client, url, headers, plan, record_path,
                                                      std::move(parts_progress), whole);
  } catch (...) {
    stopped = std::current_exception();
  }
  if (whole->taker.load() >= 0) {
    // The parts and the record are of the plan's file, which the server no
    // longer has: they go, and the whole answer is published or goes too.
    if (stopped) co_await asio::this_coro::reset_cancellation_state();
    const bool served = !stopped && ran && *ran == RangeAnswer::Whole;
    const bool published = co_await file_job(*ctx.blocking, [local_path, served] {
      const bool ok = served && file_service::publish_staging(local_path);
      file_service::clear_parts(local_path);
      return ok;
    });
    if (stopped) std::rethrow_exception(stopped);
    if (!ran) co_return std::unexpected(ran.error());
    if (!published) {
      co_return std::unexpected(
          record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
    }
    dev_log::warn(kDownloadLogTarget,
                  "the remote file's tag changed; its whole answer to the range is the download");
    co_return Result<void>{};
  }
  if (stopped) std::rethrow_exception(stopped);
  if (!ran) co_return std::unexpected(ran.error());
  if (*ran == RangeAnswer::FileChanged) {
    // The tag moved (another file, or back ends that tag the same bytes
    // each their own way): bytes of two answers must never make one, so
    // the file comes again as one answer, which needs no tag.
    dev_log::warn(kDownloadLogTarget,
                  "the remote file's tag changed; what was fetched is dropped and the file is "
                  "fetched whole");
    co_return co_await stream_whole(ctx, client, url, headers, local_path, plan.file_size,
                                    std::move(progress));
  }
  const auto merged = co_await DownloadUtils::merge_files_and_cleanup(ctx, std::move(plan),
                                                                      local_path, record_path);
  if (!merged) {
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  co_return Result<void>{};
}

struct Recorded {};

// Records how far a one-part answer has come in its part file, as its totals
// arrive on `totals`: the latest one each time, one write at a time, never
// ahead of the part file, until the channel closes.
asio::awaitable<void> record_part(BlockingPool& pool, DownloadFileInfo plan,
                                  std::filesystem::path record_path,
                                  ChanReceiver<std::uint64_t> totals,
                                  OneShotSender<Recorded> done) {
  for (;;) {
    auto total = co_await totals.async_receive();
    if (!total) break;
    std::uint64_t latest = *total;
    while (auto more = totals.try_receive()) latest = *more;
    plan.chunk_info_vec[0].downloaded_size = latest;
    // The stream goes on whether or not its record could be written.
    co_await run_file_job(pool, [plan, record_path] { (void)plan.to_file_path(record_path); });
  }
  (void)done;
}

// The first request of a download: one GET of the whole file, whose answer
// is the download unless the file runs in parts (longer than the split
// threshold, strongly tagged, served in ranges), which alone stops it at
// its head. A strongly tagged answer of a ranged file goes into the first
// part file of a one-part plan: stopped (a pause, a failure) it is recorded
// there, so the owner's next start asks only for the rest, under its tag.
// Any other answer goes into the staging file, of which nothing is kept.
asio::awaitable<Result<void>> take_first_answer(
    DownloadContext ctx, HttpClient client, std::string url, HeaderMap headers,
    std::filesystem::path local_path, std::filesystem::path record_path, std::string unique_id,
    std::string owner, DownloadProgress progress, DownloadedFile* unpublished, OwnerFiles owned,
    std::shared_ptr<SubmitGate> gate = nullptr) {
  auto head = std::make_shared<FirstHead>();
  FirstDownload files;
  files.whole = download_staging_path(local_path);
  // No record beside a path without a folder: nothing of it runs in parts.
  if (!record_path.empty()) files.part = download_part_path(local_path, 0);
  const std::filesystem::path whole = files.whole;
  const std::filesystem::path part = files.part;
  const std::filesystem::path saved_at =
      unpublished != nullptr ? owned.save_as : std::filesystem::path();
  files.save_as = saved_at;
  files.on_saved = std::move(owned.on_saved);
  files.split_above = std::max<std::uint64_t>(ctx.config->user_config.download_split_threshold,
                                              kMaxDownloadParts - 1);
  DownloadProgress told;
  if (progress) told = [&progress](std::uint8_t percent) { progress(percent); };
  // A plan of the tagged file, also for the one-part answer's record.
  const auto plan_of = [&](std::uint64_t parts) {
    auto plan = DownloadFileInfo::new_(unique_id, local_path.native(), url, head->length, parts);
    plan.owner = owner;
    plan.validator = head->validator;
    return plan;
  };
  // A one-part answer that does not come in one block is recorded as it
  // comes, so that a process that ends meanwhile goes on from there. The
  // block counts come on this coroutine's executor while it awaits them.
  const auto ex = co_await asio::this_coro::executor;
  std::optional<ChanSender<std::uint64_t>> totals;
  std::optional<OneShotReceiver<Recorded>> recorded;
  std::uint64_t received = 0;
  UniqueFunction<void(std::uint64_t)> on_block = [&](std::uint64_t block) {
    received += block;
    if (head->use != FirstUse::Part || received >= head->length) return;
    if (!totals) {
      auto [totals_tx, totals_rx] = Chan<std::uint64_t>::unbounded();
      auto [done_tx, done_rx] = make_one_shot<Recorded>();
      spawn(ex,
            record_part(*ctx.blocking, plan_of(1), record_path, std::move(totals_rx),
                        std::move(done_tx)),
            "download record");
      totals.emplace(std::move(totals_tx));
      recorded.emplace(std::move(done_rx));
    }
    (void)totals->try_send(received);
  };
  Result<void> fetched;
  std::exception_ptr stopped;
  try {
    // Only this request waits at the gate.
    const HttpClient gated = client.with_gate(std::move(gate));
    fetched = co_await gated.first_download(url, headers, std::move(files), head, std::move(told),
                                            std::move(on_block));
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) co_await asio::this_coro::reset_cancellation_state();
  // No record write lands after what follows, also when a stop comes while
  // it is awaited: the download then ends as stopped.
  totals.reset();
  while (recorded) {
    const auto last = co_await recorded->async_receive();
    if (last || last.error() != WaitError::Cancelled) break;
    if (!stopped) {
      stopped =
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    }
    co_await asio::this_coro::reset_cancellation_state();
  }
  const bool ok = !stopped && fetched.has_value();
  // Moved to its saved name as it ended, a file of a download that does not
  // succeed goes from there (the libcurl thread has let go of it).
  if (head->saved && !ok) {
    co_await run_file_job(*ctx.blocking,
                          [saved_at, record_path, was_recorded = recorded.has_value()] {
                            ::unlink(saved_at.c_str());
                            if (was_recorded) ::unlink(record_path.c_str());
                          });
    if (stopped) std::rethrow_exception(stopped);
    co_return fetched;
  }
  // An answer that ends where its connection closes tells no length, and a
  // cut there looks whole: it is the file only at the length the server
  // states when asked. A request that fails proves nothing, and a stop
  // meanwhile keeps nothing (a whole answer is never resumed). Only a
  // server that states the length in no form leaves the close as the end.
  if (ok && head->use == FirstUse::Whole && head->unframed) {
    Result<std::optional<std::uint64_t>> stated;
    try {
      stated = co_await client.stated_file_length(url, headers, head->version);
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped || !stated || (*stated && **stated != received)) {
      if (stopped) co_await asio::this_coro::reset_cancellation_state();
      co_await run_file_job(*ctx.blocking, [staging = whole] { ::unlink(staging.c_str()); });
      if (stopped) std::rethrow_exception(stopped);
      if (stated && *stated) {
        dev_log::warn(kDownloadLogTarget,
                      "the answer ended at {} bytes, the server states {} for the file", received,
                      **stated);
      }
      co_return std::unexpected(record_error(kDownloadLogTarget, EngineError::HttpReqFailed));
    }
  }
  if (ok && head->use == FirstUse::Parts) {
    auto store = [plan = plan_of(kMaxDownloadParts), record_path]() -> Result<DownloadFileInfo> {
      if (auto stored = plan.to_file_path(record_path); !stored) {
        return std::unexpected(stored.error());
      }
      return plan;
    };
    auto plan = co_await file_job(*ctx.blocking, std::move(store));
    if (!plan) co_return std::unexpected(plan.error());
    co_return co_await run_parts(ctx, client, url, headers, std::move(*plan), local_path,
                                 record_path, std::move(progress));
  }
  bool published = false;
  if (head->use == FirstUse::Whole || head->use == FirstUse::Part) {
    if (head->use == FirstUse::Whole) {
      download_records::description(*ctx.engine, "non-chunked and non-cache");
    } else {
      download_records::count(*ctx.engine, "chunk_size", 1);
    }
  }
  if (ok && unpublished != nullptr &&
      (head->use == FirstUse::Whole || head->use == FirstUse::Part)) {
    // The caller's move publishes it: no job here.
    if (head->saved) {
      *unpublished = DownloadedFile{saved_at, 0, recorded.has_value(), true};
    } else if (head->use == FirstUse::Part) {
      *unpublished = DownloadedFile{part, head->length, recorded.has_value()};
    } else {
      *unpublished = DownloadedFile{whole, 0, false};
    }
    co_return Result<void>{};
  }
  if (head->use == FirstUse::Whole || head->use == FirstUse::Part) {
    // The file is written no more (the client waited for that): it is
    // published, kept to resume from, or removed before the end is told.
    auto settle = [use = head->use, length = head->length, plan = plan_of(1), local_path,
                   record_path, ok, was_recorded = recorded.has_value()] {
      if (use == FirstUse::Part) {
        if (ok) {
          const bool published = file_service::publish_part(local_path, length);
          if (was_recorded) ::unlink(record_path.c_str());
          return published;
        }
        (void)file_service::keep_single_part(plan, record_path);
        return false;
      }
      if (ok) return file_service::publish_staging(local_path);
      ::unlink(download_staging_path(local_path).c_str());
      return false;
    };
    published = co_await file_job(*ctx.blocking, std::move(settle));
  }
  if (stopped) std::rethrow_exception(stopped);
  if (!fetched) co_return fetched;
  if (!published) {
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  co_return Result<void>{};
}

// The record of the download into `local_path`; none beside a path without
// a folder (the ranged form refuses it).
std::filesystem::path record_path_of(const std::filesystem::path& local_path) {
  return local_path.parent_path().empty() ? std::filesystem::path()
                                          : download_record_path(local_path);
}

// The look of a download at its files, on the pool: the caller's take of
// them first (its lock), in the same job, so a small download pays one
// hand-over to the pool for both.
UniqueFunction<Result<Look>()> look_job(std::filesystem::path local_path, std::string owner,
                                        UniqueFunction<Result<void>()> take, bool partial_is_owners,
                                        bool new_id) {
  return [local_path = std::move(local_path), owner = std::move(owner), take = std::move(take),
          partial_is_owners, new_id]() mutable -> Result<Look> {
    if (take) {
      if (auto taken = take(); !taken) return std::unexpected(taken.error());
    }
    // Names of an id made just now: nothing can be at them.
    if (new_id) return Look{};
    const auto record_path = record_path_of(local_path);
    std::optional<DownloadFileInfo> own;
    Look found{file_service::prepare_start(local_path, record_path, owner, &own, partial_is_owners),
               std::nullopt};
    if (own) {
      found.resume = file_service::resumable_record(std::move(own), local_path);
      // A plan that cannot go on goes with its parts: the file comes anew.
      if (!found.resume) file_service::clear_parts(local_path);
    }
    return found;
  };
}

// Whether a look lets the first request go: free files, nothing to resume.
bool sends_first(const Result<Look>& found) {
  return found && found->start == file_service::DownloadStart::Free && !found->resume;
}

// The download once its look found something other than free files with
// nothing to resume: an error, a finished run, a taken partial file, or a
// plan that goes on in ranges (the only case that asks the server).
asio::awaitable<Result<void>> after_look(DownloadContext ctx, HttpClient client, std::string url,
                                         HeaderMap headers, Result<Look> found,
                                         std::filesystem::path local_path,
                                         std::filesystem::path record_path,
                                         DownloadProgress progress) {
  if (!found) co_return std::unexpected(record_error(kDownloadLogTarget, found.error()));
  switch (found->start) {
    case file_service::DownloadStart::Free: break;
    case file_service::DownloadStart::Finished:
      if (progress) progress(100);
      co_return Result<void>{};
    case file_service::DownloadStart::Taken:
      co_return std::unexpected(
          record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  // Also a replacement URL: nothing but http and https is fetched.
  if (!is_http_url(url)) {
    dev_log::error(kDownloadLogTarget, "invalid download url: not http or https");
    co_return std::unexpected(record_error(kDownloadLogTarget, EngineError::HttpReqFailed));
  }
  // Bytes held go on only under the tag they were fetched under, which each
  // ranged request gives again (If-Range): no request is needed to find it.
  co_return co_await run_parts(ctx, client, url, headers, std::move(*found->resume), local_path,
                               record_path, std::move(progress));
}

}  // namespace

asio::awaitable<void> run_file_job(BlockingPool& pool, UniqueFunction<void()> job) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    // The hand-over listens to no cancellation: one that comes meanwhile
    // lets the job run to its end, and is taken up below.
    co_await run_blocking(pool, std::move(job));
  } else {
    // Already cancelled, the caller could start no operation: the job runs
    // in a frame of its own, with no cancellation slot.
    const auto ex = co_await asio::this_coro::executor;
    auto running = asio::co_spawn(
        ex, run_blocking(pool, std::move(job)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(running);
  }
  const auto after = co_await asio::this_coro::cancellation_state;
  if (after.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<Result<void>> DownloadUtils::merge_files_and_cleanup(
    DownloadContext ctx, DownloadFileInfo plan, std::filesystem::path partial,
    std::filesystem::path record_path) {
  auto job = [plan = std::move(plan), partial = std::move(partial),
              record_path = std::move(record_path)] {
    auto merged = file_service::merge_parts(plan, partial);
    ::unlink(record_path.c_str());
    return merged;
  };
  co_return co_await file_job(*ctx.blocking, std::move(job));
}

asio::awaitable<Result<std::filesystem::path>> DownloadUtils::save_download_file(
    DownloadContext ctx, std::filesystem::path target, std::filesystem::path partial) {
  auto job = [target = std::move(target), partial = std::move(partial)] {
    return file_service::save_to_free_name(target, partial);
  };
  co_return co_await file_job(*ctx.blocking, std::move(job));
}

asio::awaitable<void> DownloadUtils::clear_download_cache(DownloadContext ctx,
                                                          std::filesystem::path partial) {
  auto job = [partial = std::move(partial)] { file_service::clear_parts(partial); };
  co_await run_file_job(*ctx.blocking, std::move(job));
}

asio::awaitable<std::filesystem::path> DownloadUtils::get_download_path_from_url(
    DownloadContext ctx, std::string url, std::string file_name) {
  auto folder = get_download_dir_from_url(*ctx.config);
  auto name = file_service::download_file_name(url, file_name);
  auto job = [folder] {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return;
    // A folder that cannot be made shows later, when the download's files
    // cannot be written.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  };
  co_await run_file_job(*ctx.blocking, std::move(job));
  co_return folder / name;
}

asio::awaitable<Result<DownloadAuthInfo>> DownloadUtils::get_private_cloud_url(DownloadContext ctx,
                                                                               std::string url) {
  if (!ctx.queries) {
    co_return std::unexpected(
        record_error(kFileServiceLogTarget, EngineError::RequestUploadTokenError));
  }
  auto asking = ask_upload_token_answer(
      ctx.queries, download_auth_query(*ctx.config, std::move(url)), kFileServiceLogTarget);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  co_return DownloadAuthInfo::from(*answer);
}

asio::awaitable<Result<void>> DownloadUtils::download_file(
    DownloadContext ctx, std::string origin_url, std::filesystem::path local_path,
    std::string unique_id, std::string owner, DownloadProgress progress,
    UniqueFunction<Result<void>()> take_files, DownloadedFile* unpublished, OwnerFiles owned,
    std::shared_ptr<DownloadLookAhead> ahead) {
  // Told where the whole file is, once it is: T unless one answer's file is
  // left where it was written.
  if (unpublished != nullptr) *unpublished = DownloadedFile{local_path, 0, false};
  const EngineContext& engine = *ctx.engine;
  download_records::start(engine, origin_url, local_path);
  // A look started ahead was started connected (start_look).
  const auto status = ahead ? ConnectionStatus::connected()
                            : co_await ctx.engine->status_manager().get_connection_status();
  if (status.kind() != ConnectionStatus::Kind::Connected) {
    co_return std::unexpected(record_error(kDownloadLogTarget, EngineError::ConnectionClosed));
  }
  if (origin_url.empty()) {
    dev_log::error(kDownloadLogTarget, "invalid 'origin_url': is empty");
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentMediaUrl));
  }
  if (local_path.empty()) {
    dev_log::error(kDownloadLogTarget, "invalid 'local_path': is empty");
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  // The id names the download's files: it must stay one plain file name.
  if (!common::is_plain_path_component(unique_id)) {
    dev_log::error(kDownloadLogTarget, "invalid 'unique_id': {}",
                   unique_id.empty() ? "is empty" : "is not a plain file name");
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentUniqueId));
  }
  const auto record_path = record_path_of(local_path);
  // Only rises, also when the download starts again from the first byte.
  progress = only_rising(std::move(progress));
  if (!ahead) {
    ahead = start_look(ctx, local_path, owner, std::move(take_files), owned.partial_is_owners,
                       owned.new_id);
  }
  const HttpClient client =
      HttpClient::for_engine(*ctx.config, ctx.http_timeout).with_stall_limit(ctx.stall_limit);
  const std::uint8_t cloud_type = ctx.config->cloud_type;
  // A private cloud's first request needs its address, asked once the look
  // has ended: only the others wait at the gate.
  const bool private_cloud = cloud_type == 1 || cloud_type == 2;
  if (!private_cloud && is_http_url(origin_url)) {
    // The look runs on the pool while the first request is built, and its
    // job sends that request itself when the files are free and nothing is
    // to be resumed: no hand-over back to the runtime in between.
    // Told by the first answer, or by what follows when it was not sent.
    auto shared_progress = std::make_shared<DownloadProgress>(std::move(progress));
    const auto told = [&shared_progress]() -> DownloadProgress {
      if (!*shared_progress) return {};
      return [shared_progress](std::uint8_t percent) { (*shared_progress)(percent); };
    };
    Result<void> first;
    std::exception_ptr stopped;
    try {
      first = co_await take_first_answer(ctx, client, origin_url, {}, local_path, record_path,
                                         unique_id, owner, told(), unpublished, std::move(owned),
                                         ahead->gate);
    } catch (...) {
      stopped = std::current_exception();
    }
    // The job touches the files and the caller's lock: it has ended before
    // this does, stopped or not.
    if (stopped) co_await asio::this_coro::reset_cancellation_state();
    auto found = co_await ahead->take();
    if (stopped) std::rethrow_exception(stopped);
    if (sends_first(found)) co_return first;
    // The first request was not sent: what the look found decides.
    co_return co_await after_look(ctx, client, origin_url, {}, std::move(found), local_path,
                                  record_path, told());
  }
  Result<Look> found = co_await ahead->take();
  HeaderMap headers;
  std::string url = origin_url;
  if (found && found->start == file_service::DownloadStart::Free && private_cloud) {
    auto asking = get_private_cloud_url(ctx, origin_url);
    auto auth = co_await std::move(asking);
    if (!auth) co_return std::unexpected(auth.error());
    // A credential wins over a replacement URL; only one of them is applied.
    if (!auth->token.empty()) {
      headers.emplace("authorization", std::move(auth->token));
    } else if (auth->type == 1) {
      url = std::move(auth->url);
    }
    download_records::description(engine, "private cloud auth success");
  }
  if (sends_first(found)) {
    // Also a replacement URL: nothing but http and https is fetched.
    if (!is_http_url(url)) {
      dev_log::error(kDownloadLogTarget, "invalid download url: not http or https");
      co_return std::unexpected(record_error(kDownloadLogTarget, EngineError::HttpReqFailed));
    }
    co_return co_await take_first_answer(ctx, client, url, headers, local_path, record_path,
                                         unique_id, owner, std::move(progress), unpublished,
                                         std::move(owned));
  }
  co_return co_await after_look(ctx, client, url, headers, std::move(found), local_path,
                                record_path, std::move(progress));
}

std::shared_ptr<DownloadLookAhead> DownloadUtils::start_look(
    DownloadContext ctx, std::filesystem::path local_path, std::string owner,
    UniqueFunction<Result<void>()> take_files, bool partial_is_owners, bool new_id) {
  auto gate = std::make_shared<SubmitGate>();
  auto [found_tx, found_rx] = make_one_shot<Result<Look>>();
  // The gate opens whatever happens to the job (shut when it never ran or
  // threw), or the request would wait for it.
  struct ShutAtEnd {
    std::shared_ptr<SubmitGate> gate;
    explicit ShutAtEnd(std::shared_ptr<SubmitGate> g) : gate(std::move(g)) {}
    ShutAtEnd(const ShutAtEnd&) = delete;
    ShutAtEnd(ShutAtEnd&&) noexcept = default;
    ~ShutAtEnd() {
      if (gate) gate->open(false);
    }
  };
  post_blocking(*ctx.blocking, [look = look_job(std::move(local_path), std::move(owner),
                                                std::move(take_files), partial_is_owners, new_id),
                                shut = ShutAtEnd(gate), tx = std::move(found_tx)]() mutable {
    Result<Look> found = std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    try {
      found = look();
    } catch (...) {
    }
    shut.gate->open(sends_first(found));
    (void)tx.send(std::move(found));
  });
  return std::make_shared<DownloadLookAhead>(std::move(gate), std::move(found_rx));
}

asio::awaitable<void> DownloadUtils::look_ended(std::shared_ptr<DownloadLookAhead> look) {
  if (look) (void)co_await look->take();
}

}  // namespace vlim
