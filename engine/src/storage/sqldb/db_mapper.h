#pragma once
// DbSqlite: the open user database of one signed-in user, and every
// operation on it.
//
// The file is <app folder>/<user id>/"storage.db" (SQLCipher, with a key
// derived at run time from the app key and the user id) or ".../storage"
// (plain), in WAL mode, behind a pool of one connection. Opening brings the
// schema up to date with the embedded migration sets and tells the host's
// database-status listener about upgrades.
//
// Every operation follows one pattern (see db_job.h): an ordinary call that
// copies its arguments into a job and returns an awaitable; awaiting it runs
// the job's statements on a blocking-pool thread with the pool's connection
// and yields the value or a DbError (an awaitable dropped unawaited runs
// nothing). Operations that need the engine context fail with EngineDropped,
// before any statement, once the engine is gone. Copies of a DbSqlite share
// its pool; the last one gone closes the connection.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/message_rows.h"
#include "engine/src/storage/sqldb/schema.h"

struct sqlite3;

namespace vlim {

namespace asio = boost::asio;

namespace common::sql {
class Connection;
class ConnectionPool;
class Cut;
}  // namespace common::sql

namespace logging {
class Logger;
}

class BlockingPool;
class ConversationType;
class EngineContext;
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
struct ReceivedPageOutcome;
class ReceivedPageAhead;
struct ReceivedStatus;
struct SendMessageOption;
struct TableChatroomKv;
struct TableMessage;
struct TableUser;
struct UserSettingChange;
template <class Sig>
class UniqueFunction;

namespace sqldb {
class AnsweredSends;
}

inline constexpr std::string_view kEncryptedDbFileName = "storage.db";
inline constexpr std::string_view kPlainDbFileName = "storage";

// The server's acknowledgement of one stored send: the user's row
// `message_id` of the conversation becomes SENT with the server's send time
// and uid.
struct SendAck {
  std::string user_id;         // whose database holds the row (the agent sets it)
  std::int32_t conv_type = 0;  // the conversation type's number
  std::string target_id;
  std::string channel_id;
  std::int64_t message_id = 0;
  std::int64_t send_time = 0;
  std::string msg_uid;
};

// The SQLCipher key of a user's database: lower-case hex MD5 of the app key
// followed by the user id. Derived when needed, never stored or logged.
[[nodiscard]] std::string user_db_key(std::string_view app_key, std::string_view user_id);

// Writes `text` as a debug record of the engine's structured log under the
// tag "P-db_mapper-S" (content {"description": text}).
void db_mapper_log(logging::Logger& logger, std::string_view text);

// The move of a closing database's write-ahead log into its file, which an
// open of the same file that waits for the close stops (DbSqlite::
// move_log_before_close). Safe from any thread.
class LogMove {
 public:
  // The move stops at once (SQLite checks between pages), or never starts.
  void stop() noexcept;

 private:
  friend class DbSqlite;
  std::mutex mutex_;
  bool stopped_ = false;
  sqlite3* moving_ = nullptr;  // the connection moving it now
};

class DbSqlite {
 public:
  // Work on the checked-out connection: the statements of one operation.
  template <class T>
  using Work = UniqueFunction<DbResult<T>(common::sql::Connection&)>;
  // What an operation's caller runs on the thread that ran its statements,
  // with their result, before it is handed back (not at all when none ran):
  // what must hold once a write has committed is set there, where a task cut
  // short cannot come between.
  template <class T>
  using Written = UniqueFunction<void(const DbResult<T>&)>;

  // Opens (creating when missing) the database of `user_id` in
  // <app_folder>/<user_id>. The folder work runs on the calling task; the
  // pool, the key, WAL and the migrations run as one job on `blocking`,
  // which the call awaits. Status codes go to the host listener from tasks
  // on the calling task's executor. OpenFailed when the app key or the user
  // id cannot name a folder (nothing is created then), when the folder or
  // the file cannot be made or read with the key, or when a migration fails.
  // `blocking` must outlive the returned database.
  static asio::awaitable<DbResult<DbSqlite>> try_open(
      std::shared_ptr<EngineContext> engine, BlockingPool& blocking, std::string app_folder,
      std::string app_key, std::string user_id, bool db_encrypted,
      const UserDbMigrations& migrations = user_db_migrations());

  // Calls the host's database-status listener, if one is set, under its
  // slot's read guard. The open starts it as a task of its own per code.
  static asio::awaitable<void> notify_database_listener(std::shared_ptr<EngineContext> engine,
                                                        DatabaseStatus status);

