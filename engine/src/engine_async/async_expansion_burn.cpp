/*
 * Changes the expansion of a stored message, and starts or stops a message's burn countdown, for
 * the host. An expansion change is not written to the row here: after the checks, a command
 * message naming the original by uid goes down the send path and takes the host's callback with
 * it. The burn calls go to the destruct context instead and answer as soon as it returns. The four
 * jobs wrap the callback before anything else, so that a refusal leaves by the same way as a
 * result.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/dev_log.h"
#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_async/call_trace.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/module/message/send_checks.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kExpansionTarget = "vlim::module::message";
// The most keys a message's expansion holds, and a removal names.
constexpr std::size_t kMaxExpansionKeys = 300;

// Records the code and returns it as an error that fits whatever Result the caller yields. Errors
// that come from another step are passed on with a plain std::unexpected instead.
std::unexpected<EngineError> expansion_refusal(EngineError code) {
  return std::unexpected(record_error(kExpansionTarget, code));
}

asio::awaitable<bool> link_is_up(EngineContext& engine) {
  co_return (co_await engine.get_connection_status()).kind() == ConnectionStatus::Kind::Connected;
}

// The checks both changes share after their own first one: a uid, a live
// link, and the stored message the command changes (a failed read counts
// as none).
asio::awaitable<Result<MessageBox>> expansion_target(EngineContext& engine,
                                                     const std::string& uid) {
  // The parameters are references, so this coroutine must be awaited while the caller's engine and
  // uid live; both callers await it at once.
  if (uid.empty()) {
    common::dev_log::error(kExpansionTarget, "invalid 'uid': is empty");
    co_return expansion_refusal(EngineError::InvalidArgumentMessageUid);
  }
  // Asked before the database read: while offline the host hears ConnectionClosed, even for a uid
  // that is not stored.
  if (!co_await link_is_up(engine)) co_return expansion_refusal(EngineError::ConnectionClosed);
  auto found = co_await engine.db_agent().for_host_call().get_message_by_uid(uid);
  // `found` is the outcome of the read, `*found` the message or nothing. The double dereference
  // below relies on both having been tested here.
  if (!found || !*found) co_return expansion_refusal(EngineError::InvalidArgumentMessageUid);
  co_return std::move(**found);
}

// A burn call's record of the message it names, and its result closure.
UniqueFunction<void(EngineError)> burn_call(const std::shared_ptr<EngineContext>& engine,
                                            std::string_view action, const MessageBox& message,
                                            UniqueFunction<void(EngineError)> host) {
  // The message is recorded here while it is still whole; the callers move it into the destruct
  // context only afterwards.
  CallTrace trace(engine, action);
  trace.call("msg_id|msg_uid|obj_name",
             {message.message_id, message.message_uid, message.effective_object_name()});
  return [trace = std::move(trace), host = std::move(host)](EngineError code) mutable {
    // Success is recorded as an empty text, a failure by its name, and both before the host is
    // told.
    trace.result(code == EngineError::Success ? std::string_view() : code.name());
    host(code);
  };
}

EngineError outcome_of(const Result<void>& result) {
  return result ? EngineError(EngineError::Success) : result.error();
}

}  // namespace

asio::awaitable<void> EngineAsync::update_message_expansion(
    std::vector<MessageExpansionKvInfo> entries, std::string message_uid,
    UniqueFunction<void(Result<void>)> callback) const {
  CallTrace trace(engine_, "update_message_expansion");
  trace.call("msg_uid", {message_uid});
  auto done = logged_result(trace, std::move(callback));
  if (entries.empty()) {
    common::dev_log::error(kExpansionTarget, "invalid 'kv_vec': is empty");
    co_return done(expansion_refusal(EngineError::InvalidArgumentCount));
  }
  auto stored = co_await expansion_target(*engine_, message_uid);
  if (!stored) co_return done(std::unexpected(stored.error()));
  // The command is addressed to the stored message's own conversation, so a row without a target
  // gives it nowhere to go.
  if (stored->target_id.empty()) {
    common::dev_log::error(kExpansionTarget, "invalid 'db_msg_box.get_target_id()': is empty");
    co_return done(expansion_refusal(EngineError::InvalidArgumentTargetId));
  }
  TextMap put;
  // A key given twice keeps its last value: a=1 followed by a=2 puts a=2. The entries are moved
  // from, so only `put` may be read after this.
  for (auto& entry : entries) put.insert_or_assign(std::move(entry.key), std::move(entry.value));
  if (!stored->is_ext_supported) co_return done(expansion_refusal(EngineError::MessageCantExpand));
  const ConversationType type = stored->conv_type;
  // Ultra groups may update an expansion, while remove_message_expansion refuses them.
  if (type != ConversationType::Private && type != ConversationType::Group &&
      type != ConversationType::UltraGroup) {
    co_return done(expansion_refusal(EngineError::MessageCantExpand));
  }
  if (auto checked = message::check_send_ext_map(put); !checked) {
    co_return done(std::unexpected(checked.error()));
  }
  // A scratch copy that only serves to count the keys the message would hold; the command carries
  // `put` alone. 297 stored keys and 3 new ones make 300 and pass, 298 and 3 make 301 and are
  // refused.
  MessageBox merged = *stored;
  merged.add_ext_content_map(put);
  if (merged.ext_content.size() > kMaxExpansionKeys) {
    common::dev_log::error(kExpansionTarget, "invalid 'db_msg_box.get_ext_content()' length: {}",
                           merged.ext_content.size());
    co_return done(expansion_refusal(EngineError::InvalidArgumentCount));
  }
  auto command = MessageBox::new_(
      type, stored->target_id, stored->channel_id,
      MessageExpansionMessage::new_update(message_uid, std::move(put)).into_message_content());
  // The callback leaves with the send, so this job must not call it after this point; the host
  // hears the outcome of the command message.
  co_await run_send_path(std::move(command), std::nullopt,
                         message::outcome_callbacks(std::move(done)));
}

asio::awaitable<void> EngineAsync::remove_message_expansion(
    std::vector<std::string> keys, std::string message_uid,
    UniqueFunction<void(Result<void>)> callback) const {
  CallTrace trace(engine_, "remove_message_expansion");
  trace.call("msg_uid", {message_uid});
  auto done = logged_result(trace, std::move(callback));
  // 1 to 300 names pass, 0 and 301 are refused. The list is counted as given, so a repeated name
  // counts again.
  if (keys.empty() || keys.size() > kMaxExpansionKeys) {
    common::dev_log::error(kExpansionTarget, "invalid 'key_vec' length: {}", keys.size());
    co_return done(expansion_refusal(EngineError::InvalidArgumentCount));
  }
  auto stored = co_await expansion_target(*engine_, message_uid);
  if (!stored) co_return done(std::unexpected(stored.error()));
  const ConversationType type = stored->conv_type;
  // Tested before the expansion flag: a message that fails both is refused for its conversation
  // type.
  if (type != ConversationType::Private && type != ConversationType::Group) {
    co_return done(expansion_refusal(EngineError::MessageExpandConversationTypeNotMatch));
  }
  if (!stored->is_ext_supported) co_return done(expansion_refusal(EngineError::MessageCantExpand));
  auto command = MessageBox::new_(
      type, stored->target_id, stored->channel_id,
      MessageExpansionMessage::new_remove(message_uid, std::move(keys)).into_message_content());
  co_await run_send_path(std::move(command), std::nullopt,
                         message::outcome_callbacks(std::move(done)));
}

asio::awaitable<void> EngineAsync::message_begin_destruct(
    MessageBox message, UniqueFunction<void(EngineError)> callback) const {
  auto done = burn_call(engine_, "message_begin_destruct", message, std::move(callback));
  // On the runtime: the burn notice and the countdown it starts run there,
  // and the destructing listener with them.
  auto begin = engine_->destruct_context().message_begin_destruct(engine_, std::move(message),
                                                                  message::send_function(engine_));
  // The coroutine made above has not started yet: an awaitable runs only once it is awaited or
  // spawned, which is what lets the branch below choose its executor.
  Result<void> begun;
  if (auto runtime = engine_->runtime()) {
    begun = co_await asio::co_spawn(*runtime, std::move(begin), asio::use_awaitable);
  } else {
    // Without a runtime the work runs on this job's own executor, so the host still gets an
    // answer.
    begun = co_await std::move(begin);
  }
  done(outcome_of(begun));
}

asio::awaitable<void> EngineAsync::message_stop_destruct(
    MessageBox message, UniqueFunction<void(EngineError)> callback) const {
  auto done = burn_call(engine_, "message_stop_destruct", message, std::move(callback));
  // Awaited in place, with no hop to the runtime as in message_begin_destruct.
  done(outcome_of(
      co_await engine_->destruct_context().message_stop_destruct(engine_, std::move(message))));
}

}  // namespace vlim
