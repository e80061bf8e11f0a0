#pragma once
// The engine's asynchronous entry to the user database. It keeps the open
// database of the connected user, if any, behind a read-write lock: every
// operation holds the read side for the span of its statement (which runs on
// the blocking pool), so several run at once; opening another user's
// database and closing take the write side and wait for them.
//
// Opening and the repair that follows it run on the agent's database task,
// one job at a time in the order handed in. The task stays up from its
// first job until close(): a job handed in is never dropped for want of a
// task, which keeps the repair after an open from being skipped.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/platform/work_count.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/message_rows.h"
#include "engine/src/store/user_login.h"

namespace vlim {

namespace asio = boost::asio;

class ConversationType;
class DbSqlite;
class EngineContext;
class LogMove;
class PushNotificationMuteLevel;
enum class SentStatus : std::uint8_t;
struct Conversation;
struct ConversationEntry;
struct ConversationIdentifier;
struct ConversationSearchResult;
struct ConversationStatusChangeItem;
struct LocalExistMessage;
struct MessageBox;
struct PrivateMessageDeliverInfo;
class ReceivedPageAhead;
struct ReceivedPageOutcome;
struct ReceivedStatus;
struct SendAck;
struct TableChatroomKv;
struct TableUser;

// The database task: a serial executor of jobs, with a stop signal that
// cuts short the job it is running. Cut short means abandoned: the job's
// submitter is answered DatabaseThreadError at once, while the job itself
// (whose statements may already run on the blocking pool, where nothing may
// be cancelled from outside) finishes alone and its value is dropped.
class DbThread {
 public:
  struct Job {
    // Runs the job to its end and answers its submitter, unless abandoned.
    UniqueFunction<asio::awaitable<void>()> run;
    // Answers the submitter DatabaseThreadError now, unless already answered.
    UniqueFunction<void()> abandon;
  };

  DbThread();
  ~DbThread();
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

  // Runs `job` on the task (starting the task when none runs) and yields its
  // result; DatabaseThreadError when the job could not be handed in or was
  // dropped unfinished (close).
  template <class T>
  asio::awaitable<DbResult<T>> submit(UniqueFunction<asio::awaitable<DbResult<T>>()> job);

  // Cuts the running job short, drops the queued ones and ends the task.
  asio::awaitable<void> close();

 private:
  struct State;
  asio::awaitable<bool> hand_in(Job job);

  std::shared_ptr<State> state_;
};

struct EngineConfig;

// A read ahead of the stored rows a received page's checks need, under way
// (DbAgent::look_ahead_received_page); an empty one has read nothing.
class ReceivedPageLookAhead {
 public:
  ReceivedPageLookAhead() = default;

 private:
  friend class DbOps;
  std::shared_ptr<ReceivedPageAhead> rows_;
};

// The folder of the engine's user databases: the store folder joined with
// the app key; each user's files lie in a folder of its own below it.
[[nodiscard]] std::string app_store_folder(const EngineConfig& config);

// The operations on a user database. Those of DbAgent::of(login) act on it
// only while it is that login's (the login has not ended), and give
// ConnectionClosed, without an error record and with nothing written, once
// it is not: what an answer or a push of that login writes goes nowhere
// else. Those of DbAgent::for_host_call() act on the open database,
// whichever login it belongs to. A view is a small value: the agent
// outlives it.
class DbOps {
 public:
  DbOps(const DbOps&) = default;
  DbOps& operator=(const DbOps&) = default;
  // The shape of every operation below: the statement of the database (see
  // the class comment), awaited under the read lock; DatabaseNotOpened (with
  // its error record) when none is open; a DbError converted.
  template <class T>
  using Statement = UniqueFunction<asio::awaitable<DbResult<T>>(const DbSqlite&)>;
  template <class T>
  asio::awaitable<Result<T>> run(Statement<T> statement);
  // The same, but a closed database fails without the error record (for the
  // operations whose callers report that case themselves).
  template <class T>
  asio::awaitable<Result<T>> run_quiet(Statement<T> statement);
  // The same for the few statements that give engine errors themselves.
  template <class T>
  using EngineStatement = UniqueFunction<asio::awaitable<Result<T>>(const DbSqlite&)>;
  template <class T>
  asio::awaitable<Result<T>> run_engine(EngineStatement<T> statement);

