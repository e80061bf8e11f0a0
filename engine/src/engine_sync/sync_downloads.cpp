// The engine handle's downloads: the media of stored messages and files by
// URL, with their pauses and cancels, each logged under its call's trace id.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/http_text.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/job_callback.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/download_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

std::string download_outcome_text(const Result<std::string>& outcome) {
  return outcome ? *outcome : std::string(outcome.error().name());
}

std::string_view control_outcome_text(const Result<void>& outcome) {
  return outcome ? std::string_view() : outcome.error().name();
}

// "P-<action>-R" with the path or the error, then the host's callback on the
// pool. Released uncalled, the pooled callback still gets EngineDropped.
message::DownloadResult download_result_closure(std::shared_ptr<EngineContext> engine,
                                                std::string action, std::int64_t trace_id,
                                                UniqueFunction<void(Result<std::string>)> pooled) {
  return [engine = std::move(engine), tag = "P-" + std::move(action) + "-R", trace_id,
          pooled = std::move(pooled)](Result<std::string> outcome) mutable {
    log_fields(*engine, LogLevel::Info, tag, "result", {download_outcome_text(outcome)}, trace_id);
    pooled(std::move(outcome));
  };
}

DownloadProgress message_progress_closure(std::shared_ptr<EngineContext> engine,
                                          std::int64_t trace_id, std::int64_t message_id,
                                          EngineSync::MessageDownloadProgress host) {
  return [engine = std::move(engine), trace_id, message_id,
          host = std::move(host)](std::uint8_t percent) mutable {
    log_fields(*engine, LogLevel::Info, "P-download_media_message-S", "message_id|progress",
               {message_id, unsigned{percent}}, trace_id);
    if (host) host(message_id, percent);
  };
}

DownloadProgress file_progress_closure(std::shared_ptr<EngineContext> engine, std::string action,
                                       std::int64_t trace_id, std::string unique_id,
                                       EngineSync::FileDownloadProgress host) {
  return [engine = std::move(engine), tag = "P-" + std::move(action) + "-S", trace_id,
          unique_id = std::move(unique_id), host = std::move(host)](std::uint8_t percent) mutable {
    log_fields(*engine, LogLevel::Info, tag, "unique_id|progress", {unique_id, unsigned{percent}},
               trace_id);
    if (host) host(unique_id, percent);
  };
}

MediaDownloadHandler handler_closure(std::shared_ptr<EngineContext> engine, std::int64_t trace_id,
                                     MediaDownloadHandler host) {
  return [engine = std::move(engine), trace_id, host = std::move(host)](
             MessageBox message, DownloadProgress progress, MediaDownloadReply reply) mutable {
    log_fields(*engine, LogLevel::Info, "P-download_media_message_handler_callback-S", "message_id",
               {message.message_id}, trace_id);
    host(std::move(message), std::move(progress), std::move(reply));
  };
}

asio::awaitable<void> media_download_job(std::shared_ptr<EngineContext> engine,
                                         std::int64_t message_id,
                                         UniqueFunction<void(Result<std::string>)> pooled,
                                         EngineSync::MessageDownloadProgress progress,
                                         std::optional<MediaDownloadHandler> handler) {
  ApiCall call(engine, "download_media_message");
  call.call("message_id", {message_id});
  auto result =
      download_result_closure(engine, "download_media_message", call.trace_id(), std::move(pooled));
  auto reports = message_progress_closure(engine, call.trace_id(), message_id, std::move(progress));
  if (handler && *handler) {
    handler = handler_closure(engine, call.trace_id(), std::move(*handler));
  } else {
    handler.reset();
  }
  co_await message::download_media_message(engine, message_id, std::move(result),
                                           std::move(reports), std::move(handler));
}

// One pause or cancel: its T and R records around `operation`, then the
// callback on the job thread.
template <class Key, class Operation>
asio::awaitable<void> download_control_job(std::shared_ptr<EngineContext> engine,
                                           std::string_view action, std::string_view key_name,
                                           Key key, JobCallback callback, Operation operation) {
  ApiCall call(engine, action);
  call.call(key_name, {key});
  const Result<void> outcome = co_await operation(engine, key);
  call.result("result", {control_outcome_text(outcome)});
  callback(outcome ? EngineError(EngineError::Success) : outcome.error());
}

