// The listener setters of the engine handle. Each job stores its listener in
// the slot the event's producers read; a record, where the call has one,
// goes before or after the store.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

// Where the setter's "P-<action>-O" record {"info":""} goes.
enum class Record { None, BeforeStoring, AfterStoring };

// What tells one setter from another in the shared job. It is copied into the job and holds views,
// so the texts must outlive the job; the setters here pass literals.
struct Setter {
  // Read by store_blocking alone. The posted setter leaves it empty, since post takes no name.
  std::string_view method;  // names a refused call
  // Given apart from the method's name because the two can differ:
  // set_chatroom_member_banned_listener is recorded as "set_chatroom_member_ban_listener". It is
  // empty where the record is None, as nothing reads it then.
  std::string_view action;  // of the record
  // Decides whether the record marks the attempt (BeforeStoring) or the completed store
  // (AfterStoring).
  Record record;
};

// The record has the same content whether a listener is set or cleared, so it cannot tell the two
// apart.
void write_record(const EngineContext& engine, std::string_view action) {
  log_once(engine, action, "info", {""});
}

// The job of one setter: `store(engine, listener)` stores it in its slot.
template <class Listener, class Store>
auto setter_job(std::shared_ptr<EngineContext> engine, Setter setter,
                std::optional<Listener> listener, Store store) {
  // This lambda is itself a coroutine, so its captures live in the closure and not in the
  // coroutine's frame: whoever runs the job must keep the closure until the coroutine ends. The
  // captured shared_ptr keeps the engine alive for the reference that `store` gets. The listener
  // is moved out, so a job is good for one run.
  return [engine = std::move(engine), setter, listener = std::move(listener),
          store]() mutable -> asio::awaitable<void> {
    // Written before the store is tried, so this record alone does not show that the listener is
    // in place.
    if (setter.record == Record::BeforeStoring) write_record(*engine, setter.action);
    // A std::nullopt is passed on like a listener and not filtered here. Awaiting the store is
    // what gives the record below its meaning.
    co_await store(*engine, std::move(listener));
    // Reached once the store has completed; if it throws, there is no record.
    if (setter.record == Record::AfterStoring) write_record(*engine, setter.action);
  };
}

// Runs a setter's job through invoke and returns invoke's result, so the caller learns of a
// refused call. The posted setter below has no such answer.
template <class Listener, class Store>
Result<void> store_blocking(const EngineSync& sync, Setter setter, std::optional<Listener> listener,
                            Store store) {
  // `setter` is copied into the job, not moved, because its `method` is read in the same call and
  // the order in which arguments are evaluated is not fixed.
  return sync.invoke(setter.method,
                     setter_job(sync.context(), setter, std::move(listener), std::move(store)));
}

