/*
 * Wraps the host's callbacks for the conversation calls and the chat-room key-value calls, so that
 * a call's R record is written before the host hears the result. A wrapper takes the ApiCall and
 * the host's callback by value, moves both on and returns the closure; it starts no work of its
 * own. Calls that end in a Result share the reporting template, chosen by value type. The two
 * key-value changes end in a ChatroomKvOutcome, which carries its code as a field, and so share a
 * local closure instead.
 */
#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/engine_sync/api_result.h"

namespace vlim {

UniqueFunction<void(Result<std::uint64_t>)> EngineAsync::remove_conversations(
    ApiCall call, UniqueFunction<void(Result<std::uint64_t>)> host) {
  return reporting<std::uint64_t>(std::move(call), std::move(host));
}

UniqueFunction<void(EngineAsync::IdsResult)> EngineAsync::pin_conversations(
    ApiCall call, UniqueFunction<void(IdsResult)> host) {
  return reporting<std::vector<ConversationIdentifier>>(std::move(call), std::move(host));
}

UniqueFunction<void(EngineAsync::IdsResult)> EngineAsync::mute_conversations(
    ApiCall call, UniqueFunction<void(IdsResult)> host) {
  return reporting<std::vector<ConversationIdentifier>>(std::move(call), std::move(host));
}

UniqueFunction<void(Result<void>)> EngineAsync::set_no_disturbing(
    ApiCall call, UniqueFunction<void(Result<void>)> host) {
  return reporting<void>(std::move(call), std::move(host));
}

UniqueFunction<void(Result<void>)> EngineAsync::unset_no_disturbing(
    ApiCall call, UniqueFunction<void(Result<void>)> host) {
  return reporting<void>(std::move(call), std::move(host));
}

// Success with an empty optional is an answer of its own, distinct from an error: the call worked
// and there are no quiet hours to give.
UniqueFunction<void(Result<std::optional<QuietHours>>)> EngineAsync::get_no_disturbing(
    ApiCall call, UniqueFunction<void(Result<std::optional<QuietHours>>)> host) {
  return reporting<std::optional<QuietHours>>(std::move(call), std::move(host));
}

namespace {

UniqueFunction<void(ChatroomKvOutcome)> reporting_kv_change(
    ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host) {
  // The engine weakly, as in reporting().
  return [engine = std::weak_ptr<EngineContext>(call.engine()), tag = "P-" + call.action() + "-R",
          trace_id = call.trace_id(), host = std::move(host)](ChatroomKvOutcome outcome) mutable {
    // With the engine gone only the record is skipped; the host is still called below.
    if (auto alive = engine.lock()) {
      log_fields(*alive, LogLevel::Info, tag, "result", {result_text(outcome.code)}, trace_id);
    }
    // The outcome is moved out here, so the record has to read its code first.
    host(std::move(outcome));
  };
}

}  // namespace

UniqueFunction<void(ChatroomKvOutcome)> EngineAsync::set_chatroom_kv(
    ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host) {
  return reporting_kv_change(std::move(call), std::move(host));
}

UniqueFunction<void(ChatroomKvOutcome)> EngineAsync::delete_chatroom_kv(
    ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host) {
  return reporting_kv_change(std::move(call), std::move(host));
}

UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)> EngineAsync::get_chatroom_all_kvs(
    ApiCall call, UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)> host) {
  return reporting<std::vector<ChatroomKvInfo>>(std::move(call), std::move(host), "count");
}

}  // namespace vlim