  [[nodiscard]] const std::string& get_user_id() const noexcept { return user_id_; }
  // The same database, its work cut short by `cut` (common/sql/cut.h): each
  // job runs under the cut, and a job that finds it cut runs nothing; what
  // the cut stopped fails with Cut.
  [[nodiscard]] DbSqlite cut_by(std::shared_ptr<const common::sql::Cut> cut) const;
  // Before the file's close: moves its write-ahead log into it (a
  // checkpoint, on the calling thread), unless `move` is stopped first or
  // meanwhile, which cuts the move short; then the close moves nothing and
  // leaves the rest of the log beside the file, as a crash does, for the
  // next open to read. A log moved whole leaves nothing beside the file at
  // the close. Nothing happens while the connection is in use (the close
  // moves the log then).
  void move_log_before_close(LogMove& move) const;
  // The shared pool handle; a job keeps its own copy while it runs.
  [[nodiscard]] const std::shared_ptr<common::sql::ConnectionPool>& pool() const noexcept {
    return pool_;
  }

  // Stores one message; yields the new row's id. ContentTooLarge (nothing
  // written) when its content is over the limit.
  asio::awaitable<DbResult<std::int64_t>> insert_message(const MessageBox& message) const;
  // The message with local id `id`, or none.
  asio::awaitable<DbResult<std::optional<MessageBox>>> get_message_by_id(std::int64_t id) const;

  // Connection-level: the message with local id `id`, or none; runs on the
  // caller's connection, inside its transaction when there is one.
  [[nodiscard]] static DbResult<std::optional<MessageBox>> select_message_by_id(
      const EngineContext& engine, common::sql::Connection& conn, std::int64_t id);

  // Conversation records. A conversation is named by type, target id and
  // channel id (the empty text for none) throughout.

  asio::awaitable<DbResult<bool>> is_conversation_exist(ConversationType conv_type,
                                                        std::string_view target_id,
                                                        std::string_view channel_id) const;
  // Creates the conversation's row (latest message: the newest stored one
  // when there is one; last time: the later of that message's and
  // `last_time`, or now when neither is set; pin and level from the
  // target's settings), or on a row already there replaces its latest
  // message, last time, counters and first unread time.
  asio::awaitable<DbResult<void>> insert_conversation(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::int64_t last_time, std::int64_t latest_msg_id, std::string_view title,
      std::int32_t unread_count, std::int32_t mention_count, std::int32_t mention_me_count,
      std::int32_t channel_type, std::int64_t first_unread_time) const;
  // Moves an existing row's latest message and last time to (`latest_msg_id`,
  // `time`) and adds the increments. A stored row later than `time` still
  // takes `time`, unless `option` has bit 3 (value 8) and the row names a
  // latest message (then it keeps both), or `object_name` is a recall notice
  // (then it keeps its latest message). Creates no row.
  asio::awaitable<DbResult<void>> set_conversation_time(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::int64_t latest_msg_id, std::int64_t time, std::int32_t unread_increment,
      std::int32_t mention_increment, std::uint32_t option, std::string_view object_name) const;
  // Makes message `latest_msg_id`, sent at `time`, the conversation's
  // latest, as set_conversation_time does for a stored row and
  // insert_conversation for none, with its unread and mention counts what
  // its stored messages give (sqldb::count_unread_and_mentions). One
  // transaction, so the row is never seen without its counts.
  asio::awaitable<DbResult<void>> set_latest_message(ConversationType conv_type,
                                                     std::string_view target_id,
                                                     std::string_view channel_id,
                                                     std::int64_t latest_msg_id, std::int64_t time,
                                                     std::string_view object_name) const;

  // Send and receive state.

