// The engine handle's unread calls. The local ones call the host from their
// job, on the job thread, as its last step; the read-status sync's result
// comes on the callback pool.

#include <utility>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/job_callback.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

// A job that awaits `op` and hands its result to `done` on the job thread.
template <class T, class Op>
EngineSync::Job answering(Op op, JobCallback<T> done) {
  return [op = std::move(op), done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
    done(co_await op());
  };
}

}  // namespace

void EngineSync::get_total_unread_count(std::vector<ConversationIdentifier> conversations,
                                        UniqueFunction<void(Result<std::int64_t>)> callback) const {
  post(answering(
      [async = async_, conversations = std::move(conversations)]() mutable {
        return async->get_total_unread_count(std::move(conversations));
      },
      job_callback(*this, std::move(callback))));
}

void EngineSync::get_unread_count(ConversationType conv_type, std::string target_id,
                                  std::string channel_id,
                                  UniqueFunction<void(Result<std::int32_t>)> callback) const {
  post(answering(
      [async = async_, conv_type, target_id = std::move(target_id),
       channel_id = std::move(channel_id)]() mutable {
        return async->get_unread_count(conv_type, std::move(target_id), std::move(channel_id));
      },
      job_callback(*this, std::move(callback))));
}

void EngineSync::get_unread_count_by_conversation_types(
    std::vector<ConversationType> conv_types, bool is_contain_blocked,
    UniqueFunction<void(Result<std::int64_t>)> callback) const {
  post(answering(
      [async = async_, conv_types = std::move(conv_types), is_contain_blocked]() mutable {
        return async->get_unread_count_by_conversation_types(std::move(conv_types),
                                                             is_contain_blocked);
      },
      job_callback(*this, std::move(callback))));
}

void EngineSync::clear_messages_unread_status(ConversationType conv_type, std::string target_id,
                                              std::string channel_id,
                                              UniqueFunction<void(Result<void>)> callback) const {
  post(answering(
      [async = async_, conv_type, target_id = std::move(target_id),
       channel_id = std::move(channel_id)]() mutable {
        return async->clear_messages_unread_status(conv_type, std::move(target_id),
                                                   std::move(channel_id));
      },
      job_callback(*this, std::move(callback))));
}

void EngineSync::clear_messages_unread_status_by_send_time(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t timestamp, UniqueFunction<void(Result<void>)> callback) const {
  post(answering(
      [async = async_, conv_type, target_id = std::move(target_id),
       channel_id = std::move(channel_id), timestamp]() mutable {
        return async->clear_messages_unread_status_by_send_time(conv_type, std::move(target_id),
                                                                std::move(channel_id), timestamp);
      },
      job_callback(*this, std::move(callback))));
}

void EngineSync::sync_conversation_read_status(ConversationType conv_type, std::string target_id,
                                               std::string channel_id, std::int64_t timestamp,
                                               UniqueFunction<void(Result<void>)> callback) const {
  post([async = async_, conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), timestamp,
        done = cb_pool_once<Result<void>>(std::move(callback))]() mutable {
    return async->sync_conversation_read_status(conv_type, std::move(target_id),
                                                std::move(channel_id), timestamp, std::move(done));
  });
}

void EngineSync::get_unread_mentioned_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::uint32_t limit,
    bool ascending, UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  post(answering(
      [async = async_, conv_type, target_id = std::move(target_id),
       channel_id = std::move(channel_id), limit, ascending]() mutable {
        return async->get_unread_mentioned_messages(conv_type, std::move(target_id),
                                                    std::move(channel_id), limit, ascending);
      },
      job_callback(*this, std::move(callback))));
}

void EngineSync::get_first_unread_message(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    UniqueFunction<void(Result<std::optional<MessageBox>>)> callback) const {
  post(answering(
      [async = async_, conv_type, target_id = std::move(target_id),
       channel_id = std::move(channel_id)]() mutable {
        return async->get_first_unread_message(conv_type, std::move(target_id),
                                               std::move(channel_id));
      },
      job_callback(*this, std::move(callback))));
}

}  // namespace vlim
