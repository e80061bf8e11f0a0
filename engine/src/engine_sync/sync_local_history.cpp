// The handle's look-ups of one stored message and its pages of stored
// history. Each job writes its call record, reads, writes its result record
// and then calls the host itself, on the job thread: the next job starts
// only once the host returned.

#include <string_view>
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/job_callback.h"
#include "engine/src/module/message/local_history.h"
#include "engine/src/module/message/read_receipt_status.h"
#include "engine/src/store/db_task_result.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using LookupResult = Result<std::optional<MessageBox>>;
using PageResult = Result<std::vector<MessageBox>>;

// Built by hand because this callback takes two arguments, a code and a message. The last pair is
// the answer for a job released without calling back: EngineDropped and no message.
JobCallback<EngineError, std::optional<MessageBox>> stored_message_callback(
    const EngineSync& sync, StoredMessageCallback callback) {
  return {sync.callback_pool(),
          std::move(callback),
          {EngineError::EngineDropped, std::optional<MessageBox>()}};
}

// The result record of a look-up, then the host.
void finish_lookup_job(const ApiCall& api, LookupResult result,
                       JobCallback<EngineError, std::optional<MessageBox>>& callback) {
  // A look-up ends in one of three ways: an error, a message, or no message. The error case
  // returns early, since the value below may be read from a successful result alone.
  if (!result) {
    api.result("result", {result.error().name()});
    callback(result.error(), std::nullopt);
    return;
  }
  // Finding nothing is not an error: the record says "count 0" and the host gets Success with an
  // empty optional. A host must therefore check the message as well as the code. The test looks at
  // the inner optional, because the outer result is known to hold a value here.
  api.result("result", {*result ? "count 1" : "count 0"});
  callback(EngineError::Success, std::move(*result));
}

// The result record of a page (its uids, or the error), then the host.
void finish_page_job(const ApiCall& api, PageResult result, JobCallback<PageResult>& callback) {
  // The uids are gathered while the page is still here; the callback below takes it away. An empty
  // page counts as a success and takes this branch too.
  if (result) {
    api.result("result", {message::joined_uids(*result)});
  } else {
    api.result("result", {result.error().name()});
  }
  // The host gets the whole result in one argument, value or error, where a look-up splits it into
  // a code and a message.
  callback(std::move(result));
}

}  // namespace

void EngineSync::get_local_message_by_uid(std::string msg_uid,
                                          StoredMessageCallback callback) const {
  // The job lambda is a coroutine that reads its captures after suspending, so the closure must be
  // kept until the coroutine ends. The jobs below rely on the same.
  post([engine = context(), msg_uid = std::move(msg_uid),
        callback = stored_message_callback(
            *this, std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "get_local_message_by_uid");
    // Recorded first, as the look-up below moves the uid away.
    api.call("msg_uid", {msg_uid});
    auto found =
        co_await or_thread_error(message::get_local_message_by_uid(engine, std::move(msg_uid)));
    // The result is moved in, but `callback` goes by reference: it stays in the closure while the
    // host runs.
    finish_lookup_job(api, std::move(found), callback);
  });
}

void EngineSync::get_local_message_by_id(std::int64_t msg_id,
                                         StoredMessageCallback callback) const {
  // Differs from the look-up by uid in its key alone; the id is a plain number, so its order of
  // use does not matter.
  post([engine = context(), msg_id,
        callback = stored_message_callback(
            *this, std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "get_local_message_by_id");
    api.call("msg_id", {msg_id});
    auto found = co_await or_thread_error(message::get_local_message_by_id(engine, msg_id));
    finish_lookup_job(api, std::move(found), callback);
  });
}

void EngineSync::get_local_history_messages_by_time(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<std::string> object_names, std::int64_t send_time, std::uint32_t before_count,
    std::uint32_t after_count, MessageListCallback callback) const {
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), object_names = std::move(object_names), send_time,
        before_count, after_count,
        callback = job_callback(*this, std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "get_local_history_messages_by_time");
    // The object names are recorded as a count, not one by one. The sizes and strings have to be
    // read here, before the read below moves them.
    api.call("conv_type|target_id|channel_id|object_name_count|send_time|before_count|after_count",
             {conv_type.to_string(), target_id, channel_id, object_names.size(), send_time,
              before_count, after_count});
    // The two counts are passed on as given, zero included; no limit is applied here.
    auto page = co_await message::get_local_history_messages_by_time(
        engine, conv_type, std::move(target_id), std::move(channel_id), std::move(object_names),
        send_time, before_count, after_count);
    finish_page_job(api, std::move(page), callback);
  });
}

void EngineSync::get_local_history_messages_by_senders(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<std::string> sender_ids, std::vector<std::string> object_names, std::uint64_t count,
    std::int64_t start_time, bool order, MessageListCallback callback) const {
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), sender_ids = std::move(sender_ids),
        object_names = std::move(object_names), count, start_time, order,
        callback = job_callback(*this, std::move(callback))]() mutable -> asio::awaitable<void> {
    // This action has the prefix "vlim_engine_", which the others in this file lack, so a log
    // search by the method's bare name at the start of the action would miss it.
    ApiCall api(engine, "vlim_engine_get_local_history_messages_by_senders");
    // `order` is a bool that means ascending when true, and the record spells it out: true gives
    // "Ascending", false "Descending". Both lists, senders and object names, are recorded by size
    // alone.
    api.call(
        "conv_type|target_id|channel_id|sender_id_count|object_name_count|count|start_time|order",
        {conv_type.to_string(), target_id, channel_id, sender_ids.size(), object_names.size(),
         count, start_time, order ? "Ascending" : "Descending"});
    // The read gets the bare bool, so the meaning the record gives it has to stay in step with
    // that of the called function.
    auto page = co_await message::get_local_history_messages_by_senders(
        engine, conv_type, std::move(target_id), std::move(channel_id), std::move(sender_ids),
        std::move(object_names), count, start_time, order);
    finish_page_job(api, std::move(page), callback);
  });
}

void EngineSync::get_local_history_messages_by_id(ConversationType conv_type, std::string target_id,
                                                  std::string channel_id,
                                                  std::vector<std::string> object_names,
                                                  std::int64_t msg_id, std::uint32_t before_count,
                                                  std::uint32_t after_count,
                                                  MessageListCallback callback) const {
  // Built like the page by time, but the page is placed by a message id in place of a send time.
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), object_names = std::move(object_names), msg_id,
        before_count, after_count,
        callback = job_callback(*this, std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "get_local_history_messages_by_id");
    // The names between the bars and the values below pair up by position, seven of each here, so
    // a field added to one needs its partner at the same place in the other.
    api.call("conv_type|target_id|channel_id|object_name_count|msg_id|before_count|after_count",
             {conv_type.to_string(), target_id, channel_id, object_names.size(), msg_id,
              before_count, after_count});
    auto page = co_await message::get_local_history_messages_by_id(
        engine, conv_type, std::move(target_id), std::move(channel_id), std::move(object_names),
        msg_id, before_count, after_count);
    // An error from the read takes this path too: it is recorded by name and reaches the host
    // inside the same result.
    finish_page_job(api, std::move(page), callback);
  });
}

}  // namespace vlim