  // Stores `messages` in one transaction and creates or moves their
  // conversations (latest message, last time, unread count). With
  // `skip_stored`, a message whose server uid is already stored is not
  // stored again (a message without a uid always is); with `include_stored`
  // the stored copy is reported and moves its conversation's latest message
  // too. Yields the stored messages ordered by send time.
  asio::awaitable<DbResult<std::vector<MessageBox>>> insert_messages(
      const std::vector<MessageBox>& messages, bool skip_stored, bool include_stored) const;
  // Rewrites a message just before it is sent; SENDING enters it in the
  // journal of sends under way. Yields `id`, or 0 when no row has that id
  // (nothing is written then).
  asio::awaitable<DbResult<std::int64_t>> update_message_with_id(
      std::int64_t id, SentStatus status, bool ext_supported, std::string_view ext_msg,
      std::string_view content, Written<std::int64_t> written = nullptr) const;
  // Records the server's answer to a send: status, send time and server uid
  // of the message, the send time as the conversation's last time; the send
  // leaves the journal. Not one transaction. Yields `id`.
  asio::awaitable<DbResult<std::int64_t>> update_send_message_result(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::int64_t id, std::int64_t send_time, std::string_view msg_uid, SentStatus status) const;
  // Records acknowledgements of sends as update_send_message_result does
  // with SENT, all in one transaction. `done` runs on the thread that ran
  // the statements, before the result is handed back, with whether they
  // were written: what must hold once that is known is set there, where a
  // task cut short cannot come between.
  asio::awaitable<DbResult<void>> write_send_acks(std::vector<SendAck> acks,
                                                  UniqueFunction<void(bool)> done) const;
  // Sends a login ended before they were prepared, each as the host gave
  // it, with the users a directed group message goes to.
  using UnpreparedRows = std::vector<std::pair<MessageBox, std::vector<std::string>>>;
  // What store_unprepared_sends made of each send: its row as now stored,
  // read back (FAILED, with its id), or none.
  using UnpreparedStored = std::vector<std::optional<MessageBox>>;
  // Stores the sends a logout ended before their preparation, FAILED, in
  // one transaction: a new message of a stored kind as insert_message_if_new
  // stores it for a send (with `new_send`: a row of its own),
  // a message sent again (a local id) by its own row taking what the host
  // gave (its content, its expansion) as a send again while connected
  // rewrites it, and the status FAILED (none of another conversation,
  // received or missing). No row for a kind that is not stored, a local id
  // naming no own row, or a message the store refuses for what it holds
  // (its content over the limit), which leaves the others stored.
  // `stored` gets the outcome, on the thread that ran the transaction, once
  // it has committed or rolled back and before the result comes back (so
  // that a task cut short by the engine's end after the write still finds
  // it); not at all when no statement ran. Rolled back, it also gets each
  // message sent again's own row as it stands, read after the rollback
  // (none for a new message, or a row that cannot be read).
  asio::awaitable<DbResult<void>> store_unprepared_sends(
      const UnpreparedRows& sends,
      UniqueFunction<void(DbResult<UnpreparedStored>, UnpreparedStored)> stored) const;
  // Sets the sent status; SENDING enters the journal, any other leaves it.
  asio::awaitable<DbResult<std::int64_t>> set_sent_status(std::int64_t id, SentStatus status) const;
  // The same, only on this user's own (sent) message `id` of that
  // conversation; yields whether there was one. A row of another
  // conversation, a received message or no row is left alone.
  asio::awaitable<DbResult<bool>> set_own_sent_status(ConversationType conv_type,
                                                      std::string_view target_id,
                                                      std::string_view channel_id, std::int64_t id,
                                                      SentStatus status,
                                                      Written<bool> written = nullptr) const;
  // Sets the received status as sqldb::set_received_bits does: the read
  // flag decides whether a received message of a kind that counts counts
  // as unread, and the conversation's counters follow.
  asio::awaitable<DbResult<void>> set_received_status(std::int64_t id, ReceivedStatus status) const;
  // Delivery reports of the private conversation with `target_id` in
  // `channel_id`: each message the user sent in it with the report's server
  // uid becomes RECEIVED with the report's time as its receive time.
  // Reports without a uid, and those naming another target, are ignored.
  asio::awaitable<DbResult<void>> set_message_deliver_time(
      std::string target_id, std::string channel_id,
      const std::vector<PrivateMessageDeliverInfo>& reports) const;
  asio::awaitable<DbResult<void>> set_message_delete_time(std::int64_t id,
                                                          std::int64_t delete_time) const;
  // The delete time of row `id` (0 when no countdown runs), or none when
  // there is no such row. Reads no message, so it resumes no countdown.
  asio::awaitable<DbResult<std::optional<std::int64_t>>> get_message_delete_time(
      std::int64_t id) const;
  // Run right after opening: sends that a previous run left SENDING become
  // FAILED and leave the journal, but for the rows `kept`, whose server
  // acknowledgement is kept to be written (DbAgent::store_send_ack).
  asio::awaitable<DbResult<void>> default_operate_after_open(
      std::vector<std::int64_t> kept = {}) const;

  // Pull-path batch storage.

