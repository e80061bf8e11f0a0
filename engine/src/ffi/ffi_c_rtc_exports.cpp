// Call signalling, room heartbeats, call key/value entries and the user's
// two push settings. The signalling and key/value results are re-posted to
// the process-wide pool and counted against their engine, so a destroy
// returns only after they have reached the host.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_done_callback.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "vlim.h"

namespace {

using vlim::ffi::deliver_error;
using vlim::ffi::fail_now;

// `to_host` run by a job of its own on CB_POOL, counted against `engine`
// until it has run.
template <class T>
vlim::UniqueFunction<void(T)> rtc_reposted(VlimEngine* engine,
                                           vlim::UniqueFunction<void(T)> to_host) {
  // Works in two steps: the outer function runs wherever the engine reports and moves the result
  // into a job, and the job calls the host. The first call moves to_host out, so the function is
  // good for one result. It holds a bare engine pointer, so the handle must still be alive when it
  // runs.
  return [engine, to_host = std::move(to_host)](T result) mutable {
    engine->repost([to_host = std::move(to_host), result = std::move(result)]() mutable {
      to_host(std::move(result));
    });
  };
}

}  // namespace

extern "C" {

void vlim_engine_send_rtc_signaling(VlimEngine* engine, const char* room_id,
                                    const char* method_name, bool is_query, const uint8_t* data,
                                    int32_t length, int32_t timeout_seconds, int64_t* out_cancel_id,
                                    void* context, VlimBytesCallback callback) {
  // Blocking matters for out_cancel_id: the lambda writes through it, and the host may read it as
  // soon as this function returns.
  vlim::ffi::blocking_queued_call("vlim_engine_send_rtc_signaling", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // Room, method, body and out-pointer are checked in this order, each with its own code. A
    // refused method_name together with a length of 0 is answered with
    // InvalidArgumentRtcMethodName.
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return deliver_error(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    auto method = vlim::ffi::to_cow(method_name);
    if (!method) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentRtcMethodName);
    }
    // An empty body is refused along with a negative length, which would make data + length below
    // an invalid range. A length of 3 copies data[0] to data[2].
    if (data == nullptr || length < 1) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    // The out-pointer's code is the one this function has always used.
    if (out_cancel_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentVersion);
    }
    // Copied because the request can outlast this call; the host may free `data` once the function
    // returns.
    std::vector<std::uint8_t> body(data, data + length);
    auto cancel_id = engine->sync.send_rtc_signaling(
        std::move(*room), std::move(*method), is_query, std::move(body), timeout_seconds,
        rtc_reposted(engine, vlim::ffi::ContextPtr(context).bytes_callback(callback)));
    // The id is stored before the blocking call ends, so the host can pass it to
    // vlim_engine_cancel_rtc_signaling right away.
    if (cancel_id) {
      *out_cancel_id = *cancel_id;
      return;
    }
    // Refused before the job was queued: the callback was not handed over.
    if (cancel_id.error() == vlim::EngineError::NotSupportedYet) {
      return deliver_error(context, callback, VlimEngineError_NotSupportedYet);
    }
    // The job was lost with the engine; its callback hears that itself.
    *out_cancel_id = 0;
  });
}

// Takes ids that vlim_engine_send_rtc_signaling wrote to out_cancel_id. The array is copied for
// the engine, and 0 means that the request to cancel was handed over, not that a call was stopped
// in time.
int32_t vlim_engine_cancel_rtc_signaling(VlimEngine* engine, const int64_t* cancel_ids,
                                         int32_t count) {
  return vlim::ffi::sync_call("vlim_engine_cancel_rtc_signaling", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (cancel_ids == nullptr || count < 1) return fail_now(VlimEngineError_InvalidArgumentCount);
    engine->sync.cancel_rtc_signaling(std::vector<std::int64_t>(cancel_ids, cancel_ids + count));
    return 0;
  });
}

// There is no callback, so the host does not learn what came of the heartbeat: 0 tells that the
// rooms were accepted and passed on.
int32_t vlim_engine_send_rtc_heartbeat(VlimEngine* engine, const char* const* room_ids,
                                       int32_t count, int32_t timeout_seconds) {
  return vlim::ffi::sync_call("vlim_engine_send_rtc_heartbeat", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    auto rooms = vlim::ffi::to_string_vec(room_ids, count);
    if (!rooms) return fail_now(VlimEngineError_InvalidArgumentCount);
    engine->sync.send_rtc_heartbeat(std::move(*rooms), timeout_seconds);
    return 0;
  });
}

void vlim_engine_rtc_set_kv_signaling(VlimEngine* engine, const char* target_id, const char* key,
                                      const char* value, void* context,
                                      VlimKeyValueCallback callback) {
  vlim::ffi::queued_call("vlim_engine_rtc_set_kv_signaling", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // Checked in the order target, key, value; when both key and value are refused, the host hears
    // InvalidArgumentRtcKey.
    auto target = vlim::ffi::to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    auto entry_key = vlim::ffi::to_cow(key);
    if (!entry_key) return deliver_error(context, callback, VlimEngineError_InvalidArgumentRtcKey);
    auto entry_value = vlim::ffi::to_cow(value);
    if (!entry_value) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentRtcValue);
    }
    // Wrapped before the engine call, so both outcomes below, the error and the pair, reach the
    // host through the counted job.
    auto to_host =
        rtc_reposted(engine, vlim::ffi::ContextPtr(context).key_value_callback(callback));
    // The engine answers with an RtcKvInfo while the host side takes a pair, so the lambda moves
    // key and value out of it.
    engine->sync.rtc_set_kv_signaling(
        std::move(*target), std::move(*entry_key), std::move(*entry_value),
        [to_host = std::move(to_host)](vlim::Result<vlim::RtcKvInfo> result) mutable {
          if (!result) return to_host(std::unexpected(result.error()));
          to_host(std::pair(std::move(result->key), std::move(result->value)));
        });
  });
}

void vlim_engine_set_push_content_show_status(VlimEngine* engine, bool show, void* context,
                                              VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_push_content_show_status", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // done_callback goes to the engine directly, without rtc_reposted, so this function adds no
    // counted job to the handle.
    engine->sync.set_push_content_show_status(show, vlim::ffi::done_callback(context, callback));
  });
}

void vlim_engine_get_push_content_show_status(VlimEngine* engine, void* context,
                                              VlimBoolCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_push_content_show_status", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // The setter answers with a code alone; this one has a bool to deliver as well, hence
    // value_callback<bool>.
    engine->sync.get_push_content_show_status(
        vlim::ffi::ContextPtr(context).value_callback<bool>(callback));
  });
}

// A null engine is the one refusal here, since either value of `receive` is a valid setting.
void vlim_engine_set_push_receive_status(VlimEngine* engine, bool receive, void* context,
                                         VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_push_receive_status", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    engine->sync.set_push_receive_status(receive, vlim::ffi::done_callback(context, callback));
  });
}

void vlim_engine_get_push_receive_status(VlimEngine* engine, void* context,
                                         VlimBoolCallback callback) {
  // The engine check has to stay first, as the call below reaches through the handle.
  vlim::ffi::queued_call("vlim_engine_get_push_receive_status", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    engine->sync.get_push_receive_status(
        vlim::ffi::ContextPtr(context).value_callback<bool>(callback));
  });
}

}  // extern "C"
