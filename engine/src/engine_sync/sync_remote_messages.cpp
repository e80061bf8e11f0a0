// The engine handle's recall and kept-history calls: queued, results on the
// callback pool.

#include <utility>

#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

// Takes the whole message by value and moves it twice, into the job and then into the async call,
// so a caller that still needs it must pass a copy. On success the callback gets the
// RecallNotificationMessage, not the message it passed in.
void EngineSync::recall_message(
    MessageBox message, UniqueFunction<void(Result<RecallNotificationMessage>)> callback) const {
  post([async = async_, message = std::move(message),
        done = cb_pool_once<Result<RecallNotificationMessage>>(std::move(callback))]() mutable {
    return async->recall_message(std::move(message), std::move(done));
  });
}

// count, order and is_exclude_local are forwarded as given; no limit is applied at this level, so
// a count of 0 is posted like any other.
void EngineSync::get_remote_history_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t send_time, std::uint32_t count, HistoryOrder order, bool is_exclude_local,
    UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  // The type given to cb_pool_once repeats the one in the callback's signature, so the two have to
  // be changed together.
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), send_time, count, order, is_exclude_local,
        done = cb_pool_once<Result<std::vector<MessageBox>>>(std::move(callback))]() mutable {
    return async->get_remote_history_messages(conv_type, std::move(target_id),
                                              std::move(channel_id), send_time, count, order,
                                              is_exclude_local, std::move(done));
  });
}

// le_send_time is passed on untouched, and the callback reports only success or an error, not how
// much was removed.
void EngineSync::clean_remote_history_messages(ConversationType conv_type, std::string target_id,
                                               std::string channel_id, std::int64_t le_send_time,
                                               UniqueFunction<void(Result<void>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), le_send_time,
        done = cb_pool_once<Result<void>>(std::move(callback))]() mutable {
    return async->clean_remote_history_messages(
        conv_type, std::move(target_id), std::move(channel_id), le_send_time, std::move(done));
  });
}

// delete_local is only carried along: this method touches no stored message itself, and the async
// engine acts on the flag. The messages are moved into the job, so a long list is not copied on
// the way if the caller moves it in too.
void EngineSync::delete_remote_messages(ConversationType conv_type, std::string target_id,
                                        std::string channel_id, std::vector<MessageBox> messages,
                                        bool delete_local,
                                        UniqueFunction<void(Result<void>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), messages = std::move(messages), delete_local,
        done = cb_pool_once<Result<void>>(std::move(callback))]() mutable {
    return async->delete_remote_messages(conv_type, std::move(target_id), std::move(channel_id),
                                         std::move(messages), delete_local, std::move(done));
  });
}

}  // namespace vlim
