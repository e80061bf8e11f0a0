#pragma once
// The per-engine registry of host listeners: one slot per kind of event the
// engine reports, the connection status with its own listener, and the
// application state. Host calls fill and empty the slots; reporting code takes
// a slot's permit, calls the listener if there is one and drops the permit
// (an empty slot drops the event without error). No engine lock is held
// while a listener runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/connection_status.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/status/app_state.h"
#include "engine/src/status/listener_args.h"
#include "engine/src/status/listener_slot.h"
#include "engine/src/status/text_reply.h"

namespace vlim {

// Every listener slot: its name and the arguments its listener receives.
// X(slot name, listener signature)
#define VLIM_STATUS_LISTENER_SLOTS(X)                                                             \
  X(database_status_listener, void(DatabaseStatus))                                               \
  X(message_received_listener, void(MessageBox, ReceivedInfo))                                    \
  X(offline_message_sync_completed_listener, void())                                              \
  X(message_recalled_listener, void(MessageBox, std::optional<RecallNotificationMessage>))        \
  X(message_blocked_listener, void(MessageBlockInfo))                                             \
  X(message_expansion_update_listener, void(std::vector<MessageExpansionKvInfo>, MessageBox))     \
  X(message_expansion_remove_listener, void(std::vector<std::string>, MessageBox))                \
  X(conv_status_listener, void(std::vector<ConversationStatusChangeItem>))                        \
  X(conversation_read_status_listener,                                                            \
    void(ConversationType, std::string, std::string, std::int64_t))                               \
  X(chatroom_status_listener, void(std::string, ChatroomStatus))                                  \
  X(chatroom_kv_sync_listener, void(std::string))                                                 \
  X(chatroom_kv_changed_listener, void(std::string, std::vector<ChatroomKvInfo>))                 \
  X(chatroom_kv_delete_listener, void(std::string, std::vector<ChatroomKvInfo>))                  \
  X(chatroom_member_changed_listener, void(ChatroomMemberChangeInfo))                             \
  X(chatroom_member_banned_listener, void(ChatroomMemberBannedInfo))                              \
  X(chatroom_member_blocked_listener, void(ChatroomMemberBlockedInfo))                            \
  X(chatroom_multi_client_sync_listener, void(ChatroomMultiClientSyncInfo))                       \
  X(message_searchable_words_callback_listener, void(std::string, std::string, TextReply))        \
  X(cmp_send_listener, void(std::int32_t))                                                        \
  X(sight_compress_callback_listener, void(std::uint32_t, std::uint32_t, std::string, TextReply)) \
  X(voip_call_info_listener, void(RtcConfig))                                                     \
  X(rtc_heartbeat_send_listener, void(std::string, std::int64_t))                                 \
  X(rtc_heartbeat_send_result_listener,                                                           \
    void(EngineError, std::string, std::int64_t, std::int64_t))                                   \
  X(rtc_room_event_listener, void(std::vector<std::uint8_t>))                                     \
  X(rtc_kv_signaling_listener, void(std::vector<RtcKvInfo>))                                      \
  X(read_receipt_received_listener, void(MessageBox))                                             \
  X(read_receipt_request_listener, void(ConversationIdentifier, std::string))                     \
  X(read_receipt_response_listener,                                                               \
    void(ConversationIdentifier, std::string, std::map<std::string, std::uint64_t>))              \
  X(read_receipt_response_v2_listener,                                                            \
    void(ConversationIdentifier, std::string, std::uint32_t, std::uint32_t))

class StatusManager {
 public:
  using ConnectionStatusListener = std::function<void(ConnectionStatus)>;
  using ConnectionStatusListenerSlot = ListenerSlot<void(ConnectionStatus)>;

  // Status Idle, app state Foreground, every slot empty. The host's answer
  // to a searchable-words question is awaited `searchable_words_answer`.
  explicit StatusManager(Millis searchable_words_answer = Timeouts{}.searchable_words_answer);

  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  // The connection-status listener. Shared so that the task that reports one
  // status change can keep it after the change itself has returned; the
  // setter waits for a call in progress.
  [[nodiscard]] std::shared_ptr<ConnectionStatusListenerSlot> connection_status_listener() const {
    return connection_status_listener_;
  }
  asio::awaitable<void> set_connection_status_listener(
      std::optional<ConnectionStatusListener> listener);

  // The current status. Only the engine context's status change locks it to
  // change it.
  [[nodiscard]] AsyncMutex<ConnectionStatus>& connection_status() noexcept {
    return connection_status_;
  }
  asio::awaitable<ConnectionStatus> get_connection_status();

  asio::awaitable<AppState> get_app_state();

  // The setters are defined in status_manager.cpp. A slot's read guard (a
  // permit, see ListenerSlot) is a coroutine of the slot's own type: the accessor is a template so
  // that it is compiled only in the files that take that slot's guard, never for all slots in every
  // file that includes this header (nor all in one file).
#define VLIM_STATUS_SLOT_ACCESS(name, signature)                                        \
  asio::awaitable<void> set_##name(std::optional<ListenerSlot<signature>::Listener> l); \
  template <int = 0>                                                                    \
  asio::awaitable<ListenerSlot<signature>::ReadGuard> get_##name##_lock() {             \
    return name##_.read();                                                              \
  }                                                                                     \
  [[nodiscard]] ListenerSlot<signature>& name() noexcept {                              \
    return name##_;                                                                     \
  }
  VLIM_STATUS_LISTENER_SLOTS(VLIM_STATUS_SLOT_ACCESS)
#undef VLIM_STATUS_SLOT_ACCESS

  // Asks the host's searchable-words listener for the searchable text of a
  // message of a host-defined type. None when no listener is set, when the
  // host releases the reply without answering, or when no answer comes in
  // time (with an error record). The slot's permit is kept while waiting,
  // so replacing that listener waits for pending questions.
  asio::awaitable<std::optional<std::string>> get_message_searchable_word(
      std::string_view object_name, std::string_view content);

 private:
  Millis searchable_words_answer_;
  std::shared_ptr<ConnectionStatusListenerSlot> connection_status_listener_;
  AsyncMutex<ConnectionStatus> connection_status_;
  AsyncRwLock<AppState> app_state_;

#define VLIM_STATUS_SLOT_FIELD(name, signature) ListenerSlot<signature> name##_;
  VLIM_STATUS_LISTENER_SLOTS(VLIM_STATUS_SLOT_FIELD)
#undef VLIM_STATUS_SLOT_FIELD
};

}  // namespace vlim
