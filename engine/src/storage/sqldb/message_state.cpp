// Messages through their send and receive states: the batch insert with its
// conversations, the rewrite before sending, the server's answer, sent and
// received status with the unread counter, delivery reports, and the repair
// of sends a previous run left unfinished.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/debug_string.h"
#include "common/forever.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

constexpr std::int16_t kSending = static_cast<std::int16_t>(SentStatus::SENDING);
constexpr std::int16_t kFailed = static_cast<std::int16_t>(SentStatus::FAILED);
constexpr std::int16_t kSent = static_cast<std::int16_t>(SentStatus::SENT);
constexpr std::int16_t kReceived = static_cast<std::int16_t>(SentStatus::RECEIVED);
constexpr std::int16_t kRead = static_cast<std::int16_t>(SentStatus::READ);

struct BatchRow {
  TableMessage row;
  bool stored_before = false;  // found stored, not inserted by this batch
};

// One conversation the batch touches: its newest message (L, I) and how
// many unread messages the batch adds (C).
struct Group {
  ConvKey key;
  std::int64_t last_time = 0;
  std::int64_t latest_id = 0;
  std::int32_t unread = 0;
};

DbResult<void> apply_group(sql::Connection& conn, const Group& g) {
  static const std::string& select = common::forever<std::string>(
      "SELECT " + qualified(kTableConversation, "latest_msgid") + ", " +
      qualified(kTableConversation, "last_time") + ", " +
      qualified(kTableConversation, "unread_count") + " FROM `vlt_conversation` WHERE " +
      key_condition(kTableConversation) + " LIMIT 1");
  auto stored = query_first<std::tuple<std::int64_t, std::int64_t, std::int32_t>>(
      conn, select, g.key.type, g.key.target_id, g.key.channel_id);
  // The latest message is the newest one stored, whatever moved the last
  // time before (a pin or a sync may have moved it past this batch).
  auto newest = get_message_latest_id_and_last_time(conn, g.key);
  if (!newest) return std::unexpected(std::move(newest.error()));
  const auto newest_or = [&](std::int64_t latest, std::int64_t last) {
    if (newest->first == 0) return std::pair{latest, last};
    return std::pair{newest->first, std::max(last, newest->second)};
  };
  if (stored && *stored) {
    const auto [n, m, u] = **stored;
    // A row without a latest message (0, or the table's default -1) takes
    // the batch's.
    const auto [latest, last] =
        newest_or(g.last_time > m || n < 1 ? g.latest_id : n, std::max(m, g.last_time));
    const std::int64_t unread = std::int64_t{u} + g.unread;
    if (last != m || unread > 0 || latest != n) {
      static const std::string& update = common::forever<std::string>(
          "UPDATE `vlt_conversation` SET `last_time` = ?, `latest_msgid` = ?, `unread_count` = ? "
          "WHERE " +
          key_condition(kTableConversation));
      auto updated = exec(conn, update, last, latest, static_cast<std::int32_t>(unread), g.key.type,
                          g.key.target_id, g.key.channel_id);
      if (!updated) return std::unexpected(std::move(updated.error()));
    }
    return {};
  }
  // No row, or it could not be read: create it.
  const auto [latest, last] = newest_or(g.latest_id, g.last_time);
  TableConversation row;
  row.target_id = g.key.target_id;
  row.conv_type = g.key.type;
  row.channel_id = g.key.channel_id;
  row.last_time = last;
  row.latest_msg_id = latest;
  row.unread_count = g.unread;
  ColumnValues values;
  row.values(values);
  const std::string text = insert_sql(kTableConversation, values) +
                           " ON CONFLICT (`category_id`, `target_id`, `channel_id`) DO UPDATE SET "
                           "`last_time` = ?, `latest_msgid` = ?";
  auto inserted = exec(conn, text, values, last, latest);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// The batch insert of insert_messages, on the caller's transaction.
DbResult<std::vector<MessageBox>> insert_batch(sql::Connection& conn, const EngineContext& engine,
                                               std::vector<TableMessage> rows, bool skip_stored,
                                               bool include_stored) {
  static const std::string& by_uid = common::forever<std::string>(
      select_records<TableMessage>(qualified(kTableMessage, "extra_column5") + " = ?") +
      " LIMIT 1");
  std::vector<BatchRow> batch;
  batch.reserve(rows.size());
  std::vector<TableMessage> stored;
  std::unordered_set<std::int64_t> seen;  // ids inserted here or already listed as stored
  for (auto& row : rows) {
    if (auto going = look_at_cut(conn); !going) return std::unexpected(std::move(going.error()));
    // A message without a server uid cannot be recognised as stored: every
    // other uid-less message would match it.
    if (skip_stored && row.msg_uid && !row.msg_uid->empty()) {
      auto found = query_first<TableMessage>(conn, by_uid, *row.msg_uid);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        // A second copy of a message this batch stored is simply dropped.
        if (seen.insert((*found)->id).second) stored.push_back(std::move(**found));
        continue;
      }
    }
    auto id = insert_message_row(conn, row);
    if (!id) return std::unexpected(std::move(id.error()));
    row.id = *id;
    seen.insert(*id);
    batch.push_back({std::move(row), false});
  }
  if (include_stored) {
    for (auto& row : stored) batch.push_back({std::move(row), true});
  }

  std::vector<Group> groups;
  std::unordered_map<ConvKey, std::size_t, ConvKeyHash> index;
  for (const auto& entry : batch) {
    const TableMessage& row = entry.row;
    ConvKey key = ConvKey::of(row);
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back({std::move(key), row.send_time, row.id, 0});
    Group& g = groups[it->second];
    if (row.send_time >= g.last_time) {
      g.last_time = row.send_time;
      g.latest_id = row.id;
    }
    // A message stored before was counted when it was stored.
    if (!entry.stored_before && row.counts_as_unread()) ++g.unread;
  }
  for (const auto& g : groups) {
    if (auto applied = apply_group(conn, g); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }

  std::vector<MessageBox> out;
  out.reserve(batch.size());
  for (const auto& entry : batch) {
    if (auto going = look_at_cut(conn); !going) return std::unexpected(std::move(going.error()));
    out.push_back(MessageBox::from_db(engine, entry.row));
  }
  std::stable_sort(out.begin(), out.end(), [](const MessageBox& a, const MessageBox& b) {
    return a.sent_time < b.sent_time;
  });
  return out;
}

std::string deliver_reports_debug(const std::vector<PrivateMessageDeliverInfo>& reports) {
  std::string out = "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    if (i > 0) out += ", ";
    out += fmt::format(
        "PrivateMessageDeliverInfo {{ message_uid: {}, time: {}, target_id: {}, object_name: {} }}",
        common::debug_quote(r.message_uid), r.time, common::debug_quote(r.target_id),
        common::debug_quote(r.object_name));
  }
  return out + "]";
}

}  // namespace

}  // namespace sqldb

