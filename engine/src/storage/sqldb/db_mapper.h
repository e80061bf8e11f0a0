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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/database_status.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace asio = boost::asio;

namespace common::sql {
class Connection;
class ConnectionPool;
}  // namespace common::sql

namespace logging {
class Logger;
}

class BlockingPool;
class ConversationType;
class EngineContext;
struct MessageBox;
struct ConversationSearchResult;
struct TableChatroomKv;
struct TableUser;
template <class Sig>
class UniqueFunction;

inline constexpr std::string_view kEncryptedDbFileName = "storage.db";
inline constexpr std::string_view kPlainDbFileName = "storage";

// The SQLCipher key of a user's database: lower-case hex MD5 of the app key
// followed by the user id. Derived when needed, never stored or logged.
[[nodiscard]] std::string user_db_key(std::string_view app_key, std::string_view user_id);

// Writes `text` as a debug record of the engine's structured log under the
// tag "P-db_mapper-S" (content {"description": text}).
void db_mapper_log(logging::Logger& logger, std::string_view text);

class DbSqlite {
 public:
  // Work on the checked-out connection: the statements of one operation.
  template <class T>
  using Work = UniqueFunction<DbResult<T>(common::sql::Connection&)>;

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

 private:
  DbSqlite(std::string user_id, std::weak_ptr<EngineContext> engine,
           std::shared_ptr<common::sql::ConnectionPool> pool,
           std::shared_ptr<logging::Logger> logger, BlockingPool& blocking);

  // The operation pattern (defined in db_job.h).
  template <class T>
  asio::awaitable<DbResult<T>> submit(Work<T> work) const;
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
};

}  // namespace vlim
