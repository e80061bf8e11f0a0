// The engine handle's conversation calls: lookup, lists, clearing, removal
// and search. Each job writes its T record, runs the module operation and
// writes its R record before the callback is handed to the pool.
#include <nlohmann/json.hpp>

#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_sync/api_result.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/conversation/conversation_lists.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using Engine = std::shared_ptr<EngineContext>;
using Types = std::vector<ConversationType>;
// In spite of the name it also carries a single optional conversation or a count; T is whatever
// the call gives on success.
template <class T>
using ListReply = PoolCallback<Result<T>>;

// An optional as JSON: its value, or null when it is unset. The test is for presence and not for
// the value, so an is_pinned of false is written as false and only an unset one as null.
nlohmann::json or_null(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The result has two layers: an error, or an optional that may be empty. A read that succeeds
// without a match is therefore a success, recorded as "count 0", and the callback gets an empty
// optional.
asio::awaitable<void> lookup_job(Engine engine, ConversationType conv_type, std::string target_id,
                                 std::string channel_id,
                                 ListReply<std::optional<Conversation>> reply) {
  ApiCall call(engine, "get_conversation");
  // Copies the ids into the record before the lookup below moves them away.
  call.call("conv_type|target_id|channel_id", {conv_type.to_string(), target_id, channel_id});
  auto found = co_await conversation::get_local_conversation(
      engine, conv_type, std::move(target_id), std::move(channel_id));
  // The lookup's record says whether a conversation was found.
  std::string_view outcome = found ? (*found ? "count 1" : "count 0") : found.error().name();
  // Has to precede the reply, which moves `found` out from under the outcome taken from it.
  call.result("result", {outcome});
  reply(std::move(found));
}

// The arguments of one page query, carried as one value from the handle through the queue to the
// job. It is filled by position, so the order of the fields matters: swapping timestamp and count
// would still compile, as one optional integer converts to the other.
struct PageArgs {
  Types conv_types;
  // Passed to the query but left out of the call's record.
  std::optional<std::string> channel_id;
  bool top_priority = false;
  // Unset is kept apart from 0 all the way to the query, and is logged as null.
  std::optional<std::int64_t> timestamp;
  std::optional<std::uint64_t> count;
  // Three states: unset, true and false; false is not the same as unset.
  std::optional<bool> is_pinned;
  std::vector<PushNotificationMuteLevel> levels;
};

// Writes its first record by hand and its result record through ApiCall. Both have to come from
// the same call object, whose trace id links them.
asio::awaitable<void> page_job(Engine engine, PageArgs args,
                               ListReply<std::vector<Conversation>> reply) {
  ApiCall call(engine, "get_conversations_by_types");
  // Absent arguments are written as null, which the plain fields cannot say.
  if (engine->logger) {
    // The tag repeats the name given to ApiCall above, so a rename has to change both. The six
    // names between the bars match the six values by position; add or remove them in pairs. This
    // has to run before the query, which moves the lists whose sizes are logged.
    engine->logger->info(
        "P-get_conversations_by_types-T",
        logging::Logger::create_log_content(
            "conv_type_count|top_priority|timestamp|count|is_pinned|mute_level_count",
            {args.conv_types.size(), args.top_priority, or_null(args.timestamp),
             or_null(args.count), or_null(args.is_pinned), args.levels.size()}),
        call.trace_id(), logging::log_location());
  }
  // The lists and the channel id are moved, so `args` is not to be read again after this.
  auto page = co_await conversation::get_local_conversations_by_types(
      engine, std::move(args.conv_types), std::move(args.channel_id), args.top_priority,
      args.timestamp, args.count, args.is_pinned, std::move(args.levels));
  call.result("result", {result_text(page)});
  reply(std::move(page));
}

// The types are logged as a count only, taken before the list is moved into the read.
asio::awaitable<void> unread_job(Engine engine, Types conv_types,
                                 ListReply<std::vector<Conversation>> reply) {
  ApiCall call(engine, "get_local_unread_conversation");
  call.call("conv_type_count", {conv_types.size()});
  auto list = co_await conversation::get_local_unread_conversation(engine, std::move(conv_types));
  call.result("result", {result_text(list)});
  reply(std::move(list));
}

// The reply carries a number on success, but the record does not: result_text gives the empty text
// for a success and the error's name for a failure.
asio::awaitable<void> clear_job(Engine engine, Types conv_types, ListReply<std::uint64_t> reply) {
  ApiCall call(engine, "clear_local_conversations");
  call.call("conv_type_count", {conv_types.size()});
  auto cleared = co_await conversation::clear_local_conversations(engine, std::move(conv_types));
  call.result("result", {result_text(cleared)});
  reply(std::move(cleared));
}

// The one job here that does not answer by itself: the record and the reply move into the closure
// given to the module.
asio::awaitable<void> remove_job(Engine engine, std::vector<ConversationIdentifier> ids,
                                 ListReply<std::uint64_t> reply) {
  ApiCall call(engine, "remove_conversations");
  call.call("conv_vec_count", {ids.size()});
  // `call` is moved from here, so a result record cannot be written through it after this
  // statement.
  co_await conversation::remove_conversations(
      engine, std::move(ids), EngineAsync::remove_conversations(std::move(call), std::move(reply)));
}

// The arguments of one search, filled by position like PageArgs. channel_id and keyword are both
// plain strings, so the compiler would not notice if they changed places.
struct SearchArgs {
  Types conv_types;
  // A plain string here, while the page query has an optional: a search has no separate unset
  // state for it.
  std::string channel_id;
  std::vector<std::string> object_names;
  std::string keyword;
};

// Moves each field out of `args` once, after the record has read them.
asio::awaitable<void> search_job(Engine engine, SearchArgs args,
                                 ListReply<std::vector<Conversation>> reply) {
  ApiCall call(engine, "search_local_conversations");
  // The keyword and the channel id are written as they are, the two lists only as counts.
  call.call("keyword|conv_type_count|object_name_count|channel_id",
            {args.keyword, args.conv_types.size(), args.object_names.size(), args.channel_id});
  auto found = co_await conversation::search_local_conversations(
      engine, std::move(args.conv_types), std::move(args.channel_id), std::move(args.object_names),
      std::move(args.keyword));
  call.result("result", {result_text(found)});
  reply(std::move(found));
}

}  // namespace

