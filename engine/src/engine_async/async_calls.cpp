// The result closures of the push-setting and call-signalling calls.
#include <memory>
#include <string>
#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"

namespace vlim {

namespace {

// The result record of a call whose outcome carries nothing the record
// shows: "result" is empty on success, else the error's name.
template <class T>
UniqueFunction<void(Result<T>)> with_result_record(const std::shared_ptr<EngineContext>& engine,
                                                   std::string tag, std::int64_t trace_id,
                                                   UniqueFunction<void(Result<T>)> callback) {
  // Weak: the closure may sit in a request the engine itself holds.
  return [weak = std::weak_ptr<EngineContext>(engine), tag = std::move(tag), trace_id,
          callback = std::move(callback)](Result<T> result) mutable {
    // With the engine gone only the record is skipped; the callback below still runs.
    if (auto engine = weak.lock()) {
      // The text views the error's name, so the record is written before the result is moved into
      // the callback.
      const std::string_view text = result ? std::string_view() : result.error().name();
      log_fields(*engine, LogLevel::Info, tag, "result", {text}, trace_id);
    }
    callback(std::move(result));
  };
}

}  // namespace

// Only builds the closure: nothing is logged or called until someone invokes it with the call's
// result.
UniqueFunction<void(Result<void>)> EngineAsync::set_push_content_show_status(
    std::int64_t trace_id, UniqueFunction<void(Result<void>)> callback) const {
  return with_result_record(engine_, "P-set_push_content_show_status-R", trace_id,
                            std::move(callback));
}

UniqueFunction<void(Result<void>)> EngineAsync::set_push_receive_status(
    std::int64_t trace_id, UniqueFunction<void(Result<void>)> callback) const {
  return with_result_record(engine_, "P-set_push_receive_status-R", trace_id, std::move(callback));
}

// The record does not show the value read: true and false both log an empty "result", and only the
// callback receives the flag.
UniqueFunction<void(Result<bool>)> EngineAsync::get_push_content_show_status(
    std::int64_t trace_id, UniqueFunction<void(Result<bool>)> callback) const {
  return with_result_record(engine_, "P-get_push_content_show_status-R", trace_id,
                            std::move(callback));
}

UniqueFunction<void(Result<bool>)> EngineAsync::get_push_receive_status(
    std::int64_t trace_id, UniqueFunction<void(Result<bool>)> callback) const {
  return with_result_record(engine_, "P-get_push_receive_status-R", trace_id, std::move(callback));
}

// Has a closure of its own because its record differs from the shared one: a success logs the key
// and value, and a failure is logged at Error level instead of Info.
UniqueFunction<void(Result<RtcKvInfo>)> EngineAsync::rtc_set_kv_signaling(
    std::int64_t trace_id, UniqueFunction<void(Result<RtcKvInfo>)> callback) const {
  // Holds the engine weakly, as the shared closure does, so a pending call does not keep the
  // engine alive.
  return [weak = std::weak_ptr<EngineContext>(engine_), trace_id,
          callback = std::move(callback)](Result<RtcKvInfo> result) mutable {
    if (auto engine = weak.lock()) {
      constexpr std::string_view kTag = "P-rtc_set_kv_signaling-R";
      // Both branches only read the result, which must stay whole until the callback takes it.
      if (result) {
        log_fields(*engine, LogLevel::Info, kTag, "key|value", {result->key, result->value},
                   trace_id);
      } else {
        log_fields(*engine, LogLevel::Error, kTag, "error", {result.error().name()}, trace_id);
      }
    }
    // Runs on success and failure alike, whether or not a record was written.
    callback(std::move(result));
  };
}

}  // namespace vlim
