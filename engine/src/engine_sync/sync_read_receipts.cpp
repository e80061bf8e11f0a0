/*
 * Turns the handle's read-receipt calls into queued jobs for the async engine. Each method packs
 * its arguments and its callback, wrapped by cb_pool_once, into a job, posts it and returns
 * nothing to the caller. When the job runs, it moves everything on to the method of the same name
 * on async_, together with the wrapped callback that takes the outcome. The jobs hold a copy of
 * async_ instead of this, and since they move their captures out, each can run only once.
 */
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

void EngineSync::send_read_receipt_message(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t timestamp, UniqueFunction<void(Result<MessageBox>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), timestamp,
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->send_read_receipt_message(conv_type, std::move(target_id), std::move(channel_id),
                                            timestamp, std::move(done));
  });
}

// Needs no conversation, only the message uid. The callback gets a Result<void>, so it learns of
// success or an error and receives no message.
void EngineSync::send_read_receipt_request(std::string message_uid,
                                           UniqueFunction<void(Result<void>)> callback) const {
  post([async = async_, message_uid = std::move(message_uid),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->send_read_receipt_request(std::move(message_uid), std::move(done));
  });
}

// One call can yield several messages, hence the vector in the result. The answered entries are
// moved through whole, and an empty list is still posted and left to the async engine.
void EngineSync::send_read_receipt_response(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<SendReadReceiptResponseMessageData> answered,
    UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), answered = std::move(answered),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->send_read_receipt_response(conv_type, std::move(target_id), std::move(channel_id),
                                             std::move(answered), std::move(done));
  });
}

// Differs from send_read_receipt_response in taking bare message uids instead of
// SendReadReceiptResponseMessageData entries; the result type is the same, so callbacks fit both.
void EngineSync::send_read_receipt_response_v2(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<std::string> message_uids,
    UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), message_uids = std::move(message_uids),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->send_read_receipt_response_v2(conv_type, std::move(target_id),
                                                std::move(channel_id), std::move(message_uids),
                                                std::move(done));
  });
}

// Asks about a single message within the given conversation, and the readers come back as one
// ReadReceiptV2Readers value, not a list of messages.
void EngineSync::get_read_receipt_v2_readers(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::string message_uid, UniqueFunction<void(Result<ReadReceiptV2Readers>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), message_uid = std::move(message_uid),
        done = cb_pool_once(std::move(callback))]() mutable {
    return async->get_read_receipt_v2_readers(conv_type, std::move(target_id),
                                              std::move(channel_id), std::move(message_uid),
                                              std::move(done));
  });
}

}  // namespace vlim
