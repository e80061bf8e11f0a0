#pragma once
// The engine handle: the one object a host holds for an engine. Every call
// becomes a job on the engine's job thread, run one at a time in the order
// the calls were queued; long work runs as tasks on the engine's runtime;
// results reach the host on the callback pool.
//
// Threads of one engine, all started by new_ and all ended by shutdown():
//   job thread       runs the job loop; job code runs here
//   runtime workers  one per core; tasks started by jobs, and the listeners
//                    they call, run here
//   blocking pool    statements and file work (the engine state's own)
//   callback pool    3 threads that run host result callbacks
//   log dispatch     the logger's thread that calls the host's log listener
// The job thread and the runtime workers drive the runtime: a blocking call
// there is refused instead of waiting (it would wait for itself or starve
// the tasks). The callback pool, the log dispatch thread and host threads may
// block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_sync/callback_pool.h"
#include "engine/src/engine_sync/host_listeners.h"
#include "engine/src/engine_sync/message_store_calls.h"
#include "engine/src/engine_sync/progress_relay.h"
#include "engine/src/network/http/download/media_download_handler.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/call_gate.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class ConversationType;
class PushNotificationMuteLevel;
struct Conversation;
struct ConversationIdentifier;
struct QuietHours;
struct ChatroomKvInfo;
struct ChatroomKvOutcome;
struct ChatroomInfo;
struct PublicServiceInfo;
class MessageContent;
struct MessageType;

// What a result callback gets in place of a result that can no longer come
// (its task ended with the engine, its job was lost): EngineDropped.
template <class T>
struct DroppedResult;
template <>
struct DroppedResult<EngineError> {
  static EngineError get() noexcept { return EngineError::EngineDropped; }
};
template <class T>
struct DroppedResult<std::expected<T, EngineError>> {
  static std::expected<T, EngineError> get() { return std::unexpected(EngineError::EngineDropped); }
};

// A host result callback bound to the callback pool. Calling it hands the
// callback and the values to the pool and returns at once; later calls do
// nothing. Released uncalled, it hands the callback its dropped values
// instead, so the callback runs exactly once either way.
template <class... Args>
class PoolCallback {
 public:
  PoolCallback(std::shared_ptr<CallbackPool> pool, UniqueFunction<void(Args...)> callback,
               std::tuple<Args...> dropped)
      : pool_(std::move(pool)), callback_(std::move(callback)), dropped_(std::move(dropped)) {}
  PoolCallback(PoolCallback&&) noexcept = default;
  PoolCallback& operator=(PoolCallback&& other) noexcept {
    if (this != &other) {
      drop();
      pool_ = std::move(other.pool_);
      callback_ = std::move(other.callback_);
      dropped_ = std::move(other.dropped_);
    }
    return *this;
  }
  ~PoolCallback() { drop(); }

  void operator()(Args... args) { hand(std::tuple<Args...>(std::move(args)...)); }

  // True while the callback has not been handed over.
  explicit operator bool() const noexcept { return static_cast<bool>(callback_); }

 private:
  void drop() noexcept {
    if (callback_) hand(std::move(dropped_));
  }
  void hand(std::tuple<Args...> values) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    auto pool = std::move(pool_);
    pool->post([callback = std::move(callback), values = std::move(values)]() mutable {
      std::apply(callback, std::move(values));
    });
  }

  std::shared_ptr<CallbackPool> pool_;
  UniqueFunction<void(Args...)> callback_;
  std::tuple<Args...> dropped_;
};

namespace engine_sync_detail {

// The value type of invoke: the operation's own Result, or its value in one.
template <class T>
struct Flat {
  using type = Result<T>;
};
template <class T>
struct Flat<Result<T>> {
  using type = Result<T>;
};

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T, class Op>
boost::asio::awaitable<void> run_and_send(Op op, OneShotSender<Slot<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await op();
    (void)out.send(std::monostate{});
  } else {
    T value = co_await op();
    (void)out.send(std::move(value));
  }
}

}  // namespace engine_sync_detail

class EngineSync {
 public:
  // One queued operation; it owns what it uses.
  using Job = UniqueFunction<boost::asio::awaitable<void>()>;