  // Stores, in one transaction, every message whose content is stored
  // (flag Save or Count) and that has no local id yet, with the directed
  // users of `option`, and creates or updates one conversation row per
  // conversation from the pairs' conversation records (last time, unread
  // and mention increments). Yields one id per pair, 0 where nothing was
  // stored.
  asio::awaitable<DbResult<std::vector<std::int64_t>>> insert_messages_and_conversations(
      const std::vector<std::pair<MessageBox, Conversation>>& pairs,
      const SendMessageOption* option, bool check_public_service) const;
  // Rewrites stored messages (found by their local id; a message without
  // one is left out) and updates their conversations the same way, in one
  // transaction.
  asio::awaitable<DbResult<void>> update_messages_and_conversations(
      const std::vector<std::pair<MessageBox, Conversation>>& pairs,
      bool check_public_service) const;
  // Whether a message is stored: by client uid within the conversation, or
  // by server uid anywhere. False without either.
  asio::awaitable<DbResult<bool>> is_message_exist(ConversationType conv_type,
                                                   std::string_view target_id,
                                                   std::string_view channel_id,
                                                   std::string_view msg_uid,
                                                   std::int64_t msg_cuid) const;
  // Stores one pair as insert_messages_and_conversations does, unless the
  // message is stored already (found as is_message_exist finds it): yields
  // the stored copy's id, else the new row's id, else 0 when nothing was
  // stored (a kind that is not stored, or a message with a local id). The
  // look-up and the insert are one transaction, so a message saved twice at
  // once is stored once. With `new_send` (a new message being sent) no
  // other message counts as its stored copy, whatever uid it carries: only
  // the same send saved again (its client id on the user's own row of the
  // conversation, find_sent_message_id) is found; no other row is changed,
  // and the new row does not take a server uid that another message holds.
  asio::awaitable<DbResult<std::int64_t>> insert_message_if_new(
      const MessageBox& message, const Conversation& conversation, const SendMessageOption* option,
      bool check_public_service, bool new_send = false,
      Written<std::int64_t> written = nullptr) const;
  // The messages a host stores itself (a local insert), in one transaction
  // and in their order, with their conversations: a message of a kind that
  // is not stored gets no row; any other is its stored copy when the store
  // holds the same message again (of its conversation, direction and
  // sender, with its uid, or, without one, with its client id), else a row
  // of its own in the conversation it names, without its uid when another
  // message holds that uid. A received message counts as unread only as its
  // row does (TableMessageInsert::counts_as_unread). With `read_back`, the
  // rows of the messages as stored afterwards, in their order (none for a
  // message without a row); otherwise nothing.
  using LocalStored = std::vector<MessageBox>;
  asio::awaitable<DbResult<LocalStored>> insert_local_messages(
      const std::vector<MessageBox>& messages, bool read_back) const;
  // Stores a message, or rewrites its stored copy (found as is_message_exist
  // finds it) in place, keeping the stored client id when the message has
  // none and the row's read state (its received status, whether it counts
  // as unread, its mention marks); conversations are not touched. Yields the
  // row's id. One transaction.
  asio::awaitable<DbResult<std::int64_t>> insert_or_update_message(const MessageBox& message) const;
  asio::awaitable<DbResult<std::vector<LocalExistMessage>>> get_exist_message_by_uids(
      const std::vector<std::string>& msg_uids) const;
  // Without `include_sent` only messages still SENDING or FAILED.
  asio::awaitable<DbResult<std::vector<LocalExistMessage>>> get_exist_message_by_cuids(
      const std::vector<std::int64_t>& msg_cuids, bool include_sent) const;
  // The local id of the user's own (sent) message with client id
  // `msg_cuid` in the conversation; none for a client id of 0.
  asio::awaitable<DbResult<std::optional<std::int64_t>>> get_sent_message_id_by_cuid(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::int64_t msg_cuid) const;
  // A received page de-duplicated and stored in one job (received_page.h):
  // the check by server uid, the check by client uid among unsent rows
  // (with `check_unsent`), the check by client uid among all rows, then the
  // insert of what is left in one transaction.
  // Rows read ahead into `ahead` (look_up_received_page), when the read came
  // first, stand in for the checks' queries while nothing was written since
  // they were read.
  asio::awaitable<DbResult<ReceivedPageOutcome>> store_received_page(
      std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service,
      bool check_unsent, std::shared_ptr<ReceivedPageAhead> ahead) const;
  // Reads the stored rows a received page's checks will compare against
  // (ReceivedPageRows) into `ahead` on the blocking pool, without waiting
  // for them; then calls `done` there. A failed read leaves nothing.
  void look_up_received_page(std::vector<std::string> uids, std::vector<std::int64_t> cuids,
                             std::shared_ptr<ReceivedPageAhead> ahead,
                             UniqueFunction<void()> done) const;

  // Message lookup and history.

