// Conversation rows: existence, creation, the latest message with its time
// and the counters as messages arrive, and marking a conversation's
// messages read.

#include <algorithm>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/forever.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// 32-bit sums as the counters are stored: they wrap instead of overflowing.
std::int32_t add_i32(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(a) + b));
}

// The target's pin flag and no-disturb level from its settings row; a
// missing or unreadable row gives (false, 0).
std::pair<bool, std::int32_t> target_settings(sql::Connection& conn, const ConvKey& key) {
  static const std::string& text =
      common::forever<std::string>("SELECT " + qualified(kTableUser, "extra_column2") + ", " +
                                   qualified(kTableUser, "block_push") + " FROM `vlt_user` WHERE " +
                                   user_key_condition() + " LIMIT 1");
  auto row = query_first<std::tuple<bool, std::int32_t>>(conn, text, key.type, key.target_id,
                                                         key.channel_id);
  if (!row || !*row) return {false, 0};
  return {std::get<0>(**row), std::get<1>(**row)};
}

const std::string& newest_message_sql() {
  // Equal send times: the later stored message is the newer one.
  static const std::string& text = common::forever<std::string>(
      "SELECT " + qualified(kTableMessage, "id") + ", " + qualified(kTableMessage, "send_time") +
      " FROM `vlt_message` WHERE " + key_condition(kTableMessage) + " ORDER BY " +
      qualified(kTableMessage, "send_time") + " DESC, " + qualified(kTableMessage, "id") +
      " DESC LIMIT 1");
  return text;
}

// (id, send time) of newest_message_sql. An older generation's row may hold
// no send time, which reads as its default 0; a send time of another type
// reads as 0 too, and is named in `unreadable`.
struct NewestMessage {
  std::int64_t id = 0;
  std::int64_t send_time = 0;
  std::vector<std::string_view> unreadable;

  static sql::SqlResult<NewestMessage> read(const sql::Statement& stmt, int first) {
    auto id = stmt.get<std::int64_t>(first);
    if (!id) return std::unexpected(std::move(id.error()));
    NewestMessage row{.id = *id};
    read_field_or_default(stmt, first + 1, "send_time", row.send_time, row.unreadable);
    return row;
  }
};

// The conversation's newest stored message, if any. A send time of another
// type sorts above every number, so its row would stay the newest for ever:
// every such send time of the conversation is set to its default 0 (said
// once, as they read from then on) and the newest read again.
DbResult<std::optional<NewestMessage>> newest_message(sql::Connection& conn, const ConvKey& key) {
  auto newest = query_first<NewestMessage>(conn, newest_message_sql(), key.type, key.target_id,
                                           key.channel_id);
  if (!newest || !*newest || (*newest)->unreadable.empty()) return newest;
  static const std::string& repair = common::forever<std::string>(
      "UPDATE `vlt_message` SET `send_time` = 0 WHERE " + key_condition(kTableMessage) +
      " AND typeof(`send_time`) NOT IN ('integer', 'null')");
  auto repaired = exec(conn, repair, key.type, key.target_id, key.channel_id);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  common::dev_log::warn(kDbDefTarget,
                        "message rows repaired (type {}, target {}, channel {}, {} rows): "
                        "send_time could not be read and was set to its default 0",
                        key.type, common::debug_quote(key.target_id),
                        common::debug_quote(key.channel_id), *repaired);
  return query_first<NewestMessage>(conn, newest_message_sql(), key.type, key.target_id,
                                    key.channel_id);
}

// What the time update reads of a stored conversation row. A NULL reads as
// its column's default (the older generation's columns are nullable); a
// column holding a value of another type is named in `unreadable`, and the
// update rebuilds it.
struct StoredConversationTime {
  std::int64_t last_time = 0;
  std::int64_t latest_msg_id = -1;
  std::int32_t unread = 0;
  std::int32_t mention = 0;
  std::vector<std::string_view> unreadable;

  static sql::SqlResult<StoredConversationTime> read(const sql::Statement& stmt, int first) {
    StoredConversationTime row;
    const auto take = [&](int at, std::string_view column, auto& field) {
      read_field_or_default(stmt, first + at, column, field, row.unreadable);
    };
    take(0, "last_time", row.last_time);
    take(1, "latest_msgid", row.latest_msg_id);
    take(2, "unread_count", row.unread);
    take(3, "mention_count", row.mention);
    return row;
  }

  [[nodiscard]] bool unreadable_column(std::string_view column) const {
    return std::find(unreadable.begin(), unreadable.end(), column) != unreadable.end();
  }
};

