// The engine handle's downloads: the media of stored messages and files by
// URL, with their pauses and cancels, each logged under its call's trace id.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/http_text.h"
#include "engine/src/engine_async/call_trace.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/job_callback.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/download_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using Lane = std::shared_ptr<ProgressRelay::Lane>;

// "P-<action>-R" with the path or the error, then the host's callback on the
// pool, once the download's progress calls have returned (`lane`). Released
// uncalled, the pooled callback still gets EngineDropped.
message::DownloadResult download_result_closure(CallTrace trace, Lane lane,
                                                UniqueFunction<void(Result<std::string>)> pooled) {
  // Good for one outcome: with a lane, the call moves `pooled` out of the closure, so a second
  // call would have nothing left to deliver to.
  return [trace = std::move(trace), lane = std::move(lane),
          pooled = std::move(pooled)](Result<std::string> outcome) mutable {
    // Logged first because the record only views the text inside `outcome`, which both paths below
    // move away. A success logs the path, a failure the error's name.
    trace.result(outcome ? std::string_view(*outcome) : outcome.error().name());
    if (!lane) return pooled(std::move(outcome));
    // The closing step owns both the callback and the outcome, so it needs nothing from this frame
    // by the time the lane runs it.
    lane->end([pooled = std::move(pooled), outcome = std::move(outcome)]() mutable {
      pooled(std::move(outcome));
    });
  };
}

// `call` on the download's lane of the progress thread: the download never
// waits for the host.
void on_lane(const Lane& lane, UniqueFunction<void()> call) {
  // A null lane leaves no other thread to hand the call to, so it runs inline and on_lane returns
  // after the host does.
  if (lane) {
    lane->progress(std::move(call));
  } else {
    call();
  }
}

// The record of each percentage, on the thread that reports it, then the
// host's progress callback on the download's lane.
DownloadProgress message_progress_closure(CallTrace trace, Lane lane, std::int64_t message_id,
                                          EngineSync::MessageDownloadProgress host) {
  // Shared, because each queued call holds its own reference: the host's function stays alive for
  // calls still on the lane after this closure is gone. It stays null when the host gave no
  // progress callback, and the check below then skips the lane.
  auto shared =
      host ? std::make_shared<EngineSync::MessageDownloadProgress>(std::move(host)) : nullptr;
  return [trace = std::move(trace), lane = std::move(lane), message_id,
          host = std::move(shared)](std::uint8_t percent) {
    // Written even when the host takes no progress. Widening to unsigned keeps the percentage a
    // number: a std::uint8_t is normally a character type, which text output can show as a
    // character, 65 as "A".
    trace.write("P-download_media_message-S", "message_id|progress",
                {message_id, unsigned{percent}});
    // The queued call copies what it needs, so it refers to nothing in this closure.
    if (host) on_lane(lane, [host, message_id, percent] { (*host)(message_id, percent); });
  };
}

// As for messages, but keyed by the file's unique id. The record's tag is built once and owned by
// the closure: the action "download_file" gives "P-download_file-S" for each percentage.
DownloadProgress file_progress_closure(CallTrace trace, Lane lane, std::string_view action,
                                       std::string unique_id,
                                       EngineSync::FileDownloadProgress host) {
  auto shared =
      host ? std::make_shared<EngineSync::FileDownloadProgress>(std::move(host)) : nullptr;
  return [trace = std::move(trace), lane = std::move(lane), tag = "P-" + std::string(action) + "-S",
          unique_id = std::move(unique_id), host = std::move(shared)](std::uint8_t percent) {
    trace.write(tag, "unique_id|progress", {unique_id, unsigned{percent}});
    // Each queued call carries its own copy of the id, since the closure's copy must serve the
    // next percentage too.
    if (host) on_lane(lane, [host, unique_id, percent] { (*host)(unique_id, percent); });
  };
}

// Puts a record in front of a host that does the download itself; progress and reply go to the
// host unchanged.
MediaDownloadHandler handler_closure(CallTrace trace, MediaDownloadHandler host) {
  return [trace = std::move(trace), host = std::move(host)](
             MessageBox message, DownloadProgress progress, MediaDownloadReply reply) mutable {
    // The id has to be read before the next line moves the message into the host.
    trace.write("P-download_media_message_handler_callback-S", "message_id", {message.message_id});
    host(std::move(message), std::move(progress), std::move(reply));
  };
}