  // Starts the job thread, the runtime's workers (whose executor becomes the
  // engine's runtime) and the callback pool of 3 threads. Never fails: a
  // thread that cannot start is written to the developer log, and calls that
  // need it complete with EngineDropped.
  static EngineSync new_(EngineAsync engine);

  EngineSync(EngineSync&&) noexcept;
  EngineSync& operator=(EngineSync&&) = delete;
  // Shuts the engine down when shutdown() has not; on one of the engine's
  // own threads it cannot wait there, and a short thread of its own does
  // the waiting instead.
  ~EngineSync();

  // None once shut down.
  [[nodiscard]] const std::shared_ptr<EngineAsync>& engine() const noexcept { return async_; }
  [[nodiscard]] const std::shared_ptr<EngineContext>& context() const noexcept;
  [[nodiscard]] const std::shared_ptr<CallbackPool>& callback_pool() const noexcept {
    return pool_;
  }

  // Queues `job` and returns at once. When the queue is closed the job is
  // released unrun, so the result callbacks it holds complete with
  // EngineDropped.
  void post(Job job) const;

  // Queues a job that awaits `op()` and waits for its value, so also for
  // every job queued before. On a thread that drives the runtime it waits
  // for nothing and returns NotSupportedYet, with a developer record naming
  // `name`; EngineDropped when the job cannot run or ends without a value.
  // An operation that gives a Result gives it through unchanged.
  template <class Op>
  auto invoke(std::string_view name, Op op) const {
    using T = typename std::invoke_result_t<Op&>::value_type;
    using Out = typename engine_sync_detail::Flat<T>::type;
    if (!may_block(name)) return Out(std::unexpected(EngineError::NotSupportedYet));
    auto [tx, rx] = make_one_shot<engine_sync_detail::Slot<T>>();
    post([op = std::move(op), tx = std::move(tx)]() mutable {
      return engine_sync_detail::run_and_send<T>(std::move(op), std::move(tx));
    });
    auto got = rx.receive_blocking();
    if (!got) return Out(std::unexpected(EngineError::EngineDropped));
    if constexpr (std::is_void_v<T>) {
      return Out();
    } else {
      return Out(std::move(*got));
    }
  }

  // `callback` bound to this engine's callback pool (see PoolCallback).
  template <class T>
  [[nodiscard]] PoolCallback<T> cb_pool_once(UniqueFunction<void(T)> callback) const {
    return PoolCallback<T>(pool_, std::move(callback), std::tuple<T>(DroppedResult<T>::get()));
  }
  // The same for a callback of two values; released uncalled it gets
  // EngineDropped and `dropped_second` (the message of a send, for one).
  template <class A, class B>
  [[nodiscard]] PoolCallback<A, B> cb_pool_once2(UniqueFunction<void(A, B)> callback,
                                                 B dropped_second = {}) const {
    return PoolCallback<A, B>(pool_, std::move(callback),
                              std::tuple<A, B>(DroppedResult<A>::get(), std::move(dropped_second)));
  }

  // What an ending engine does with the jobs queued but not started.
  enum class QueuedJobs {
    Run,   // the job thread runs them, each to its end, before the engine ends
    Drop,  // released unrun at once: their callbacks complete with EngineDropped
  };

  // Ends the engine: closes the job queue; the job running ends, and the
  // jobs queued behind it run or are dropped as `queued` says; the runtime
  // stops and every task still running is destroyed (result callbacks they
  // held get EngineDropped); the workers, the blocking pool and the job
  // thread are joined; every callback still queued runs, then the callback
  // pool's threads are joined; the engine state is released, and with it
  // the logger after it delivered its queued records. After it returns no
  // thread of the engine runs and no callback or listener of it is called.
  // Refused with NotSupportedYet on one of the engine's own threads, which
  // cannot wait for themselves; the engine then goes on. A second call does
  // nothing.
  Result<void> shutdown(QueuedJobs queued = QueuedJobs::Run);
  // The first step of shutdown(QueuedJobs::Drop), also on the engine's own
  // threads: closes the job queue, so that later calls complete as dropped
  // at once, and releases the jobs not started unrun (their callbacks get
  // EngineDropped, blocking calls waiting for them return); the running job
  // goes on. The engine otherwise runs until its shutdown.
  void drop_queued_jobs();
  // Destroy has been asked: from now on no send starts its upload (a media
  // send whose `saved` returns ends with EngineDropped instead), and no
  // upload handler or upload progress of a send is called; the calls of
  // them in progress on other threads are waited for (one running on this
  // thread goes on). Also on the engine's own threads; shutdown() does it
  // first.
  void close_host_work();