// A blocking setter whose job runs `store` (an expression of `engine`
// and the listener `l`).
#define VLIM_SETTER(method, Type, action, record, store)                                           \
  Result<void> EngineSync::method(std::optional<host_listener::Type> listener) const {             \
    return store_blocking(                                                                         \
        *this, {#method, action, record}, std::move(listener),                                     \
        [](EngineContext& engine, std::optional<host_listener::Type> l) -> asio::awaitable<void> { \
          return store;                                                                            \
        });                                                                                        \
  }
// The setter of one registry slot.
#define VLIM_REGISTRY_SETTER(method, slot, Type, action, record) \
  VLIM_SETTER(method, Type, action, record, engine.status_manager().set_##slot(std::move(l)))

}  // namespace

// Written out instead of made by the macro because its record has a field of its own: whether a
// listener was given.
Result<void> EngineSync::set_connection_status_listener(
    std::optional<host_listener::ConnectionStatusChanged> listener) const {
  // False for std::nullopt. The test is on the optional alone, so an optional that holds an empty
  // function would count as given.
  const bool given = listener.has_value();
  // Record::None, because the store step below writes the record itself; another value would add a
  // second record, under an empty action.
  return store_blocking(
      *this, {"set_connection_status_listener", "", Record::None}, std::move(listener),
      [given](EngineContext& engine,
              std::optional<host_listener::ConnectionStatusChanged> l) -> asio::awaitable<void> {
        // This lambda is a coroutine, unlike the store step of the database setter below, so `l`
        // stays in its frame until the setter has finished. The record still comes before the
        // store.
        log_once(engine, "set_connection_status_listener", "listener", {given});
        co_await engine.status_manager().set_connection_status_listener(std::move(l));
      });
}

// The setter that does not block: it posts its job and returns nothing. The listener may not be
// stored yet when this returns, and the caller is not told when it is.
void EngineSync::set_database_status_listener(
    std::optional<host_listener::DatabaseStatusChanged> listener) const {
  // The empty first text is the method name, which is read for blocking calls alone.
  post(setter_job(
      context(), {"", "set_database_status_listener", Record::BeforeStoring}, std::move(listener),
      [](EngineContext& engine,
         std::optional<host_listener::DatabaseStatusChanged> l) -> asio::awaitable<void> {
        // A plain function that returns the setter's awaitable: `l` is gone before that awaitable
        // is awaited. The called setter must therefore take its listener by value, or it would be
        // left with a dangling reference.
        return engine.status_manager().set_database_status_listener(std::move(l));
      }));
}

// The macro's last argument is pasted into a lambda as its return expression, so it has to use the
// names `engine` and `l`. That lambda is no coroutine, so here too the called setter must take the
// listener by value. The method's name is turned into the text that invoke gets, while the action
// is spelled out. In the registry form below, the slot name is joined to "set_": the slot
// cmp_send_listener calls set_cmp_send_listener on the status manager. A new setter has to go
// above the #undef lines.
VLIM_SETTER(set_typing_status_listener, TypingStatusChanged, "set_typing_status_listener",
            Record::BeforeStoring,
            engine.typing_manager()->set_typing_status_listener(std::move(l)))
VLIM_SETTER(set_message_destructing_listener, MessageDestructing, "", Record::None,
            engine.destruct_context().set_destructing_listener(std::move(l)))
VLIM_SETTER(set_message_destruction_stop_listener, MessageDestructionStop, "", Record::None,
            engine.destruct_context().set_destruction_stop_listener(std::move(l)))

// Core events.
VLIM_REGISTRY_SETTER(set_rtc_kv_signaling_listener, rtc_kv_signaling_listener, RtcKvSignaling,
                     "set_rtc_kv_signaling_listener", Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_voip_call_info_listener, voip_call_info_listener, VoipCallInfo, "",
                     Record::None)
VLIM_REGISTRY_SETTER(set_rtc_heartbeat_send_result_listener, rtc_heartbeat_send_result_listener,
                     RtcHeartbeatSendResult, "", Record::None)
VLIM_REGISTRY_SETTER(set_rtc_room_event_listener, rtc_room_event_listener, RtcRoomEvent,
                     "set_rtc_room_event_listener", Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_rtc_heartbeat_send_listener, rtc_heartbeat_send_listener, RtcHeartbeatSend,
                     "", Record::None)
VLIM_REGISTRY_SETTER(set_cmp_send_listener, cmp_send_listener, CmpSend, "", Record::None)

// Message events.
VLIM_REGISTRY_SETTER(set_message_received_listener, message_received_listener, MessageReceived, "",
                     Record::None)
VLIM_REGISTRY_SETTER(set_offline_message_sync_completed_listener,
                     offline_message_sync_completed_listener, OfflineMessageSyncCompleted, "",
                     Record::None)
VLIM_REGISTRY_SETTER(set_message_recalled_listener, message_recalled_listener, MessageRecalled, "",
                     Record::None)
VLIM_REGISTRY_SETTER(set_message_blocked_listener, message_blocked_listener, MessageBlocked, "",
                     Record::None)
VLIM_REGISTRY_SETTER(set_message_expansion_update_listener, message_expansion_update_listener,
                     MessageExpansionUpdate, "set_message_expansion_update_listener",
                     Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_message_expansion_remove_listener, message_expansion_remove_listener,
                     MessageExpansionRemove, "set_message_expansion_remove_listener",
                     Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_read_receipt_received_listener, read_receipt_received_listener,
                     ReadReceiptReceived, "set_read_receipt_received_listener",
                     Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_read_receipt_request_listener, read_receipt_request_listener,
                     ReadReceiptRequest, "set_read_receipt_request_listener", Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_read_receipt_response_listener, read_receipt_response_listener,
                     ReadReceiptResponse, "set_read_receipt_response_listener",
                     Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_read_receipt_response_v2_listener, read_receipt_response_v2_listener,
                     ReadReceiptResponseV2, "set_read_receipt_response_v2_listener",
                     Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_message_searchable_words_callback_listener,
                     message_searchable_words_callback_listener, MessageSearchableWords, "",
                     Record::None)
VLIM_REGISTRY_SETTER(set_sight_compress_callback_listener, sight_compress_callback_listener,
                     SightCompress, "", Record::None)

// Conversation and chat-room events.
VLIM_REGISTRY_SETTER(set_conversation_status_listener, conv_status_listener, ConversationStatus,
                     "set_conversation_status_listener", Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_sync_conversation_read_status_listener, conversation_read_status_listener,
                     SyncConversationReadStatus, "set_sync_read_status_listener",
                     Record::BeforeStoring)
VLIM_REGISTRY_SETTER(set_chatroom_status_listener, chatroom_status_listener, ChatroomStatusChanged,
                     "set_chatroom_status_listener", Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_kv_sync_listener, chatroom_kv_sync_listener, ChatroomKvSync,
                     "set_chatroom_kv_sync_listener", Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_kv_changed_listener, chatroom_kv_changed_listener,
                     ChatroomKvChanged, "set_chatroom_kv_changed_listener", Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_kv_delete_listener, chatroom_kv_delete_listener, ChatroomKvDelete,
                     "set_chatroom_kv_deleted_listener", Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_member_changed_listener, chatroom_member_changed_listener,
                     ChatroomMemberChanged, "set_chatroom_member_changed_listener",
                     Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_member_banned_listener, chatroom_member_banned_listener,
                     ChatroomMemberBanned, "set_chatroom_member_ban_listener", Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_member_blocked_listener, chatroom_member_blocked_listener,
                     ChatroomMemberBlocked, "set_chatroom_member_blocked_listener",
                     Record::AfterStoring)
VLIM_REGISTRY_SETTER(set_chatroom_multi_client_sync_listener, chatroom_multi_client_sync_listener,
                     ChatroomMultiClientSync, "set_chatroom_multi_client_sync_listener",
                     Record::AfterStoring)

#undef VLIM_REGISTRY_SETTER
#undef VLIM_SETTER

}  // namespace vlim