  using Messages = std::vector<MessageBox>;
  using Ids = std::vector<std::int64_t>;
  using Texts = std::vector<std::string>;
  using Kvs = std::vector<TableChatroomKv>;
  using Entries = std::vector<ConversationEntry>;

  // Messages.
  asio::awaitable<Result<std::optional<MessageBox>>> get_message_by_uid(std::string msg_uid);
  asio::awaitable<Result<std::optional<MessageBox>>> get_message_by_id(std::int64_t id);
  asio::awaitable<Result<Messages>> get_message_by_uid_vec(Texts msg_uids);
  // A message received from the server: the stored copy's id when it is
  // stored (by client id or uid), else the id of the new row.
  asio::awaitable<Result<std::int64_t>> insert_message_and_conversation(MessageBox message,
                                                                        Conversation conversation,
                                                                        bool check_public_service);
  // The same, telling apart a message the store refuses for what it is (its
  // content over the row's limit, values a statement refused), which no
  // later attempt stores: no id then, and why. An error is a failure that
  // may pass (a full disk, an I/O error, a busy or closed database).
  struct ReceivedStore {
    std::int64_t id = 0;
    std::optional<std::string> refused;
  };
  asio::awaitable<Result<ReceivedStore>> store_received_message(MessageBox message,
                                                                Conversation conversation,
                                                                bool check_public_service);
  // The same line for what a received message asks of the store (a
  // command's handling): whether a failure with `error` may pass, so that a
  // later pull is to bring the message again. The user's files could not be
  // written or read (DatabaseIOError, KvStoreIOError), were not open
  // (DatabaseNotOpened, KvStoreNotOpened) or the database task could not run
  // the statement (DatabaseThreadError); or the login ended first
  // (ConnectionClosed), and its next pull brings the message. Any other
  // error (a content that does not decode, a message naming nothing) fails
  // again however often it is tried.
  [[nodiscard]] static constexpr bool failure_may_pass(EngineError error) noexcept {
    switch (error) {
      case EngineError::DatabaseIOError:
      case EngineError::DatabaseNotOpened:
      case EngineError::DatabaseThreadError:
      case EngineError::KvStoreIOError:
      case EngineError::KvStoreNotOpened:
      case EngineError::ConnectionClosed: return true;
      default: return false;
    }
  }
  // A message pulled with its conversation: stored, or its stored copy
  // (by client id or uid) rewritten in place; yields the row's id.
  asio::awaitable<Result<std::int64_t>> insert_or_update_message(MessageBox message);
  // Messages the host stores itself, as DbSqlite::insert_local_messages
  // stores them (one transaction): each in the conversation it names, as its
  // stored copy when the store holds the same message again, else in a row
  // of its own (without a uid another message holds); a received message
  // raises its conversation's unread count only when its kind counts and it
  // is not read. A message of a kind that is not stored gets no row and
  // needs no database. MessageSavedError, with nothing stored, for one that
  // already names a local id.
  // One message: its row as stored (its id and its content as the row holds
  // them), or the message as given for a kind that is not stored.
  asio::awaitable<Result<MessageBox>> insert_local_message(MessageBox message);
  asio::awaitable<Result<void>> insert_local_messages(Messages messages);
  asio::awaitable<Result<Ids>> insert_messages_and_conversations(
      std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service);
  asio::awaitable<Result<void>> update_messages_and_conversations(
      std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service);
  asio::awaitable<Result<Messages>> insert_messages(Messages messages, bool skip_stored,
                                                    bool include_stored);
  asio::awaitable<Result<void>> update_messages(Messages messages);
  asio::awaitable<Result<std::int64_t>> update_message_with_id(std::int64_t id, SentStatus status,
                                                               bool ext_supported,
                                                               std::string ext_msg,
                                                               std::string content);
  asio::awaitable<Result<std::int64_t>> update_send_message_result(
      ConversationType conv_type, std::string target_id, std::string channel_id, std::int64_t id,
      std::int64_t send_time, std::string msg_uid, SentStatus status);
  asio::awaitable<Result<void>> set_sent_status(std::int64_t id, SentStatus status);
  asio::awaitable<Result<void>> set_received_status(std::int64_t id, ReceivedStatus status);
  // Of the private conversation with `target_id` in `channel_id`, as
  // DbSqlite's. An empty list is a warning, not a statement.
  asio::awaitable<Result<void>> set_message_deliver_time(
      std::string target_id, std::string channel_id,
      std::vector<PrivateMessageDeliverInfo> reports);
  asio::awaitable<Result<void>> set_message_delete_time(std::int64_t id, std::int64_t delete_time);
  // None when row `id` is not stored.
  asio::awaitable<Result<std::optional<std::int64_t>>> get_message_delete_time(std::int64_t id);
  asio::awaitable<Result<void>> set_message_content(std::int64_t id, std::string content,
                                                    std::string object_name, std::string search);
  asio::awaitable<Result<void>> set_message_extra(std::int64_t id, std::string extra);
  // The local path of the media message `id` of that conversation, and
  // nothing else of its row; false when there is none (nothing written).
  asio::awaitable<Result<bool>> set_message_local_path(ConversationType conv_type,
                                                       std::string target_id,
                                                       std::string channel_id, std::int64_t id,
                                                       std::string path);
  asio::awaitable<Result<void>> update_message_expansion(std::int64_t id, bool ext_supported,
                                                         std::string ext_msg);
  asio::awaitable<Result<void>> update_message_read_receipt_info(std::string msg_uid,
                                                                 std::string json);
  asio::awaitable<Result<void>> update_message_read_receipt_info_map(
      std::map<std::string, std::string> receipts);
  asio::awaitable<Result<std::vector<LocalExistMessage>>> get_exist_message_by_uids(Texts msg_uids);
  asio::awaitable<Result<std::vector<LocalExistMessage>>> get_exist_message_by_cuids(
      Ids msg_cuids, bool include_sent);
  // The local id of the user's own (sent) message with that client id in
  // the conversation; none for a client id of 0.
  asio::awaitable<Result<std::optional<std::int64_t>>> get_sent_message_id_by_cuid(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t msg_cuid);
  // A page received from the server, de-duplicated and stored in one job on
  // the database (received_page.h; `check_unsent` adds the check among
  // unsent rows). With no database open, or when the job cannot run, the
  // first step the page needs fails; an empty page needs none and touches
  // nothing.
  // With a look-ahead, the rows it read stand in for the checks' queries
  // while nothing was written since.
  asio::awaitable<ReceivedPageOutcome> store_received_page(
      std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service,
      bool check_unsent, ReceivedPageLookAhead ahead = {});
  // Starts reading, on the blocking pool, the stored rows that the checks of
  // a received page compare against (those with the server uids `uids` and
  // the client uids `cuids` its messages carry, in message order), and
  // returns at once: the caller converts the page meanwhile and hands the
  // look-ahead to store_received_page, whose job takes the rows when the
  // read came first (the read holds the connection until it has left them).
  // Reads nothing when no database is open or its lock cannot be had at
  // once; a failed read is left to the store's own checks, which report it.
  ReceivedPageLookAhead look_ahead_received_page(Texts uids, Ids cuids);
  asio::awaitable<Result<Messages>> get_history_messages_by_time(
      ConversationType conv_type, std::string target_id, std::string channel_id, Texts object_names,
      std::int64_t send_time, std::uint32_t before_count, std::uint32_t after_count);
  asio::awaitable<Result<Messages>> get_history_messages_by_id(
      ConversationType conv_type, std::string target_id, std::string channel_id, Texts object_names,
      std::int64_t msg_id, std::uint32_t before_count, std::uint32_t after_count);
  asio::awaitable<Result<Messages>> get_history_messages_by_senders(
      ConversationType conv_type, std::string target_id, std::string channel_id, Texts sender_ids,
      Texts object_names, std::uint64_t count, std::int64_t start_time, bool ascending);
  asio::awaitable<Result<Messages>> get_unread_mentioned_messages(ConversationType conv_type,
                                                                  std::string target_id,
                                                                  std::string channel_id,
                                                                  std::uint64_t limit,
                                                                  bool ascending);
  asio::awaitable<Result<std::optional<MessageBox>>> get_first_unread_message(
      ConversationType conv_type, std::string target_id, std::string channel_id);
  asio::awaitable<Result<std::optional<std::int64_t>>> get_max_message_sent_time(
      ConversationType conv_type, std::string target_id, std::string channel_id);
  asio::awaitable<Result<Ids>> get_message_ids_by_conversation(ConversationType conv_type,
                                                               std::string target_id,
                                                               std::string channel_id);
  asio::awaitable<Result<Texts>> get_message_directed_users(std::int64_t msg_id);
  // The rows `ids`, for a caller that has read them and ends their
  // downloads itself (a recall, of the row it found).
  asio::awaitable<Result<void>> delete_messages_by_ids(Ids ids);
  // The messages `rows` (DbSqlite::delete_message_rows), and the media rows
  // among them (of `media_names`) read in the delete's transaction: the
  // media rows that went, for the caller to end their downloads.
  asio::awaitable<Result<sqldb::DeletedRows>> delete_message_rows(sqldb::MessageRows rows,
                                                                  Texts media_names);