asio::awaitable<std::string> file_download_job(std::shared_ptr<EngineContext> engine,
                                               std::string action, std::string url,
                                               std::string file_name,
                                               std::optional<std::string> caller_id,
                                               UniqueFunction<void(Result<std::string>)> pooled,
                                               EngineSync::FileDownloadProgress progress) {
  ApiCall call(engine, action);
  // The query of a URL may carry a signature: records show it redacted.
  const std::string shown_url = common::http_text::redact_url(url);
  if (caller_id) {
    call.call("remote_url|file_name|unique_id", {shown_url, file_name, *caller_id});
  }
  std::string unique_id = caller_id ? std::move(*caller_id)
                                    : boost::uuids::to_string(boost::uuids::random_generator()());
  if (!caller_id) call.call("remote_url|file_name", {shown_url, file_name});
  auto result = download_result_closure(engine, action, call.trace_id(), std::move(pooled));
  auto reports =
      file_progress_closure(engine, action, call.trace_id(), unique_id, std::move(progress));
  co_await message::download_file_with_unique_id(engine, std::move(url), std::move(file_name),
                                                 unique_id, std::move(result), std::move(reports));
  co_return unique_id;
}

}  // namespace

void EngineSync::download_media_message(std::int64_t message_id, DownloadCallback callback,
                                        MessageDownloadProgress progress,
                                        std::optional<MediaDownloadHandler> handler) const {
  UniqueFunction<void(Result<std::string>)> pooled =
      cb_pool_once<Result<std::string>>(std::move(callback));
  post([engine = context(), message_id, pooled = std::move(pooled), progress = std::move(progress),
        handler = std::move(handler)]() mutable {
    return media_download_job(engine, message_id, std::move(pooled), std::move(progress),
                              std::move(handler));
  });
}

void EngineSync::pause_download_media_message(std::int64_t message_id,
                                              UniqueFunction<void(EngineError)> callback) const {
  post([engine = context(), message_id, callback = JobCallback(std::move(callback))]() mutable {
    return download_control_job(engine, "pause_download_media_message", "message_id", message_id,
                                std::move(callback), &message::pause_download_media_message);
  });
}

void EngineSync::cancel_download_media_message(std::int64_t message_id,
                                               UniqueFunction<void(EngineError)> callback) const {
  post([engine = context(), message_id, callback = JobCallback(std::move(callback))]() mutable {
    return download_control_job(engine, "cancel_download_media_message", "message_id", message_id,
                                std::move(callback), &message::cancel_download_media_message);
  });
}

Result<std::string> EngineSync::download_file(std::string url, std::string file_name,
                                              DownloadCallback callback,
                                              FileDownloadProgress progress) const {
  // A refused start runs no download: the callback is not handed to the pool.
  if (!may_block("download_file")) return std::unexpected(EngineError::NotSupportedYet);
  return invoke(
      "download_file", [engine = context(), url = std::move(url), file_name = std::move(file_name),
                        pooled = UniqueFunction<void(Result<std::string>)>(
                            cb_pool_once<Result<std::string>>(std::move(callback))),
                        progress = std::move(progress)]() mutable {
        return file_download_job(engine, "download_file", std::move(url), std::move(file_name),
                                 std::nullopt, std::move(pooled), std::move(progress));
      });
}

Result<void> EngineSync::download_file_with_unique_id(std::string url, std::string file_name,
                                                      std::string unique_id,
                                                      DownloadCallback callback,
                                                      FileDownloadProgress progress) const {
  if (!may_block("download_file_with_unique_id")) {
    return std::unexpected(EngineError::NotSupportedYet);
  }
  auto started =
      invoke("download_file_with_unique_id",
             [engine = context(), url = std::move(url), file_name = std::move(file_name),
              unique_id = std::move(unique_id),
              pooled = UniqueFunction<void(Result<std::string>)>(
                  cb_pool_once<Result<std::string>>(std::move(callback))),
              progress = std::move(progress)]() mutable {
               return file_download_job(engine, "download_file_with_unique_id", std::move(url),
                                        std::move(file_name), std::move(unique_id),
                                        std::move(pooled), std::move(progress));
             });
  if (!started) return std::unexpected(started.error());
  return {};
}

void EngineSync::cancel_download_file(std::string unique_id,
                                      UniqueFunction<void(EngineError)> callback) const {
  post([engine = context(), unique_id = std::move(unique_id),
        callback = JobCallback(std::move(callback))]() mutable {
    return download_control_job(engine, "cancel_download_file", "unique_id", std::move(unique_id),
                                std::move(callback), &message::cancel_download_file);
  });
}

void EngineSync::pause_download_file(std::string unique_id,
                                     UniqueFunction<void(EngineError)> callback) const {
  post([engine = context(), unique_id = std::move(unique_id),
        callback = JobCallback(std::move(callback))]() mutable {
    return download_control_job(engine, "pause_download_file", "unique_id", std::move(unique_id),
                                std::move(callback), &message::pause_download_file);
  });
}

}  // namespace vlim