DbResult<std::optional<StoredConversationTime>> select_conversation_time(sql::Connection& conn,
                                                                         const ConvKey& key) {
  static const std::string& select = common::forever<std::string>(
      "SELECT " + qualified(kTableConversation, "last_time") + ", " +
      qualified(kTableConversation, "latest_msgid") + ", " +
      qualified(kTableConversation, "unread_count") + ", " +
      qualified(kTableConversation, "mention_count") + " FROM `vlt_conversation` WHERE " +
      key_condition(kTableConversation) + " LIMIT 1");
  return query_first<StoredConversationTime>(conn, select, key.type, key.target_id, key.channel_id);
}

// A conversation row whose columns held values of another type was
// rewritten: the last time and the latest message from the message and the
// newest one stored, the counters from the stored messages. Said once, as
// the row reads again from now on.
void log_repair(const ConvKey& key, const std::vector<std::string_view>& columns) {
  std::string names;
  for (const auto column : columns) {
    if (!names.empty()) names += ", ";
    names += column;
  }
  common::dev_log::warn(kDbDefTarget,
                        "conversation row repaired (type {}, target {}, channel {}): {} could not "
                        "be read and was rebuilt from its messages",
                        key.type, common::debug_quote(key.target_id),
                        common::debug_quote(key.channel_id), names);
}

// The update of update_conversation_time from the row's stored values.
DbResult<void> apply_conversation_time(sql::Connection& conn, const ConvKey& key,
                                       const StoredConversationTime& stored,
                                       std::int64_t latest_msg_id, std::int64_t time,
                                       std::int32_t unread_increment,
                                       std::int32_t mention_increment, std::uint32_t option,
                                       std::string_view object_name) {
  const std::int64_t s_last = stored.last_time;
  const std::int64_t s_latest = stored.latest_msg_id;

  std::int64_t new_latest = latest_msg_id;
  std::int64_t new_last = time;
  if (s_last >= time) {
    if (object_name == kRecallNoticeObjectName && s_latest > 0) new_latest = s_latest;
    if ((option & kKeepNewerLatest) != 0 && s_latest > 0) {
      new_latest = s_latest;
      new_last = s_last;
    }
  }
  // A later last time (a pin, a sync) says nothing of which message is the
  // newest: the stored messages do.
  auto newest = get_message_latest_id_and_last_time(conn, key);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (newest->first != 0) {
    new_latest = newest->first;
    new_last = std::max(new_last, newest->second);
  }

  std::int32_t unread = add_i32(stored.unread, unread_increment);
  std::int32_t mention = add_i32(stored.mention, mention_increment);
  if (stored.unreadable_column("unread_count") || stored.unreadable_column("mention_count")) {
    // Counted again from the stored messages, which already hold those the
    // increments stand for.
    auto counted = count_unread_and_mentions(conn, key);
    if (!counted) return std::unexpected(std::move(counted.error()));
    if (stored.unreadable_column("unread_count")) unread = counted->first;
    if (stored.unreadable_column("mention_count")) mention = counted->second;
  }

  static const std::string& update = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `latest_msgid` = ?, `last_time` = ?, `unread_count` = ?, "
      "`mention_count` = ? WHERE " +
      key_condition(kTableConversation));
  auto updated = exec(conn, update, new_latest, new_last, unread, mention, key.type, key.target_id,
                      key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!stored.unreadable.empty()) log_repair(key, stored.unreadable);
  return {};
}

}  // namespace

DbResult<std::optional<TableConversation>> select_conversation_table(sql::Connection& conn,
                                                                     const ConvKey& key) {
  static const std::string& text = common::forever<std::string>(
      select_records<TableConversation>(key_condition(kTableConversation)) + " LIMIT 1");
  return query_first<TableConversation>(conn, text, key.type, key.target_id, key.channel_id);
}