  // Conversations.
  asio::awaitable<Result<bool>> is_conversation_exist(ConversationType conv_type,
                                                      std::string target_id,
                                                      std::string channel_id);
  asio::awaitable<Result<void>> insert_conversation(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t last_time, std::int64_t latest_msg_id, std::string title,
      std::int32_t unread_count, std::int32_t mention_count, std::int32_t mention_me_count,
      std::int32_t channel_type, std::int64_t first_unread_time);
  asio::awaitable<Result<void>> set_conversation_time(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t latest_msg_id, std::int64_t time, std::int32_t unread_increment,
      std::int32_t mention_increment, std::uint32_t option, std::string object_name);
  asio::awaitable<Result<void>> set_latest_message(ConversationType conv_type,
                                                   std::string target_id, std::string channel_id,
                                                   std::int64_t latest_msg_id, std::int64_t time,
                                                   std::string object_name);
  asio::awaitable<Result<std::optional<ConversationEntry>>> get_conversation(
      ConversationType conv_type, std::string target_id, std::string channel_id);
  asio::awaitable<Result<Entries>> get_conversations_by_types(
      std::vector<ConversationType> conv_types, std::optional<std::string> channel_id,
      bool top_priority, std::optional<std::int64_t> timestamp, std::optional<std::int64_t> count,
      std::optional<bool> is_pinned, std::vector<PushNotificationMuteLevel> levels);
  asio::awaitable<Result<void>> save_text_message_draft(ConversationType conv_type,
                                                        std::string target_id,
                                                        std::string channel_id, std::string draft,
                                                        std::int64_t now);
  asio::awaitable<Result<std::string>> get_text_draft(ConversationType conv_type,
                                                      std::string target_id,
                                                      std::string channel_id);
  asio::awaitable<Result<std::uint64_t>> remove_conversations(
      std::vector<ConversationIdentifier> ids);
  asio::awaitable<Result<std::vector<ConversationIdentifier>>> pin_conversations(
      std::vector<ConversationIdentifier> ids, std::int64_t op_time, bool is_pinned,
      bool need_update_time, bool need_created);
  asio::awaitable<Result<bool>> get_conversation_pin_status(ConversationType conv_type,
                                                            std::string target_id,
                                                            std::string channel_id);
  // DatabaseNotOpened without a record: its caller reports it.
  asio::awaitable<Result<std::vector<ConversationIdentifier>>> mute_conversations(
      std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level);
  // DatabaseNotOpened without a record.
  asio::awaitable<Result<PushNotificationMuteLevel>> get_conversation_mute_level(
      ConversationType conv_type, std::string target_id, std::string channel_id);
  // Pulled status changes; with no database open there is nothing to bring
  // up to date, which is no error and writes no record.
  asio::awaitable<Result<void>> sync_conversation_status_by_changed_items(
      std::vector<ConversationStatusChangeItem> items);

