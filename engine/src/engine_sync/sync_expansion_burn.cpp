/*
 * Forwards four calls to the async engine object: updating and removing a message's expansion
 * entries, and starting and stopping its destruction. Each method posts a job that owns its
 * arguments and a callback already wrapped for the callback pool, then returns the awaitable of
 * the async method of the same name. The methods return void, so the outcome reaches the host
 * through the callback.
 */
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

void EngineSync::update_message_expansion(std::vector<MessageExpansionKvInfo> entries,
                                          std::string message_uid,
                                          UniqueFunction<void(Result<void>)> callback) const {
  // The job holds its own copy of `async_` and does not capture this handle, so it does not depend
  // on the handle when it runs.
  post([async = async_, entries = std::move(entries), message_uid = std::move(message_uid),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->update_message_expansion(std::move(entries), std::move(message_uid),
                                           std::move(done));
  });
}

void EngineSync::remove_message_expansion(std::vector<std::string> keys, std::string message_uid,
                                          UniqueFunction<void(Result<void>)> callback) const {
  post([async = async_, keys = std::move(keys), message_uid = std::move(message_uid),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->remove_message_expansion(std::move(keys), std::move(message_uid),
                                           std::move(done));
  });
}

void EngineSync::message_begin_destruct(MessageBox message,
                                        UniqueFunction<void(EngineError)> callback) const {
  post([async = async_, message = std::move(message),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->message_begin_destruct(std::move(message), std::move(done));
  });
}

void EngineSync::message_stop_destruct(MessageBox message,
                                       UniqueFunction<void(EngineError)> callback) const {
  post([async = async_, message = std::move(message),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->message_stop_destruct(std::move(message), std::move(done));
  });
}

}  // namespace vlim
