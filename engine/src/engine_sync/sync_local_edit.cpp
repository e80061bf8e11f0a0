// The handle's writes of stored messages: inserts, the four rewrites of one
// message, and the deletes. Each job writes its call record, runs the write,
// writes its result record and hands the outcome on: to the callback pool,
// or for the history clean to the host directly, on the job thread.

#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/job_callback.h"
#include "engine/src/engine_sync/result_text.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/module/message/local_edit.h"
#include "engine/src/store/db_task_result.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

// The error is read on the failed branch alone, since a Result that holds a value has no error to
// read.
EngineError edit_code(const Result<void>& result) noexcept {
  return result ? EngineError(EngineError::Success) : result.error();
}

// The result record of a write, then its code to the host.
template <class Callback>
void finish_edit_job(const ApiCall& api, const Result<void>& result, Callback& callback) {
  // The record comes first, so it is written before the host can react to the code. `callback` is
  // a template parameter because two kinds arrive here: the pooled wrapper and, from the history
  // clean, the one job_callback makes.
  api.result("result", {result_text(result)});
  callback(edit_code(result));
}

}  // namespace

void EngineSync::insert_local_messages(std::vector<MessageBox> messages,
                                       ResultCodeCallback callback) const {
  // The job lambda is a coroutine that uses its captures after suspending, so its closure must
  // live until the coroutine ends. This holds for the other jobs in this file too. `callback` is
  // wrapped before the post, on the caller's side.
  post([engine = context(), messages = std::move(messages),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "insert_local_messages");
    // Counted before the next statement moves the vector away. An empty list is not turned back
    // here: it is recorded as 0 and passed on.
    api.call("msg_count", {messages.size()});
    auto stored = co_await message::insert_local_messages(engine, std::move(messages));
    // The whole batch ends in one code; the host is not told of single messages.
    finish_edit_job(api, stored, callback);
  });
}

// Does not go through finish_edit_job, because its callback takes the stored result itself and not
// just a code.
void EngineSync::insert_local_message(MessageBox message, InsertedMessageCallback callback) const {
  post([engine = context(), message = std::move(message),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "insert_local_message");
    // The name is taken from the message while the job still owns it; the insert below moves the
    // message out.
    api.call("object_name", {message.effective_object_name()});
    auto stored = co_await message::insert_local_message(engine, std::move(message));
    // The text is made from `stored` before the callback call moves it away.
    api.result("result", {result_text(stored)});
    callback(std::move(stored));
  });
}

void EngineSync::set_message_sent_status(std::int64_t message_id, SentStatus sent_status,
                                         ResultCodeCallback callback) const {
  post([engine = context(), message_id, sent_status,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    // The recorded action is shorter than the method's name. The same goes for "set_msg_content"
    // and "set_msg_extra" below, so look for those texts in the log.
    ApiCall api(engine, "set_msg_sent_status");
    // The status is recorded as text and passed to the write as the enum value.
    api.call("message_id|sent_status", {message_id, to_string(sent_status)});
    auto written = co_await message::set_message_sent_status(engine, message_id, sent_status);
    finish_edit_job(api, written, callback);
  });
}

void EngineSync::set_message_received_status(std::int64_t message_id,
                                             ReceivedStatus received_status,
                                             ResultCodeCallback callback) const {
  post([engine = context(), message_id, received_status,
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "set_message_received_status");
    // The text comes from the message module's own helper, not from a to_string as for the sent
    // status.
    api.call("message_id|received_status",
             {message_id, message::received_status_text(received_status)});
    auto written =
        co_await message::set_message_received_status(engine, message_id, received_status);
    finish_edit_job(api, written, callback);
  });
}

void EngineSync::set_message_content(std::int64_t message_id, std::string content,
                                     std::string object_name, std::string search_text,
                                     ResultCodeCallback callback) const {
  post([engine = context(), message_id, content = std::move(content),
        object_name = std::move(object_name), search_text = std::move(search_text),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "set_msg_content");
    // The record names the message and its object name but leaves out the content and the search
    // text. `object_name` is read here because the write below moves it.
    api.call("message_id|obj_name", {message_id, object_name});
    auto written = co_await message::set_message_content(
        engine, message_id, std::move(content), std::move(object_name), std::move(search_text));
    finish_edit_job(api, written, callback);
  });
}

void EngineSync::set_message_extra(std::int64_t message_id, std::string extra,
                                   ResultCodeCallback callback) const {
  post([engine = context(), message_id, extra = std::move(extra),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "set_msg_extra");
    // Unlike the content above, the extra text goes into the record itself, so it must be read
    // before the write moves it.
    api.call("message_id|extra", {message_id, extra});
    auto written = co_await message::set_message_extra(engine, message_id, std::move(extra));
    finish_edit_job(api, written, callback);
  });
}

void EngineSync::delete_local_messages(ConversationType conv_type, std::string target_id,
                                       std::string channel_id, ResultCodeCallback callback) const {
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "delete_local_messages");
    // The target and channel are recorded before the deletion moves them; swapping the two
    // statements would log moved-from strings.
    api.call("conv_type|target_id|channel_id", {conv_type.to_string(), target_id, channel_id});
    auto deleted = co_await message::delete_local_messages(engine, conv_type, std::move(target_id),
                                                           std::move(channel_id));
    finish_edit_job(api, deleted, callback);
  });
}

void EngineSync::delete_local_messages_by_ids(std::vector<std::int64_t> message_ids,
                                              ResultCodeCallback callback) const {
  post([engine = context(), message_ids = std::move(message_ids),
        callback = cb_pool_once(std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "delete_local_messages_by_ids");
    // The record holds the number of ids, not the ids, and takes it before the vector is moved.
    api.call("msg_count", {message_ids.size()});
    auto deleted = co_await or_thread_error(
        message::delete_local_messages_by_ids(engine, std::move(message_ids)));
    finish_edit_job(api, deleted, callback);
  });
}

void EngineSync::clean_local_history_messages(ConversationType conv_type, std::string target_id,
                                              std::string channel_id, std::int64_t le_send_time,
                                              ResultCodeCallback callback) const {
  // job_callback in place of cb_pool_once is what puts the host on the job thread here. A slow
  // host function therefore holds up the jobs behind this one, which the pooled callbacks above
  // avoid.
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), le_send_time,
        callback = job_callback(*this, std::move(callback))]() mutable -> asio::awaitable<void> {
    ApiCall api(engine, "clean_local_history_messages");
    // The time bound is recorded and passed on as given: this method does not check its range.
    api.call("conv_type|target_id|channel_id|le_send_time",
             {conv_type.to_string(), target_id, channel_id, le_send_time});
    auto cleaned = co_await message::clean_local_history_messages(
        engine, conv_type, std::move(target_id), std::move(channel_id), le_send_time);
    // `callback` is passed by reference and stays in the closure, which therefore has to outlive
    // this call.
    finish_edit_job(api, cleaned, callback);
  });
}

}  // namespace vlim
