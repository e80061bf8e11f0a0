/*
 * Keeps messages of a few kinds whose sending failed and sends them again later. A failed message
 * is reduced to a small JSON record, keyed by the MD5 of that text, and put in the resend store. A
 * resend run walks a list of keys in a task of its own: each record is read, rebuilt as a message
 * and passed to the caller's send function, and a further task waits for the result and removes
 * the record on success. Anything that cannot be read back is skipped and its record stays in the
 * store.
 */
#include "engine/src/vmsp/message/resend_message_context.h"

#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/dev_log.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/md5_hex.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/resend_store.h"

namespace vlim {
namespace {

constexpr std::string_view kResendTarget = "vlim::vmsp::message::resend_message_context";

// Checked both when storing and when reading back, so records of a name taken off this list are no
// longer sent, though they stay stored.
constexpr std::array<std::string_view, 4> kResendable = {"VL:ReadNtf", "VL:RRReqMsg", "VL:RRRspMsg",
                                                         "VL:BurnNoticeMsg"};

// A member that is missing or is not a string reads as the empty text.
std::string text_member(const common::json::Object& record, std::string_view key) {
  const auto* value = record.find(key);
  const auto* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string();
}

// Awaits one resent message's result; only a success removes its record (a
// failed send has stored it again, under the same key), and only from the
// file it was read from: after a switch of user the record of the same key
// in the other user's file is another user's unsent message. `send` is held
// until `sending`, which may refer to it, is gone.
asio::awaitable<void> finish_resend(std::shared_ptr<EngineContext> engine, std::string key,
                                    std::uint64_t opening,
                                    std::shared_ptr<ResendMessageContext::Send> send,
                                    asio::awaitable<Result<void>> sending) {
  const Result<void> result = co_await std::move(sending);
  { auto finished = std::move(sending); }
  // Must follow the block above, which destroys what is left of `sending`. Only this task's share
  // is dropped; the cycle and other resends hold their own.
  send.reset();
  if (!result) {
    common::dev_log::info(kResendTarget, "resend of {} failed: {}, kept for the next connect", key,
                          result.error().name());
    co_return;
  }
  (void)co_await engine->resend_store().remove_from(std::move(key), opening);
}

// Takes its arguments by value because it runs as a separate task after its starter has returned.
// Each step waits until the send function was called, not for the result, so a slow send does not
// hold up the next record.
asio::awaitable<void> resend_cycle(std::shared_ptr<EngineContext> engine,
                                   std::vector<std::string> keys,
                                   std::shared_ptr<ResendMessageContext::Send> send) {
  for (auto& key : keys) {
    co_await ResendMessageContext::send_one_failed_message(engine, std::move(key), send);
    // The pause also follows a skipped record and the last one.
    co_await sleep(engine->timeouts.resend_pause);
  }
}

}  // namespace

bool ResendMessageContext::can_resend(std::string_view object_name) noexcept {
  for (const auto name : kResendable) {
    if (name == object_name) return true;
  }
  return false;
}

std::string ResendMessageContext::message_box_to_json(const MessageBox& message) {
  std::string content;
  // The encoded content is preferred; the raw text stands in only when encoding fails, and with
  // neither the record carries an empty content.
  if (auto encoded = message.content.content().encode()) {
    content = std::move(*encoded);
  } else if (message.content.content_raw()) {
    content = *message.content.content_raw();
  }
  try {
    // Keys come out sorted, so equal messages give equal text and hence the same MD5 key: a resend
    // that fails again overwrites its own record instead of adding another.
    nlohmann::json record = nlohmann::json::object();
    record["channelId"] = message.channel_id;
    record["content"] = std::move(content);
    record["convType"] = message.conv_type.to_i32();
    record["objName"] = message.effective_object_name();
    record["targetId"] = message.target_id;
    return common::json::dump(record);
  } catch (const std::exception& e) {
    // The empty text returned here is refused by save_to_disk_if_need, so nothing is stored.
    common::dev_log::error(kResendTarget, "resend record not written: {}", e.what());
    return {};
  }
}

std::optional<MessageBox> ResendMessageContext::message_box_from_json(const EngineContext& engine,
                                                                      std::string_view text) {
  const auto record = common::json::parse_object(text);
  if (!record) return std::nullopt;
  // 1 is used when the type is missing or cannot be read as an integer.
  std::int64_t conv_type = 1;
  if (const auto* value = record->find("convType")) {
    conv_type = value->as_integer<std::int64_t>().value_or(1);
  }
  const std::string object_name = text_member(*record, "objName");
  if (!can_resend(object_name)) return std::nullopt;
  auto content = engine.message_context.get_support_message_content(
      object_name, text_member(*record, "content"));
  // Two layers have to hold a value before the double dereference below: the lookup's answer and
  // the content inside it.
  if (!content || !*content) return std::nullopt;
  // Builds a new message from the stored fields alone; the uid and times of the failed one are not
  // carried over.
  return MessageBox::new_(ConversationType::from_i32(static_cast<std::int32_t>(conv_type)),
                          text_member(*record, "targetId"), text_member(*record, "channelId"),
                          std::move(**content));
}

asio::awaitable<void> ResendMessageContext::add_failed_message_box_if_need(
    EngineContext& engine, std::shared_ptr<UserLogin> login, const MessageBox& message,
    FailedIn failed_in) {
  // Tests the same effective name that goes into the record, so whatever is stored here passes the
  // check on reading.
  if (failed_in == FailedIn::ParameterChecks || !can_resend(message.effective_object_name()))
    co_return;
  std::string text = message_box_to_json(message);
  // A failed hash becomes an empty key, which the next step declines to store.
  std::string key = common::md5_hex({text}).value_or(std::string());
  co_await save_to_disk_if_need(engine, std::move(login), std::move(key), std::move(text));
}

asio::awaitable<void> ResendMessageContext::save_to_disk_if_need(EngineContext& engine,
                                                                 std::shared_ptr<UserLogin> login,
                                                                 std::string key,
                                                                 std::string text) {
  if (key.empty() || text.empty()) co_return;
  // `key` is not moved, since the log line below still needs it.
  if (auto stored = co_await engine.resend_store().set_text(std::move(login), key, std::move(text));
      !stored && stored.error() == EngineError::KvStoreNotOpened) {
    common::dev_log::info(kResendTarget, "failed message {} not kept: its login's file is closed",
                          key);
  }
}

// Returns once the cycle is started, without waiting for any resend. The send function moves into
// shared ownership because the cycle and the result tasks outlive this call.
asio::awaitable<void> ResendMessageContext::send_all_failed_message(
    std::shared_ptr<EngineContext> engine, Result<std::vector<std::string>> keys, Send send) {
  if (!keys) co_return;
  auto executor = co_await asio::this_coro::executor;
  spawn(executor,
        resend_cycle(std::move(engine), std::move(*keys), std::make_shared<Send>(std::move(send))),
        "resend of failed messages");
}

asio::awaitable<void> ResendMessageContext::send_one_failed_message(
    std::shared_ptr<EngineContext> engine, std::string key, std::shared_ptr<Send> send) {
  if (key.empty()) co_return;
  // `key` is kept for the result task, which removes the record by it.
  auto record = co_await engine->resend_store().get_record(key);
  if (!record) co_return;
  auto message = message_box_from_json(*engine, record->text);
  if (!message) co_return;
  // Called here, one record after the other, so that the send function is
  // never entered by two threads at once.
  auto sending = (*send)(std::move(*message));
  auto executor = co_await asio::this_coro::executor;
  // The result is awaited in its own task, which also takes the record's `opening` so that removal
  // applies only to the file it came from.
  spawn(executor,
        finish_resend(std::move(engine), std::move(key), record->opening, std::move(send),
                      std::move(sending)),
        "resend of a failed message");
}

// Closes the store only; resend tasks already started are neither stopped nor awaited here.
asio::awaitable<void> ResendMessageContext::close(EngineContext& engine) {
  co_await engine.resend_store().close();
}

}  // namespace vlim
