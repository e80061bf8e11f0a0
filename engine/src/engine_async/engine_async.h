#pragma once
// The asynchronous side of an engine: the shared engine state that every job,
// task and result closure of the engine works on. Copies refer to the same
// state. The engine handle (engine_sync) runs its operations on the engine's
// job thread; the one exception, the server-time delta, is read directly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/connection_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/history_order.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class ConversationType;
class ApiCall;
class CallTrace;
struct ConversationIdentifier;
struct QuietHours;
struct ChatroomKvInfo;
struct ChatroomKvOutcome;
struct ChatroomInfo;
struct ChatroomJoinedInfo;
class EngineContext;
struct EngineConfig;
struct MessageBox;
struct MessageExpansionKvInfo;
struct ReadReceiptV2Readers;
struct SendCallbacks;
struct SendMessageOption;
struct SendReadReceiptResponseMessageData;
class WallClock;
enum class DisconnectMode : std::uint8_t;
struct MessageBox;
class RecallNotificationMessage;
class ConversationType;
struct ConversationIdentifier;
enum class AppState : std::uint8_t;
enum class NetworkType : std::uint8_t;
namespace push_token_agent {
struct PushTokenInfo;
}

class EngineAsync {
 public:
  // Builds the engine state from `config` (the logger, the log database, the
  // stores, the database agent, the contexts), installs what connecting
  // needs (the reconnect attempt and the push dispatch), and writes
  // "P-init-O" with the logger's session id. A failure of the state is
  // returned unchanged, with no record. `timeouts` and `clock` let tests
  // shorten durations and set the time; hosts take the defaults.
  [[nodiscard]] static Result<EngineAsync> try_new(
      EngineConfig config, Timeouts timeouts = {},
      std::shared_ptr<const WallClock> clock = nullptr);

  // Over state made elsewhere, as it is (no hooks, no record).
  explicit EngineAsync(std::shared_ptr<EngineContext> engine) noexcept;

  // The server-time delta (local time minus server time, in milliseconds),
  // read at once on the calling thread, with the record
  // "P-get_delta_timestamp-O".
  [[nodiscard]] std::int64_t get_delta_time() const;

  [[nodiscard]] const std::shared_ptr<EngineContext>& context() const noexcept { return engine_; }

  // Connection: connect and disconnect, the status, the user id, the
  // version and the device id. Jobs of the engine handle; each records its
  // call under a trace id of its own ("P-connect-T", "P-disconnect-T") or as
  // one record with trace id 0 (the getters and the setter).
  //
  // Records the call (the token only by its length and a hash prefix), then
  // starts the connect task on the engine's runtime and returns once it is
  // started; `callback` gets the user id or the error once, after
  // "P-connect-R" or "P-connect-E". A token outside 1 to 256 bytes is the
  // connect task's own refusal (InvalidArgumentToken).
  boost::asio::awaitable<void> connect(std::string token, std::uint32_t timeout_s,
                                       UniqueFunction<void(Result<std::string>)> callback) const;
  // Ends every connect and reconnect asked for before it (cancelled whether
  // it runs or waits for its turn; the job goes on once they have ended),
  // ends the link (with a Disconnect of `mode` when connected, whose answer
  // or time-out completes later) and closes the user's stores. `completion` runs once the engine is
  // Disconnected: at once when it was not connected, else when the Disconnect completes.
  boost::asio::awaitable<void> disconnect(DisconnectMode mode,
                                          UniqueFunction<void()> completion) const;
  boost::asio::awaitable<ConnectionStatus> get_connection_status() const;
  // None while no user database is open.
  boost::asio::awaitable<std::optional<std::string>> get_user_id() const;
  [[nodiscard]] std::string get_sdk_version() const;
  boost::asio::awaitable<void> set_device_id(std::string device_id) const;

