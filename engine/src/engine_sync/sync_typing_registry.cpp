// The engine handle's typing statuses, the cancel of a media upload and the
// host's content kinds.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/src/engine_async/call_trace.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/engine_sync/job_callback.h"
#include "engine/src/module/message/read_receipt_status.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTypingRegistryTarget = "vlim::engine_sync::typing_registry";

std::string_view outcome_text(EngineError outcome) {
  return outcome == EngineError::Success ? std::string_view() : outcome.name();
}

// The window is opened and the send started in the job's own step, so
// that the calls queued around it (a text ending the window, another typing
// status) find it as their queue order left it and are published in that
// order. The job ends once the send has started: the server's answer, which
// may take the whole request time-out, would otherwise hold up every later
// call.
asio::awaitable<void> typing_status_job(std::shared_ptr<EngineContext> engine,
                                        ConversationType conv_type, std::string target_id,
                                        std::string channel_id, std::string typing_object_name,
                                        UniqueFunction<void(EngineError)> callback) {
  CallTrace trace(engine, "send_typing_status");
  trace.call("conv_type|target_id|channel_id|typing_object_name",
             {conv_type.to_string(), target_id, channel_id, typing_object_name});
  auto done = EngineAsync::send_typing_status(std::move(trace), std::move(callback));
  std::shared_ptr<TypingMessageManager> typing = engine->typing_manager();
  auto window = typing->open_window(conv_type, target_id, channel_id);
  if (!window) {
    done(window.error());
    co_return;
  }
  TypingStatusMessage content;
  content.object_name = std::move(typing_object_name);
  MessageBox message = MessageBox::new_(conv_type, std::move(target_id), std::move(channel_id),
                                        std::move(content).into_message_content());
  const Millis interval = co_await typing->typing_interval();
  auto timers = engine->runtime().value_or(co_await asio::this_coro::executor);
  SendCallbacks callbacks;
  // The window closes before the caller hears: a typing status the caller
  // sends after a failure goes out at once.
  callbacks.result = [typing, timers, window = std::move(*window), interval,
                      done = std::move(done)](EngineError outcome, MessageBox) mutable {
    typing->close_window(timers, std::move(window), outcome == EngineError::Success, interval);
    done(outcome);
  };
  co_await message::send_message(std::move(engine), std::move(message), std::nullopt,
                                 std::move(callbacks));
}

asio::awaitable<void> typing_interval_job(std::shared_ptr<EngineContext> engine, std::uint32_t ms,
                                          UniqueFunction<void(EngineError)> callback) {
  const CallTrace trace(engine, "set_typing_status_interval");
  trace.call("typing_status_interval_millis", {ms});
  const auto set = co_await engine->typing_manager()->set_typing_status_disappear_interval(ms);
  callback(set ? EngineError(EngineError::Success) : set.error());
}

asio::awaitable<EngineError> cancel_upload_of(std::shared_ptr<EngineContext> engine,
                                              std::int64_t message_id) {
  if (message_id < 1)
    co_return record_error(kTypingRegistryTarget, EngineError::InvalidArgumentMessageId);
  auto stored = co_await message::get_local_message_by_id(engine, message_id);
  if (!stored) co_return stored.error();
  if (!*stored)
    co_return record_error(kTypingRegistryTarget, EngineError::InvalidArgumentMessageId);
  if (!(*stored)->content.msg_type().is_media_msg) {
    co_return record_error(kTypingRegistryTarget, EngineError::InvalidArgumentNotMediaMessage);
  }
  auto cancelled = co_await engine->message_context.cancel_media_message_upload(
      get_unique_id_from_message_id(message_id));
  co_return cancelled ? EngineError(EngineError::Success) : cancelled.error();
}

asio::awaitable<void> cancel_upload_job(std::shared_ptr<EngineContext> engine,
                                        std::int64_t message_id,
                                        JobCallback<EngineError> callback) {
  const CallTrace trace(engine, "cancel_send_media_message");
  trace.call("message_id", {message_id});
  const EngineError outcome = co_await cancel_upload_of(engine, message_id);
  trace.result(outcome_text(outcome));
  callback(outcome);
}

asio::awaitable<void> register_type_job(std::shared_ptr<EngineContext> engine, MessageType type) {
  const CallTrace trace(engine, "register_custom_message_type");
  trace.write("P-register_custom_message_type-O", "object_name|flag",
              {type.object_name, to_string(type.flag)});
  engine->message_context.register_message_type(std::move(type));
  co_return;
}

}  // namespace

void EngineSync::send_typing_status(ConversationType conv_type, std::string target_id,
                                    std::string channel_id, std::string typing_object_name,
                                    UniqueFunction<void(EngineError)> callback) const {
  UniqueFunction<void(EngineError)> pooled = cb_pool_once(std::move(callback));
  post([engine = context(), conv_type, target_id = std::move(target_id),
        channel_id = std::move(channel_id), typing_object_name = std::move(typing_object_name),
        callback = std::move(pooled)]() mutable {
    return typing_status_job(std::move(engine), conv_type, std::move(target_id),
                             std::move(channel_id), std::move(typing_object_name),
                             std::move(callback));
  });
}

Result<void> EngineSync::set_typing_status_interval(
    std::uint32_t ms, UniqueFunction<void(EngineError)> callback) const {
  return invoke("set_typing_status_interval",
                [engine = context(), ms, callback = std::move(callback)]() mutable {
                  return typing_interval_job(engine, ms, std::move(callback));
                });
}

void EngineSync::cancel_send_media_message(std::int64_t message_id,
                                           UniqueFunction<void(EngineError)> callback) const {
  post([engine = context(), message_id,
        callback = job_callback(*this, std::move(callback))]() mutable {
    return cancel_upload_job(engine, message_id, std::move(callback));
  });
}

void EngineSync::register_message_type(MessageType type) const {
  post([engine = context(), type = std::move(type)]() mutable {
    return register_type_job(engine, std::move(type));
  });
}

Result<std::optional<Result<MessageContent>>> EngineSync::get_support_message_content(
    std::string object_name, std::string content) const {
  return invoke(
      "get_support_message_content",
      [engine = context(), object_name = std::move(object_name),
       content = std::move(content)]() -> asio::awaitable<std::optional<Result<MessageContent>>> {
        co_return engine->message_context.get_support_message_content(object_name, content);
      });
}

}  // namespace vlim