// Ties one call's pieces together: the call record, then the result, progress and handler
// closures, which carry copies of the same trace so that their records belong to one call. The
// outcome leaves through the result closure, not through this coroutine's return.
asio::awaitable<void> media_download_job(std::shared_ptr<EngineContext> engine, Lane lane,
                                         std::int64_t message_id,
                                         UniqueFunction<void(Result<std::string>)> pooled,
                                         EngineSync::MessageDownloadProgress progress,
                                         std::optional<MediaDownloadHandler> handler) {
  CallTrace trace(engine, "download_media_message");
  trace.call("message_id", {message_id});
  // The lane is copied here and moved on the next line, so this order matters. Both closures must
  // share one lane, or the final callback could overtake progress calls still waiting.
  auto result = download_result_closure(trace, lane, std::move(pooled));
  auto reports = message_progress_closure(trace, std::move(lane), message_id, std::move(progress));
  // A handler can be missing in two ways: no optional, or an optional around an empty function.
  // Both end as std::nullopt, so the download sees either a callable handler or none.
  if (handler && *handler) {
    handler = handler_closure(trace, std::move(*handler));
  } else {
    handler.reset();
  }
  co_await message::download_media_message(std::move(engine), message_id, std::move(result),
                                           std::move(reports), std::move(handler));
}

// One pause or cancel: its T and R records around `operation`, then the
// callback on the job thread.
template <class Key, class Operation>
asio::awaitable<void> download_control_job(std::shared_ptr<EngineContext> engine,
                                           std::string_view action, std::string_view key_name,
                                           Key key, JobCallback<EngineError> callback,
                                           Operation operation) {
  // `action` and `key_name` are views kept across the suspension below, so their text must outlive
  // the job. The four callers pass literals.
  const CallTrace trace(engine, action);
  trace.call(key_name, {key});
  // `key` is lent or copied, not moved: this coroutine's frame keeps it until the operation has
  // finished.
  const Result<void> outcome = co_await operation(std::move(engine), key);
  // A success is recorded with an empty text, a failure with the error's name. The record precedes
  // the callback, so it is written before the host can react.
  trace.result(outcome ? std::string_view() : outcome.error().name());
  callback(outcome ? EngineError(EngineError::Success) : outcome.error());
}

// Serves both file downloads. `caller_id` decides three things: the fields of the call record, the
// DownloadId kind and the id itself. The file's path goes to the callback, while the id is this
// coroutine's value and so reaches the blocked caller. `action` is a view and must outlive the
// job, as the literals passed below do.
asio::awaitable<std::string> file_download_job(std::shared_ptr<EngineContext> engine, Lane lane,
                                               std::string_view action, std::string url,
                                               std::string file_name,
                                               std::optional<std::string> caller_id,
                                               UniqueFunction<void(Result<std::string>)> pooled,
                                               EngineSync::FileDownloadProgress progress) {
  CallTrace trace(engine, action);
  // The query of a URL may carry a signature: records show it redacted.
  const std::string shown_url = common::http_text::redact_url(url);
  // The record must come before the id is moved out of `caller_id` further down. Without a
  // caller's id the record has no unique_id field; the made id then first shows in the progress
  // records.
  if (caller_id) {
    trace.call("remote_url|file_name|unique_id", {shown_url, file_name, *caller_id});
  } else {
    trace.call("remote_url|file_name", {shown_url, file_name});
  }
  // An id the engine makes is new: no earlier run left files under it.
  const auto id = caller_id ? message::DownloadId::Given : message::DownloadId::New;
  // Without a caller's id this is a random UUID in its 36-character text form, hyphens included.
  std::string unique_id = caller_id ? std::move(*caller_id)
                                    : boost::uuids::to_string(boost::uuids::random_generator()());
  auto result = download_result_closure(trace, lane, std::move(pooled));
  auto reports =
      file_progress_closure(trace, std::move(lane), action, unique_id, std::move(progress));
  // The download gets the real URL, not the redacted one. `unique_id` is passed as an lvalue
  // because it is still needed for the return below.
  co_await message::download_file_with_unique_id(std::move(engine), std::move(url),
                                                 std::move(file_name), unique_id, std::move(result),
                                                 std::move(reports), id);
  co_return unique_id;
}

}  // namespace

void EngineSync::download_media_message(std::int64_t message_id, DownloadCallback callback,
                                        MessageDownloadProgress progress,
                                        std::optional<MediaDownloadHandler> handler) const {
  // Wrapped before the job is posted: if the job is dropped without running, releasing the wrapper
  // still tells the host EngineDropped.
  UniqueFunction<void(Result<std::string>)> pooled =
      cb_pool_once<Result<std::string>>(std::move(callback));
  // The closure moves its captures into the job, so it can be run once. The job takes them by
  // value and keeps them in its own frame.
  post([engine = context(), lane = progress_lane(), message_id, pooled = std::move(pooled),
        progress = std::move(progress), handler = std::move(handler)]() mutable {
    return media_download_job(engine, std::move(lane), message_id, std::move(pooled),
                              std::move(progress), std::move(handler));
  });
}