  // Recall and the history kept by the server. Each job checks its
  // arguments, the link and the navigation switches, hands one request to
  // the link and ends; the answer completes `callback` once, after the
  // "-R" record of the call's trace id.
  //
  // The server withdraws `message`; on its acceptance the message's stored
  // row (its local id when that row carries its uid, else the row of its uid
  // in its conversation, else none) becomes the recall notice.
  boost::asio::awaitable<void> recall_message(
      MessageBox message, UniqueFunction<void(Result<RecallNotificationMessage>)> callback) const;
  // One page from the server; the messages not stored yet are stored.
  boost::asio::awaitable<void> get_remote_history_messages(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t send_time, std::uint32_t count, HistoryOrder order, bool is_exclude_local,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  // The server drops what was sent up to `le_send_time`; nothing local.
  boost::asio::awaitable<void> clean_remote_history_messages(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t le_send_time, UniqueFunction<void(Result<void>)> callback) const;
  // The server drops `messages` (1 to 100); with `delete_local`, so does the
  // store once the server accepted.
  boost::asio::awaitable<void> delete_remote_messages(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::vector<MessageBox> messages, bool delete_local,
      UniqueFunction<void(Result<void>)> callback) const;

  // Unread state: counts, clearing, the read-status sync to the user's
  // other devices, and the unread mentions and first unread message. The
  // local ones give their result to the job, which hands it on.
  //
  // The stored unread counts of the listed conversations (duplicates count
  // once; a conversation without a row adds 0), or of all when none are
  // listed.
  boost::asio::awaitable<Result<std::int64_t>> get_total_unread_count(
      std::vector<ConversationIdentifier> conversations) const;
  boost::asio::awaitable<Result<std::int32_t>> get_unread_count(ConversationType conv_type,
                                                                std::string target_id,
                                                                std::string channel_id) const;
  // Muted conversations only with `is_contain_blocked`.
  boost::asio::awaitable<Result<std::int64_t>> get_unread_count_by_conversation_types(
      std::vector<ConversationType> conv_types, bool is_contain_blocked) const;
  boost::asio::awaitable<Result<void>> clear_messages_unread_status(ConversationType conv_type,
                                                                    std::string target_id,
                                                                    std::string channel_id) const;
  boost::asio::awaitable<Result<void>> clear_messages_unread_status_by_send_time(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t timestamp) const;
  // Sends the read-status command (never stored); `callback` gets the
  // send's outcome once.
  boost::asio::awaitable<void> sync_conversation_read_status(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t timestamp, UniqueFunction<void(Result<void>)> callback) const;
  boost::asio::awaitable<Result<std::vector<MessageBox>>> get_unread_mentioned_messages(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::uint32_t limit, bool ascending) const;
  boost::asio::awaitable<Result<std::optional<MessageBox>>> get_first_unread_message(
      ConversationType conv_type, std::string target_id, std::string channel_id) const;
  // Push settings and call signalling: the result closures of the handle's
  // calls. Each writes the call's "-R" record under `trace_id`, then hands
  // the outcome to `callback`; it keeps no engine alive.
  [[nodiscard]] UniqueFunction<void(Result<void>)> set_push_content_show_status(
      std::int64_t trace_id, UniqueFunction<void(Result<void>)> callback) const;
  [[nodiscard]] UniqueFunction<void(Result<void>)> set_push_receive_status(
      std::int64_t trace_id, UniqueFunction<void(Result<void>)> callback) const;
  [[nodiscard]] UniqueFunction<void(Result<bool>)> get_push_content_show_status(
      std::int64_t trace_id, UniqueFunction<void(Result<bool>)> callback) const;
  [[nodiscard]] UniqueFunction<void(Result<bool>)> get_push_receive_status(
      std::int64_t trace_id, UniqueFunction<void(Result<bool>)> callback) const;
  [[nodiscard]] UniqueFunction<void(Result<RtcKvInfo>)> rtc_set_kv_signaling(
      std::int64_t trace_id, UniqueFunction<void(Result<RtcKvInfo>)> callback) const;

  // App state, network and push tokens: the jobs of the handle's notices
  // and of the push-token call. A notice acts only while a login token is
  // cached; reconnects it starts run beside the job queue.
  boost::asio::awaitable<void> notify_app_state_changed(AppState state) const;
  boost::asio::awaitable<void> notify_network_changed(NetworkType type) const;
  // Stores the list and starts its report when one is due; the outcome is
  // recorded, never returned.
  boost::asio::awaitable<void> set_push_token_info_vec(
      std::vector<push_token_agent::PushTokenInfo> list) const;
  // Messages: the host's sends and the send path the engine's own senders share.
  // The job of a host send: its records under one trace id, then the send
  // path. `result` is called exactly once; `saved` at most once, before it,
  // when the message is stored, with what to call once the copy was
  // delivered (see SendCallbacks); `progress` (may be empty) with each upload
  // percentage after it was logged; `upload_handler` (may be null) uploads
  // the file in place of the object stores. The callbacks must only hand
  // their values on: they run on the engine's threads.
  boost::asio::awaitable<void> send_message(
      MessageBox message, std::optional<SendMessageOption> option,
      UniqueFunction<void(EngineError, MessageBox)> result,
      UniqueFunction<void(MessageBox, UniqueFunction<void(bool)>)> saved,
      MediaUploadProgress progress, MediaUploadHandler upload_handler) const;
  // Checks, completes and hands `message` to the send task: the same step
  // records and the same single completion for every sender. A refusal has
  // answered `callbacks.result` when this returns.
  boost::asio::awaitable<void> run_send_path(MessageBox message,
                                             std::optional<SendMessageOption> option,
                                             SendCallbacks callbacks) const;

  // Read receipts: private, group by command message, group kept by the server.
  // Each job checks, reports exactly once to its callback (after the call's
  // result record) and writes the receipt state only after the peer or the
  // server accepted. The private receipt ends when its send has started; the
  // command-message request and response wait for their send's outcome.
  boost::asio::awaitable<void> send_read_receipt_message(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t timestamp, UniqueFunction<void(Result<MessageBox>)> callback) const;
  boost::asio::awaitable<void> send_read_receipt_request(
      std::string message_uid, UniqueFunction<void(Result<void>)> callback) const;
  boost::asio::awaitable<void> send_read_receipt_response(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::vector<SendReadReceiptResponseMessageData> answered,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  boost::asio::awaitable<void> send_read_receipt_response_v2(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::vector<std::string> message_uids,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  boost::asio::awaitable<void> get_read_receipt_v2_readers(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::string message_uid, UniqueFunction<void(Result<ReadReceiptV2Readers>)> callback) const;

  // Expansion and burn after reading of a stored message.
  // The expansion jobs check the stored message and send the change as a
  // command; the stored map changes once the server acknowledged it, before
  // the callback. Begin and stop act on the stored row of the message's uid.
  boost::asio::awaitable<void> update_message_expansion(
      std::vector<MessageExpansionKvInfo> entries, std::string message_uid,
      UniqueFunction<void(Result<void>)> callback) const;
  boost::asio::awaitable<void> remove_message_expansion(
      std::vector<std::string> keys, std::string message_uid,
      UniqueFunction<void(Result<void>)> callback) const;
  boost::asio::awaitable<void> message_begin_destruct(
      MessageBox message, UniqueFunction<void(EngineError)> callback) const;
  boost::asio::awaitable<void> message_stop_destruct(
      MessageBox message, UniqueFunction<void(EngineError)> callback) const;
  // Conversations: the removal's result closure, which writes the call's R
  // record and hands the number removed (or the error) to `host`.
  [[nodiscard]] static UniqueFunction<void(Result<std::uint64_t>)> remove_conversations(
      ApiCall call, UniqueFunction<void(Result<std::uint64_t>)> host);

  // Conversation settings: the result closures of pin, mute and the quiet
  // hours, each writing its call's R record before `host` gets the result.
  using IdsResult = Result<std::vector<ConversationIdentifier>>;
  [[nodiscard]] static UniqueFunction<void(IdsResult)> pin_conversations(
      ApiCall call, UniqueFunction<void(IdsResult)> host);
  [[nodiscard]] static UniqueFunction<void(IdsResult)> mute_conversations(
      ApiCall call, UniqueFunction<void(IdsResult)> host);
  [[nodiscard]] static UniqueFunction<void(Result<void>)> set_no_disturbing(
      ApiCall call, UniqueFunction<void(Result<void>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<void>)> unset_no_disturbing(
      ApiCall call, UniqueFunction<void(Result<void>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<std::optional<QuietHours>>)> get_no_disturbing(
      ApiCall call, UniqueFunction<void(Result<std::optional<QuietHours>>)> host);

  // Chat-room key/values: the result closures of set, delete and the read of
  // every entry ("count" is the read's R record field).
  [[nodiscard]] static UniqueFunction<void(ChatroomKvOutcome)> set_chatroom_kv(
      ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host);
  [[nodiscard]] static UniqueFunction<void(ChatroomKvOutcome)> delete_chatroom_kv(
      ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host);
  [[nodiscard]] static UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)>
  get_chatroom_all_kvs(ApiCall call,
                       UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)> host);

  // Typing statuses: the result closure of a typing status, which writes
  // "P-send_typing_status-R" under the call's trace id and hands the outcome
  // to `host`.
  [[nodiscard]] static UniqueFunction<void(EngineError)> send_typing_status(
      CallTrace trace, UniqueFunction<void(EngineError)> host);
  // Chat rooms: the result closures of the joins, the quit and the member
  // info, each writing its call's R record before `host` gets the result.
  [[nodiscard]] static UniqueFunction<void(Result<ChatroomJoinedInfo>)> join_chatroom(
      ApiCall call, UniqueFunction<void(Result<ChatroomJoinedInfo>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<ChatroomJoinedInfo>)> join_existing_chatroom(
      ApiCall call, UniqueFunction<void(Result<ChatroomJoinedInfo>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<void>)> quit_chatroom(
      ApiCall call, UniqueFunction<void(Result<void>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<ChatroomInfo>)> get_chatroom_info(
      ApiCall call, UniqueFunction<void(Result<ChatroomInfo>)> host);

 private:
  std::shared_ptr<EngineContext> engine_;
};

}  // namespace vlim