  // Unread state and read receipts.
  asio::awaitable<Result<std::int32_t>> get_unread_count(ConversationType conv_type,
                                                         std::string target_id,
                                                         std::string channel_id);
  asio::awaitable<Result<std::int64_t>> get_unread_count_by_conversation_types(
      std::vector<ConversationType> conv_types, bool is_contain_blocked);
  asio::awaitable<Result<std::int64_t>> get_total_unread_count(
      std::vector<ConversationIdentifier> ids);
  // DatabaseNotOpened without a record.
  asio::awaitable<Result<Entries>> get_local_unread_conversation(
      std::vector<ConversationType> conv_types);
  asio::awaitable<Result<void>> clear_messages_unread_status(ConversationType conv_type,
                                                             std::string target_id,
                                                             std::string channel_id);
  asio::awaitable<Result<void>> clear_messages_unread_status_by_send_time(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::int64_t send_time);
  asio::awaitable<Result<void>> set_message_read_status(std::int64_t id, std::int16_t status);
  asio::awaitable<Result<std::optional<std::int64_t>>> get_read_receipt_time(
      ConversationType conv_type, std::string target_id, std::string channel_id);
  asio::awaitable<Result<void>> set_read_receipt_status(ConversationType conv_type,
                                                        std::string target_id,
                                                        std::string channel_id,
                                                        std::int64_t read_time,
                                                        std::int64_t last_receipt_time);