  asio::awaitable<DbResult<std::optional<MessageBox>>> get_message_by_uid(
      std::string_view msg_uid) const;
  asio::awaitable<DbResult<std::vector<MessageBox>>> get_message_by_uid_vec(
      const std::vector<std::string>& msg_uids) const;
  // Up to `before_count` messages sent before `send_time` (0 or less: the
  // newest), one sent exactly then, up to `after_count` sent after it,
  // ordered by send time. An empty `object_names` means every kind.
  asio::awaitable<DbResult<std::vector<MessageBox>>> get_history_messages_by_time(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      const std::vector<std::string>& object_names, std::int64_t send_time,
      std::uint32_t before_count, std::uint32_t after_count) const;
  // The same around the send time of message `msg_id`; empty when that
  // message is not stored, or belongs to another target of another type.
  asio::awaitable<DbResult<std::vector<MessageBox>>> get_history_messages_by_id(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      const std::vector<std::string>& object_names, std::int64_t msg_id, std::uint32_t before_count,
      std::uint32_t after_count) const;
  // Messages of the listed senders (empty: all), newer than `start_time`
  // when `ascending`, else older (a `start_time` of 0 or less: no bound), in
  // that order; `count` 0 means no limit.
  asio::awaitable<DbResult<std::vector<MessageBox>>> get_history_messages_by_senders(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      const std::vector<std::string>& sender_ids, const std::vector<std::string>& object_names,
      std::uint64_t count, std::int64_t start_time, bool ascending) const;
  // Received messages that mention the user, by send time.
  asio::awaitable<DbResult<std::vector<MessageBox>>> get_unread_mentioned_messages(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::uint64_t limit, bool ascending) const;
  // The oldest counted received message after the conversation's read time;
  // none without a conversation row.
  asio::awaitable<DbResult<std::optional<MessageBox>>> get_first_unread_message(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const;
  asio::awaitable<Result<std::optional<std::int64_t>>> get_max_message_sent_time(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const;
  asio::awaitable<DbResult<std::vector<std::int64_t>>> get_message_ids_by_conversation(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const;
  asio::awaitable<DbResult<std::vector<std::string>>> get_message_directed_users(
      std::int64_t msg_id) const;

  // Connection-level: the paging core of the history queries (rows not
  // re-sorted: older ones newest first, the one at `send_time`, newer ones
  // oldest first).
  [[nodiscard]] static DbResult<std::vector<TableMessage>> get_local_messages_with_count(
      common::sql::Connection& conn, ConversationType conv_type, std::string_view target_id,
      std::string_view channel_id, std::int64_t send_time,
      const std::vector<std::string>& object_names, std::uint32_t before_count,
      std::uint32_t after_count);

  // Conversation lists and drafts.

  asio::awaitable<DbResult<std::optional<ConversationEntry>>> get_conversation(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const;
  // One page of the conversation list: the given types (none: an empty
  // page), one channel or all, pinned first when `top_priority`, newest
  // first; `timestamp` above 0 pages strictly before that last time.
  asio::awaitable<DbResult<std::vector<ConversationEntry>>> get_conversations_by_types(
      const std::vector<ConversationType>& conv_types, std::optional<std::string> channel_id,
      bool top_priority, std::optional<std::int64_t> timestamp, std::optional<std::int64_t> count,
      std::optional<bool> is_pinned, const std::vector<PushNotificationMuteLevel>& levels) const;
  // Stores the draft (creating the row when missing). A draft moves the
  // conversation's last time to `now`; clearing it moves it back to the
  // newest message's send time.
  asio::awaitable<DbResult<void>> save_text_message_draft(ConversationType conv_type,
                                                          std::string_view target_id,
                                                          std::string_view channel_id,
                                                          std::string_view draft,
                                                          std::int64_t now) const;
  // The draft, or the empty text.
  asio::awaitable<DbResult<std::string>> get_text_draft(ConversationType conv_type,
                                                        std::string_view target_id,
                                                        std::string_view channel_id) const;

  // Message deletion. The conversation's latest message becomes its newest
  // remaining one, and its counters lose what the deleted messages counted
  // (never below 0).

  // Every message of the conversation.
  asio::awaitable<DbResult<void>> delete_messages(ConversationType conv_type,
                                                  std::string_view target_id,
                                                  std::string_view channel_id) const;
  // The messages sent at `bound` or before; all of them for a bound of 0 or
  // less.
  asio::awaitable<DbResult<void>> clean_history_messages(ConversationType conv_type,
                                                         std::string_view target_id,
                                                         std::string_view channel_id,
                                                         std::int64_t bound) const;
  // The messages with these local ids, in any conversations.
  asio::awaitable<DbResult<void>> delete_messages_by_id(std::vector<std::int64_t> ids) const;
  // The messages with the server uids of `messages` (those without one are
  // ignored); the counters and latest message of the given conversation
  // follow.
  asio::awaitable<DbResult<void>> delete_messages_by_vec(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      const std::vector<MessageBox>& messages) const;
  // The conversation's messages older than message `id` (by id) whose
  // content is empty.
  asio::awaitable<DbResult<void>> delete_message_empty_content(ConversationType conv_type,
                                                               std::string_view target_id,
                                                               std::string_view channel_id,
                                                               std::int64_t id) const;
  // The messages `rows`, deleted as the operation of their kind above
  // deletes them (Types: as remove_conversations_by_types), in one
  // transaction with the read of the media messages among them (those whose
  // object name is one of `media_names`): what it gives are the media rows
  // that went, none stored meanwhile left out.
  asio::awaitable<DbResult<sqldb::DeletedRows>> delete_message_rows(
      sqldb::MessageRows rows, std::vector<std::string> media_names) const;

  // Conversation removal; each yields the number of rows removed.

  // The named rows; their messages stay, read (a chat room's as they are).
  asio::awaitable<DbResult<std::uint64_t>> remove_conversations(
      std::vector<ConversationIdentifier> ids) const;
  // Every row and every message of these types.
  asio::awaitable<DbResult<std::uint64_t>> remove_conversations_by_types(
      const std::vector<ConversationType>& conv_types) const;

  // Unread counts and read state.

  // The stored unread count; 0 without a row.
  asio::awaitable<DbResult<std::int32_t>> get_unread_count(ConversationType conv_type,
                                                           std::string_view target_id,
                                                           std::string_view channel_id) const;
  // The sum over the types; muted conversations (level above 0) only with
  // `is_contain_blocked`.
  asio::awaitable<DbResult<std::int64_t>> get_unread_count_by_conversation_types(
      std::vector<ConversationType> conv_types, bool is_contain_blocked) const;
  // The conversations of the types with unread messages, pinned first, each
  // group newest first.
  asio::awaitable<DbResult<std::vector<ConversationEntry>>> get_local_unread_conversation(
      const std::vector<ConversationType>& conv_types) const;
  // Marks every message of the conversation read, zeroes its counters and
  // moves its read time to the newest received message.
  asio::awaitable<DbResult<void>> clear_messages_unread_status(ConversationType conv_type,
                                                               std::string_view target_id,
                                                               std::string_view channel_id) const;
  // The same up to `send_time` (at most the newest received message), which
  // becomes the read time; the counters are recounted from what stays
  // unread.
  asio::awaitable<DbResult<void>> clear_messages_unread_status_by_send_time(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::int64_t send_time) const;
  // Sets the received status from its stored bits, as set_received_status.
  asio::awaitable<DbResult<void>> set_message_read_status(std::int64_t id,
                                                          std::int16_t status) const;
  // The time up to which the peer has read the user's messages, or none.
  asio::awaitable<Result<std::optional<std::int64_t>>> get_read_receipt_time(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const;
  // The user's messages sent up to `read_time` (after `last_receipt_time`
  // when that is earlier, which then moves to `read_time`) become READ.
  asio::awaitable<DbResult<void>> set_read_receipt_status(ConversationType conv_type,
                                                          std::string_view target_id,
                                                          std::string_view channel_id,
                                                          std::int64_t read_time,
                                                          std::int64_t last_receipt_time) const;
  // The unread counts of the listed conversations (one listed twice counts
  // twice), or of every conversation for an empty list.
  asio::awaitable<DbResult<std::int64_t>> get_total_unread_count(
      std::vector<ConversationIdentifier> ids) const;

  // Message content, expansion, extra text and read-receipt information.
  // None moves a conversation; a message that is not stored is no error.

  // The content; with an object name also the kind, the search text, and
  // no more mention marks.
  asio::awaitable<DbResult<void>> set_message_content(std::int64_t id, std::string content,
                                                      std::string_view object_name,
                                                      std::string_view search) const;
  // Sets the local path in the stored media content of message `id` of that
  // conversation, and nothing else of its row; yields whether there was
  // such a message.
  asio::awaitable<DbResult<bool>> set_message_local_path(ConversationType conv_type,
                                                         std::string_view target_id,
                                                         std::string_view channel_id,
                                                         std::int64_t id, std::string path) const;
  // Sets the remote URL in the stored media content of message `id` of that
  // conversation, and `name` as its media name when it has none; nothing
  // else of its row. Yields whether there was such a message.
  asio::awaitable<DbResult<bool>> set_message_media_url(ConversationType conv_type,
                                                        std::string_view target_id,
                                                        std::string_view channel_id,
                                                        std::int64_t id, std::string url,
                                                        std::string name) const;
  asio::awaitable<DbResult<std::int64_t>> update_message_expansion(std::int64_t id,
                                                                   bool ext_supported,
                                                                   std::string_view ext_msg) const;
  // Writes stored kinds (flag Save or Count) back whole, found by client id;
  // the read-receipt information stays.
  asio::awaitable<DbResult<void>> update_messages(const std::vector<MessageBox>& messages) const;
  // By server uid (every message with it); an empty uid names none.
  asio::awaitable<DbResult<void>> update_message_read_receipt_info(std::string_view msg_uid,
                                                                   std::string_view json) const;
  // The same for a map, in one transaction.
  asio::awaitable<DbResult<void>> update_message_read_receipt_info_map(
      std::map<std::string, std::string> receipts) const;
  asio::awaitable<DbResult<void>> set_message_extra(std::int64_t id, std::string_view extra) const;

  // Pin and no-disturb state.

  // TargetNotFound without a conversation row.
  asio::awaitable<DbResult<bool>> get_conversation_pin_status(ConversationType conv_type,
                                                              std::string_view target_id,
                                                              std::string_view channel_id) const;
  // From the conversation's row, else from the target's settings;
  // TargetNotFound without either.
  asio::awaitable<DbResult<PushNotificationMuteLevel>> get_conversation_mute_level(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const;
  // Pins or unpins; yields the conversations whose row was written (created
  // pinned when missing, with `need_created`).
  asio::awaitable<DbResult<std::vector<ConversationIdentifier>>> pin_conversations(
      std::vector<ConversationIdentifier> ids, std::int64_t op_time, bool is_pinned,
      bool need_update_time, bool need_created) const;
  // Sets the level, all or nothing; yields the conversations.
  asio::awaitable<DbResult<std::vector<ConversationIdentifier>>> mute_conversations(
      std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level) const;
  // Applies pulled status changes in one transaction.
  asio::awaitable<DbResult<void>> sync_conversation_status_by_changed_items(
      std::vector<ConversationStatusChangeItem> items) const;

  // Local search. A keyword matches messages whose search text holds it as
  // a substring (ASCII letters in either case); every character of it,
  // "%", "_" and "/" included, matches only itself. Results come newest
  // first unless said otherwise; a count of 0 means no limit.

  // Messages of one conversation sent before `start_time` (0: from the
  // newest) whose search text holds `keyword`; an empty keyword matches
  // every message with a search text.
  asio::awaitable<DbResult<std::vector<MessageBox>>> search_local_messages(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::string_view keyword, std::int64_t count, std::int64_t start_time) const;
  // The same, among the messages of the given object names (all when empty).
  asio::awaitable<DbResult<std::vector<MessageBox>>> search_local_messages_by_object_name(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::string_view keyword, const std::vector<std::string>& object_names, std::int64_t count,
      std::int64_t start_time) const;
  // With `end_time` > 0: messages sent from `start_time` (when > 0) up to
  // `end_time`, both included; otherwise as search_local_messages. Skips
  // `offset` matches first.
  asio::awaitable<DbResult<std::vector<MessageBox>>> search_local_messages_by_time(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::string_view keyword, std::int64_t count, std::int64_t start_time, std::int64_t end_time,
      std::int64_t offset) const;
  // Messages of one conversation from `user_id` sent before `start_time`.
  asio::awaitable<DbResult<std::vector<MessageBox>>> search_local_messages_by_user_id(
      ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
      std::string_view user_id, std::int64_t count, std::int64_t start_time) const;
  // Messages whose type is one of `conv_types` (none when empty), whose
  // target, channel and object name are in their lists (any when a list is
  // empty; the lists are not read as pairs) and whose search text holds
  // `keyword` (any when empty). With `start_time` > 0 only messages sent
  // after it (ascending) or before it (descending); ascending gives the
  // oldest first.
  asio::awaitable<DbResult<std::vector<MessageBox>>> search_messages_by_multiple_conversations(
      const std::vector<ConversationType>& conv_types, const std::vector<std::string>& target_ids,
      const std::vector<std::string>& channel_ids, const std::vector<std::string>& object_names,
      std::string_view keyword, std::int64_t count, std::int64_t start_time, bool ascending) const;
  // The stored conversations of channel `channel_id` with messages whose
  // search text holds `keyword`, among the given types and object names
  // (all when a list is empty), the one with the newest match first; each
  // with its match count and its matching message of the largest id.
  asio::awaitable<DbResult<std::vector<ConversationSearchResult>>> search_local_conversations(
      std::string_view keyword, const std::vector<ConversationType>& conv_types,
      const std::vector<std::string>& object_names, std::string_view channel_id) const;

  // Chat-room key/values: each entry names its own room (`target_id`) and
  // key. Missing rows are never errors.

  // Stores the entries, replacing stored ones of the same room and key; all
  // or nothing.
  asio::awaitable<DbResult<void>> chatroom_add_kvs(std::vector<TableChatroomKv> entries) const;
  // Deletes the entries' room and key pairs; all or nothing.
  asio::awaitable<DbResult<void>> chatroom_delete_kvs(std::vector<TableChatroomKv> entries) const;
  // The stored entries of `room_id` among `keys`, in no particular order.
  asio::awaitable<DbResult<std::vector<TableChatroomKv>>> chatroom_get_kv_by_keys(
      std::string_view room_id, std::vector<std::string> keys) const;
  asio::awaitable<DbResult<std::vector<TableChatroomKv>>> chatroom_get_all_kvs(
      std::string_view room_id) const;
  // Deletes every entry of the room; its version stays.
  asio::awaitable<DbResult<void>> chatroom_clear_kv(std::string_view room_id) const;
  // Deletes the room's version; yields the number of rows deleted.
  asio::awaitable<DbResult<std::uint64_t>> chatroom_clear_kv_version(
      std::string_view room_id) const;
  // The version of the room's last synchronisation, 0 when none.
  asio::awaitable<DbResult<std::int64_t>> chatroom_get_kv_version_by_id(
      std::string_view room_id) const;
  // The stored version of each key, 0 for a key not stored, in key order.
  asio::awaitable<DbResult<std::vector<std::int64_t>>> chatroom_get_kv_version_by_key_vec(
      std::string_view room_id, std::vector<std::string> keys) const;
  // The entries that are new or whose version differs from the stored one.
  asio::awaitable<DbResult<std::vector<TableChatroomKv>>> chatroom_filter_changed_kvs(
      std::vector<TableChatroomKv> entries) const;
  // The entries whose room and key are stored.
  asio::awaitable<DbResult<std::vector<TableChatroomKv>>> chatroom_filter_deleted_kvs(
      std::vector<TableChatroomKv> entries) const;
  // Replaces every entry of `room_id` by `entries` and sets its version,
  // in one transaction. A key listed twice fails it, changing nothing.
  asio::awaitable<DbResult<void>> chatroom_sync_all_kvs(std::string_view room_id,
                                                        std::vector<TableChatroomKv> entries,
                                                        std::int64_t version) const;
  // Stores `changed`, then deletes `deleted` (so a key in both ends
  // deleted), then sets the room's version, in one transaction.
  asio::awaitable<DbResult<void>> chatroom_sync_changed_kvs(std::vector<TableChatroomKv> changed,
                                                            std::vector<TableChatroomKv> deleted,
                                                            std::string_view room_id,
                                                            std::int64_t version) const;

  // User settings: items keyed by (target, conversation type, key), and
  // the settings version of this database's user.

  // Stores the item (replacing value, version and status of a stored one),
  // then the version under this database's user id: two commits, the item
  // stays when the second fails.
  asio::awaitable<DbResult<void>> insert_user_setting(std::string_view target_id,
                                                      std::int32_t conv_type, std::string_view key,
                                                      std::string_view value, std::int64_t version,
                                                      std::int16_t status) const;
  asio::awaitable<DbResult<void>> delete_user_setting(std::string_view target_id,
                                                      std::int32_t conv_type,
                                                      std::string_view key) const;
  // A settings pull's changes in their order, each stored item with its
  // version under this database's user id, in one transaction: all or
  // nothing.
  asio::awaitable<DbResult<void>> apply_user_settings(std::vector<UserSettingChange> changes) const;
  asio::awaitable<DbResult<std::optional<std::string>>> get_user_setting(
      std::string_view target_id, std::int32_t conv_type, std::string_view key) const;
  // The stored version of `user_id` when above 0, else the largest item
  // version, else none.
  asio::awaitable<DbResult<std::optional<std::int64_t>>> get_user_setting_version(
      std::string_view user_id) const;

  // Public-service accounts: rows of vlt_user of the public-service types.

  // Stores the accounts; an account already stored takes the new name,
  // portrait, update time and settings and keeps the rest. All or nothing.
  asio::awaitable<DbResult<void>> insert_public_services(std::vector<TableUser> accounts) const;
  // The app public-service account `id`, or none.
  asio::awaitable<DbResult<std::optional<TableUser>>> get_public_service(std::string_view id) const;
  asio::awaitable<DbResult<bool>> is_public_service_exist(std::int32_t conv_type,
                                                          std::string_view id) const;
  // The account of the given types updated last, or none.
  asio::awaitable<DbResult<std::optional<TableUser>>> get_latest_public_service(
      std::vector<std::int32_t> conv_types) const;
  // Every app public-service account, the latest update first.
  asio::awaitable<DbResult<std::vector<TableUser>>> get_all_public_services() const;
  // Deletes every vlt_user row of the given types.
  asio::awaitable<DbResult<void>> clear_public_services(
      const std::vector<ConversationType>& conv_types) const;
  // Deletes the conversations and messages of the given types whose target
  // has no account row of its type; all or nothing.
  asio::awaitable<DbResult<void>> delete_invalid_public_service_data(
      const std::vector<ConversationType>& conv_types) const;
  // A public-service pull's accounts of the given types, in one
  // transaction: with `replace`, the rows of those types go first and the
  // conversations and messages of accounts no longer listed go after the
  // accounts are stored. All or nothing.
  asio::awaitable<DbResult<void>> sync_public_services(
      const std::vector<ConversationType>& conv_types, std::vector<TableUser> accounts,
      bool replace) const;

 private:
  DbSqlite(std::string user_id, std::weak_ptr<EngineContext> engine,
           std::shared_ptr<common::sql::ConnectionPool> pool,
           std::shared_ptr<logging::Logger> logger, BlockingPool& blocking);

  // The operation pattern (defined in db_job.h).
  template <class T>
  asio::awaitable<DbResult<T>> submit(Work<T> work, Written<T> written = nullptr) const;
  template <class T>
  asio::awaitable<DbResult<T>> fail(DbError error) const;
  // submit() for work that reads the engine context: EngineDropped, with no
  // statement run, once the engine is gone.
  template <class T>
  using EngineWork = UniqueFunction<DbResult<T>(common::sql::Connection&, const EngineContext&)>;
  template <class T>
  asio::awaitable<DbResult<T>> submit_with_engine(EngineWork<T> work) const;
  // The engine context, or EngineDropped (after its developer record).
  [[nodiscard]] DbResult<std::shared_ptr<EngineContext>> engine() const;

  std::string user_id_;
  std::weak_ptr<EngineContext> engine_;
  std::shared_ptr<common::sql::ConnectionPool> pool_;
  std::shared_ptr<logging::Logger> logger_;
  BlockingPool* blocking_;
  // The answered sends whose journal entries wait for the next write that
  // journals a send.
  std::shared_ptr<sqldb::AnsweredSends> answered_;
  // The store's failed writes, told when they start and when writing works
  // again.
  std::shared_ptr<common::sql::WriteFailures> write_failures_;
  // What cuts this copy's work short; none for the database's own.
  std::shared_ptr<const common::sql::Cut> cut_;
};

}  // namespace vlim
