// Deleting messages: a whole conversation, its history up to a time, a list
// by local id or by server uid, and older placeholders without content;
// the conversation's latest message and counters follow.

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "common/forever.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// What messages contributed to their conversation's counters: the received
// ones that still count, those of them that mention the user, and the sum
// of their mention values.
struct Tally {
  // Messages that do not count as unread add nothing to the other two fields either, so a tally
  // with unread 0 has 0 in all three. delete_by_ids relies on this when it skips a conversation by
  // looking at unread alone.
  std::int32_t unread = 0;
  std::int32_t mention = 0;
  // A sum of values and not a number of messages: two counted messages with mention_type 1 and 2
  // add 3 here.
  std::int32_t mention_me = 0;

  // Does for rows already loaded what tally_of does in SQL. delete_by_ids uses this form because
  // its rows may belong to several conversations, while tally_of gives one total for one
  // condition. A change to what counts as unread has to be made in both.
  void add(const TableMessage& m) {
    if (!m.is_direction_received || m.not_mark_unread_count) return;
    ++unread;
    if (m.is_mention) ++mention;
    mention_me += m.mention_type;
  }
};

// The tally of the counted messages that `where` selects (bound with
// `args`), read before they are deleted.
template <class... Args>
DbResult<Tally> tally_of(sql::Connection& conn, const std::string& where, const Args&... args) {
  // The condition is joined with AND and without parentheses, so `where` must itself be a chain of
  // ANDs; an OR at its top level would escape the direction and unread filters. The CASE has no
  // ELSE and gives NULL for other rows, which count() passes over.
  const std::string text = "SELECT count(*), count(CASE WHEN " + message_column("extra_column3") +
                           " THEN 1 END), total(" + message_column("mention_me") +
                           ") FROM `vlt_message` WHERE " + where + " AND " +
                           message_column("message_direction") + " = 1 AND " +
                           message_column("extra_column1") + " = 0";
  // The third column is read as a double because SQLite's total() returns a floating-point value.
  // It gives 0.0 when no row matches, where sum() would give NULL.
  auto row = query_first<std::tuple<std::int64_t, std::int64_t, double>>(conn, text, args...);
  if (!row) return std::unexpected(std::move(row.error()));
  // An aggregate without GROUP BY returns one row even when nothing matches, so an empty selection
  // normally arrives as zeros through the lines below; this branch gives the same zero tally if no
  // row comes back.
  if (!*row) return Tally{};
  const auto [unread, mention, mention_me] = **row;
  return Tally{static_cast<std::int32_t>(unread), static_cast<std::int32_t>(mention),
               static_cast<std::int32_t>(mention_me)};
}