  // Search.
  asio::awaitable<Result<Messages>> search_local_messages(ConversationType conv_type,
                                                          std::string target_id,
                                                          std::string channel_id,
                                                          std::string keyword, std::int64_t count,
                                                          std::int64_t start_time);
  asio::awaitable<Result<Messages>> search_local_messages_by_object_name(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::string keyword, Texts object_names, std::int64_t count, std::int64_t start_time);
  asio::awaitable<Result<Messages>> search_local_messages_by_time(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::string keyword, std::int64_t count, std::int64_t start_time, std::int64_t end_time,
      std::int64_t offset);
  asio::awaitable<Result<Messages>> search_local_messages_by_user_id(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::string user_id, std::int64_t count, std::int64_t start_time);
  asio::awaitable<Result<Messages>> search_messages_by_multiple_conversations(
      std::vector<ConversationType> conv_types, Texts target_ids, Texts channel_ids,
      Texts object_names, std::string keyword, std::int64_t count, std::int64_t start_time,
      bool ascending);
  // DatabaseNotOpened without a record.
  asio::awaitable<Result<std::vector<ConversationSearchResult>>> search_local_conversations(
      std::string keyword, std::vector<ConversationType> conv_types, Texts object_names,
      std::string channel_id);

  // User settings; the version of the open database's user (DatabaseNotOpened,
  // without a record, when none is open or its user id is empty).
  asio::awaitable<Result<void>> insert_user_setting(std::string target_id, std::int32_t conv_type,
                                                    std::string key, std::string value,
                                                    std::int64_t version, std::int16_t status);
  asio::awaitable<Result<void>> delete_user_setting(std::string target_id, std::int32_t conv_type,
                                                    std::string key);
  asio::awaitable<Result<std::optional<std::string>>> get_user_setting(std::string target_id,
                                                                       std::int32_t conv_type,
                                                                       std::string key);
  asio::awaitable<Result<std::optional<std::int64_t>>> get_user_setting_version();