void EngineSync::pause_download_media_message(std::int64_t message_id,
                                              UniqueFunction<void(EngineError)> callback) const {
  // The host is answered through job_callback here, not through the pool as the download's own
  // outcome is.
  post([engine = context(), message_id,
        callback = job_callback(*this, std::move(callback))]() mutable {
    return download_control_job(engine, "pause_download_media_message", "message_id", message_id,
                                std::move(callback), &message::pause_download_media_message);
  });
}

void EngineSync::cancel_download_media_message(std::int64_t message_id,
                                               UniqueFunction<void(EngineError)> callback) const {
  // Takes the same path as the pause above; the action and the operation passed to the shared job
  // are what differ.
  post([engine = context(), message_id,
        callback = job_callback(*this, std::move(callback))]() mutable {
    return download_control_job(engine, "cancel_download_media_message", "message_id", message_id,
                                std::move(callback), &message::cancel_download_media_message);
  });
}

Result<std::string> EngineSync::download_file(std::string url, std::string file_name,
                                              DownloadCallback callback,
                                              FileDownloadProgress progress) const {
  // A refused start runs no download: the callback is not handed to the pool.
  if (!may_block("download_file")) return std::unexpected(EngineError::NotSupportedYet);
  // The pool wrapper is made in this capture list, after the check above. Made earlier, a refused
  // call would answer twice: NotSupportedYet as the return value and EngineDropped through the
  // released callback.
  return invoke("download_file", [engine = context(), lane = progress_lane(), url = std::move(url),
                                  file_name = std::move(file_name),
                                  pooled = UniqueFunction<void(Result<std::string>)>(
                                      cb_pool_once<Result<std::string>>(std::move(callback))),
                                  progress = std::move(progress)]() mutable {
    // std::nullopt makes the job create the id, which comes back through invoke as this method's
    // return value.
    return file_download_job(engine, std::move(lane), "download_file", std::move(url),
                             std::move(file_name), std::nullopt, std::move(pooled),
                             std::move(progress));
  });
}

Result<void> EngineSync::download_file_with_unique_id(std::string url, std::string file_name,
                                                      std::string unique_id,
                                                      DownloadCallback callback,
                                                      FileDownloadProgress progress) const {
  // This check must stay ahead of the wrapping of the callback below, for the same reason as in
  // download_file.
  if (!may_block("download_file_with_unique_id")) {
    return std::unexpected(EngineError::NotSupportedYet);
  }
  auto started =
      invoke("download_file_with_unique_id",
             [engine = context(), lane = progress_lane(), url = std::move(url),
              file_name = std::move(file_name), unique_id = std::move(unique_id),
              pooled = UniqueFunction<void(Result<std::string>)>(
                  cb_pool_once<Result<std::string>>(std::move(callback))),
              progress = std::move(progress)]() mutable {
               return file_download_job(engine, std::move(lane), "download_file_with_unique_id",
                                        std::move(url), std::move(file_name), std::move(unique_id),
                                        std::move(pooled), std::move(progress));
             });
  // The job's value is the id the caller passed in, so it is discarded and just an error is handed
  // on.
  if (!started) return std::unexpected(started.error());
  return {};
}

// `unique_id` is the id the file download ran under: the caller's own, or the one download_file
// returned.
void EngineSync::cancel_download_file(std::string unique_id,
                                      UniqueFunction<void(EngineError)> callback) const {
  post([engine = context(), unique_id = std::move(unique_id),
        callback = job_callback(*this, std::move(callback))]() mutable {
    return download_control_job(engine, "cancel_download_file", "unique_id", std::move(unique_id),
                                std::move(callback), &message::cancel_download_file);
  });
}

void EngineSync::pause_download_file(std::string unique_id,
                                     UniqueFunction<void(EngineError)> callback) const {
  // The id moves from the argument to the closure and then into the job's frame, so the caller's
  // string is not needed once this returns.
  post([engine = context(), unique_id = std::move(unique_id),
        callback = job_callback(*this, std::move(callback))]() mutable {
    return download_control_job(engine, "pause_download_file", "unique_id", std::move(unique_id),
                                std::move(callback), &message::pause_download_file);
  });
}

}  // namespace vlim