// Lowers the conversation's counters by what deleted messages contributed,
// never below 0. A conversation without a row has no counters.
DbResult<void> lower_counters(sql::Connection& conn, const ConvKey& key, const Tally& t) {
  // With nothing to subtract the UPDATE would write the old values back, so it is skipped.
  if (t.unread == 0 && t.mention == 0 && t.mention_me == 0) return {};
  // max with two arguments is SQLite's scalar function and picks the larger one. With a stored
  // unread_count of 2 and 3 deleted unread messages, max(2 - 3, 0) stores 0.
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `unread_count` = max(`unread_count` - ?, 0), "
      "`mention_count` = max(`mention_count` - ?, 0), "
      "`mention_me_count` = max(`mention_me_count` - ?, 0) WHERE " +
      key_condition(kTableConversation));
  // The values follow the question marks from left to right: the three amounts of the SET clause
  // first, then the type, target and channel that key_condition expects.
  auto updated =
      exec(conn, text, t.unread, t.mention, t.mention_me, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// The order of the steps matters. The tally and the directed users are both found through the
// message rows, so they come before the DELETE; the latest message and the counters of the
// conversation follow once the rows are gone. An error at any step returns at once, and the
// callers run the whole sequence inside db_transaction.
DbResult<void> delete_conversation_messages(sql::Connection& conn, const ConvKey& key) {
  auto tally =
      tally_of(conn, key_condition(kTableMessage), key.type, key.target_id, key.channel_id);
  if (!tally) return std::unexpected(std::move(tally.error()));
  // The subselect in this call looks up message ids in `vlt_message`; after the DELETE below it
  // would find none and leave the directed user rows behind.
  if (auto users = delete_message_directed_users_by_conv(conn, key); !users) return users;
  static const std::string& text = common::forever<std::string>("DELETE FROM `vlt_message` WHERE " +
                                                                key_condition(kTableMessage));
  auto deleted = exec(conn, text, key.type, key.target_id, key.channel_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // No message of the conversation remains, so id and time are both set to 0 without searching for
  // a newest one.
  if (auto latest = set_message_latest_id(conn, key, 0, 0); !latest) return latest;
  // The counters are lowered by the tally and not set to 0, so any part of a stored counter that
  // the deleted rows did not account for stays.
  return lower_counters(conn, key, *tally);
}

// Deletes the messages sent at or before `bound`. With bound 100 and messages at 90, 100 and 150,
// the first two go and the one at 150 stays.
DbResult<void> clean_history(sql::Connection& conn, const ConvKey& key, std::int64_t bound) {
  // A bound of 0 or less means no time limit: the whole conversation is deleted. rows_condition
  // makes the same choice for SentUpTo, and the two must agree.
  if (bound <= 0) return delete_conversation_messages(conn, key);
  // The tally and the DELETE share this condition and the same bound values, so the counters drop
  // by exactly the rows that are removed.
  const std::string where =
      key_condition(kTableMessage) + " AND " + message_column("send_time") + " <= ?";
  auto tally = tally_of(conn, where, key.type, key.target_id, key.channel_id, bound);
  if (!tally) return std::unexpected(std::move(tally.error()));
  auto deleted = exec(conn, "DELETE FROM `vlt_message` WHERE " + where, key.type, key.target_id,
                      key.channel_id, bound);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Read after the DELETE, so it sees only what remains. Selector 2 puts no filter on status or
  // direction, so a sent message counts as remaining just as a received one does.
  auto newest = get_message_max_time(conn, key, 2);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // Nothing newer than the bound is left: no latest message any more.
  if (bound >= newest->value_or(0)) {
    // What remains was sent after the bound, so the test above holds only when no row was found
    // and value_or gives 0. With a remaining message at 150 and bound 100 it fails, and the stored
    // latest message is left as it is.
    if (auto latest = set_message_latest_id(conn, key, 0, 0); !latest) return latest;
  }
  return lower_counters(conn, key, *tally);
}

// The ids may span conversations, so the rows are loaded first to learn which conversations they
// belong to. Ids without a row change no conversation, and an id given twice still yields its row
// once, because IN tests each row a single time.
DbResult<void> delete_by_ids(sql::Connection& conn, const std::vector<std::int64_t>& ids) {
  const std::string where = in_list(kTableMessage, "id", ids.size());
  auto rows = query_rows<TableMessage>(conn, select_records<TableMessage>(where), ids);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Kept in the order in which the conversations first appear; `index` maps a key to its position
  // here. Rows of conversations A, B and A give the positions A 0 and B 1, and the third row adds
  // to position 0 again.
  std::vector<std::pair<ConvKey, Tally>> tallies;
  std::vector<ConvKey> refresh;
  std::unordered_map<ConvKey, std::size_t, ConvKeyHash> index;
  for (const auto& row : *rows) {
    ConvKey key = ConvKey::of(row);
    // The size before the append is the position the new entry will get. If the key is already
    // known, try_emplace leaves the stored position alone and returns it.
    auto [it, fresh] = index.try_emplace(key, tallies.size());
    if (fresh) {
      // The key is copied here and moved only on the next line; swapping the two would put a
      // moved-from key into the tallies.
      tallies.emplace_back(key, Tally{});
      refresh.push_back(std::move(key));
    }
    tallies[it->second].second.add(row);
  }

  // The rows must have been read by now, since their conversations and tallies cannot be found
  // once they are deleted.
  auto deleted = exec(conn, "DELETE FROM `vlt_message` WHERE " + where, ids);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // This may follow the DELETE, unlike the variants by uid and by conversation, because it matches
  // msg_id directly and does not look into `vlt_message`.
  if (auto users = delete_message_directed_users_by_id(conn, ids); !users) return users;

  for (const auto& [key, tally] : tallies) {
    // Mentions are counted only on unread messages, so a tally without unread ones has nothing
    // else to subtract.
    if (tally.unread < 1) continue;
    auto stored = get_conv_unread_count(conn, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Without a row there are no counters to lower; with a counter already
    // at 0 nothing is written.
    if (!*stored || **stored < 1) continue;
    if (auto lowered = lower_counters(conn, key, tally); !lowered) return lowered;
  }
  // Each conversation that lost messages takes its newest remaining one.
  for (const auto& key : refresh) {
    // This runs for every conversation that had a row among the ids, even when no unread message
    // was deleted: removing a read or sent message can also remove the latest one.
    auto latest = get_message_latest_id_and_last_time(conn, key);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (auto set = set_message_latest_id(conn, key, latest->first, latest->second); !set) {
      return set;
    }
  }
  return {};
}

// The DELETE selects by uid alone, while the tally and the latest message concern the conversation
// in `key`. Empty uids have to be removed by the caller, as delete_messages_by_vec and delete_rows
// do, because messages without a server uid store it empty and would all match.
DbResult<void> delete_by_uids(sql::Connection& conn, const ConvKey& key,
                              const std::vector<std::string>& uids) {
  if (uids.empty()) return {};
  // Counted only within the given conversation: the counters adjusted are
  // that conversation's. The uid index finds the rows; the conversation only
  // filters them, so a large conversation is not walked.
  const std::string in_uids = in_list(kTableMessage, "extra_column5", uids.size());
  // The values follow the text: type, target and channel for key_filter, then one value per uid
  // for the list.
  auto tally = tally_of(conn, key_filter(kTableMessage) + " AND " + in_uids, key.type,
                        key.target_id, key.channel_id, uids);
  if (!tally) return std::unexpected(std::move(tally.error()));
  // Has to precede the DELETE, since it finds the message ids by looking the uids up in
  // `vlt_message`.
  if (auto users = delete_message_directed_users_by_uid(conn, uids); !users) return users;
  auto deleted = exec(conn, "DELETE FROM `vlt_message` WHERE " + in_uids, uids);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Read after the DELETE, so a deleted message cannot be chosen as the latest again.
  auto newest = get_message_latest_id_and_last_time(conn, key);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // The newest remaining message and its time (0 and 0 when none is left),
  // and the counters lowered by the deleted messages, never below 0.
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `latest_msgid` = ?, `last_time` = ?, "
      "`unread_count` = max(`unread_count` - ?, 0), `mention_count` = max(`mention_count` - ?, "
      "0) WHERE " +
      key_condition(kTableConversation));
  // The latest id and time are written together with the lowered counters in a single UPDATE. A
  // conversation without a row matches nothing, and the call still succeeds.
  auto updated = exec(conn, text, newest->first, newest->second, tally->unread, tally->mention,
                      key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

DbResult<void> delete_empty_content(sql::Connection& conn, const ConvKey& key, std::int64_t id) {
  if (auto users = delete_message_directed_users_by_id(conn, {id}); !users) return users;
  // The target comes before the type in this text, unlike in key_condition, so the values below
  // must be passed in that order too. A row whose content is NULL is not matched, since in SQL
  // NULL equals nothing.
  static const std::string& text = common::forever<std::string>(
      "DELETE FROM `vlt_message` WHERE " + message_column("target_id") + " = ? AND " +
      message_column("category_id") + " = ? AND " + message_column("channel_id") + " = ? AND " +
      message_column("id") + " < ? AND " + message_column("content") + " = ?");
  auto deleted = exec(conn, text, key.target_id, key.type, key.channel_id, id, std::string());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// The condition on `vlt_message` that selects `rows`, the rows the delete
// of their kind takes; its values are appended to `values` in order.
std::string rows_condition(const MessageRows& rows, SqlValues& values) {
  using Kind = MessageRows::Kind;
  // Appends the three values together with the condition that needs them, so text and values
  // cannot drift apart. A case that adds conditions must call this first and append its own values
  // afterwards.
  const auto conversation = [&] {
    values.emplace_back(std::int64_t{rows.type});
    values.emplace_back(rows.target_id);
    values.emplace_back(rows.channel_id);
    return key_condition(kTableMessage);
  };
  switch (rows.kind) {
    case Kind::Ids:
      values.insert(values.end(), rows.ids.begin(), rows.ids.end());
      return in_list(kTableMessage, "id", rows.ids.size());
    case Kind::Uids: {
      // Counts the uids actually bound: the list needs one placeholder per value, and
      // rows.uids.size() would be too many when empty uids were skipped.
      std::size_t count = 0;
      for (const auto& uid : rows.uids) {
        // The delete by uid passes over messages without one.
        if (uid.empty()) continue;
        values.emplace_back(uid);
        ++count;
      }
      return in_list(kTableMessage, "extra_column5", count);
    }
    case Kind::Conversation: return conversation();
    case Kind::SentUpTo: {
      std::string where = conversation();
      // Matches clean_history, which treats such a bound as the whole conversation; no further
      // placeholder is added, so no value is bound for one.
      if (rows.bound <= 0) return where;
      values.emplace_back(rows.bound);
      return where + " AND " + message_column("send_time") + " <= ?";
    }
    case Kind::EmptyBefore: {
      std::string where = conversation();
      values.emplace_back(rows.bound);
      values.emplace_back(std::string());
      return where + " AND " + message_column("id") + " < ? AND " + message_column("content") +
             " = ?";
    }
    case Kind::Types:
      // Widened to 64 bits, like the conversation type above, before it goes into the common value
      // list.
      for (const std::int32_t type : rows.types) values.emplace_back(std::int64_t{type});
      return in_list(kTableMessage, "category_id", rows.types.size());
  }
  // Reached only if `kind` holds none of the listed values. The condition is false for every row,
  // so nothing is selected.
  return "1=0";
}

// Lists those of the selected rows whose clazz_name is among `media_names`. A NULL name or uid in
// a row becomes an empty string in the result.
DbResult<std::vector<StoredMedia>> media_messages(sql::Connection& conn, const MessageRows& rows,
                                                  const std::vector<std::string>& media_names) {
  SqlValues values;
  const std::string where = rows_condition(rows, values);
  // The name list stands last in the text, so its values are appended after those of
  // rows_condition.
  values.insert(values.end(), media_names.begin(), media_names.end());
  // The parentheses keep the row condition whole, whatever operators it contains, when the name
  // filter is added with AND.
  const std::string text = "SELECT " + message_column("id") + ", " + message_column("clazz_name") +
                           ", " + message_column("extra_column5") + " FROM `vlt_message` WHERE (" +
                           where + ") AND " +
                           in_list(kTableMessage, "clazz_name", media_names.size());
  using Row = std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>;
  auto found = query_rows<Row>(conn, text, values);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<StoredMedia> out;
  out.reserve(found->size());
  for (auto& [id, name, uid] : *found) {
    out.push_back(
        {id, std::move(name).value_or(std::string()), std::move(uid).value_or(std::string())});
  }
  return out;
}

// The delete of `rows`, with the media rows among them (of `media_names`)
// read first in the caller's transaction: the rows it names are the rows
// the delete takes, and nothing is stored in between.
DbResult<DeletedRows> delete_rows(sql::Connection& conn, const MessageRows& rows,
                                  const std::vector<std::string>& media_names) {
  DeletedRows out;
  // Without names there is nothing to look for, and `media` stays empty; the delete itself runs
  // either way.
  if (!media_names.empty()) {
    auto media = media_messages(conn, rows, media_names);
    if (!media) return std::unexpected(std::move(media.error()));
    out.media = std::move(*media);
  }
  const ConvKey key{rows.type, rows.target_id, rows.channel_id};
  // Starts out as success. The Types case reports its own error and leaves this untouched, so the
  // check after the switch passes.
  DbResult<void> deleted;
  using Kind = MessageRows::Kind;
  switch (rows.kind) {
    case Kind::Ids: deleted = delete_by_ids(conn, rows.ids); break;
    case Kind::Uids: {
      // The same filter as in rows_condition, so the media rows listed above and the rows deleted
      // here come from the same uids.
      std::vector<std::string> uids;
      for (const auto& uid : rows.uids) {
        if (!uid.empty()) uids.push_back(uid);
      }
      deleted = delete_by_uids(conn, key, uids);
      break;
    }
    case Kind::Conversation: deleted = delete_conversation_messages(conn, key); break;
    case Kind::SentUpTo: deleted = clean_history(conn, key, rows.bound); break;
    case Kind::EmptyBefore: deleted = delete_empty_content(conn, key, rows.bound); break;
    case Kind::Types: {
      auto removed = remove_types(conn, rows.types);
      if (!removed) return std::unexpected(std::move(removed.error()));
      out.conversations = *removed;
      break;
    }
  }
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return out;
}

}  // namespace

// Counts from the stored messages and does not read the counters of the conversation row. Unread
// and mentions follow the rules of tally_of, so the numbers agree with what the deletes subtract;
// the sum of mention values is dropped.
DbResult<std::pair<std::int32_t, std::int32_t>> count_unread_and_mentions(sql::Connection& conn,
                                                                          const ConvKey& key) {
  auto tally =
      tally_of(conn, key_condition(kTableMessage), key.type, key.target_id, key.channel_id);
  if (!tally) return std::unexpected(std::move(tally.error()));
  return std::pair{tally->unread, tally->mention};
}

DbResult<void> delete_message_directed_users_by_id(sql::Connection& conn,
                                                   const std::vector<std::int64_t>& ids) {
  auto deleted = exec(conn,
                      "DELETE FROM `vlt_message_directed_users` WHERE " +
                          in_list(kTableMessageDirectedUsers, "msg_id", ids.size()),
                      ids);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

DbResult<void> delete_message_directed_users_by_uid(sql::Connection& conn,
                                                    const std::vector<std::string>& uids) {
  // Only the fixed beginning is kept between calls. The number of uids varies, so the list and the
  // closing parenthesis of the subselect are added for each call.
  static const std::string& text = common::forever<std::string>(
      "DELETE FROM `vlt_message_directed_users` WHERE " +
      qualified(kTableMessageDirectedUsers, "msg_id") + " IN (SELECT " + message_column("id") +
      " FROM `vlt_message` WHERE ");
  auto deleted =
      exec(conn, text + in_list(kTableMessage, "extra_column5", uids.size()) + ")", uids);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// Finds the messages through their rows in `vlt_message`, so it must run while those rows still
// exist.
DbResult<void> delete_message_directed_users_by_conv(sql::Connection& conn, const ConvKey& key) {
  static const std::string& text = common::forever<std::string>(
      "DELETE FROM `vlt_message_directed_users` WHERE " +
      qualified(kTableMessageDirectedUsers, "msg_id") + " IN (SELECT " + message_column("id") +
      " FROM `vlt_message` WHERE " + key_condition(kTableMessage) + ")");
  auto deleted = exec(conn, text, key.type, key.target_id, key.channel_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace sqldb

namespace sql = common::sql;

// Not a coroutine itself: the body runs at the call and returns the awaitable from submit. The key
// is therefore built from the two views during the call and not when the result is awaited.
asio::awaitable<DbResult<void>> DbSqlite::delete_messages(ConversationType conv_type,
                                                          std::string_view target_id,
                                                          std::string_view channel_id) const {
  return submit<void>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](sql::Connection& conn) {
        return db_transaction(conn, [&] { return sqldb::delete_conversation_messages(conn, key); });
      });
}

asio::awaitable<DbResult<void>> DbSqlite::clean_history_messages(ConversationType conv_type,
                                                                 std::string_view target_id,
                                                                 std::string_view channel_id,
                                                                 std::int64_t bound) const {
  return submit<void>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id), bound](sql::Connection& conn) {
        // The tally, the DELETE, the search for the newest message and the counter update share
        // one transaction, so the counters follow from the same rows that were deleted.
        return db_transaction(conn, [&] { return sqldb::clean_history(conn, key, bound); });
      });
}

asio::awaitable<DbResult<void>> DbSqlite::delete_messages_by_id(
    std::vector<std::int64_t> ids) const {
  // The list is moved into the job, which then owns it and does not depend on the caller's vector.
  return submit<void>([ids = std::move(ids)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::delete_by_ids(conn, ids); });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::delete_messages_by_vec(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    const std::vector<MessageBox>& messages) const {
  // The uids are collected during the call, so the job keeps no reference to `messages`. Messages
  // without a server uid are left out, as an empty uid would match every stored message that has
  // none.
  std::vector<std::string> uids;
  for (const auto& m : messages) {
    if (!m.message_uid.empty()) uids.push_back(m.message_uid);
  }
  return submit<void>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id),
                       uids = std::move(uids)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::delete_by_uids(conn, key, uids); });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::delete_message_empty_content(ConversationType conv_type,
                                                                       std::string_view target_id,
                                                                       std::string_view channel_id,
                                                                       std::int64_t id) const {
  return submit<void>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id), id](sql::Connection& conn) {
        return db_transaction(conn, [&] { return sqldb::delete_empty_content(conn, key, id); });
      });
}

asio::awaitable<DbResult<sqldb::DeletedRows>> DbSqlite::delete_message_rows(
    sqldb::MessageRows rows, std::vector<std::string> media_names) const {
  // The selection and the names are moved into the job. Reading the media rows and deleting happen
  // in one transaction, and the result carries both the media found and, for a delete by types,
  // what remove_types returned.
  return submit<sqldb::DeletedRows>(
      [rows = std::move(rows), names = std::move(media_names)](sql::Connection& conn) {
        return db_transaction(conn, [&] { return sqldb::delete_rows(conn, rows, names); });
      });
}

}  // namespace vlim