  // Public services.
  asio::awaitable<Result<void>> insert_public_services(std::vector<TableUser> accounts);
  asio::awaitable<Result<std::optional<TableUser>>> get_public_service(std::string id);
  asio::awaitable<Result<bool>> is_public_service_exist(std::int32_t conv_type, std::string id);
  asio::awaitable<Result<std::optional<TableUser>>> get_latest_public_service(
      std::vector<std::int32_t> conv_types);
  asio::awaitable<Result<std::vector<TableUser>>> get_all_public_services();
  asio::awaitable<Result<void>> clear_public_services(std::vector<ConversationType> conv_types);
  // The conversations and messages of these types whose account is gone.
  asio::awaitable<Result<void>> delete_invalid_public_service_data(
      std::vector<ConversationType> conv_types);

  // Chat-room key/values.
  asio::awaitable<Result<void>> chatroom_add_kvs(Kvs entries);
  asio::awaitable<Result<void>> chatroom_delete_kvs(Kvs entries);
  asio::awaitable<Result<Kvs>> get_chatroom_kv_by_keys(std::string room_id, Texts keys);
  asio::awaitable<Result<Kvs>> get_chatroom_all_kvs(std::string room_id);
  asio::awaitable<Result<void>> chatroom_clear_kv(std::string room_id);
  // The room's synchronised key/value version; yields the rows removed.
  asio::awaitable<Result<std::uint64_t>> chatroom_clear_kv_version(std::string room_id);
  asio::awaitable<Result<std::int64_t>> chatroom_get_kv_version_by_id(std::string room_id);
  asio::awaitable<Result<Ids>> chatroom_get_kv_version_by_key_vec(std::string room_id, Texts keys);
  // The entries the room does not hold yet, or holds with another version.
  asio::awaitable<Result<Kvs>> chatroom_filter_duplicate_kvs(Kvs entries);
  asio::awaitable<Result<Kvs>> chatroom_filter_deleted_kvs(Kvs entries);
  asio::awaitable<Result<void>> chatroom_sync_all_kvs(std::string room_id, Kvs entries,
                                                      std::int64_t version);
  asio::awaitable<Result<void>> chatroom_sync_changed_kvs(Kvs changed, Kvs deleted,
                                                          std::string room_id,
                                                          std::int64_t version);

 private:
  friend class DbAgent;
  DbOps(DbAgent& agent, std::shared_ptr<UserLogin> login) noexcept
      : agent_(&agent), login_(std::move(login)) {}

  DbAgent* agent_;
  // Null for the agent's own operations.
  std::shared_ptr<UserLogin> login_;
};

class DbAgent {
 public:
  template <class T>
  using Statement = DbOps::Statement<T>;
  DbAgent();
  ~DbAgent();
  DbAgent(const DbAgent&) = delete;
  DbAgent& operator=(const DbAgent&) = delete;

  // Opens the database of `user_id` under `folder` (the store path and the
  // app key), unless it is already the open one; then repairs the sends
  // that a previous run left unanswered. Each open begins a login of its
  // own (login()). A database of the same user left by a logout is closed
  // first: the open waits for close_left() (DatabaseOpenFailed when that has
  // not come within twice the request time-out, which bounds it); another
  // user's left database is no reason to wait.
  asio::awaitable<Result<void>> try_open(std::shared_ptr<EngineContext> engine, std::string folder,
                                         std::string user_id);
  // The repair after an open (handed to the database task by try_open).
  asio::awaitable<DbResult<void>> default_operate_after_open(std::shared_ptr<EngineContext> engine);
  // Closes the open database, and one left by a logout; their logins end.
  asio::awaitable<void> close();
  // The login of the open database; null when none is open.
  asio::awaitable<std::shared_ptr<UserLogin>> login();
  // Its number (UserLogin::number), 0 when none is open: as login() gives
  // it, without a lock, for a push, which tells its login by it alone.
  [[nodiscard]] std::uint64_t login_number() const noexcept {
    return login_number_.load(std::memory_order_acquire);
  }
  // The user logs out: the open database's login ends (UserLogin::end) and
  // from here on no operation finds the database, as once it is closed; only
  // the writes bound to that login (run_for and the outcomes of its sends)
  // still reach it, until close_left() of that login closes it. Until then
  // an open of the same user waits; another user's does not. Yields the
  // login left; null, and nothing changed (databases left earlier stay as
  // they are), when none was open.
  asio::awaitable<std::shared_ptr<UserLogin>> leave();
  // Closes the database `login` left; nothing when it is not the one left.
  asio::awaitable<void> close_left(std::shared_ptr<UserLogin> login);
  asio::awaitable<std::optional<std::string>> get_user_id();

