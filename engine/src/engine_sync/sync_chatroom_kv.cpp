// The engine handle's chat-room key/value calls and its reads of the stored
// public-service accounts (which write no structured records). Entries and
// keys are never logged.
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/api_result.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/chatroom/chatroom_kv_api.h"
#include "engine/src/module/public_service/public_service_reads.h"

namespace vlim {

// A set or delete that can no longer complete: dropped, no refused keys.
template <>
struct DroppedResult<ChatroomKvOutcome> {
  // The error comes first, then the list of refused keys, left empty. This specialisation has to
  // stay ahead of the first use that would instantiate DroppedResult for this type, such as a
  // PoolCallback of it below.
  static ChatroomKvOutcome get() { return ChatroomKvOutcome{EngineError::EngineDropped, {}}; }
};

namespace {

namespace asio = boost::asio;

using Engine = std::shared_ptr<EngineContext>;
using Keys = std::vector<std::string>;
using KvList = std::vector<ChatroomKvInfo>;
using KvChangeReply = PoolCallback<ChatroomKvOutcome>;
// For the reads, which give a value or an error. A set or delete uses KvChangeReply instead,
// because its outcome carries an error and the refused keys side by side.
template <class T>
using RoomReply = PoolCallback<Result<T>>;

// Like the other jobs here, takes its arguments by value: they are moved into the coroutine's
// frame and outlive the lambda that started it. A reference parameter would dangle once that
// lambda is gone.
asio::awaitable<void> set_kv_job(Engine engine, std::string room_id, KvList entries, bool flag_bit0,
                                 bool flag_bit1, KvChangeReply reply) {
  ApiCall call(engine, "set_chatroom_kv");
  call.call("room_id", {room_id});
  // The call record and the reply both move into the result closure, which answers in place of
  // this job, so neither may be used after this statement. The engine is passed on without a move.
  co_await chatroom::set_kvs(engine, std::move(room_id), std::move(entries), flag_bit0, flag_bit1,
                             EngineAsync::set_chatroom_kv(std::move(call), std::move(reply)));
}

// Works as the set does, through a closure of its own; there is no flag_bit0 for a delete.
asio::awaitable<void> delete_kv_job(Engine engine, std::string room_id, Keys keys, bool flag_bit1,
                                    KvChangeReply reply) {
  ApiCall call(engine, "delete_chatroom_kv");
  call.call("room_id", {room_id});
  co_await chatroom::delete_kvs(engine, std::move(room_id), std::move(keys), flag_bit1,
                                EngineAsync::delete_chatroom_kv(std::move(call), std::move(reply)));
}

// Awaits the entries and answers by itself, with no closure from EngineAsync, so it also has to
// write its own result record.
asio::awaitable<void> local_kv_job(Engine engine, std::string room_id, Keys keys,
                                   RoomReply<KvList> reply) {
  ApiCall call(engine, "get_chatroom_local_kv_by_keys");
  call.call("room_id", {room_id});
  auto found = co_await chatroom::get_local_kv_by_keys(engine, std::move(room_id), std::move(keys));
  // Reads `found`, so it has to stay ahead of the reply, which moves the entries or the error out.
  call.result("count", {result_text(found)});
  reply(std::move(found));
}

// Hands its reply over in a closure as the set and delete do, while the read by keys above answers
// by itself.
asio::awaitable<void> all_kv_job(Engine engine, std::string room_id, RoomReply<KvList> reply) {
  ApiCall call(engine, "get_chatroom_all_kvs");
  call.call("room_id", {room_id});
  co_await chatroom::get_all_kvs(
      engine, std::move(room_id),
      EngineAsync::get_chatroom_all_kvs(std::move(call), std::move(reply)));
}

// The stored accounts, or the error, go to the reply just as the read returned them.
asio::awaitable<void> all_accounts_job(Engine engine,
                                       RoomReply<std::vector<PublicServiceInfo>> reply) {
  reply(co_await public_service::get_local_all_public_services(std::move(engine)));
}

// The optional inside the result keeps a read that succeeded without an account apart from one
// that failed.
asio::awaitable<void> account_job(Engine engine, std::string target_id,
                                  RoomReply<std::optional<PublicServiceInfo>> reply) {
  reply(co_await public_service::get_local_public_service(std::move(engine), std::move(target_id)));
}

}  // namespace

void EngineSync::set_chatroom_kvs(std::string room_id, std::vector<ChatroomKvInfo> entries,
                                  bool flag_bit0, bool flag_bit1, KvChangeCallback callback) const {
  // The lambda captures the engine and not this handle, so the queued job does not depend on the
  // handle's lifetime. The callback is wrapped here, on the calling thread, before the job is
  // queued.
  post([engine = context(), room_id = std::move(room_id), entries = std::move(entries), flag_bit0,
        flag_bit1, reply = cb_pool_once(std::move(callback))]() mutable {
    // A plain function that starts the coroutine and returns it. It moves its captures out, so it
    // can be run only once.
    return set_kv_job(std::move(engine), std::move(room_id), std::move(entries), flag_bit0,
                      flag_bit1, std::move(reply));
  });
}

void EngineSync::delete_chatroom_kvs(std::string room_id, std::vector<std::string> keys,
                                     bool flag_bit1, KvChangeCallback callback) const {
  // Room id and keys are owned by the job, so the caller's copies may change or go away after this
  // returns.
  post([engine = context(), room_id = std::move(room_id), keys = std::move(keys), flag_bit1,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return delete_kv_job(std::move(engine), std::move(room_id), std::move(keys), flag_bit1,
                         std::move(reply));
  });
}

void EngineSync::get_local_chatroom_kv_by_keys(std::string room_id, std::vector<std::string> keys,
                                               KvListCallback callback) const {
  // Even a read of local entries is queued: the caller gets them through the callback, not from
  // this call.
  post([engine = context(), room_id = std::move(room_id), keys = std::move(keys),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return local_kv_job(std::move(engine), std::move(room_id), std::move(keys), std::move(reply));
  });
}

void EngineSync::get_chatroom_all_kvs(std::string room_id, KvListCallback callback) const {
  post([engine = context(), room_id = std::move(room_id),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return all_kv_job(std::move(engine), std::move(room_id), std::move(reply));
  });
}

void EngineSync::get_local_all_public_services(
    UniqueFunction<void(Result<std::vector<PublicServiceInfo>>)> callback) const {
  // The callback takes a Result, so the reply's type here is RoomReply, as the job expects.
  post([engine = context(), reply = cb_pool_once(std::move(callback))]() mutable {
    return all_accounts_job(std::move(engine), std::move(reply));
  });
}

void EngineSync::get_local_public_service(
    std::string target_id,
    UniqueFunction<void(Result<std::optional<PublicServiceInfo>>)> callback) const {
  post([engine = context(), target_id = std::move(target_id),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return account_job(std::move(engine), std::move(target_id), std::move(reply));
  });
}

}  // namespace vlim
