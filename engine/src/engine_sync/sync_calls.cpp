// The engine handle's push settings and call signalling.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/pool_executor.h"
#include "engine/src/module/rtc/rtc.h"
#include "engine/src/module/user_setting/user_setting.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using SetterClosure = UniqueFunction<void(Result<void>)> (EngineAsync::*)(
    std::int64_t, UniqueFunction<void(Result<void>)>) const;
using GetterClosure = UniqueFunction<void(Result<bool>)> (EngineAsync::*)(
    std::int64_t, UniqueFunction<void(Result<bool>)>) const;

// One push switch's setter job: "<action>-T" with the switch under `key`,
// then the switch sent; the closure writes "<action>-R".
EngineSync::Job push_setter_job(std::shared_ptr<EngineAsync> async, std::string_view action,
                                std::string_view key, PushSettingKind kind, bool on,
                                SetterClosure closure,
                                UniqueFunction<void(Result<void>)> callback) {
  // The lambda is itself a coroutine, so its captures are read through the job object, which has
  // to stay alive until the coroutine has finished. `action` and `key` are views that own no text:
  // pass string literals or other text that outlives the job, as the setters below do.
  return [async = std::move(async), action, key, kind, on, closure,
          callback = std::move(callback)]() mutable -> asio::awaitable<void> {
    const auto& engine = async->context();
    const ApiCall call(engine, action);
    call.call(key, {on});
    // shared_ptr has no ->* operator, hence the dereference before .*closure. The closure gets the
    // trace id of the record just written, so both records of one call carry the same id, and it
    // takes the callback with it: the job has nothing left to answer with.
    co_await user_setting::set_push_setting(
        *engine, kind, on, ((*async).*closure)(call.trace_id(), std::move(callback)));
  };
}

// One push switch's getter job. Unlike the setter job, which gives its closure to the module, this
// one awaits the value and calls the closure itself with the value or the error.
EngineSync::Job push_getter_job(std::shared_ptr<EngineAsync> async, std::string_view action,
                                PushSettingKind kind, GetterClosure closure,
                                UniqueFunction<void(Result<bool>)> callback) {
  return [async = std::move(async), action, kind, closure,
          callback = std::move(callback)]() mutable -> asio::awaitable<void> {
    const auto& engine = async->context();
    const ApiCall call(engine, action);
    call.call("info", {""});
    // Built before the read is awaited, so the callback has already left the job's captures when
    // the coroutine suspends.
    auto done = ((*async).*closure)(call.trace_id(), std::move(callback));
    done(co_await user_setting::get_push_setting(*engine, kind));
  };
}

// One name for the blocking check, the invoke and the record, so that the three cannot drift
// apart.
constexpr std::string_view kSendRtcSignaling = "send_rtc_signaling";

// Room ids as one text for the log, a comma before each id but the first: {"a", "b"} gives "a,b",
// and no rooms give the empty text. Commas inside an id are not escaped, so do not split the text
// again.
std::string join_rooms(const std::vector<std::string>& room_ids) {
  std::string joined;
  for (std::size_t i = 0; i < room_ids.size(); ++i) {
    if (i > 0) joined += ',';
    joined += room_ids[i];
  }
  return joined;
}

}  // namespace

// The kind, the record's key and the closure have to name the same switch. Both setters' closures
// have one type, so the compiler accepts a mixed-up pair.
void EngineSync::set_push_content_show_status(bool show,
                                              UniqueFunction<void(Result<void>)> callback) const {
  post(push_setter_job(
      async_, "set_push_content_show_status", "show_status", PushSettingKind::ContentShow, show,
      &EngineAsync::set_push_content_show_status, cb_pool_once(std::move(callback))));
}

void EngineSync::set_push_receive_status(bool receive,
                                         UniqueFunction<void(Result<void>)> callback) const {
  post(push_setter_job(async_, "set_push_receive_status", "receive_status",
                       PushSettingKind::Receive, receive, &EngineAsync::set_push_receive_status,
                       cb_pool_once(std::move(callback))));
}

// The same pairing rule holds for the getters: kind and closure are matched by hand here.
void EngineSync::get_push_content_show_status(UniqueFunction<void(Result<bool>)> callback) const {
  post(push_getter_job(async_, "get_push_content_show_status", PushSettingKind::ContentShow,
                       &EngineAsync::get_push_content_show_status,
                       cb_pool_once(std::move(callback))));
}