  // The engine ends (destroy): the files of every login of the agent end
  // now, on this thread (UserLogin::end_files), so that the teardown waits
  // for none of their statements: each is cut and rolled back, and from
  // here on what a login's view refuses is the engine's end
  // (EngineDropped), not the login's (ConnectionClosed).
  void end_files_now() noexcept;
  // Whether end_files_now() has run: the engine ends. Lock-free.
  [[nodiscard]] bool engine_ending() const noexcept {
    return engine_ending_.load(std::memory_order_acquire);
  }

  // The operations on the database of `login` only, while it lasts (see
  // DbOps). Every write made after waiting on anything outside the engine
  // (an answer, a host handler, a transfer, a timer, a spawned task, a pool
  // job) goes through here, with the login the work began in.
  [[nodiscard]] DbOps of(std::shared_ptr<UserLogin> login) noexcept {
    return DbOps(*this, std::move(login));
  }
  // The operations on the open database, whichever login it belongs to:
  // only for a host call running in its turn on the job queue, before it
  // waits on anything outside the engine, which acts in the login open when
  // it runs.
  [[nodiscard]] DbOps for_host_call() noexcept { return DbOps(*this, nullptr); }

  // The statement on the database of `login` only: the open one, or the one
  // its logout left; DatabaseNotOpened (with its error record) when that is
  // closed, or for no login. The writes of a send go through here, so that
  // none reaches another login's database, whatever its row ids.
  template <class T>
  asio::awaitable<Result<T>> run_for(std::shared_ptr<UserLogin> login, Statement<T> statement);

  // The outcome writes of a send, bound to its login like run_for.
  // Only on this user's own message `id` of that conversation, in the
  // database of `login` (the send's own, also once its logout left it);
  // false when there is none (nothing written). `written` runs as
  // DbSqlite::Written does, when a statement ran.
  asio::awaitable<Result<bool>> set_own_sent_status(
      std::shared_ptr<UserLogin> login, ConversationType conv_type, std::string target_id,
      std::string channel_id, std::int64_t id, SentStatus status,
      UniqueFunction<void(const DbResult<bool>&)> written = nullptr);
  // Stores the rows of the sends `login` ended before their preparation
  // (UserLogin::take_unprepared), FAILED, in one transaction, in the
  // database of `login` (the open one, or the one its logout left), and
  // tells each send its message as stored: FAILED, with its row's id (0 for
  // none). Nothing to do when no send is waiting for its row.
  asio::awaitable<void> store_unprepared(std::shared_ptr<UserLogin> login);
  // The remote URL of the media message `id` of that conversation, with
  // `name` as its media name when it has none; nothing else of its row; in
  // the database of `login`. False when there is none (nothing written).
  asio::awaitable<Result<bool>> set_message_media_url(std::shared_ptr<UserLogin> login,
                                                      ConversationType conv_type,
                                                      std::string target_id, std::string channel_id,
                                                      std::int64_t id, std::string url,
                                                      std::string name);