void EngineSync::get_local_conversation(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    UniqueFunction<void(Result<std::optional<Conversation>>)> callback) const {
  // conv_type is copied and the strings are moved; the job holds nothing that refers to the
  // caller's arguments or to this handle.
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), reply = cb_pool_once(std::move(callback))]() mutable {
    return lookup_job(std::move(engine), conv_type, std::move(target_id), std::move(channel_id),
                      std::move(reply));
  });
}

void EngineSync::get_local_conversations_by_types(
    std::vector<ConversationType> conv_types, std::optional<std::string> channel_id,
    bool top_priority, std::optional<std::int64_t> timestamp, std::optional<std::uint64_t> count,
    std::optional<bool> is_pinned, std::vector<PushNotificationMuteLevel> levels,
    ConversationsCallback callback) const {
  // The order has to follow the fields of PageArgs, not the order in which a reader might expect
  // the filters.
  PageArgs args{
      std::move(conv_types), std::move(channel_id), top_priority, timestamp, count, is_pinned,
      std::move(levels)};
  // Mutable because the job moves its captures on; a const capture would be copied instead, and
  // the move-only reply could not be passed at all.
  post([engine = context(), args = std::move(args),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return page_job(std::move(engine), std::move(args), std::move(reply));
  });
}

void EngineSync::get_local_unread_conversation(std::vector<ConversationType> conv_types,
                                               ConversationsCallback callback) const {
  post([engine = context(), conv_types = std::move(conv_types),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return unread_job(std::move(engine), std::move(conv_types), std::move(reply));
  });
}

void EngineSync::clear_local_conversations(std::vector<ConversationType> conv_types,
                                           CountCallback callback) const {
  // The count reaches the caller through the callback; this returns as soon as the job is queued.
  post([engine = context(), conv_types = std::move(conv_types),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return clear_job(std::move(engine), std::move(conv_types), std::move(reply));
  });
}

void EngineSync::remove_conversations(std::vector<ConversationIdentifier> ids,
                                      CountCallback callback) const {
  // The ids are moved into the job whole, and an empty list is queued like any other.
  post([engine = context(), ids = std::move(ids),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return remove_job(std::move(engine), std::move(ids), std::move(reply));
  });
}

void EngineSync::search_local_conversations(std::vector<ConversationType> conv_types,
                                            std::string channel_id,
                                            std::vector<std::string> object_names,
                                            std::string keyword,
                                            ConversationsCallback callback) const {
  // Here too the order follows the struct: types, channel id, object names, keyword.
  SearchArgs args{std::move(conv_types), std::move(channel_id), std::move(object_names),
                  std::move(keyword)};
  post([engine = context(), args = std::move(args),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return search_job(std::move(engine), std::move(args), std::move(reply));
  });
}

}  // namespace vlim