void EngineSync::get_push_receive_status(UniqueFunction<void(Result<bool>)> callback) const {
  post(push_getter_job(async_, "get_push_receive_status", PushSettingKind::Receive,
                       &EngineAsync::get_push_receive_status, cb_pool_once(std::move(callback))));
}

Result<std::int64_t> EngineSync::send_rtc_signaling(
    std::string room_id, std::string method_name, bool is_query, std::vector<std::uint8_t> body,
    std::int32_t timeout_seconds,
    UniqueFunction<void(Result<std::vector<std::uint8_t>>)> callback) const {
  // Checked before the callback is wrapped: a refused call leaves the
  // callback uncalled (a wrapped one would hear EngineDropped).
  if (!may_block(kSendRtcSignaling)) return std::unexpected(EngineError::NotSupportedYet);
  // Two results come out of this call: the cancel id, which invoke returns to the caller, and the
  // signalling's answer, which goes to the callback. The executor is made here from pool_, so the
  // job needs no pointer to this handle.
  return invoke(
      kSendRtcSignaling,
      [async = async_, executor = PoolExecutor(pool_), room_id = std::move(room_id),
       method_name = std::move(method_name), is_query, body = std::move(body), timeout_seconds,
       callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<std::int64_t> {
        const auto& engine = async->context();
        const ApiCall call(engine, kSendRtcSignaling);
        // Written before the room id is moved into the request below.
        call.call("room_id", {room_id});
        const auto cancel_id = static_cast<std::int64_t>(co_await rtc::send_rtc_signaling(
            *engine, std::move(room_id), std::move(method_name), is_query, std::move(body),
            timeout_seconds, std::move(callback), executor));
        // This record holds the cancel id, not the answer to the signalling.
        call.result("result", {cancel_id});
        co_return cancel_id;
      });
}

void EngineSync::cancel_rtc_signaling(std::vector<std::int64_t> cancel_ids) const {
  // Not mutable: the ids are only read, by reference, from the job's own capture. There is no
  // callback, so the caller is told nothing about single ids.
  post([async = async_, cancel_ids = std::move(cancel_ids)]() -> asio::awaitable<void> {
    const auto& engine = async->context();
    const ApiCall call(engine, "cancel_rtc_signaling");
    call.call("info", {""});
    rtc::cancel_rtc_signaling(*engine, cancel_ids);
    call.result("result", {true});
    // Nothing here is awaited, so this statement is what makes the lambda a coroutine; without it
    // the body would return no awaitable.
    co_return;
  });
}

void EngineSync::rtc_set_kv_signaling(std::string target_id, std::string key, std::string value,
                                      UniqueFunction<void(Result<RtcKvInfo>)> callback) const {
  post([async = async_, target_id = std::move(target_id), key = std::move(key),
        value = std::move(value),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    const auto& engine = async->context();
    const ApiCall call(engine, "rtc_set_kv_signaling");
    // Has to come before the send, which moves all three strings away.
    call.call("target_id|key|value", {target_id, key, value});
    // Function arguments are evaluated in no fixed order, so none of them may read what another
    // moves from.
    co_await rtc::rtc_set_kv_signaling(
        *engine, std::move(target_id), std::move(key), std::move(value),
        async->rtc_set_kv_signaling(call.trace_id(), std::move(callback)));
  });
}

void EngineSync::send_rtc_heartbeat(std::vector<std::string> room_ids,
                                    std::int32_t timeout_seconds) const {
  // Mutable so that the ids can be moved out of the capture into the send.
  post([async = async_, room_ids = std::move(room_ids),
        timeout_seconds]() mutable -> asio::awaitable<void> {
    const auto& engine = async->context();
    const ApiCall call(engine, "send_rtc_heartbeat");
    // The joined text is for the record alone; the send below gets the ids as a list.
    call.call("room_id_vec|timeout_sec", {join_rooms(room_ids), timeout_seconds});
    co_await rtc::send_rtc_heartbeat(*engine, std::move(room_ids), timeout_seconds);
    call.result("result", {true});
  });
}

}  // namespace vlim