  // The server's acknowledgement of a stored send, written to its row in
  // the open database. A write that fails is kept and written again until
  // it is stored: every Timeouts::store_retry while that user's database
  // stays open, and when it is next opened, before the repair that turns
  // sends left SENDING into FAILED, which leaves a kept one alone. It is
  // never dropped silently: with no database open it cannot be kept (no
  // user to keep it for) and is recorded. `settled` runs once the
  // acknowledgement is written or kept, on the thread that did so (for the
  // write, before its result is handed back), so that a task cut short
  // after the write still finds the send settled. True when written now.
  // Written only to the database of `login`, the send's own.
  asio::awaitable<bool> store_send_ack(std::shared_ptr<EngineContext> engine,
                                       std::shared_ptr<UserLogin> login, SendAck ack,
                                       UniqueFunction<void()> settled);
  // The rows whose acknowledgement is kept for `user_id`'s database.
  [[nodiscard]] std::vector<std::int64_t> kept_send_acks(const std::string& user_id) const;

 private:
  struct KeptAcks;
  static std::shared_ptr<KeptAcks> make_kept_acks();

  // A database with the login it belongs to; reads as the database.
  struct Held {
    std::unique_ptr<DbSqlite> db;
    std::shared_ptr<UserLogin> login;

    explicit operator bool() const noexcept { return db != nullptr; }
    DbSqlite* operator->() const noexcept { return db.get(); }
    DbSqlite& operator*() const noexcept { return *db; }
  };
  using Slot = AsyncRwLock<Held>;
  // A read hold on the database of a login: the open one, or the one its
  // logout left; `db` is null when that is closed.
  struct LoginHold {
    std::optional<Slot::ReadGuard> hold;
    const DbSqlite* db = nullptr;
  };
  // A database a logout left for the writes of its login's sends, with a
  // ticket held until it is closed, which an open of the same user waits
  // for. Another user's open waits for none.
  struct Left {
    explicit Left(Held held);
    const std::string user_id;
    const UserLogin* const login;  // whose it is; compared, never followed
    const std::shared_ptr<Slot> slot;
    // What an open of the same user stops: it waits for the close alone.
    const std::shared_ptr<LogMove> log_move;
    WorkCount open;
    // Dropped once the file is closed; moved out under the slot's write lock.
    std::optional<WorkCount::Ticket> ticket;
  };
  // The databases left now; those of `user_id` only when given.
  [[nodiscard]] std::vector<std::shared_ptr<Left>> left_now(const std::string* user_id = nullptr);
  asio::awaitable<LoginHold> database_of(const std::shared_ptr<UserLogin>& login);

  friend class DbOps;
  // The statement of the open database; with `only`, only while it is the
  // database of that login (ConnectionClosed, without a record, when not).
  template <class T>
  asio::awaitable<Result<T>> run_statement(std::shared_ptr<UserLogin> only, Statement<T> statement,
                                           bool record_closed);
  // Closes the databases logouts left: that of `only`, or all for none.
  asio::awaitable<void> close_left_of(const UserLogin* only);
  // Writes the acknowledgements kept for `db`'s user; those that fail stay
  // kept.
  asio::awaitable<void> write_kept_acks(const DbSqlite& db);
  // Starts the retry of the kept acknowledgements unless it runs.
  void retry_kept_acks(const std::shared_ptr<EngineContext>& engine);
  asio::awaitable<void> retry_kept_acks_task(std::shared_ptr<EngineContext> engine);

  // What a login's view gives once the login's files have ended.
  [[nodiscard]] EngineError login_gone() const noexcept;
  std::atomic<bool> engine_ending_{false};
  // Every login begun here and not gone yet, for end_files_now().
  void remember(const std::shared_ptr<UserLogin>& login);
  std::mutex logins_mutex_;
  std::vector<std::weak_ptr<UserLogin>> logins_;  // under logins_mutex_

  std::shared_ptr<Slot> db_;
  // The number of db_'s login, changed under db_'s write lock.
  std::atomic<std::uint64_t> login_number_{0};
  // The databases logouts left for the writes of their logins' sends
  // (leave()), one a login, until each is closed.
  std::mutex left_mutex_;
  std::vector<std::shared_ptr<Left>> left_;  // under left_mutex_
  std::unique_ptr<DbThread> thread_;
  std::shared_ptr<KeptAcks> kept_acks_;
};

}  // namespace vlim
