// Pin and no-disturb state of conversations: read, written after the
// server accepted a change, and synchronised from pulled status changes.
// Each setting is kept twice: on the conversation's row when there is one,
// and on the target's settings row in `vlt_user`, from which a conversation
// created later takes it.

#include <algorithm>

#include "common/forever.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// Creates the target's settings row with the pin flag (level 0), or sets
// the flag of the one there.
DbResult<std::int64_t> upsert_pin(sql::Connection& conn, const ConvKey& key, bool pinned) {
  // The values go in the order of the column list, target before type, unlike the order
  // key_condition takes. On a conflict only the pin flag changes, so a level stored earlier by
  // upsert_level survives.
  static constexpr std::string_view text =
      "INSERT INTO `vlt_user` (`user_id`, `category_id`, `channel_id`, `block_push`, "
      "`extra_column1`, `extra_column2`, `extra_column3`) VALUES (?, ?, ?, 0, 0, ?, 0) "
      "ON CONFLICT (`user_id`, `category_id`, `channel_id`) DO UPDATE SET `extra_column2` = ?";
  return exec(conn, text, key.target_id, key.type, key.channel_id, pinned, pinned);
}

// The same for the no-disturb level (pin flag false).
DbResult<std::int64_t> upsert_level(sql::Connection& conn, const ConvKey& key, std::int32_t level) {
  // On a conflict only `block_push` changes, so the pin flag set by upsert_pin survives. The level
  // is bound twice, once for the insert and once for the update.
  static constexpr std::string_view text =
      "INSERT INTO `vlt_user` (`user_id`, `category_id`, `channel_id`, `block_push`, "
      "`extra_column1`, `extra_column2`, `extra_column3`) VALUES (?, ?, ?, ?, 0, 0, 0) "
      "ON CONFLICT (`user_id`, `category_id`, `channel_id`) DO UPDATE SET `block_push` = ?";
  return exec(conn, text, key.target_id, key.type, key.channel_id, level, level);
}

// A missing settings row and a failed query both give 0, so a caller cannot tell them apart from a
// stored level of 0.
std::int32_t settings_level(sql::Connection& conn, const ConvKey& key) {
  static const std::string& text =
      common::forever<std::string>("SELECT " + qualified(kTableUser, "block_push") +
                                   " FROM `vlt_user` WHERE " + user_key_condition() + " LIMIT 1");
  auto level = query_first<std::int32_t>(conn, text, key.type, key.target_id, key.channel_id);
  return level && *level ? **level : 0;
}

// True only when the write to the conversation's row succeeded. The settings row is written in any
// case and its result ignored, so false can also mean that the flag was kept there alone, for a
// conversation that does not exist and was not to be created.
bool pin_one(sql::Connection& conn, const ConvKey& key, std::int64_t op_time, bool pinned,
             bool need_update_time, bool need_created) {
  static const std::string& count =
      common::forever<std::string>("SELECT count(*) FROM `vlt_conversation` WHERE " +
                                   key_condition(kTableConversation) + " LIMIT 1");
  auto n = query_first<std::int64_t>(conn, count, key.type, key.target_id, key.channel_id);
  // A failed count is taken as no row; the insert further down copes with a row that is there
  // after all.
  const bool exists = n && *n && **n > 0;

  std::int64_t last = op_time;
  std::int64_t latest = 0;
  if (auto newest = get_message_latest_id_and_last_time(conn, key); newest && newest->first != 0) {
    // Pinning never puts the conversation before its newest message: with op_time 1000 and a
    // newest message at 1500, last becomes 1500; with the message at 800 it stays 1000. An id of 0
    // means no message, and op_time stands.
    last = std::max(newest->second, op_time);
    latest = newest->first;
  }
  (void)upsert_pin(conn, key, pinned);

  if (exists) {
    static const std::string& with_time = common::forever<std::string>(
        "UPDATE `vlt_conversation` SET `is_top` = ?, `last_time` = ? WHERE " +
        key_condition(kTableConversation));
    static const std::string& pin_only = common::forever<std::string>(
        "UPDATE `vlt_conversation` SET `is_top` = ? WHERE " + key_condition(kTableConversation));
    // Unpinning leaves `last_time` alone whatever need_update_time says, so the conversation keeps
    // its time when the flag is cleared.
    if (!pinned || !need_update_time) {
      return exec(conn, pin_only, pinned, key.type, key.target_id, key.channel_id).has_value();
    }
    // The flag is bound as true because the branch above has taken every unpin. latest_is_newest
    // runs only after the update succeeded, and both must succeed for the id to count as done.
    return exec(conn, with_time, true, last, key.type, key.target_id, key.channel_id) &&
           latest_is_newest(conn, key);
  }
  if (!need_created) return false;
  TableConversation row;
  row.target_id = key.target_id;
  row.conv_type = key.type;
  row.channel_id = key.channel_id;
  row.is_top = pinned;
  row.last_time = last;
  row.latest_msg_id = latest;
  // Read after upsert_pin has run: a settings row just created there gives level 0, an older one
  // gives the level muted before the conversation existed.
  row.mute_level = settings_level(conn, key);
  ColumnValues values;
  row.values(values);
  // A conflict arises here when the count above failed though the row exists. The row's own
  // columns are bound first, then the three values of the update, which leaves the stored latest
  // message id as it was.
  const std::string text = insert_sql(kTableConversation, values) +
                           " ON CONFLICT (`category_id`, `target_id`, `channel_id`) DO UPDATE SET "
                           "`is_top` = ?, `last_time` = ?, `block_status` = ?";
  return exec(conn, text, values, row.is_top, row.last_time, row.mute_level).has_value();
}