DbResult<void> insert_conversation_table(sql::Connection& conn, const ConvKey& key,
                                         std::int64_t last_time, std::int64_t latest_msg_id,
                                         std::string_view title, std::int32_t unread_count,
                                         std::int32_t mention_count, std::int32_t mention_me_count,
                                         std::int32_t channel_type, std::int64_t first_unread_time,
                                         std::int64_t now) {
  const auto [is_top, level] = target_settings(conn, key);

  std::int64_t effective_latest = latest_msg_id;
  std::int64_t effective_time = last_time > 0 ? last_time : now;
  // A failed look-up counts as no message.
  auto newest = newest_message(conn, key);
  if (newest && *newest) {
    effective_latest = (*newest)->id;
    effective_time = std::max(last_time, (*newest)->send_time);
  }

  TableConversation row;
  row.target_id = key.target_id;
  row.conv_type = key.type;
  row.channel_id = key.channel_id;
  row.title = std::string(title);
  row.is_top = is_top;
  row.mute_level = level;
  row.last_time = effective_time;
  row.latest_msg_id = effective_latest;
  row.unread_count = unread_count;
  row.mention_count = mention_count;
  row.mention_me_count = mention_me_count;
  row.channel_type = channel_type;
  row.first_unread_time = first_unread_time;

  ColumnValues values;
  row.values(values);
  const std::string text = insert_sql(kTableConversation, values) +
                           " ON CONFLICT (`category_id`, `target_id`, `channel_id`) DO UPDATE SET "
                           "`latest_msgid` = ?, `last_time` = ?, `unread_count` = ?, "
                           "`mention_count` = ?, `mention_me_count` = ?, "
                           "`time_of_first_unread` = ?";
  auto done = exec(conn, text, values, effective_latest, effective_time, unread_count,
                   mention_count, mention_me_count, first_unread_time);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

DbResult<void> insert_or_update_conversation(
    sql::Connection& conn, const ConvKey& key, std::int64_t last_time, std::int64_t latest_msg_id,
    std::string_view title, std::int32_t unread_count, std::int32_t mention_count,
    std::int32_t mention_me_count, std::int32_t channel_type, std::int64_t first_unread_time,
    bool check_public_service, std::int64_t now) {
  // The update's own read of the row tells whether there is one.
  auto stored = select_conversation_time(conn, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    return apply_conversation_time(conn, key, **stored, latest_msg_id, last_time, unread_count,
                                   mention_count, kKeepNewerLatest, "");
  }

  std::optional<std::string> account_name;
  const bool service = key.type == ConversationType(ConversationType::PublicService).to_i32() ||
                       key.type == ConversationType(ConversationType::PushService).to_i32();
  if (check_public_service && service) {
    static const std::string& text =
        common::forever<std::string>(select_records<TableUser>(user_key_condition()) + " LIMIT 1");
    auto account = query_first<TableUser>(conn, text, key.type, key.target_id, key.channel_id);
    if (!account) return std::unexpected(std::move(account.error()));
    // A service the user does not follow gets no conversation; what it sent
    // is taken as read.
    if (!*account) return update_message_status(conn, key, 0);
    account_name = (*account)->user_name.value_or(std::string());
  }

  if (auto inserted = insert_conversation_table(conn, key, last_time, latest_msg_id, title,
                                                unread_count, mention_count, mention_me_count,
                                                channel_type, first_unread_time, now);
      !inserted) {
    return inserted;
  }
  if (account_name) {
    static const std::string& text = common::forever<std::string>(
        "UPDATE `vlt_conversation` SET `conversation_title` = ? WHERE " +
        key_condition(kTableConversation));
    auto updated = exec(conn, text, *account_name, key.type, key.target_id, key.channel_id);
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  return {};
}

DbResult<void> update_conversation_time(sql::Connection& conn, const ConvKey& key,
                                        std::int64_t latest_msg_id, std::int64_t time,
                                        std::int32_t unread_increment,
                                        std::int32_t mention_increment, std::uint32_t option,
                                        std::string_view object_name) {
  auto stored = select_conversation_time(conn, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Without a row the update changes nothing.
  return apply_conversation_time(conn, key, stored->value_or(StoredConversationTime{}),
                                 latest_msg_id, time, unread_increment, mention_increment, option,
                                 object_name);
}

DbResult<void> set_message_latest_id(sql::Connection& conn, const ConvKey& key,
                                     std::int64_t latest_msg_id, std::int64_t last_time) {
  if (key.type == ConversationType(ConversationType::UltraGroup).to_i32()) return {};
  if (latest_msg_id < 1) {
    static const std::string& text =
        common::forever<std::string>("UPDATE `vlt_conversation` SET `latest_msgid` = ? WHERE " +
                                     key_condition(kTableConversation));
    auto updated = exec(conn, text, latest_msg_id, key.type, key.target_id, key.channel_id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  }
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `latest_msgid` = ?, `last_time` = ? WHERE " +
      key_condition(kTableConversation));
  auto updated =
      exec(conn, text, latest_msg_id, last_time, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

DbResult<std::pair<std::int64_t, std::int64_t>> get_message_latest_id_and_last_time(
    sql::Connection& conn, const ConvKey& key) {
  auto newest = newest_message(conn, key);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return std::pair{(*newest)->id, (*newest)->send_time};
}

DbResult<void> latest_is_newest(sql::Connection& conn, const ConvKey& key) {
  auto newest = get_message_latest_id_and_last_time(conn, key);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (newest->first == 0) return {};
  // Never destroyed: statements may still run while the process exits.
  static const std::string& text = *new std::string(
      "UPDATE `vlt_conversation` SET `latest_msgid` = ?, `last_time` = max(`last_time`, ?) WHERE " +
      key_condition(kTableConversation));
  auto updated =
      exec(conn, text, newest->first, newest->second, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

DbResult<void> update_message_status(sql::Connection& conn, const ConvKey& key,
                                     std::int64_t send_time_bound) {
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_message` SET `read_status` = read_status | 1, `extra_column1` = ?, "
      "`extra_column3` = ?, `mention_me` = ? WHERE " +
      key_condition(kTableMessage) + " AND " + qualified(kTableMessage, "send_time") + " >= ?");
  auto updated =
      exec(conn, text, true, false, 0, key.type, key.target_id, key.channel_id, send_time_bound);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace sqldb

namespace sql = common::sql;

asio::awaitable<DbResult<bool>> DbSqlite::is_conversation_exist(ConversationType conv_type,
                                                                std::string_view target_id,
                                                                std::string_view channel_id) const {
  return submit<bool>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                          sql::Connection& conn) -> DbResult<bool> {
    static const std::string& text = common::forever<std::string>(
        "SELECT count(" + sqldb::qualified(kTableConversation, "target_id") +
        ") FROM `vlt_conversation` WHERE " + sqldb::key_condition(kTableConversation) + " LIMIT 1");
    auto count =
        sqldb::query_first<std::int64_t>(conn, text, key.type, key.target_id, key.channel_id);
    if (!count) return std::unexpected(std::move(count.error()));
    return count->value_or(0) > 0;
  });
}

asio::awaitable<DbResult<void>> DbSqlite::insert_conversation(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t last_time, std::int64_t latest_msg_id, std::string_view title,
    std::int32_t unread_count, std::int32_t mention_count, std::int32_t mention_me_count,
    std::int32_t channel_type, std::int64_t first_unread_time) const {
  db_mapper_log(*logger_, "insert_conversation: " + common::debug_quote(target_id));
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  const std::int64_t now = (*engine)->env().current_timestamp();
  return submit<void>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id), last_time,
                       latest_msg_id, title = std::string(title), unread_count, mention_count,
                       mention_me_count, channel_type, first_unread_time,
                       now](sql::Connection& conn) {
    return sqldb::insert_conversation_table(conn, key, last_time, latest_msg_id, title,
                                            unread_count, mention_count, mention_me_count,
                                            channel_type, first_unread_time, now);
  });
}

asio::awaitable<DbResult<void>> DbSqlite::set_conversation_time(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t latest_msg_id, std::int64_t time, std::int32_t unread_increment,
    std::int32_t mention_increment, std::uint32_t option, std::string_view object_name) const {
  db_mapper_log(*logger_, "set_conversation_time: " + common::debug_quote(target_id));
  return submit<void>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id), latest_msg_id,
                       time, unread_increment, mention_increment, option,
                       object_name = std::string(object_name)](sql::Connection& conn) {
    return sqldb::update_conversation_time(conn, key, latest_msg_id, time, unread_increment,
                                           mention_increment, option, object_name);
  });
}

asio::awaitable<DbResult<void>> DbSqlite::set_latest_message(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t latest_msg_id, std::int64_t time, std::string_view object_name) const {
  db_mapper_log(*logger_, "set_latest_message: " + common::debug_quote(target_id));
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  const std::int64_t now = (*engine)->env().current_timestamp();
  return submit<void>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id), latest_msg_id,
                       time, object_name = std::string(object_name), now](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      auto counted = sqldb::count_unread_and_mentions(conn, key);
      if (!counted) return std::unexpected(std::move(counted.error()));
      auto stored = sqldb::select_conversation_time(conn, key);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) {
        return sqldb::insert_conversation_table(conn, key, time, latest_msg_id, "", counted->first,
                                                counted->second, 0, 0, 0, now);
      }
      auto moved = sqldb::apply_conversation_time(conn, key, **stored, latest_msg_id, time, 0, 0, 0,
                                                  object_name);
      if (!moved) return moved;
      static const std::string& text = common::forever<std::string>(
          "UPDATE `vlt_conversation` SET `unread_count` = ?, `mention_count` = ? WHERE " +
          sqldb::key_condition(kTableConversation));
      auto updated = sqldb::exec(conn, text, counted->first, counted->second, key.type,
                                 key.target_id, key.channel_id);
      if (!updated) return std::unexpected(std::move(updated.error()));
      return DbResult<void>{};
    });
  });
}

}  // namespace vlim
