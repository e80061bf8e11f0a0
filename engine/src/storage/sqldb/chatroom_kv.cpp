// The local copy of chat-room key/value entries (vlt_status) and the version
// of each room's last synchronisation (vlt_status_version).
//
// Versions are compared only for equality, by the change filter; the room
// version is whatever the last synchronisation brought, even a lower one.
// Zero stands for "no version".

#include <vector>

#include "common/forever.h"
#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"

namespace vlim {

namespace {

namespace sql = common::sql;

std::string status_column(std::string_view column) {
  return sqldb::qualified(kTableStatus, column);
}

// The condition on one entry's room and key.
const std::string& entry_condition() {
  // The placeholders stand in the order room, key: every statement built on this condition binds
  // the room id first and the key second.
  static const std::string& text = common::forever<std::string>(
      status_column("target_id") + " = ? AND " + status_column("key") + " = ?");
  return text;
}

// One record written with `verb` ("INSERT INTO", "REPLACE INTO").
template <class Record>
DbResult<void> write_record(sql::Connection& conn, const Record& record, std::string_view verb) {
  // The statement's columns and the bound values both come from this one list, which the record
  // fills itself, so the two stay in step.
  sqldb::ColumnValues values;
  record.values(values);
  if (auto ran = sqldb::exec(conn, sqldb::insert_sql(Record::kTable, values, verb), values); !ran) {
    return std::unexpected(ran.error());
  }
  return {};
}

// Writes every entry in list order; the first failure stops it.
DbResult<void> write_kvs(sql::Connection& conn, const std::vector<TableChatroomKv>& entries,
                         std::string_view verb) {
  // Entries written before a failure are undone only by the transaction that the callers put
  // around this; run on its own it would leave a part of the list in the table.
  for (const auto& entry : entries) {
    if (auto written = write_record(conn, entry, verb); !written) return written;
  }
  return {};
}

// Deletes by room and key alone: the version in the listed entry is not compared, so a stored
// entry goes even when its version differs. An entry that is not stored deletes no row and is no
// error.
DbResult<void> delete_kvs(sql::Connection& conn, const std::vector<TableChatroomKv>& entries) {
  static const std::string& text =
      common::forever<std::string>("DELETE FROM `vlt_status` WHERE " + entry_condition());
  for (const auto& entry : entries) {
    if (auto ran = conn.execute(text, entry.target_id, entry.key); !ran) {
      return std::unexpected(db_error_from_sql(ran.error()));
    }
  }
  return {};
}

// The stored version of one room and key, or none.
DbResult<std::optional<std::int64_t>> stored_key_version(sql::Connection& conn,
                                                         std::string_view room_id,
                                                         std::string_view key) {
  static const std::string& text =
      common::forever<std::string>("SELECT " + status_column("version") +
                                   " FROM `vlt_status` WHERE " + entry_condition() + " LIMIT 1");
  // Two layers: the outer result tells whether the query ran, the inner optional whether a row
  // matched. Only the first becomes an error, so callers can tell a missing entry from one stored
  // with version 0.
  auto version = conn.query_optional<std::int64_t>(text, room_id, key);
  if (!version) return std::unexpected(db_error_from_sql(version.error()));
  return *version;
}

// A null `keys` selects the whole room. An empty list is not the same as null: the key condition
// is still added. No order is asked for, so callers must not expect the rows in the order of
// `keys`.
DbResult<std::vector<TableChatroomKv>> select_kvs(sql::Connection& conn, std::string_view room_id,
                                                  const std::vector<std::string>* keys) {
  std::string text = "SELECT " + select_columns<TableChatroomKv>() + " FROM `vlt_status` WHERE " +
                     status_column("target_id") + " = ?";
  sqldb::SqlValues params = {std::string(room_id)};
  if (keys != nullptr) {
    // The parameters follow the text: for room r1 and the keys a and b they are r1, a, b. The text
    // depends on the number of keys, so it is built on each call instead of being kept in a
    // static.
    text += " AND " + sqldb::in_list(kTableStatus, "key", keys->size());
    params.insert(params.end(), keys->begin(), keys->end());
  }
  return sqldb::query_rows<TableChatroomKv>(conn, text, params);
}

// Deletes by the room id, giving the number of rows deleted.
DbResult<std::uint64_t> delete_room_rows(sql::Connection& conn, std::string_view table,
                                         std::string_view room_id) {
  // A table name cannot be a bound parameter, so it becomes part of the text: pass only the table
  // constants here, never outside input. The room id is bound.
  const std::string text = "DELETE FROM `" + std::string(table) + "` WHERE " +
                           sqldb::qualified(table, "target_id") + " = ?";
  auto deleted = conn.execute(text, room_id);
  if (!deleted) return std::unexpected(db_error_from_sql(deleted.error()));
  return static_cast<std::uint64_t>(*deleted);
}

// The entries `keep` says yes to, in input order; reads only.
template <class Keep>
DbResult<std::vector<TableChatroomKv>> filter_kvs(sql::Connection& conn,
                                                  std::vector<TableChatroomKv> entries, Keep keep) {
  // One transaction around the look-ups lets them all judge against the same state of the table.
  // As nothing is written between them, an entry listed twice gets the same stored version both
  // times.
  return db_transaction(conn, [&]() -> DbResult<std::vector<TableChatroomKv>> {
    std::vector<TableChatroomKv> kept;
    for (auto& entry : entries) {
      auto stored = stored_key_version(conn, entry.target_id, entry.key);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // `keep` must see the entry before it is moved into the result.
      if (keep(entry, *stored)) kept.push_back(std::move(entry));
    }
    return kept;
  });
}

}  // namespace

asio::awaitable<DbResult<void>> DbSqlite::chatroom_add_kvs(
    std::vector<TableChatroomKv> entries) const {
  return submit<void>([entries = std::move(entries)](sql::Connection& conn) {
    // REPLACE overwrites the stored entry of the same room and key whatever its version, so of a
    // key listed twice the last one stays. The room's own version is not touched.
    return db_transaction(conn, [&] { return write_kvs(conn, entries, "REPLACE INTO"); });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::chatroom_delete_kvs(
    std::vector<TableChatroomKv> entries) const {
  return submit<void>([entries = std::move(entries)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return delete_kvs(conn, entries); });
  });
}

asio::awaitable<DbResult<std::vector<TableChatroomKv>>> DbSqlite::chatroom_get_kv_by_keys(
    std::string_view room_id, std::vector<std::string> keys) const {
  // This function is no coroutine: the room id is copied during the call itself, so the caller's
  // view need not outlive the call, even if the awaitable is awaited later.
  return submit<std::vector<TableChatroomKv>>(
      [room = std::string(room_id), keys = std::move(keys)](sql::Connection& conn) {
        return select_kvs(conn, room, &keys);
      });
}

asio::awaitable<DbResult<std::vector<TableChatroomKv>>> DbSqlite::chatroom_get_all_kvs(
    std::string_view room_id) const {
  return submit<std::vector<TableChatroomKv>>([room = std::string(room_id)](sql::Connection& conn) {
    return select_kvs(conn, room, nullptr);
  });
}

// Clears the entries only. The room's version row stays, so chatroom_get_kv_version_by_id goes on
// giving the old version until chatroom_clear_kv_version removes it.
asio::awaitable<DbResult<void>> DbSqlite::chatroom_clear_kv(std::string_view room_id) const {
  return submit<void>([room = std::string(room_id)](sql::Connection& conn) -> DbResult<void> {
    auto deleted = delete_room_rows(conn, kTableStatus, room);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

asio::awaitable<DbResult<std::uint64_t>> DbSqlite::chatroom_clear_kv_version(
    std::string_view room_id) const {
  return submit<std::uint64_t>([room = std::string(room_id)](sql::Connection& conn) {
    // A room without a version row gives 0, not an error.
    return delete_room_rows(conn, kTableStatusVersion, room);
  });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::chatroom_get_kv_version_by_id(
    std::string_view room_id) const {
  return submit<std::int64_t>(
      [room = std::string(room_id)](sql::Connection& conn) -> DbResult<std::int64_t> {
        static const std::string& text = common::forever<std::string>(
            "SELECT " + sqldb::qualified(kTableStatusVersion, "version") +
            " FROM `vlt_status_version` WHERE " +
            sqldb::qualified(kTableStatusVersion, "target_id") + " = ? LIMIT 1");
        auto version = conn.query_optional<std::int64_t>(text, room);
        if (!version) return std::unexpected(db_error_from_sql(version.error()));
        // A room that has no version row and one stored with version 0 look the same to the
        // caller.
        return version->value_or(0);
      });
}

asio::awaitable<DbResult<std::vector<std::int64_t>>> DbSqlite::chatroom_get_kv_version_by_key_vec(
    std::string_view room_id, std::vector<std::string> keys) const {
  using R = std::vector<std::int64_t>;
  return submit<R>([room = std::string(room_id), keys = std::move(keys)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<R> {
      R versions;
      versions.reserve(keys.size());
      for (const auto& key : keys) {
        auto stored = stored_key_version(conn, room, key);
        if (!stored) return std::unexpected(std::move(stored.error()));
        // Exactly one version per key, in the order asked: with a stored at 7, b missing and c at
        // 9, the keys a, b, c give 7, 0, 9.
        versions.push_back(stored->value_or(0));
      }
      return versions;
    });
  });
}

asio::awaitable<DbResult<std::vector<TableChatroomKv>>> DbSqlite::chatroom_filter_changed_kvs(
    std::vector<TableChatroomKv> entries) const {
  return submit<std::vector<TableChatroomKv>>(
      [entries = std::move(entries)](sql::Connection& conn) mutable {
        // The job is `mutable` so that the captured list can be moved out; the kept entries then
        // reach the result without a copy.
        return filter_kvs(conn, std::move(entries),
                          [](const TableChatroomKv& entry, std::optional<std::int64_t> stored) {
                            // With 5 stored, an entry of version 5 is dropped, while 6 and also 4
                            // are kept; an entry not stored yet is kept too.
                            return !stored || *stored != entry.version;
                          });
      });
}

asio::awaitable<DbResult<std::vector<TableChatroomKv>>> DbSqlite::chatroom_filter_deleted_kvs(
    std::vector<TableChatroomKv> entries) const {
  return submit<std::vector<TableChatroomKv>>(
      [entries = std::move(entries)](sql::Connection& conn) mutable {
        return filter_kvs(conn, std::move(entries),
                          [](const TableChatroomKv&, std::optional<std::int64_t> stored) {
                            // Only presence counts, not the version: what remains are the entries
                            // whose deletion would really remove a row.
                            return stored.has_value();
                          });
      });
}

asio::awaitable<DbResult<void>> DbSqlite::chatroom_sync_all_kvs(
    std::string_view room_id, std::vector<TableChatroomKv> entries, std::int64_t version) const {
  // Inside the braces `version` is still the number passed in; in the job's body the name means
  // the whole record, room id included.
  return submit<void>([version = TableChatroomKvVersion{std::string(room_id), version},
                       entries = std::move(entries)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      // The old rows must go first, or the plain inserts below would collide with them. Only rows
      // of `room_id` are cleared, so the entries must belong to that room. An empty list leaves
      // the room without entries but still records the version.
      if (auto cleared = delete_room_rows(conn, kTableStatus, version.target_id); !cleared) {
        return std::unexpected(std::move(cleared.error()));
      }
      // Plain inserts: a key listed twice fails the whole synchronisation.
      if (auto written = write_kvs(conn, entries, "INSERT INTO"); !written) return written;
      // Written in the same transaction as the entries, so the stored version never speaks for
      // entries that failed to be stored.
      return write_record(conn, version, "REPLACE INTO");
    });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::chatroom_sync_changed_kvs(
    std::vector<TableChatroomKv> changed, std::vector<TableChatroomKv> deleted,
    std::string_view room_id, std::int64_t version) const {
  return submit<void>([version = TableChatroomKvVersion{std::string(room_id), version},
                       changed = std::move(changed),
                       deleted = std::move(deleted)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      if (auto written = write_kvs(conn, changed, "REPLACE INTO"); !written) return written;
      // Deletions run after the writes: a key present in both lists ends up deleted.
      if (auto removed = delete_kvs(conn, deleted); !removed) return removed;
      // Reached also when both lists are empty, so a synchronisation that brought no entries still
      // moves the room to the new version.
      return write_record(conn, version, "REPLACE INTO");
    });
  });
}

}  // namespace vlim