namespace sql = common::sql;

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::insert_messages(
    const std::vector<MessageBox>& messages, bool skip_stored, bool include_stored) const {
  std::vector<TableMessage> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages) {
    // Converted under the database's read hold: a cut ends it here too.
    if (cut_ && cut_->is_cut()) {
      return fail<std::vector<MessageBox>>(DbError::of(DbError::Kind::Cut));
    }
    auto row = TableMessage::try_from(m);
    if (!row) return fail<std::vector<MessageBox>>(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  auto engine = this->engine();
  if (!engine) return fail<std::vector<MessageBox>>(std::move(engine.error()));
  return submit<std::vector<MessageBox>>([engine = std::move(*engine), rows = std::move(rows),
                                          skip_stored,
                                          include_stored](sql::Connection& conn) mutable {
    return db_transaction(conn, [&] {
      return sqldb::insert_batch(conn, *engine, std::move(rows), skip_stored, include_stored);
    });
  });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::update_message_with_id(
    std::int64_t id, SentStatus status, bool ext_supported, std::string_view ext_msg,
    std::string_view content, Written<std::int64_t> written) const {
  return submit<std::int64_t>(
      [id, status = static_cast<std::int16_t>(status), ext_supported,
       ext_msg = std::string(ext_msg), content = std::string(content),
       answered = answered_](sql::Connection& conn) -> DbResult<std::int64_t> {
        std::vector<std::int64_t> swept;
        auto stored = db_transaction(conn, [&]() -> DbResult<std::int64_t> {
          static const std::string& text = common::forever<std::string>(
              "UPDATE `vlt_message` SET `send_status` = ?, `ext_support` = ?, `ext_msg` = ?, "
              "`content` = ? WHERE " +
              sqldb::qualified(kTableMessage, "id") + " = ?");
          auto updated =
              sqldb::exec(conn, text, status, ext_supported ? 1 : 0, ext_msg, content, id);
          if (!updated) return std::unexpected(std::move(updated.error()));
          // A row deleted since its caller read it is not written back, and
          // its id enters no journal.
          if (*updated == 0) return std::int64_t{0};
          if (status == sqldb::kSending) {
            sqldb::journal_add(conn, id);
            swept = sqldb::sweep_answered(conn, *answered);
          }
          return id;
        });
        if (stored) answered->forget(swept);
        return stored;
      },
      std::move(written));
}

namespace {

// The server's answer to a send on row `id` of the conversation `key`; true
// when the row took it. Its journal entry leaves with a later write (see
// AnsweredSends).
DbResult<bool> record_send_result(sql::Connection& conn, const sqldb::ConvKey& key, std::int64_t id,
                                  std::int64_t send_time, std::string_view msg_uid,
                                  std::int16_t status) {
  // The row must be of the conversation the result is for: an id that
  // names another conversation's message changes nothing.
  static const std::string& message = common::forever<std::string>(
      "UPDATE `vlt_message` SET `send_status` = ?, `send_time` = ?, `extra_column5` = ? WHERE " +
      sqldb::qualified(kTableMessage, "id") + " = ? AND " + sqldb::key_filter(kTableMessage));
  auto updated = sqldb::exec(conn, message, status, send_time, msg_uid, id, key.type, key.target_id,
                             key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated == 0) return false;
  // The conversation takes the answer's time. The message now has the
  // server's time: it may have become the newest (stored by a clock behind
  // the server's, or in the same millisecond as a received one), or a newer
  // one may be stored already; the latest message is the newest, and the
  // last time no earlier than its time.
  auto newest = sqldb::get_message_latest_id_and_last_time(conn, key);
  if (!newest) return std::unexpected(std::move(newest.error()));
  const bool any = newest->first != 0;
  static const std::string& conversation = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `last_time` = ?, `latest_msgid` = coalesce(?, "
      "`latest_msgid`) WHERE " +
      sqldb::key_condition(kTableConversation));
  auto moved =
      sqldb::exec(conn, conversation, any ? std::max(send_time, newest->second) : send_time,
                  any ? std::optional<std::int64_t>(newest->first) : std::nullopt, key.type,
                  key.target_id, key.channel_id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return true;
}

}  // namespace

asio::awaitable<DbResult<std::int64_t>> DbSqlite::update_send_message_result(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t id, std::int64_t send_time, std::string_view msg_uid, SentStatus status) const {
  return submit<std::int64_t>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id), id, send_time,
       msg_uid = std::string(msg_uid), status = static_cast<std::int16_t>(status),
       answered = answered_](sql::Connection& conn) -> DbResult<std::int64_t> {
        auto recorded = record_send_result(conn, key, id, send_time, msg_uid, status);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        if (*recorded) answered->add(id);
        return id;
      });
}