// The settings row comes first, so a target without a conversation still keeps its level. The
// update that follows may match no row, and that is success too; unlike pin_one, any failed write
// is returned.
DbResult<void> mute_one(sql::Connection& conn, const ConvKey& key, std::int32_t level) {
  if (auto upserted = upsert_level(conn, key, level); !upserted) {
    return std::unexpected(std::move(upserted.error()));
  }
  static const std::string& text =
      common::forever<std::string>("UPDATE `vlt_conversation` SET `block_status` = ? WHERE " +
                                   key_condition(kTableConversation));
  auto updated = exec(conn, text, level, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// Applies one pulled change, in which target, channel, pin flag, pin time and level may each be
// absent. An absent setting is left as stored.
DbResult<void> sync_item(sql::Connection& conn, const ConversationStatusChangeItem& item,
                         std::int64_t now) {
  if (!item.target_id) {
    // A level for a whole conversation type.
    if (item.mute_level) {
      (void)exec(conn,
                 "INSERT INTO `vlt_notify_level` (`category_id`, `notify_level`) VALUES (?, ?) "
                 "ON CONFLICT (`category_id`) DO UPDATE SET `notify_level` = ?",
                 item.conv_type.to_i32(), item.mute_level->to_i32(), item.mute_level->to_i32());
    }
    // Without a target there is no conversation to change, so a pin flag in such an item has no
    // effect.
    return {};
  }
  const auto key =
      ConvKey::of(item.conv_type, *item.target_id, item.channel_id.value_or(std::string()));
  // A failed lookup counts as time 0, the same as having no message time to offer.
  const std::int64_t message_time =
      get_message_latest_id_and_last_time(conn, key).value_or(std::pair{0, 0}).second;
  // The later of the two times wins: pin_time 900 with a message at 1200 gives 1200. With neither
  // known it is 0, and no conversation is created for the pin.
  const std::int64_t time = std::max(item.pin_time.value_or(0), message_time);
  if (time > 0 && item.is_pinned.value_or(false)) {
    (void)add_conversation_for_pin_status(conn, key, time, now);
  }
  // Besides saving work, this keeps the update below from being built with an empty SET list,
  // which is not valid SQL.
  if (!item.is_pinned && !item.mute_level) return {};
  if (item.is_pinned) (void)upsert_pin(conn, key, *item.is_pinned);
  // These follow the creation above, so a new row took its level from the old settings row; when
  // the item carries a level, the update below writes it over that one.
  if (item.mute_level) (void)upsert_level(conn, key, item.mute_level->to_i32());

  // Only the settings present become columns: an item with just a pin flag sets `is_top` and
  // `last_time` and leaves `block_status` alone. Unlike pin_one, an unpin writes the time too.
  ColumnValues values;
  if (item.mute_level) values.add("block_status", item.mute_level->to_i32());
  if (item.is_pinned) {
    values.add("is_top", *item.is_pinned);
    values.add("last_time", time);
  }
  // The text varies with the columns chosen, so it is built on each call; the column values are
  // bound before the key. Matching no row is no error, as when a level arrives for a target
  // without a conversation.
  const std::string text = "UPDATE `vlt_conversation` SET " + set_sql(values) + " WHERE " +
                           key_condition(kTableConversation);
  auto updated = exec(conn, text, values, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (item.is_pinned) return latest_is_newest(conn, key);
  return {};
}

}  // namespace

// Creates a pinned conversation unless one is there. A `time` of 0 means unknown, and `now` is
// used only then, when no message is stored either.
DbResult<std::optional<std::uint64_t>> add_conversation_for_pin_status(sql::Connection& conn,
                                                                       const ConvKey& key,
                                                                       std::int64_t time,
                                                                       std::int64_t now) {
  TableConversation row;
  row.target_id = key.target_id;
  row.conv_type = key.type;
  row.channel_id = key.channel_id;
  row.is_top = true;
  row.mute_level = settings_level(conn, key);
  row.last_time = time != 0 ? time : now;
  // The newest stored message, as for every conversation created.
  if (auto newest = get_message_latest_id_and_last_time(conn, key); newest && newest->first != 0) {
    row.latest_msg_id = newest->first;
    // Replaces the fallback set above: with time 0, now 5000 and a newest message at 3000, the row
    // gets 3000.
    row.last_time = std::max(newest->second, time);
  }
  ColumnValues values;
  row.values(values);
  // An existing row is kept whole, its pin flag included; sync_item relies on its own later update
  // to set that.
  const std::string text = insert_sql(kTableConversation, values) +
                           " ON CONFLICT (`category_id`, `target_id`, `channel_id`) DO NOTHING";
  auto inserted = exec(conn, text, values);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*inserted));
}

}  // namespace sqldb

