// The download driver and the blocking-pool steps around it.

#include "engine/src/network/http/download/download_utils.h"

#include <sys/stat.h>
#include <unistd.h>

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
#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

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
// file (its own, else `file_size`, the probe's). Nothing of it is kept to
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

}  // namespace

asio::awaitable<void> run_file_job(BlockingPool& pool, UniqueFunction<void()> job) {
  const auto ex = co_await asio::this_coro::executor;
  // No cancellation slot: the job and its spawned frames never see the
  // caller's cancellation.
  auto running =
      asio::co_spawn(ex, run_blocking(pool, std::move(job)),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await std::move(running);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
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
    UniqueFunction<Result<void>()> take_files) {
  const EngineContext& engine = *ctx.engine;
  download_records::start(engine, origin_url, local_path);
  const auto status = co_await ctx.engine->status_manager().get_connection_status();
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
  const auto folder = local_path.parent_path();
  // No record beside a path without a folder: the ranged form refuses it.
  const auto record_path =
      folder.empty() ? std::filesystem::path() : download_record_path(local_path);
  // Only rises, also when the download starts again from the first byte.
  progress = only_rising(std::move(progress));
  // The caller's take of the files goes in the same job as the look at
  // them: a small download pays one hand-over to the pool for both.
  auto look = [local_path, record_path, owner,
               take = std::move(take_files)]() mutable -> Result<file_service::DownloadStart> {
    if (take) {
      if (auto taken = take(); !taken) return std::unexpected(taken.error());
    }
    return file_service::prepare_start(local_path, record_path, owner);
  };
  const auto start = co_await file_job(*ctx.blocking, std::move(look));
  if (!start) co_return std::unexpected(record_error(kDownloadLogTarget, start.error()));
  switch (*start) {
    case file_service::DownloadStart::Free: break;
    case file_service::DownloadStart::Finished:
      if (progress) progress(100);
      co_return Result<void>{};
    case file_service::DownloadStart::Taken:
      co_return std::unexpected(
          record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }

  HeaderMap headers;
  std::string url = origin_url;
  const std::uint8_t cloud_type = ctx.config->cloud_type;
  if (cloud_type == 1 || cloud_type == 2) {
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
  // Also a replacement URL: nothing but http and https is fetched.
  if (!is_http_url(url)) {
    dev_log::error(kDownloadLogTarget, "invalid download url: not http or https");
    co_return std::unexpected(record_error(kDownloadLogTarget, EngineError::HttpReqFailed));
  }

  const HttpClient client =
      HttpClient::for_engine(*ctx.config, ctx.http_timeout).with_stall_limit(ctx.stall_limit);
  const auto probe = co_await client.get_file_length_and_splittable(url, headers);
  if (!probe) co_return std::unexpected(probe.error());
  // Parts side by side, kept for a later start, only of a file the server
  // tags strongly: its tag, given again with every part, proves the parts
  // are of one file. A date or nothing proves nothing of the bytes.
  if (probe->length == 0 || !probe->splittable || probe->validator.empty()) {
    download_records::description(engine, "non-chunked and non-cache");
    co_return co_await stream_whole(ctx, client, url, headers, local_path, probe->length,
                                    std::move(progress));
  }

  const std::uint64_t length = probe->length;
  const std::uint64_t parts =
      length > ctx.config->user_config.download_split_threshold && length >= kMaxDownloadParts
          ? kMaxDownloadParts
          : 1;
  if (folder.empty()) co_return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
  // The stored plan when it still fits, else a new one, stored in the same
  // job.
  auto plan = [record_path, local_path, length, owner, validator = probe->validator, unique_id, url,
               parts]() -> Result<DownloadFileInfo> {
    auto usable =
        file_service::load_usable_record(record_path, local_path, length, owner, validator);
    if (usable) return std::move(*usable);
    // A plan that no longer fits goes with its parts: the new one may have
    // fewer.
    file_service::clear_parts(local_path);
    auto fresh = DownloadFileInfo::new_(unique_id, local_path.native(), url, length, parts);
    fresh.owner = owner;
    fresh.validator = validator;
    if (auto stored = fresh.to_file_path(record_path); !stored) {
      return std::unexpected(stored.error());
    }
    return fresh;
  };
  auto record = co_await file_job(*ctx.blocking, std::move(plan));
  if (!record) co_return std::unexpected(record.error());
  download_records::count(engine, "chunk_size", parts);

  // The progress function serves the whole stream too.
  DownloadProgress parts_progress;
  if (progress) parts_progress = [&progress](std::uint8_t percent) { progress(percent); };
  const auto ran = co_await chunk_download_file(ctx, client, url, headers, *record, record_path,
                                                std::move(parts_progress));
  if (!ran) co_return std::unexpected(ran.error());
  if (*ran == RangeAnswer::FileChanged) {
    // The tag moved (another file, or back ends that tag the same bytes
    // each their own way): bytes of two answers must never make one, so
    // the file comes again as one answer, which needs no tag.
    dev_log::warn(kDownloadLogTarget,
                  "the remote file's tag changed; what was fetched is dropped and the file is "
                  "fetched whole");
    co_return co_await stream_whole(ctx, client, url, headers, local_path, length,
                                    std::move(progress));
  }
  const auto merged =
      co_await merge_files_and_cleanup(ctx, std::move(*record), local_path, record_path);
  if (!merged) {
    co_return std::unexpected(
        record_error(kDownloadLogTarget, EngineError::InvalidArgumentFileStoragePath));
  }
  co_return Result<void>{};
}

}  // namespace vlim