asio::awaitable<DbResult<void>> DbSqlite::write_send_acks(std::vector<SendAck> acks,
                                                          UniqueFunction<void(bool)> done) const {
  return submit<void>([acks = std::move(acks), done = std::move(done),
                       answered = answered_](sql::Connection& conn) mutable -> DbResult<void> {
    std::vector<std::int64_t> taken;
    auto written = db_transaction(conn, [&]() -> DbResult<void> {
      for (const SendAck& ack : acks) {
        const sqldb::ConvKey key{ack.conv_type, ack.target_id, ack.channel_id};
        auto recorded =
            record_send_result(conn, key, ack.message_id, ack.send_time, ack.msg_uid, sqldb::kSent);
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        if (*recorded) taken.push_back(ack.message_id);
      }
      return {};
    });
    if (written) {
      for (const std::int64_t id : taken) answered->add(id);
    }
    if (done) done(written.has_value());
    return written;
  });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::set_sent_status(std::int64_t id,
                                                                  SentStatus status) const {
  return submit<std::int64_t>(
      [id, status = static_cast<std::int16_t>(status)](sql::Connection& conn) {
        return db_transaction(conn, [&]() -> DbResult<std::int64_t> {
          static const std::string& text =
              common::forever<std::string>("UPDATE `vlt_message` SET `send_status` = ? WHERE " +
                                           sqldb::qualified(kTableMessage, "id") + " = ?");
          auto updated = sqldb::exec(conn, text, status, id);
          if (!updated) return std::unexpected(std::move(updated.error()));
          if (status == sqldb::kSending) {
            sqldb::journal_add(conn, id);
          } else {
            sqldb::journal_remove(conn, id);
          }
          return id;
        });
      });
}

namespace sqldb {

DbResult<bool> set_own_sent_status_row(sql::Connection& conn, const ConvKey& key, std::int64_t id,
                                       std::int16_t status) {
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_message` SET `send_status` = ? WHERE " + qualified(kTableMessage, "id") +
      " = ? AND " + key_filter(kTableMessage) + " AND " +
      qualified(kTableMessage, "message_direction") + " = 0");
  auto updated = exec(conn, text, status, id, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated == 0) return false;
  if (status == kSending) {
    journal_add(conn, id);
  } else {
    journal_remove(conn, id);
  }
  return true;
}

DbResult<bool> rewrite_own_sent_row(sql::Connection& conn, const ConvKey& key, std::int64_t id,
                                    std::int16_t status, bool ext_supported,
                                    std::string_view ext_msg, std::string_view content) {
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_message` SET `ext_support` = ?, `ext_msg` = ?, `content` = ? WHERE " +
      qualified(kTableMessage, "id") + " = ? AND " + key_filter(kTableMessage) + " AND " +
      qualified(kTableMessage, "message_direction") + " = 0");
  auto updated = exec(conn, text, ext_supported ? 1 : 0, ext_msg, content, id, key.type,
                      key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated == 0) return false;
  return set_own_sent_status_row(conn, key, id, status);
}

}  // namespace sqldb

