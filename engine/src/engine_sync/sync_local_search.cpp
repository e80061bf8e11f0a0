// The handle's searches of stored messages. Each job writes its call record
// (never the keyword or the user id searched for), searches, writes its
// result record and hands the list to the callback pool.

#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/result_text.h"
#include "engine/src/module/message/local_search.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using SearchCallback = PoolCallback<Result<std::vector<MessageBox>>>;

// Shared tail of the five searches. The record is written first because the callback takes the
// list by move, and result_text needs it whole. A failed search takes the same path: found holds
// either the list or an error, and the callback gets whichever it is. The callback parameter
// refers to the capture inside the job's lambda, so this has to run while that lambda is alive.
void finish_search_job(const ApiCall& api, message::SearchResult found, SearchCallback& callback) {
  api.result("result", {result_text(found)});
  callback(std::move(found));
}

}  // namespace

// Returns before the search has run: the arguments are moved into a job, and the outcome comes
// only through the callback, which is wrapped while the job is still being built. The job captures
// context() and not this, so it does not reach back into the handle when it runs. count and
// start_time go to the module as given, zero included.
void EngineSync::search_local_messages(ConversationType conv_type, std::string target_id,
                                       std::string channel_id, std::string keyword,
                                       std::uint64_t count, std::int64_t start_time,
                                       MessageListCallback callback) const {
  // The lambda is itself a coroutine, so its captures stay in the closure and are not copied into
  // the coroutine frame: the closure has to outlive the whole body, past the co_await. Being
  // mutable lets the body move the strings out, which also makes the job good for one run only.
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), keyword = std::move(keyword), count, start_time,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "search_local_messages");
    // The field names, split at the bars, stand in the same order as the values, so a field added
    // to one list needs its partner at the same place in the other. The call record also has to
    // come before the search, which moves target_id and channel_id away.
    api.call("conv_type|target_id|channel_id|count|start_time",
             {conv_type.to_string(), target_id, channel_id, count, start_time});
    auto found = co_await message::search_local_messages(engine, conv_type, std::move(target_id),
                                                         std::move(channel_id), std::move(keyword),
                                                         count, start_time);
    finish_search_job(api, std::move(found), callback);
  });
}

// Works like the plain search, with a list of object names handed to the module as well. An empty
// list is passed on as it is; what it selects is the module's decision.
void EngineSync::search_local_messages_by_object_name(ConversationType conv_type,
                                                      std::string target_id, std::string channel_id,
                                                      std::string keyword,
                                                      std::vector<std::string> object_names,
                                                      std::uint64_t count, std::int64_t start_time,
                                                      MessageListCallback callback) const {
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), keyword = std::move(keyword),
        object_names = std::move(object_names), count, start_time,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "search_local_messages_by_object_name");
    // Only the length of object_names is recorded, and it is read before the search takes the
    // list: three names give an object_name_count of 3, while the same line after the move could
    // read 0.
    api.call(
        "conv_type|target_id|channel_id|object_name_count|count|start_time",
        {conv_type.to_string(), target_id, channel_id, object_names.size(), count, start_time});
    auto found = co_await message::search_local_messages_by_object_name(
        engine, conv_type, std::move(target_id), std::move(channel_id), std::move(keyword),
        std::move(object_names), count, start_time);
    finish_search_job(api, std::move(found), callback);
  });
}

// Both time bounds and the offset are signed and travel unchanged. Nothing here orders the bounds:
// a start_time of 2000 with an end_time of 1000 reaches the module in just that form.
void EngineSync::search_local_messages_by_time(ConversationType conv_type, std::string target_id,
                                               std::string channel_id, std::string keyword,
                                               std::uint64_t count, std::int64_t start_time,
                                               std::int64_t end_time, std::int64_t offset,
                                               MessageListCallback callback) const {
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), keyword = std::move(keyword), count, start_time,
        end_time, offset,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "search_local_messages_by_time");
    api.call("conv_type|target_id|channel_id|count|start_time|end_time|offset",
             {conv_type.to_string(), target_id, channel_id, count, start_time, end_time, offset});
    auto found = co_await message::search_local_messages_by_time(
        engine, conv_type, std::move(target_id), std::move(channel_id), std::move(keyword), count,
        start_time, end_time, offset);
    finish_search_job(api, std::move(found), callback);
  });
}

void EngineSync::search_local_messages_by_user_id(ConversationType conv_type, std::string target_id,
                                                  std::string channel_id, std::string user_id,
                                                  std::uint64_t count, std::int64_t start_time,
                                                  MessageListCallback callback) const {
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), user_id = std::move(user_id), count, start_time,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    // The records carry the name search_local_messages_by_user, without the method's _id ending,
    // so look for that name in the log.
    ApiCall api(engine, "search_local_messages_by_user");
    api.call("conv_type|target_id|channel_id|count|start_time",
             {conv_type.to_string(), target_id, channel_id, count, start_time});
    auto found = co_await message::search_local_messages_by_user_id(
        engine, conv_type, std::move(target_id), std::move(channel_id), std::move(user_id), count,
        start_time);
    finish_search_job(api, std::move(found), callback);
  });
}

// The lists are handed on separately and their lengths are not compared here, so any rule on how
// entries of one list pair with those of another belongs to the module.
void EngineSync::search_local_messages_by_multiple_conversations(
    std::vector<ConversationType> conv_types, std::vector<std::string> target_ids,
    std::vector<std::string> channel_ids, std::vector<std::string> object_names,
    std::string keyword, std::uint64_t count, std::int64_t start_time, bool order,
    MessageListCallback callback) const {
  post([engine = context(), conv_types = std::move(conv_types), target_ids = std::move(target_ids),
        channel_ids = std::move(channel_ids), object_names = std::move(object_names),
        keyword = std::move(keyword), count, start_time, order,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "search_local_messages_by_multiple_conversations");
    // Sizes stand in for the lists: two types, two targets, two channels and one object name are
    // recorded as 2, 2, 2 and 1. count, start_time and order are left out of this record, unlike
    // count and start_time in the other searches.
    api.call("conv_type_count|target_id_count|channel_id_count|obj_name_count",
             {conv_types.size(), target_ids.size(), channel_ids.size(), object_names.size()});
    auto found = co_await message::search_local_messages_by_multiple_conversations(
        engine, std::move(conv_types), std::move(target_ids), std::move(channel_ids),
        std::move(object_names), std::move(keyword), count, start_time, order);
    finish_search_job(api, std::move(found), callback);
  });
}

}  // namespace vlim