namespace sql = common::sql;

// Reads the conversation's row only. A target pinned in its settings row but without a
// conversation gives TargetNotFound, not true.
asio::awaitable<DbResult<bool>> DbSqlite::get_conversation_pin_status(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  return submit<bool>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                          sql::Connection& conn) -> DbResult<bool> {
    static const std::string& text = common::forever<std::string>(
        "SELECT " + sqldb::qualified(kTableConversation, "is_top") +
        " FROM `vlt_conversation` WHERE " + sqldb::key_condition(kTableConversation) + " LIMIT 1");
    auto pinned = sqldb::query_first<bool>(conn, text, key.type, key.target_id, key.channel_id);
    // Two layers to unwrap: the outer one is a failed statement, the inner one a query that found
    // no row.
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    if (!*pinned) return std::unexpected(db_error_from_sql(common::sql::SqlError::not_found()));
    return **pinned;
  });
}

// The conversation's row decides when there is one, even with level 0; the settings row is asked
// only when it is missing. With neither, the result is TargetNotFound, not a default level.
asio::awaitable<DbResult<PushNotificationMuteLevel>> DbSqlite::get_conversation_mute_level(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  using R = PushNotificationMuteLevel;
  return submit<R>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                       sql::Connection& conn) -> DbResult<R> {
    static const std::string& conversation = common::forever<std::string>(
        "SELECT " + sqldb::qualified(kTableConversation, "block_status") +
        " FROM `vlt_conversation` WHERE " + sqldb::key_condition(kTableConversation) + " LIMIT 1");
    auto level = sqldb::query_first<std::int32_t>(conn, conversation, key.type, key.target_id,
                                                  key.channel_id);
    if (!level) return std::unexpected(std::move(level.error()));
    if (*level) return R::from_stored(**level);
    static const std::string& user = common::forever<std::string>(
        "SELECT " + sqldb::qualified(kTableUser, "block_push") + " FROM `vlt_user` WHERE " +
        sqldb::user_key_condition() + " LIMIT 1");
    level = sqldb::query_first<std::int32_t>(conn, user, key.type, key.target_id, key.channel_id);
    if (!level) return std::unexpected(std::move(level.error()));
    if (*level) return R::from_stored(**level);
    return std::unexpected(db_error_from_sql(common::sql::SqlError::not_found()));
  });
}

asio::awaitable<DbResult<std::vector<ConversationIdentifier>>> DbSqlite::pin_conversations(
    std::vector<ConversationIdentifier> ids, std::int64_t op_time, bool is_pinned,
    bool need_update_time, bool need_created) const {
  using R = std::vector<ConversationIdentifier>;
  return submit<R>([ids = std::move(ids), op_time, is_pinned, need_update_time,
                    need_created](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<R> {
      R done;
      for (const auto& id : ids) {
        // One conversation's failed write leaves it out of the result only.
        if (sqldb::pin_one(conn, sqldb::ConvKey::of(id.conv_type, id.target_id, id.channel_id),
                           op_time, is_pinned, need_update_time, need_created)) {
          // An id also stays out when its conversation is missing and need_created is false, so
          // callers should read the result as the conversations changed, not as the input echoed.
          done.push_back(id);
        }
      }
      return done;
    });
  });
}

asio::awaitable<DbResult<std::vector<ConversationIdentifier>>> DbSqlite::mute_conversations(
    std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level) const {
  using R = std::vector<ConversationIdentifier>;
  return submit<R>([ids = std::move(ids), level = level.to_i32()](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<R> {
      for (const auto& id : ids) {
        auto muted = sqldb::mute_one(
            conn, sqldb::ConvKey::of(id.conv_type, id.target_id, id.channel_id), level);
        // One failure fails the whole call, where pin_conversations would go on with the next id.
        if (!muted) return std::unexpected(std::move(muted.error()));
      }
      // Every id comes back, those without a conversation row included, since their level was
      // stored in the settings row.
      return ids;
    });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::sync_conversation_status_by_changed_items(
    std::vector<ConversationStatusChangeItem> items) const {
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  // Read once before the job is submitted, so all items of the batch share one time.
  const std::int64_t now = (*engine)->env().current_timestamp();
  return submit<void>([items = std::move(items), now](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      for (const auto& item : items) {
        // Items apply in the order given, so of two changes to the same setting of one target the
        // later wins. The first error stops the batch.
        if (auto synced = sqldb::sync_item(conn, item, now); !synced) return synced;
      }
      return {};
    });
  });
}

}  // namespace vlim