asio::awaitable<DbResult<bool>> DbSqlite::set_own_sent_status(ConversationType conv_type,
                                                              std::string_view target_id,
                                                              std::string_view channel_id,
                                                              std::int64_t id, SentStatus status,
                                                              Written<bool> written) const {
  return submit<bool>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id), id,
       status = static_cast<std::int16_t>(status)](sql::Connection& conn) {
        return db_transaction(
            conn, [&] { return sqldb::set_own_sent_status_row(conn, key, id, status); });
      },
      std::move(written));
}

asio::awaitable<DbResult<void>> DbSqlite::set_received_status(std::int64_t id,
                                                              ReceivedStatus status) const {
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  return submit<void>([engine = std::move(*engine), id,
                       bits = static_cast<std::int16_t>(status.to_bits())](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::set_received_bits(conn, *engine, id, bits); });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::set_message_deliver_time(
    std::string target_id, std::string channel_id,
    const std::vector<PrivateMessageDeliverInfo>& reports) const {
  db_mapper_log(*logger_, "set_message_deliver_time: " + sqldb::deliver_reports_debug(reports));
  struct Update {
    std::string uid;
    std::int64_t time;
  };
  std::vector<Update> updates;
  updates.reserve(reports.size());
  for (const auto& r : reports) {
    // An empty uid would name every message the server has not numbered; a
    // report naming another peer is not of this conversation (one that
    // names none is).
    if (r.message_uid.empty() || (!r.target_id.empty() && r.target_id != target_id)) continue;
    updates.push_back({r.message_uid, r.time});
  }
  return submit<void>([target_id = std::move(target_id), channel_id = std::move(channel_id),
                       updates = std::move(updates)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      // A report speaks only of what the user sent in its conversation, and
      // a late one never takes a read message back to delivered.
      static const std::string& text = common::forever<std::string>(
          "UPDATE `vlt_message` SET `send_status` = ?, `receive_time` = ? WHERE " +
          sqldb::qualified(kTableMessage, "extra_column5") + " = ? AND " +
          sqldb::qualified(kTableMessage, "category_id") + " = ? AND " +
          sqldb::qualified(kTableMessage, "target_id") + " = ? AND " +
          sqldb::qualified(kTableMessage, "channel_id") + " = ? AND " +
          sqldb::qualified(kTableMessage, "message_direction") + " = ? AND " +
          sqldb::qualified(kTableMessage, "send_status") + " < ?");
      for (const auto& u : updates) {
        auto updated = sqldb::exec(conn, text, sqldb::kReceived, u.time, u.uid,
                                   ConversationType(ConversationType::Private).to_i32(), target_id,
                                   channel_id, false, sqldb::kRead);
        if (!updated) return std::unexpected(std::move(updated.error()));
      }
      return {};
    });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::set_message_delete_time(std::int64_t id,
                                                                  std::int64_t delete_time) const {
  return submit<void>([id, delete_time](sql::Connection& conn) -> DbResult<void> {
    static const std::string& text =
        common::forever<std::string>("UPDATE `vlt_message` SET `delete_time` = ? WHERE " +
                                     sqldb::qualified(kTableMessage, "id") + " = ?");
    auto updated = sqldb::exec(conn, text, delete_time, id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  });
}

asio::awaitable<DbResult<std::optional<std::int64_t>>> DbSqlite::get_message_delete_time(
    std::int64_t id) const {
  return submit<std::optional<std::int64_t>>([id](sql::Connection& conn) {
    static const std::string& text =
        common::forever<std::string>("SELECT `delete_time` FROM `vlt_message` WHERE " +
                                     sqldb::qualified(kTableMessage, "id") + " = ?");
    return sqldb::query_first<std::int64_t>(conn, text, id);
  });
}

asio::awaitable<DbResult<void>> DbSqlite::default_operate_after_open(
    std::vector<std::int64_t> kept) const {
  db_mapper_log(*logger_, "default operate after open databases");
  return submit<void>([kept = sqldb::id_array(kept)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      // One statement whatever the journal's length (no bound-parameter
      // limit to run into).
      static const std::string& text = common::forever<std::string>(
          "UPDATE `vlt_message` SET `send_status` = ? WHERE " +
          sqldb::qualified(kTableMessage, "id") +
          " IN (SELECT `vlt_message_tmp`.`msgid` FROM `vlt_message_tmp`) AND " +
          sqldb::qualified(kTableMessage, "id") + " NOT IN (SELECT value FROM json_each(?)) AND " +
          sqldb::qualified(kTableMessage, "send_status") + " = ?");
      auto updated = sqldb::exec(conn, text, sqldb::kFailed, kept, sqldb::kSending);
      if (!updated) return std::unexpected(std::move(updated.error()));
      (void)conn.execute(
          "DELETE FROM `vlt_message_tmp` WHERE `msgid` NOT IN (SELECT value FROM json_each(?))",
          kept);
      return {};
    });
  });
}

}  // namespace vlim