  // Connection: connect and disconnect (queued; results on the callback
  // pool, EngineDropped when the engine ends first), and the blocking
  // status, user-id, version and device-id calls.
  void connect(std::string token, std::uint32_t timeout_s,
               UniqueFunction<void(Result<std::string>)> callback) const;
  // `callback` gets Success once the engine is Disconnected.
  void disconnect(DisconnectMode mode, UniqueFunction<void(EngineError)> callback) const;
  [[nodiscard]] Result<ConnectionStatus> get_connection_status() const;
  [[nodiscard]] Result<std::optional<std::string>> get_user_id() const;
  [[nodiscard]] Result<std::string> get_sdk_version() const;
  Result<void> set_device_id(std::string device_id) const;

  // Recall and the history kept by the server (queued; results on the
  // callback pool).
  void recall_message(MessageBox message,
                      UniqueFunction<void(Result<RecallNotificationMessage>)> callback) const;
  void get_remote_history_messages(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t send_time, std::uint32_t count, HistoryOrder order, bool is_exclude_local,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  void clean_remote_history_messages(ConversationType conv_type, std::string target_id,
                                     std::string channel_id, std::int64_t le_send_time,
                                     UniqueFunction<void(Result<void>)> callback) const;
  void delete_remote_messages(ConversationType conv_type, std::string target_id,
                              std::string channel_id, std::vector<MessageBox> messages,
                              bool delete_local, UniqueFunction<void(Result<void>)> callback) const;

  // Unread state. The counts, clears and the two queries call back on the
  // job thread as their job's last step (such a callback must not make a
  // blocking call); the sync's result comes on the callback pool.
  void get_total_unread_count(std::vector<ConversationIdentifier> conversations,
                              UniqueFunction<void(Result<std::int64_t>)> callback) const;
  void get_unread_count(ConversationType conv_type, std::string target_id, std::string channel_id,
                        UniqueFunction<void(Result<std::int32_t>)> callback) const;
  void get_unread_count_by_conversation_types(
      std::vector<ConversationType> conv_types, bool is_contain_blocked,
      UniqueFunction<void(Result<std::int64_t>)> callback) const;
  void clear_messages_unread_status(ConversationType conv_type, std::string target_id,
                                    std::string channel_id,
                                    UniqueFunction<void(Result<void>)> callback) const;
  void clear_messages_unread_status_by_send_time(ConversationType conv_type, std::string target_id,
                                                 std::string channel_id, std::int64_t timestamp,
                                                 UniqueFunction<void(Result<void>)> callback) const;
  void sync_conversation_read_status(ConversationType conv_type, std::string target_id,
                                     std::string channel_id, std::int64_t timestamp,
                                     UniqueFunction<void(Result<void>)> callback) const;
  void get_unread_mentioned_messages(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::uint32_t limit, bool ascending,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  void get_first_unread_message(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      UniqueFunction<void(Result<std::optional<MessageBox>>)> callback) const;
  // Listeners: each setter stores the host's listener of one kind of event
  // (none clears it) as a blocking call; when it returns, a call of the
  // previous listener in progress has ended and the previous listener is
  // released and never called again. Refused with NotSupportedYet, changing
  // nothing, on the engine's runtime threads (inside a listener).
  Result<void> set_connection_status_listener(
      std::optional<host_listener::ConnectionStatusChanged> listener) const;
  // Queued: returns at once; the listener is stored before any job queued
  // after it runs.
  void set_database_status_listener(
      std::optional<host_listener::DatabaseStatusChanged> listener) const;
  Result<void> set_typing_status_listener(
      std::optional<host_listener::TypingStatusChanged> listener) const;
  Result<void> set_rtc_kv_signaling_listener(
      std::optional<host_listener::RtcKvSignaling> listener) const;
  Result<void> set_voip_call_info_listener(
      std::optional<host_listener::VoipCallInfo> listener) const;
  Result<void> set_rtc_heartbeat_send_result_listener(
      std::optional<host_listener::RtcHeartbeatSendResult> listener) const;
  Result<void> set_rtc_room_event_listener(
      std::optional<host_listener::RtcRoomEvent> listener) const;
  Result<void> set_rtc_heartbeat_send_listener(
      std::optional<host_listener::RtcHeartbeatSend> listener) const;
  Result<void> set_cmp_send_listener(std::optional<host_listener::CmpSend> listener) const;
  Result<void> set_message_received_listener(
      std::optional<host_listener::MessageReceived> listener) const;
  Result<void> set_offline_message_sync_completed_listener(
      std::optional<host_listener::OfflineMessageSyncCompleted> listener) const;
  Result<void> set_message_recalled_listener(
      std::optional<host_listener::MessageRecalled> listener) const;
  Result<void> set_message_blocked_listener(
      std::optional<host_listener::MessageBlocked> listener) const;
  Result<void> set_message_expansion_update_listener(
      std::optional<host_listener::MessageExpansionUpdate> listener) const;
  Result<void> set_message_expansion_remove_listener(
      std::optional<host_listener::MessageExpansionRemove> listener) const;
  Result<void> set_read_receipt_received_listener(
      std::optional<host_listener::ReadReceiptReceived> listener) const;
  Result<void> set_read_receipt_request_listener(
      std::optional<host_listener::ReadReceiptRequest> listener) const;
  Result<void> set_read_receipt_response_listener(
      std::optional<host_listener::ReadReceiptResponse> listener) const;
  Result<void> set_read_receipt_response_v2_listener(
      std::optional<host_listener::ReadReceiptResponseV2> listener) const;
  Result<void> set_message_destructing_listener(
      std::optional<host_listener::MessageDestructing> listener) const;
  Result<void> set_message_destruction_stop_listener(
      std::optional<host_listener::MessageDestructionStop> listener) const;
  // The engine waits for its answer while it keeps the callback's permit:
  // replacing it waits for a pending question.
  Result<void> set_message_searchable_words_callback_listener(
      std::optional<host_listener::MessageSearchableWords> listener) const;
  Result<void> set_sight_compress_callback_listener(
      std::optional<host_listener::SightCompress> listener) const;
  Result<void> set_conversation_status_listener(
      std::optional<host_listener::ConversationStatus> listener) const;
  Result<void> set_sync_conversation_read_status_listener(
      std::optional<host_listener::SyncConversationReadStatus> listener) const;
  Result<void> set_chatroom_status_listener(
      std::optional<host_listener::ChatroomStatusChanged> listener) const;
  Result<void> set_chatroom_kv_sync_listener(
      std::optional<host_listener::ChatroomKvSync> listener) const;
  Result<void> set_chatroom_kv_changed_listener(
      std::optional<host_listener::ChatroomKvChanged> listener) const;
  Result<void> set_chatroom_kv_delete_listener(
      std::optional<host_listener::ChatroomKvDelete> listener) const;
  Result<void> set_chatroom_member_changed_listener(
      std::optional<host_listener::ChatroomMemberChanged> listener) const;
  Result<void> set_chatroom_member_banned_listener(
      std::optional<host_listener::ChatroomMemberBanned> listener) const;
  Result<void> set_chatroom_member_blocked_listener(
      std::optional<host_listener::ChatroomMemberBlocked> listener) const;
  Result<void> set_chatroom_multi_client_sync_listener(
      std::optional<host_listener::ChatroomMultiClientSync> listener) const;
  // Stored messages: look-ups and history pages. Their jobs call the host
  // themselves, on the job thread, as their last step.
  void get_local_message_by_uid(std::string msg_uid, StoredMessageCallback callback) const;
  void get_local_message_by_id(std::int64_t msg_id, StoredMessageCallback callback) const;
  void get_local_history_messages_by_time(ConversationType conv_type, std::string target_id,
                                          std::string channel_id,
                                          std::vector<std::string> object_names,
                                          std::int64_t send_time, std::uint32_t before_count,
                                          std::uint32_t after_count,
                                          MessageListCallback callback) const;
  void get_local_history_messages_by_senders(ConversationType conv_type, std::string target_id,
                                             std::string channel_id,
                                             std::vector<std::string> sender_ids,
                                             std::vector<std::string> object_names,
                                             std::uint64_t count, std::int64_t start_time,
                                             bool order, MessageListCallback callback) const;
  void get_local_history_messages_by_id(ConversationType conv_type, std::string target_id,
                                        std::string channel_id,
                                        std::vector<std::string> object_names, std::int64_t msg_id,
                                        std::uint32_t before_count, std::uint32_t after_count,
                                        MessageListCallback callback) const;

  // Stored messages: searches by keyword, kind, time, sender and across
  // conversations. Results on the callback pool.
  void search_local_messages(ConversationType conv_type, std::string target_id,
                             std::string channel_id, std::string keyword, std::uint64_t count,
                             std::int64_t start_time, MessageListCallback callback) const;
  void search_local_messages_by_object_name(ConversationType conv_type, std::string target_id,
                                            std::string channel_id, std::string keyword,
                                            std::vector<std::string> object_names,
                                            std::uint64_t count, std::int64_t start_time,
                                            MessageListCallback callback) const;
  void search_local_messages_by_time(ConversationType conv_type, std::string target_id,
                                     std::string channel_id, std::string keyword,
                                     std::uint64_t count, std::int64_t start_time,
                                     std::int64_t end_time, std::int64_t offset,
                                     MessageListCallback callback) const;
  void search_local_messages_by_user_id(ConversationType conv_type, std::string target_id,
                                        std::string channel_id, std::string user_id,
                                        std::uint64_t count, std::int64_t start_time,
                                        MessageListCallback callback) const;
  void search_local_messages_by_multiple_conversations(std::vector<ConversationType> conv_types,
                                                       std::vector<std::string> target_ids,
                                                       std::vector<std::string> channel_ids,
                                                       std::vector<std::string> object_names,
                                                       std::string keyword, std::uint64_t count,
                                                       std::int64_t start_time, bool order,
                                                       MessageListCallback callback) const;

  // Stored messages: inserting, editing and deleting them. Results on the
  // callback pool, but the history clean's, which its job calls on the job
  // thread.
  void insert_local_messages(std::vector<MessageBox> messages, ResultCodeCallback callback) const;
  void insert_local_message(MessageBox message, InsertedMessageCallback callback) const;
  void set_message_sent_status(std::int64_t message_id, SentStatus sent_status,
                               ResultCodeCallback callback) const;
  void set_message_received_status(std::int64_t message_id, ReceivedStatus received_status,
                                   ResultCodeCallback callback) const;
  void set_message_content(std::int64_t message_id, std::string content, std::string object_name,
                           std::string search_text, ResultCodeCallback callback) const;
  void set_message_extra(std::int64_t message_id, std::string extra,
                         ResultCodeCallback callback) const;
  void delete_local_messages(ConversationType conv_type, std::string target_id,
                             std::string channel_id, ResultCodeCallback callback) const;
  void delete_local_messages_by_ids(std::vector<std::int64_t> message_ids,
                                    ResultCodeCallback callback) const;
  void clean_local_history_messages(ConversationType conv_type, std::string target_id,
                                    std::string channel_id, std::int64_t le_send_time,
                                    ResultCodeCallback callback) const;
  // Push settings and call signalling.
  // Queued: the switches are sent and, once the server accepted them,
  // stored; the getters read the stored switches (false when none).
  void set_push_content_show_status(bool show, UniqueFunction<void(Result<void>)> callback) const;
  void set_push_receive_status(bool receive, UniqueFunction<void(Result<void>)> callback) const;
  void get_push_content_show_status(UniqueFunction<void(Result<bool>)> callback) const;
  void get_push_receive_status(UniqueFunction<void(Result<bool>)> callback) const;
  // Blocking: the cancel id of the signalling handed to the link, 0 when
  // nothing was sent (the callback then has the reason). Refused with
  // NotSupportedYet on the engine's own threads, without calling `callback`.
  Result<std::int64_t> send_rtc_signaling(
      std::string room_id, std::string method_name, bool is_query, std::vector<std::uint8_t> body,
      std::int32_t timeout_seconds,
      UniqueFunction<void(Result<std::vector<std::uint8_t>>)> callback) const;
  // Queued, no result: marks signalling and heartbeats not yet written as
  // cancelled; sends heartbeats, whose outcomes reach the heartbeat
  // listeners.
  void cancel_rtc_signaling(std::vector<std::int64_t> cancel_ids) const;
  void rtc_set_kv_signaling(std::string target_id, std::string key, std::string value,
                            UniqueFunction<void(Result<RtcKvInfo>)> callback) const;
  void send_rtc_heartbeat(std::vector<std::string> room_ids, std::int32_t timeout_seconds) const;

  // App state, network and push tokens (blocking: they return once the
  // engine's reaction has started; nothing is reported back).
  Result<void> notify_app_state_changed(AppState state) const;
  Result<void> notify_network_changed(NetworkType type) const;
  // Success whatever the store or the report does.
  Result<void> set_push_token_info_vec(std::vector<push_token_agent::PushTokenInfo> list) const;
  // Messages: the host's plain and media sends.
  // Queued. `result` runs once on the callback pool: Success with the
  // message as the server acknowledged it, or the error with the message as
  // the failure left it (EngineDropped when the engine ends first). `saved`
  // runs on the callback pool before it, only for a message that is stored.
  // `progress` (the media form; empty for the plain form, whose upload
  // progress is only logged) runs on the thread that reports each
  // percentage; `upload_handler` (may be null) is the host's own upload of
  // the file, called on a runtime worker.
  void send_message(MessageBox message, std::optional<SendMessageOption> option,
                    UniqueFunction<void(EngineError, MessageBox)> result,
                    UniqueFunction<void(MessageBox)> saved, MediaUploadProgress progress = nullptr,
                    MediaUploadHandler upload_handler = nullptr) const;

  // Read receipts: private, group by command message, group kept by the server.
  // Queued; each callback runs once on the callback pool. The private
  // receipt gives the sent message; the request gives its outcome once the
  // request was sent and its message marked (the job queue waits for that);
  // the responses give the stored messages they marked as answered; the
  // readers query gives the readers and the server's total.
  void send_read_receipt_message(ConversationType conv_type, std::string target_id,
                                 std::string channel_id, std::int64_t timestamp,
                                 UniqueFunction<void(Result<MessageBox>)> callback) const;
  void send_read_receipt_request(std::string message_uid,
                                 UniqueFunction<void(Result<void>)> callback) const;
  void send_read_receipt_response(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::vector<SendReadReceiptResponseMessageData> answered,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  void send_read_receipt_response_v2(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::vector<std::string> message_uids,
      UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const;
  void get_read_receipt_v2_readers(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::string message_uid, UniqueFunction<void(Result<ReadReceiptV2Readers>)> callback) const;

  // Expansion and burn after reading of a stored message.
  // Queued; each callback runs once on the callback pool. An expansion
  // change succeeds once the server acknowledged it and the stored map was
  // changed. The destruction-stop listener runs inside the stop's job.
  void update_message_expansion(std::vector<MessageExpansionKvInfo> entries,
                                std::string message_uid,
                                UniqueFunction<void(Result<void>)> callback) const;
  void remove_message_expansion(std::vector<std::string> keys, std::string message_uid,
                                UniqueFunction<void(Result<void>)> callback) const;
  void message_begin_destruct(MessageBox message, UniqueFunction<void(EngineError)> callback) const;
  void message_stop_destruct(MessageBox message, UniqueFunction<void(EngineError)> callback) const;
  // Conversations: lookup, paged and unread lists, clearing, removal, search.
  // Each is queued; its callback runs once on the callback pool.
  using ConversationsCallback = UniqueFunction<void(Result<std::vector<Conversation>>)>;
  using CountCallback = UniqueFunction<void(Result<std::uint64_t>)>;
  void get_local_conversation(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      UniqueFunction<void(Result<std::optional<Conversation>>)> callback) const;
  void get_local_conversations_by_types(std::vector<ConversationType> conv_types,
                                        std::optional<std::string> channel_id, bool top_priority,
                                        std::optional<std::int64_t> timestamp,
                                        std::optional<std::uint64_t> count,
                                        std::optional<bool> is_pinned,
                                        std::vector<PushNotificationMuteLevel> levels,
                                        ConversationsCallback callback) const;
  void get_local_unread_conversation(std::vector<ConversationType> conv_types,
                                     ConversationsCallback callback) const;
  void clear_local_conversations(std::vector<ConversationType> conv_types,
                                 CountCallback callback) const;
  void remove_conversations(std::vector<ConversationIdentifier> ids, CountCallback callback) const;
  void search_local_conversations(std::vector<ConversationType> conv_types, std::string channel_id,
                                  std::vector<std::string> object_names, std::string keyword,
                                  ConversationsCallback callback) const;

  // Conversation settings: pin, mute, their stored values, quiet hours and
  // drafts. Each is queued; its callback runs once on the callback pool.
  using IdsCallback = UniqueFunction<void(Result<std::vector<ConversationIdentifier>>)>;
  using DoneCallback = UniqueFunction<void(Result<void>)>;
  void pin_conversations(std::vector<ConversationIdentifier> ids, bool is_pinned, bool need_created,
                         bool need_update_time, IdsCallback callback) const;
  void mute_conversations(std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level,
                          IdsCallback callback) const;
  void get_local_conversation_pin_status(ConversationType conv_type, std::string target_id,
                                         std::string channel_id,
                                         UniqueFunction<void(Result<bool>)> callback) const;
  void get_local_conversation_mute_level(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      UniqueFunction<void(Result<PushNotificationMuteLevel>)> callback) const;
  // Level 0 removes the quiet hours instead, whatever the other two say.
  void set_no_disturbing(std::string start_time, std::uint32_t minutes,
                         PushNotificationMuteLevel level, DoneCallback callback) const;
  void unset_no_disturbing(DoneCallback callback) const;
  void get_no_disturbing(UniqueFunction<void(Result<std::optional<QuietHours>>)> callback) const;
  void save_text_message_draft(ConversationType conv_type, std::string target_id,
                               std::string channel_id, std::string draft,
                               DoneCallback callback) const;
  void get_text_message_draft(ConversationType conv_type, std::string target_id,
                              std::string channel_id,
                              UniqueFunction<void(Result<std::string>)> callback) const;

  // Chat-room key/values and stored public-service accounts. Each is
  // queued; its callback runs once on the callback pool.
  using KvChangeCallback = UniqueFunction<void(ChatroomKvOutcome)>;
  using KvListCallback = UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)>;
  void set_chatroom_kvs(std::string room_id, std::vector<ChatroomKvInfo> entries, bool flag_bit0,
                        bool flag_bit1, KvChangeCallback callback) const;
  void delete_chatroom_kvs(std::string room_id, std::vector<std::string> keys, bool flag_bit1,
                           KvChangeCallback callback) const;
  void get_local_chatroom_kv_by_keys(std::string room_id, std::vector<std::string> keys,
                                     KvListCallback callback) const;
  void get_chatroom_all_kvs(std::string room_id, KvListCallback callback) const;
  void get_local_all_public_services(
      UniqueFunction<void(Result<std::vector<PublicServiceInfo>>)> callback) const;
  void get_local_public_service(
      std::string target_id,
      UniqueFunction<void(Result<std::optional<PublicServiceInfo>>)> callback) const;
  // Typing statuses, the cancel of a media upload, host content kinds.
  // Tells the peer of a one-to-one conversation that the user is typing
  // `typing_object_name`, at most once per conversation and interval. The
  // job starts the send and ends; `callback` gets the outcome on the
  // callback pool (EngineDropped when the engine stops first).
  void send_typing_status(ConversationType conv_type, std::string target_id, std::string channel_id,
                          std::string typing_object_name,
                          UniqueFunction<void(EngineError)> callback) const;
  // Blocking: sets the typing interval (1000 to 60000 ms, else
  // InvalidArgumentLimit); `callback` gets the outcome on the job thread
  // before this returns. The result is invoke's own: a refusal on an
  // engine thread, or EngineDropped, and then `callback` is not called.
  Result<void> set_typing_status_interval(std::uint32_t ms,
                                          UniqueFunction<void(EngineError)> callback) const;
  // Stops the upload that a send runs for the stored media message
  // `message_id`; `callback` gets the outcome on the job thread, inside the
  // job (EngineDropped when the job never runs).
  void cancel_send_media_message(std::int64_t message_id,
                                 UniqueFunction<void(EngineError)> callback) const;
  // Adds the host's content kind, or replaces the kind of that object name.
  void register_message_type(MessageType type) const;
  // Blocking: the content of `object_name` built from `content`; none for a
  // name the registry does not know. The outer result is invoke's own.
  Result<std::optional<Result<MessageContent>>> get_support_message_content(
      std::string object_name, std::string content) const;

  // Downloads: the media of stored messages and files by URL, with pause
  // and cancel. Results reach the host once, on the callback pool
  // (EngineDropped when the engine stops first), each after the progress
  // calls of its download; progress is called on the engine's progress
  // thread (ProgressRelay), never on a thread a download or the engine's
  // end waits for; pause and cancel callbacks run on the job thread,
  // inside their job.
  using DownloadCallback = UniqueFunction<void(Result<std::string>)>;
  using MessageDownloadProgress = UniqueFunction<void(std::int64_t, std::uint8_t)>;
  using FileDownloadProgress = UniqueFunction<void(std::string, std::uint8_t)>;
  // Fetches the media of the stored message `message_id` through the
  // engine's downloader, or through `handler` when given.
  void download_media_message(std::int64_t message_id, DownloadCallback callback,
                              MessageDownloadProgress progress,
                              std::optional<MediaDownloadHandler> handler) const;
  void pause_download_media_message(std::int64_t message_id,
                                    UniqueFunction<void(EngineError)> callback) const;
  void cancel_download_media_message(std::int64_t message_id,
                                     UniqueFunction<void(EngineError)> callback) const;
  // Blocking: starts the download of `url` under a new unique id, which it
  // returns also when a check refused the start (the callback then has the
  // refusal). The outer result is invoke's own; `callback` is not called
  // when it refuses.
  Result<std::string> download_file(std::string url, std::string file_name,
                                    DownloadCallback callback, FileDownloadProgress progress) const;
  // Blocking: the same under the caller's unique id, one plain file name.
  Result<void> download_file_with_unique_id(std::string url, std::string file_name,
                                            std::string unique_id, DownloadCallback callback,
                                            FileDownloadProgress progress) const;
  void cancel_download_file(std::string unique_id,
                            UniqueFunction<void(EngineError)> callback) const;
  void pause_download_file(std::string unique_id, UniqueFunction<void(EngineError)> callback) const;

  // Chat rooms: join, join of a room that must exist, quit, member info.
  // Queued; each callback runs once on the callback pool. Joins and quits of
  // one room go out one at a time; a join starts the rejoin timer.
  using JoinChatroomCallback = UniqueFunction<void(Result<ChatroomJoinedInfo>)>;
  void join_chatroom(std::string room_id, std::uint32_t msg_pull_count,
                     JoinChatroomCallback callback) const;
  void join_existing_chatroom(std::string room_id, std::uint32_t msg_pull_count,
                              JoinChatroomCallback callback) const;
  void quit_chatroom(std::string room_id, UniqueFunction<void(Result<void>)> callback) const;
  void get_chatroom_info(std::string room_id, std::uint32_t query_count, HistoryOrder order,
                         UniqueFunction<void(Result<ChatroomInfo>)> callback) const;

 private:
  struct Runner;

  EngineSync(std::shared_ptr<EngineAsync> async, std::shared_ptr<CallbackPool> pool,
             std::unique_ptr<Runner> runner) noexcept;

  // The gate of close_host_work(); none once moved from.
  [[nodiscard]] std::shared_ptr<CallGate> host_work() const;
  // A lane of the engine's progress thread for one download; none once the
  // engine has ended (the calls then run where they are made).
  [[nodiscard]] std::shared_ptr<ProgressRelay::Lane> progress_lane() const;
  // False (after the developer record) on a thread that drives the runtime.
  [[nodiscard]] bool may_block(std::string_view name) const;
  [[nodiscard]] bool on_own_thread() const noexcept;
  // Releases `async` last, once no thread of the engine is left.
  static void teardown(Runner& runner, std::shared_ptr<EngineAsync>& async,
                       const std::shared_ptr<CallbackPool>& pool, QueuedJobs queued);

  std::shared_ptr<EngineAsync> async_;
  std::shared_ptr<CallbackPool> pool_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace vlim
