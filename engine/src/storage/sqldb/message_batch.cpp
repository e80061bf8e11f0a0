// Batches of messages with their conversations (pulled pages, a message
// saved before sending, a local insert), and the duplicate tests that come
// before them.

#include <algorithm>
#include <bit>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "common/dev_log.h"
#include "common/forever.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/received_page.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

bool stored_kind(const MessageBox& m) {
  const MessageFlag flag = m.content.msg_type().flag;
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

// SENDING, or a number that is no sent status (read as SENDING): the send
// is under way as far as the journal knows.
bool sending_or_unknown(std::int16_t status) {
  return status == static_cast<std::int16_t>(SentStatus::SENDING) || status % 10 != 0 ||
         status < 10 || status > 70;
}

// What a pair adds to its conversation.
struct ConvChange {
  std::int64_t last_time = 0;
  std::int32_t unread = 0;
  std::int32_t mention = 0;
};

// The conversation's time comes from the pair; its counters move by the
// row's own rule, as a recount reads them: one unread for a row that counts,
// and one mention when that row mentions the user.
ConvChange change_of(const Conversation& c, const TableMessageInsert& row) {
  const bool counts = row.counts_as_unread();
  return {c.last_time, counts ? 1 : 0, counts && row.is_mention ? 1 : 0};
}

// The conversations a batch touches, in the order first met: for each the
// newest message (later pairs win among equal times) and the summed
// increments.
class ConversationMerge {
 public:
  void add(ConvKey key, const ConvChange& change, std::int64_t message_id) {
    auto [it, fresh] = index_.try_emplace(key, merged_.size());
    if (fresh) {
      merged_.push_back(
          {std::move(key), change.last_time, message_id, change.unread, change.mention});
      return;
    }
    Merged& m = merged_[it->second];
    if (change.last_time >= m.last_time) {
      m.last_time = change.last_time;
      m.latest_id = message_id;
    }
    m.unread += change.unread;
    m.mention += change.mention;
  }

  // Applies each conversation's change; the first failure ends it. When the
  // store refused a conversation's change for what it is, its key goes to
  // `refused` (when given).
  DbResult<void> apply(sql::Connection& conn, bool check_public_service, std::int64_t now,
                       std::optional<ConvKey>* refused = nullptr) const {
    for (const auto& m : merged_) {
      auto done = insert_or_update_conversation(conn, m.key, m.last_time, m.latest_id, "", m.unread,
                                                m.mention, 0, 0, 0, check_public_service, now);
      if (!done) {
        if (refused != nullptr && done.error().refuses_what_it_is()) *refused = m.key;
        return done;
      }
    }
    return {};
  }

 private:
  struct Merged {
    ConvKey key;
    std::int64_t last_time = 0;
    std::int64_t latest_id = 0;
    std::int32_t unread = 0;
    std::int32_t mention = 0;
  };
  std::vector<Merged> merged_;
  std::unordered_map<ConvKey, std::size_t, ConvKeyHash> index_;
};

// A pair to store: its row and what it adds to its conversation.
struct InsertEntry {
  TableMessageInsert row;
  ConvKey key;
  ConvChange change;
};

// The entry of a pair; none for a message that is not stored (a kind that
// is not stored, or one with a local id already). Every message is
// converted, also one that is not stored: an oversized one is refused (its
// batch fails; a received page goes on without it).
DbResult<std::optional<InsertEntry>> insert_entry(const MessageBox& message,
                                                  const Conversation& conversation) {
  auto row = TableMessageInsert::try_from(message);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!stored_kind(message) || message.message_id != 0) return std::optional<InsertEntry>();
  const ConvChange change = change_of(conversation, *row);
  return InsertEntry{
      std::move(*row),
      ConvKey::of(conversation.conv_type, conversation.target_id, conversation.channel_id), change};
}

using Pairs = std::vector<std::pair<MessageBox, Conversation>>;

// The entries (and their places) whose rows the store refused for what
// they hold; their ids are 0.
using RefusedRows = std::vector<std::pair<std::size_t, DbError>>;

// The entries of `pairs`. A message refused for what it holds fails them
// all, unless `refused` is given: it then has no entry, and is listed there.
// Converted in a job on `conn`, when given, whose cut ends it.
DbResult<std::vector<std::optional<InsertEntry>>> insert_entries_of(
    const Pairs& pairs, RefusedRows* refused = nullptr, const sql::Connection* conn = nullptr) {
  std::vector<std::optional<InsertEntry>> entries;
  entries.reserve(pairs.size());
  for (const auto& [message, conversation] : pairs) {
    if (conn != nullptr) {
      if (auto going = look_at_cut(*conn); !going) return std::unexpected(std::move(going.error()));
    }
    auto entry = insert_entry(message, conversation);
    if (!entry && refused != nullptr && entry.error().refuses_what_it_is()) {
      refused->emplace_back(entries.size(), std::move(entry.error()));
      entries.emplace_back();
      continue;
    }
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// What the new row `id` of `entry` brings besides itself: its place in the
// journal while its send is under way (true then), the users a directed
// message goes to, and its change of its conversation, merged into `merge`.
DbResult<bool> add_row_extras(sql::Connection& conn, const InsertEntry& entry, std::int64_t id,
                              const std::vector<std::string>& directed_users,
                              ConversationMerge& merge) {
  static constexpr std::string_view directed =
      "INSERT INTO `vlt_message_directed_users` (`msg_id`, `user_id`) VALUES (?, ?)";
  const bool journaled = sending_or_unknown(entry.row.send_status);
  if (journaled) journal_add(conn, id);
  for (const auto& user : directed_users) {
    auto added = exec(conn, directed, id, user);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  merge.add(entry.key, entry.change, id);
  return journaled;
}

// Inserts the rows of `entries` with their conversations. A row refused for
// what it holds fails the whole insert, unless `refused` is given: it is
// then left out there, the transaction going on with the others. A
// conversation whose change the store refused for what it is fails the
// insert, its key put in `refused_conversation` (when given).
DbResult<std::vector<std::int64_t>> insert_entries(
    sql::Connection& conn, const std::vector<std::optional<InsertEntry>>& entries,
    const std::vector<std::string>& directed_users, bool check_public_service, std::int64_t now,
    RefusedRows* refused = nullptr, std::optional<ConvKey>* refused_conversation = nullptr) {
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  ConversationMerge merge;
  for (const auto& entry : entries) {
    if (auto going = look_at_cut(conn); !going) return std::unexpected(std::move(going.error()));
    if (!entry) {
      ids.push_back(0);
      continue;
    }
    auto id = insert_message_row(conn, entry->row);
    // A refused statement undid only itself, unless SQLite ended the
    // transaction with it.
    if (!id && refused != nullptr && id.error().refuses_what_it_is() && !conn.autocommit()) {
      refused->emplace_back(ids.size(), std::move(id.error()));
      ids.push_back(0);
      continue;
    }
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto added = add_row_extras(conn, *entry, *id, directed_users, merge); !added) {
      return std::unexpected(std::move(added.error()));
    }
    ids.push_back(*id);
  }
  if (auto applied = merge.apply(conn, check_public_service, now, refused_conversation); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return ids;
}

struct UpdateEntry {
  TableMessageInsert row;
  ConvKey key;
  ConvChange change;
  std::int64_t message_id = 0;
};

// The entry of a stored message to rewrite (by its local id); none for a
// kind that is not stored. Every message is converted, as for an insert.
DbResult<std::optional<UpdateEntry>> update_entry(const MessageBox& message,
                                                  const Conversation& conversation) {
  auto row = TableMessage::try_from(message);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!stored_kind(message)) return std::optional<UpdateEntry>();
  return UpdateEntry{
      TableMessageInsert::from(*row),
      ConvKey::of(conversation.conv_type, conversation.target_id, conversation.channel_id),
      change_of(conversation, *row), message.message_id};
}

// Rewrites the rows of `entries` with their conversations. As for
// insert_entries: a rewrite refused for what it holds is left out and listed
// in `refused` when that is given (else it fails them all), and a
// conversation whose change was refused fails them, its key put in
// `refused_conversation` when that is given.
DbResult<void> update_entries(sql::Connection& conn, const std::vector<UpdateEntry>& entries,
                              bool check_public_service, std::int64_t now,
                              RefusedRows* refused = nullptr,
                              std::optional<ConvKey>* refused_conversation = nullptr) {
  ConversationMerge merge;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const UpdateEntry& entry = entries[i];
    // The row is named by its local id: a client id is chosen by each
    // sender's device and names no row of its own (0 for many, and two
    // senders may pick the same one).
    if (entry.message_id <= 0) continue;
    ColumnValues values;
    entry.row.values(values);
    const std::string text = "UPDATE `vlt_message` SET " + set_sql(values) + " WHERE " +
                             qualified(kTableMessage, "id") + " = ?";
    auto updated = exec(conn, text, values, entry.message_id);
    // As for an insert: the refused statement undid only itself.
    if (!updated && refused != nullptr && updated.error().refuses_what_it_is() &&
        !conn.autocommit()) {
      refused->emplace_back(i, std::move(updated.error()));
      continue;
    }
    if (!updated) return std::unexpected(std::move(updated.error()));
    merge.add(entry.key, entry.change, entry.message_id);
  }
  return merge.apply(conn, check_public_service, now, refused_conversation);
}

// Runs `write(&refused_rows, &refused_conversation)` in a transaction until
// it is done, or fails for another reason than one conversation's change
// the store refused for what it is: `leave_out(key, error)` then takes that
// conversation's messages out of the batch (and lists them as refused)
// before the next try, so that no other conversation's message is kept from
// the host. Each try leaves one conversation out (`leave_out` says whether
// it had any message left), so the tries are bounded by the batch's
// conversations. The rows the successful try refused are added to `refused`.
template <class Write, class LeaveOut>
auto write_per_conversation(sql::Connection& conn, RefusedRows& refused, const Write& write,
                            const LeaveOut& leave_out)
    -> std::invoke_result_t<const Write&, RefusedRows*, std::optional<ConvKey>*> {
  for (;;) {
    RefusedRows rows;
    std::optional<ConvKey> conversation;
    auto done = db_transaction(conn, [&] { return write(&rows, &conversation); });
    if (done) {
      refused.insert(refused.end(), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
      return done;
    }
    if (!conversation || !done.error().refuses_what_it_is() ||
        !leave_out(*conversation, done.error())) {
      return done;
    }
  }
}

// "`vlt_message`.`id`, `…`.`extra_column5`, `…`.`msg_cuid`, LENGTH(content)".
const std::string& exist_columns() {
  static const std::string& text = common::forever<std::string>(
      "SELECT " + qualified(kTableMessage, "id") + ", " +
      qualified(kTableMessage, "extra_column5") + ", " + qualified(kTableMessage, "msg_cuid") +
      ", LENGTH(content) FROM `vlt_message` WHERE ");
  return text;
}

// What a duplicate check reads of a stored message row: the local id, the
// server uid, the client uid, the content's length and, when `kWithStatus`,
// the sent status. A NULL (the older generation's columns are nullable)
// reads as none, or as the column's default where a value is needed; a
// value of another type than its column keeps reads as the column's default
// too, its column named in `unreadable` for the store to repair.
template <bool kWithStatus>
struct ExistRow {
  std::int64_t id = 0;
  std::optional<std::string> uid;
  std::int64_t cuid = 0;
  std::optional<std::int64_t> length;
  // None where the row holds none, which no comparison with a status matches.
  std::optional<std::int16_t> status;
  std::vector<std::string_view> unreadable;

  static sql::SqlResult<ExistRow> read(const sql::Statement& stmt, int first) {
    ExistRow row;
    // The local id is the row's key, a column of text (the uid's) turns what
    // it is given into text, and a length is a number or NULL.
    auto id = stmt.get<std::int64_t>(first);
    if (!id) return std::unexpected(std::move(id.error()));
    row.id = *id;
    auto uid = stmt.get<std::optional<std::string>>(first + 1);
    if (!uid) return std::unexpected(std::move(uid.error()));
    row.uid = std::move(*uid);
    auto length = stmt.get<std::optional<std::int64_t>>(first + 3);
    if (!length) return std::unexpected(std::move(length.error()));
    row.length = *length;
    read_field_or_default(stmt, first + 2, "msg_cuid", row.cuid, row.unreadable);
    if constexpr (kWithStatus) {
      if (!stmt.is_null(first + 4)) {
        std::int16_t status = 0;
        read_field_or_default(stmt, first + 4, "send_status", status, row.unreadable);
        row.status = status;
      }
    }
    return row;
  }

  [[nodiscard]] LocalExistMessage exist() const {
    return {uid.value_or(std::string()), id, cuid, length.value_or(0) == 0};
  }

  // Adds the row's unreadable columns to `out` (when given).
  void report(std::vector<UnreadableMessageColumn>* out) const {
    if (out == nullptr) return;
    for (const auto column : unreadable) out->push_back({id, column});
  }
};

std::vector<LocalExistMessage> to_exist(const std::vector<ExistRow<false>>& rows,
                                        std::vector<UnreadableMessageColumn>* unreadable) {
  std::vector<LocalExistMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(row.exist());
    row.report(unreadable);
  }
  return out;
}

// The most keys one look-up by an IN list carries. SQLite refuses a
// statement with more parameters than its limit (32766), so a longer list
// is looked up in chunks.
constexpr std::size_t kInListChunk = 512;

// `keys` without repeats, in chunks of at most kInListChunk keys, in order.
// The last chunk is filled up to a power of two by repeating its last key (a
// repeat in an IN list matches no further row), so a look-up caches at most
// one statement per power of two up to kInListChunk, whatever the number of
// keys. None for no keys.
template <class Key>
std::vector<std::vector<Key>> in_list_chunks(const std::vector<Key>& keys) {
  using Seen = std::conditional_t<std::is_same_v<Key, std::string>, std::string_view, Key>;
  std::unordered_set<Seen> seen;
  seen.reserve(keys.size());
  std::vector<std::vector<Key>> chunks;
  for (const Key& key : keys) {
    if (!seen.insert(Seen(key)).second) continue;
    if (chunks.empty() || chunks.back().size() == kInListChunk) {
      chunks.emplace_back().reserve(std::min(kInListChunk, keys.size()));
    }
    chunks.back().push_back(key);
  }
  if (!chunks.empty()) {
    std::vector<Key>& last = chunks.back();
    const Key filler = last.back();
    last.resize(std::bit_ceil(last.size()), filler);
  }
  return chunks;
}

// The rows of a look-up by the IN list `text_of(n)` (n parameters) over
// every key of `keys`, chunk after chunk: a page of any size is looked up.
// The keys of a chunk are bound first, then `tail`.
template <class Row, class Key, class TextOf, class... Tail>
DbResult<std::vector<Row>> query_rows_in_chunks(sql::Connection& conn, const std::vector<Key>& keys,
                                                const TextOf& text_of, const Tail&... tail) {
  std::vector<Row> rows;
  for (const auto& chunk : in_list_chunks(keys)) {
    auto part = query_rows<Row>(conn, text_of(chunk.size()), chunk, tail...);
    if (!part) return std::unexpected(std::move(part.error()));
    rows.insert(rows.end(), std::make_move_iterator(part->begin()),
                std::make_move_iterator(part->end()));
  }
  return rows;
}

// The look-ups below add the columns they read as their defaults to
// `unreadable` (when given).
DbResult<std::vector<LocalExistMessage>> exist_by_uids(
    sql::Connection& conn, const std::vector<std::string>& uids,
    std::vector<UnreadableMessageColumn>* unreadable = nullptr) {
  auto rows = query_rows_in_chunks<ExistRow<false>>(conn, uids, [](std::size_t n) {
    return exist_columns() + in_list(kTableMessage, "extra_column5", n);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return to_exist(*rows, unreadable);
}

// The stored rows with the client uids `cuids`, each with its sent status
// (none where the row has none, which no comparison with a status matches).
DbResult<std::vector<std::pair<LocalExistMessage, std::optional<std::int16_t>>>>
exist_by_cuids_with_status(sql::Connection& conn, const std::vector<std::int64_t>& cuids,
                           std::vector<UnreadableMessageColumn>* unreadable = nullptr) {
  auto rows = query_rows_in_chunks<ExistRow<true>>(conn, cuids, [](std::size_t n) {
    return "SELECT " + qualified(kTableMessage, "id") + ", " +
           qualified(kTableMessage, "extra_column5") + ", " + qualified(kTableMessage, "msg_cuid") +
           ", LENGTH(content), " + qualified(kTableMessage, "send_status") +
           " FROM `vlt_message` WHERE " + in_list(kTableMessage, "msg_cuid", n);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<LocalExistMessage, std::optional<std::int16_t>>> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back({row.exist(), row.status});
    row.report(unreadable);
  }
  return out;
}

DbResult<std::vector<LocalExistMessage>> exist_by_cuids(
    sql::Connection& conn, const std::vector<std::int64_t>& cuids, bool include_sent,
    std::vector<UnreadableMessageColumn>* unreadable = nullptr) {
  const auto text_of = [include_sent](std::size_t n) {
    std::string text = exist_columns() + in_list(kTableMessage, "msg_cuid", n);
    if (!include_sent) text += " AND " + qualified(kTableMessage, "send_status") + " < ?";
    return text;
  };
  auto rows = include_sent ? query_rows_in_chunks<ExistRow<false>>(conn, cuids, text_of)
                           : query_rows_in_chunks<ExistRow<false>>(
                                 conn, cuids, text_of, static_cast<std::int16_t>(SentStatus::SENT));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return to_exist(*rows, unreadable);
}

// Said once per column repaired: the row reads as it is from then on.
void log_message_repair(std::int64_t id, std::string_view column) {
  common::dev_log::warn(
      kDbDefTarget,
      "message row repaired (id {}): {} could not be read and was set to its default 0", id,
      column);
}

// What a repair writes into a stored message column that holds a value of
// another type, and the condition under which the column holds one it
// reads: a repair finds a row a check rewrote meanwhile sound, and leaves
// it.
struct RepairedColumn {
  std::string_view name;
  std::string_view sound;
};
constexpr RepairedColumn kRepairedColumns[] = {
    {"msg_cuid", "typeof(`msg_cuid`) IN ('integer', 'null')"},
    {"send_status",
     "typeof(`send_status`) = 'null' OR (typeof(`send_status`) = 'integer' AND "
     "`send_status` BETWEEN -32768 AND 32767)"},
};

// Writes its column's default (0) into each column of `columns` that still
// holds a value of another type, and says so for each: the row reads as it
// is from then on, so each is said once. A repair that fails is reported as
// any failed write and changes nothing else: the checks took the default
// already, and the next read of the row tries again.
void repair_message_columns(sql::Connection& conn, std::vector<UnreadableMessageColumn> columns) {
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  for (const auto& [id, name] : columns) {
    const auto* column = std::find_if(std::begin(kRepairedColumns), std::end(kRepairedColumns),
                                      [name = name](const auto& c) { return c.name == name; });
    if (column == std::end(kRepairedColumns)) continue;
    const std::string text = "UPDATE `vlt_message` SET `" + std::string(column->name) +
                             "` = 0 WHERE `id` = ? AND NOT (" + std::string(column->sound) + ")";
    auto repaired = exec(conn, text, id);
    if (repaired && *repaired > 0) log_message_repair(id, column->name);
  }
}

// How a duplicate check reads the key of a message and of a stored row.
struct UidKey {
  using Key = std::string;
  static bool collected(const MessageBox& m) { return !m.message_uid.empty(); }
  static const Key& of(const MessageBox& m) { return m.message_uid; }
  static const Key& of(const LocalExistMessage& row) { return row.msg_uid; }
};
struct CuidKey {
  using Key = std::int64_t;
  static bool collected(const MessageBox& m) { return m.message_cuid != 0; }
  static Key of(const MessageBox& m) { return m.message_cuid; }
  static Key of(const LocalExistMessage& row) { return row.msg_cuid; }
};

template <class K>
bool any_key(const Pairs& pairs) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [](const auto& pair) { return K::collected(pair.first); });
}

// Takes the pairs marked in `drop` out of the page, keeping the order of
// the others.
void drop_pairs(ReceivedPageOutcome& page, const std::vector<bool>& drop) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < page.pairs.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) {
      page.pairs[out] = std::move(page.pairs[i]);
      page.kept[out] = page.kept[i];
    }
    ++out;
  }
  page.pairs.erase(page.pairs.begin() + static_cast<std::ptrdiff_t>(out), page.pairs.end());
  page.kept.resize(out);
}

// One duplicate check of a received page (see ReceivedPageOutcome): the
// stored rows with the keys of the page's messages, by `query`; true when
// it rewrote some. An error leaves the page to be dropped by the caller.
template <class K, class Query>
DbResult<bool> check_received(sql::Connection& conn, ReceivedPageOutcome& page,
                              bool check_public_service, std::int64_t now, Query query) {
  std::vector<typename K::Key> keys;
  keys.reserve(page.pairs.size());
  for (const auto& pair : page.pairs) {
    if (K::collected(pair.first)) keys.push_back(K::of(pair.first));
  }
  // No key can match a row: the query would give none.
  if (keys.empty()) return false;
  DbResult<std::vector<LocalExistMessage>> rows = query(keys);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return false;

  std::unordered_map<typename K::Key, LocalExistMessage> stored;
  for (auto& row : *rows) {
    if (row.id > 0) stored.insert_or_assign(K::of(row), std::move(row));
  }
  const auto row_of = [&stored](const MessageBox& m) -> const LocalExistMessage* {
    if (!K::collected(m)) return nullptr;
    const auto it = stored.find(K::of(m));
    return it == stored.end() ? nullptr : &it->second;
  };
  // A matched message takes its row's id; rows without content are
  // rewritten with the message.
  std::vector<UpdateEntry> rewrites;
  std::vector<std::size_t> rewrite_at;  // the page place of each rewrite
  std::vector<bool> has_content(page.pairs.size(), false);
  // The messages whose rewrite the store refuses for what it is (by page
  // place): never stored, they are dropped like those whose row has content.
  RefusedRows refused;
  const auto drop_refused_rewrite = [&refused, &has_content](std::size_t at, const DbError& error) {
    refused.emplace_back(at, error);
    has_content[at] = true;
  };
  for (std::size_t i = 0; i < page.pairs.size(); ++i) {
    auto& [message, conversation] = page.pairs[i];
    const LocalExistMessage* row = row_of(message);
    if (!row) continue;
    message.message_id = row->id;
    has_content[i] = !row->content_empty;
    if (!row->content_empty) continue;
    auto entry = update_entry(message, conversation);
    if (!entry && entry.error().refuses_what_it_is()) {
      drop_refused_rewrite(i, entry.error());
      continue;
    }
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) {
      rewrites.push_back(std::move(**entry));
      rewrite_at.push_back(i);
    }
  }
  const bool rewrites_rows = !rewrites.empty();
  if (rewrites_rows) {
    const auto leave_out = [&](const ConvKey& key, const DbError& error) {
      std::size_t kept = 0;
      for (std::size_t r = 0; r < rewrites.size(); ++r) {
        if (rewrites[r].key == key) {
          drop_refused_rewrite(rewrite_at[r], error);
          continue;
        }
        if (kept != r) {
          rewrites[kept] = std::move(rewrites[r]);
          rewrite_at[kept] = rewrite_at[r];
        }
        ++kept;
      }
      const bool any = kept != rewrites.size();
      rewrites.resize(kept);
      rewrite_at.resize(kept);
      return any;
    };
    RefusedRows refused_rewrites;
    auto rewritten = write_per_conversation(
        conn, refused_rewrites,
        [&](RefusedRows* refused_rows, std::optional<ConvKey>* conversation) {
          return update_entries(conn, rewrites, check_public_service, now, refused_rows,
                                conversation);
        },
        leave_out);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    for (const auto& [r, error] : refused_rewrites) drop_refused_rewrite(rewrite_at[r], error);
  }
  std::sort(refused.begin(), refused.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, error] : refused) {
    page.refused.push_back({page.pairs[at].first.message_uid, error.debug()});
  }
  drop_pairs(page, has_content);
  return rewrites_rows;
}

// True when every key of `keys` is among `read`, in the same order (the
// keys of a converted page come in the order of the keys its look-ahead
// read, without the messages the conversion or a check dropped).
template <class Key>
bool among_read(const std::vector<Key>& keys, const std::vector<Key>& read) {
  auto at = read.begin();
  for (const auto& key : keys) {
    at = std::find(at, read.end(), key);
    if (at == read.end()) return false;
    ++at;
  }
  return true;
}

DbResult<ReceivedPageRows> look_up_received(sql::Connection& conn, std::vector<std::string> uids,
                                            std::vector<std::int64_t> cuids) {
  // The mark comes first: a write that lands while the rows are read moves
  // the connection's mark past it, and the store reads again.
  auto mark = conn.write_mark();
  if (!mark) return std::unexpected(db_error_from_sql(mark.error()));
  ReceivedPageRows rows;
  rows.mark = *mark;
  if (!uids.empty()) {
    auto by_uid = exist_by_uids(conn, uids, &rows.unreadable);
    if (!by_uid) return std::unexpected(std::move(by_uid.error()));
    rows.by_uid = std::move(*by_uid);
  }
  if (!cuids.empty()) {
    auto by_cuid = exist_by_cuids_with_status(conn, cuids, &rows.unreadable);
    if (!by_cuid) return std::unexpected(std::move(by_cuid.error()));
    rows.by_cuid = std::move(*by_cuid);
  }
  rows.uids = std::move(uids);
  rows.cuids = std::move(cuids);
  return rows;
}

// The user's own messages of a page that name a row of theirs stored
// without a server uid (a repost the server passed on before it had one):
// the row takes the uid and the server's send time, and the checks by client
// uid then take the message for that row. True when a row changed.
DbResult<bool> fill_sent_uids(sql::Connection& conn, const Pairs& pairs) {
  const auto candidate = [](const MessageBox& m) {
    return m.direction == MessageDirection::Send && m.message_cuid != 0 && !m.message_uid.empty();
  };
  if (std::none_of(pairs.begin(), pairs.end(),
                   [&](const auto& pair) { return candidate(pair.first); })) {
    return false;
  }
  // One transaction: a statement per message, not a commit per message.
  return db_transaction(conn, [&]() -> DbResult<bool> {
    bool any = false;
    for (const auto& [message, conversation] : pairs) {
      if (!candidate(message)) continue;
      auto filled = fill_sent_message_uid(
          conn, ConvKey::of(message.conv_type, message.target_id, message.channel_id),
          message.message_cuid, message.message_uid, message.sent_time);
      if (!filled) return std::unexpected(std::move(filled.error()));
      any = any || *filled;
    }
    return any;
  });
}

// Takes the refused messages out of the page (the places in `refused` are
// those of its pairs) into its list of refused ones.
void drop_refused(ReceivedPageOutcome& page, RefusedRows& refused) {
  std::sort(refused.begin(), refused.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> drop(page.pairs.size(), false);
  for (const auto& [at, error] : refused) {
    drop[at] = true;
    page.refused.push_back({page.pairs[at].first.message_uid, error.debug()});
  }
  drop_pairs(page, drop);
}

ReceivedPageOutcome store_received(sql::Connection& conn, Pairs pairs, bool check_public_service,
                                   bool check_unsent, std::int64_t now,
                                   std::optional<ReceivedPageRows> read_ahead) {
  ReceivedPageOutcome page;
  page.kept.resize(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) page.kept[i] = i;
  page.pairs = std::move(pairs);
  const auto failed = [&page](ReceivedPageStep step, const DbError& error) {
    page.failed = ReceivedPageFailure{step, EngineError::from(error)};
    return std::move(page);
  };
  // Rows read ahead stand in for the checks' queries while nothing was
  // written since; a check that rewrites rows ends that.
  ReceivedPageRows* ahead = nullptr;
  // The columns the checks read as their defaults, repaired once they ran.
  std::vector<UnreadableMessageColumn> unreadable;
  if (read_ahead) {
    auto mark = conn.write_mark();
    if (mark && *mark == read_ahead->mark) {
      ahead = &*read_ahead;
      unreadable = std::move(ahead->unreadable);
    }
  }
  const auto by_uid = [&conn, &ahead, &unreadable](const std::vector<std::string>& keys) {
    if (ahead && among_read(keys, ahead->uids)) {
      return DbResult<std::vector<LocalExistMessage>>(std::move(ahead->by_uid));
    }
    return exist_by_uids(conn, keys, &unreadable);
  };
  // Both client-id checks read the rows of the page's client uids: the
  // first check reads them all once and keeps those whose send is not over;
  // the second takes the same rows unless the first rewrote some. Its keys
  // are those of the messages the first kept, so rows of other keys are
  // never looked at, and each key's rows come in the same order.
  std::optional<std::vector<LocalExistMessage>> cuid_rows;
  const auto cuid_rows_ahead = [&ahead](const std::vector<std::int64_t>& keys) {
    return ahead && among_read(keys, ahead->cuids);
  };
  const auto unsent_by_cuid =
      [&conn, &cuid_rows, &ahead, &cuid_rows_ahead, &unreadable](
          const std::vector<std::int64_t>& keys) -> DbResult<std::vector<LocalExistMessage>> {
    auto rows =
        cuid_rows_ahead(keys)
            ? DbResult<std::vector<std::pair<LocalExistMessage, std::optional<std::int16_t>>>>(
                  std::move(ahead->by_cuid))
            : exist_by_cuids_with_status(conn, keys, &unreadable);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<LocalExistMessage> unsent;
    cuid_rows.emplace();
    for (auto& [row, status] : *rows) {
      if (status && *status < static_cast<std::int16_t>(SentStatus::SENT)) unsent.push_back(row);
      cuid_rows->push_back(std::move(row));
    }
    return unsent;
  };
  const auto any_by_cuid = [&conn, &cuid_rows, &ahead, &cuid_rows_ahead,
                            &unreadable](const std::vector<std::int64_t>& keys) {
    if (cuid_rows) return DbResult<std::vector<LocalExistMessage>>(std::move(*cuid_rows));
    if (cuid_rows_ahead(keys)) {
      std::vector<LocalExistMessage> rows;
      rows.reserve(ahead->by_cuid.size());
      for (auto& [row, status] : ahead->by_cuid) rows.push_back(std::move(row));
      return DbResult<std::vector<LocalExistMessage>>(std::move(rows));
    }
    return exist_by_cuids(conn, keys, true, &unreadable);
  };
  if (auto checked = check_received<UidKey>(conn, page, check_public_service, now, by_uid);
      !checked) {
    return failed(ReceivedPageStep::ByUid, checked.error());
  } else if (*checked) {
    ahead = nullptr;
  }
  if (auto filled = fill_sent_uids(conn, page.pairs); !filled) {
    return failed(ReceivedPageStep::AnyByCuid, filled.error());
  } else if (*filled) {
    ahead = nullptr;
  }
  if (check_unsent) {
    auto checked = check_received<CuidKey>(conn, page, check_public_service, now, unsent_by_cuid);
    if (!checked) return failed(ReceivedPageStep::UnsentByCuid, checked.error());
    if (*checked) {
      cuid_rows.reset();
      ahead = nullptr;
    }
  }
  if (auto checked = check_received<CuidKey>(conn, page, check_public_service, now, any_by_cuid);
      !checked) {
    return failed(ReceivedPageStep::AnyByCuid, checked.error());
  }
  if (!unreadable.empty()) repair_message_columns(conn, std::move(unreadable));
  if (page.pairs.empty()) return page;
  // A message the store refuses for what it is is left out; the others are
  // stored all the same.
  RefusedRows refused;
  auto entries = insert_entries_of(page.pairs, &refused, &conn);
  if (!entries) return failed(ReceivedPageStep::Insert, entries.error());
  const auto leave_out = [&](const ConvKey& key, const DbError& error) {
    bool any = false;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      auto& entry = (*entries)[i];
      if (!entry || entry->key != key) continue;
      refused.emplace_back(i, error);
      entry.reset();
      any = true;
    }
    return any;
  };
  auto ids = write_per_conversation(
      conn, refused,
      [&](RefusedRows* rows, std::optional<ConvKey>* conversation) {
        return insert_entries(conn, *entries, {}, check_public_service, now, rows, conversation);
      },
      leave_out);
  if (!ids) return failed(ReceivedPageStep::Insert, ids.error());
  for (std::size_t i = 0; i < std::min(ids->size(), page.pairs.size()); ++i) {
    MessageBox& m = page.pairs[i].first;
    if ((*ids)[i] >= 1 && m.message_id == 0) m.message_id = (*ids)[i];
  }
  if (!refused.empty()) drop_refused(page, refused);
  return page;
}

// The user's own message: direction Send (0), in the conversation, by the
// client id's own index as find_stored_message_id looks it up.
const std::string& sent_by_cuid() {
  static const std::string& text = common::forever<std::string>(
      qualified(kTableMessage, "msg_cuid") + " = ? AND " + key_filter(kTableMessage) + " AND " +
      qualified(kTableMessage, "message_direction") + " = 0");
  return text;
}

}  // namespace

DbResult<std::optional<std::int64_t>> find_stored_message_id(sql::Connection& conn,
                                                             const ConvKey& key,
                                                             std::string_view msg_uid,
                                                             std::int64_t msg_cuid) {
  if (msg_uid.empty() && msg_cuid == 0) return std::optional<std::int64_t>();
  static const std::string& head = common::forever<std::string>(
      "SELECT " + qualified(kTableMessage, "id") + " FROM `vlt_message` WHERE ");
  // The client id is looked up by its own index and the conversation only
  // filters what it finds: by the conversation index the look-up would walk
  // every message of the conversation, and each stored message would make
  // the next one slower.
  static const std::string& by_cuid = common::forever<std::string>(
      "(" + key_filter(kTableMessage) + " AND " + qualified(kTableMessage, "msg_cuid") + " = ?)");
  static const std::string& by_uid =
      common::forever<std::string>("(" + qualified(kTableMessage, "extra_column5") + " = ?)");
  static const std::string& both =
      common::forever<std::string>(head + "(" + by_cuid + " OR " + by_uid + ") LIMIT 1");
  static const std::string& cuid_only = common::forever<std::string>(head + by_cuid + " LIMIT 1");
  static const std::string& uid_only = common::forever<std::string>(head + by_uid + " LIMIT 1");
  if (msg_cuid != 0 && !msg_uid.empty()) {
    return query_first<std::int64_t>(conn, both, key.type, key.target_id, key.channel_id, msg_cuid,
                                     msg_uid);
  }
  if (msg_cuid != 0) {
    return query_first<std::int64_t>(conn, cuid_only, key.type, key.target_id, key.channel_id,
                                     msg_cuid);
  }
  return query_first<std::int64_t>(conn, uid_only, msg_uid);
}

DbResult<std::optional<std::int64_t>> find_sent_message_id(sql::Connection& conn,
                                                           const ConvKey& key,
                                                           std::int64_t msg_cuid) {
  if (msg_cuid == 0) return std::optional<std::int64_t>();
  static const std::string& text =
      common::forever<std::string>("SELECT " + qualified(kTableMessage, "id") +
                                   " FROM `vlt_message` WHERE " + sent_by_cuid() + " LIMIT 1");
  return query_first<std::int64_t>(conn, text, msg_cuid, key.type, key.target_id, key.channel_id);
}

DbResult<bool> fill_sent_message_uid(sql::Connection& conn, const ConvKey& key,
                                     std::int64_t msg_cuid, std::string_view msg_uid,
                                     std::int64_t send_time) {
  if (msg_cuid == 0 || msg_uid.empty()) return false;
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_message` SET `extra_column5` = ?, `send_time` = ? "
      "WHERE " +
      sent_by_cuid() + " AND " + qualified(kTableMessage, "extra_column5") + " = ''");
  auto changed =
      exec(conn, text, msg_uid, send_time, msg_cuid, key.type, key.target_id, key.channel_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

}  // namespace sqldb

namespace sql = common::sql;

asio::awaitable<DbResult<std::vector<std::int64_t>>> DbSqlite::insert_messages_and_conversations(
    const std::vector<std::pair<MessageBox, Conversation>>& pairs, const SendMessageOption* option,
    bool check_public_service) const {
  using Ids = std::vector<std::int64_t>;
  auto engine = this->engine();
  if (!engine) return fail<Ids>(std::move(engine.error()));
  auto entries = sqldb::insert_entries_of(pairs);
  if (!entries) return fail<Ids>(std::move(entries.error()));
  const std::int64_t now = (*engine)->env().current_timestamp();
  std::vector<std::string> directed_users;
  if (option != nullptr) directed_users = option->user_id_vec;
  return submit<Ids>([entries = std::move(*entries), directed_users = std::move(directed_users),
                      check_public_service, now](sql::Connection& conn) {
    return db_transaction(conn, [&] {
      return sqldb::insert_entries(conn, entries, directed_users, check_public_service, now);
    });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::update_messages_and_conversations(
    const std::vector<std::pair<MessageBox, Conversation>>& pairs,
    bool check_public_service) const {
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  std::vector<sqldb::UpdateEntry> entries;
  entries.reserve(pairs.size());
  for (const auto& [message, conversation] : pairs) {
    auto entry = sqldb::update_entry(message, conversation);
    if (!entry) return fail<void>(std::move(entry.error()));
    if (*entry) entries.push_back(std::move(**entry));
  }
  const std::int64_t now = (*engine)->env().current_timestamp();
  return submit<void>(
      [entries = std::move(entries), check_public_service, now](sql::Connection& conn) {
        return db_transaction(
            conn, [&] { return sqldb::update_entries(conn, entries, check_public_service, now); });
      });
}

asio::awaitable<DbResult<bool>> DbSqlite::is_message_exist(ConversationType conv_type,
                                                           std::string_view target_id,
                                                           std::string_view channel_id,
                                                           std::string_view msg_uid,
                                                           std::int64_t msg_cuid) const {
  return submit<bool>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id),
                       uid = std::string(msg_uid),
                       msg_cuid](sql::Connection& conn) -> DbResult<bool> {
    auto found = sqldb::find_stored_message_id(conn, key, uid, msg_cuid);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->has_value();
  });
}

namespace sqldb {
namespace {

// One message insert_message_if_new stores, as its transaction needs it.
struct NewMessage {
  ConvKey key;
  std::string uid;
  std::int64_t cuid = 0;
  bool own = false;
  std::int64_t send_time = 0;
  std::vector<std::optional<InsertEntry>> entries;  // the one entry

  static DbResult<NewMessage> of(const MessageBox& message, const Conversation& conversation) {
    auto entry = insert_entry(message, conversation);
    if (!entry) return std::unexpected(std::move(entry.error()));
    NewMessage out{ConvKey::of(message.conv_type, message.target_id, message.channel_id),
                   message.message_uid,
                   message.message_cuid,
                   message.direction == MessageDirection::Send,
                   message.sent_time,
                   {}};
    out.entries.push_back(std::move(*entry));
    return out;
  }
};

// The statements of insert_message_if_new on `conn`, inside the caller's
// transaction; the ids of the answered sends swept from the journal go to
// `swept`.
DbResult<std::int64_t> insert_if_new(sql::Connection& conn, NewMessage& message,
                                     const std::vector<std::string>& directed_users,
                                     bool check_public_service, bool new_send, std::int64_t now,
                                     const AnsweredSends& answered,
                                     std::vector<std::int64_t>& swept) {
  auto& entries = message.entries;
  if (new_send) {
    // A new send is a message of its own whatever uid its record carries:
    // only the same send saved again is stored already, found by its client
    // id (drawn by the engine for each send, on the user's own row of the
    // conversation). No other row is read as its copy or changed.
    auto stored = find_sent_message_id(conn, message.key, message.cuid);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return **stored;
    if (!message.uid.empty()) {
      // A uid names one message: when it is another's, this one is stored
      // without it until the server numbers it.
      auto taken = find_stored_message_id(conn, message.key, message.uid, 0);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken && entries.front()) entries.front()->row.msg_uid = std::string();
    }
  } else {
    // The user's own message stored before it had a uid takes it now.
    if (message.own) {
      auto filled =
          fill_sent_message_uid(conn, message.key, message.cuid, message.uid, message.send_time);
      if (!filled) return std::unexpected(std::move(filled.error()));
    }
    auto stored = find_stored_message_id(conn, message.key, message.uid, message.cuid);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return **stored;
  }
  auto ids = insert_entries(conn, entries, directed_users, check_public_service, now);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (entries.front() && sending_or_unknown(entries.front()->row.send_status)) {
    swept = sweep_answered(conn, answered);
  }
  return ids->back();
}

// What the store holds of the host's message of `row`: the stored message it
// is again (one of its conversation, direction and sender with the uid the
// host gave it: in its uid column, or, where another message held that uid
// when it was stored, in its host_uid column; for a message without a uid,
// with its client id), and whether another message holds its uid. Another
// message with the same client id is another message: client ids are drawn
// by each sender's device.
struct LocalMatch {
  std::optional<std::int64_t> copy;
  bool uid_held = false;
};
DbResult<LocalMatch> match_local(sql::Connection& conn, const ConvKey& key,
                                 const TableMessageInsert& row) {
  static const std::string& same = common::forever<std::string>(
      "(" + key_filter(kTableMessage) + " AND " + qualified(kTableMessage, "message_direction") +
      " = ? AND " + qualified(kTableMessage, "sender_id") + " = ?)");
  // One look-up by the uid's index: the rows holding it, the same message
  // first (an older generation's NULL column matches nothing).
  static const std::string& by_uid = common::forever<std::string>(
      "SELECT " + qualified(kTableMessage, "id") + ", coalesce(" + same +
      ", 0) FROM `vlt_message` WHERE " + qualified(kTableMessage, "extra_column5") +
      " = ? ORDER BY 2 DESC LIMIT 1");
  // The host's uid of a row stored without it has an index of its own, of
  // those rows only.
  static const std::string& by_host_uid = common::forever<std::string>(
      "SELECT " + qualified(kTableMessage, "id") + " FROM `vlt_message` WHERE " +
      qualified(kTableMessage, "host_uid") + " = ? AND " + same + " LIMIT 1");
  static const std::string& by_cuid = common::forever<std::string>(
      "SELECT " + qualified(kTableMessage, "id") + " FROM `vlt_message` WHERE " +
      qualified(kTableMessage, "msg_cuid") + " = ? AND " + same + " LIMIT 1");
  const std::string& uid = row.msg_uid ? *row.msg_uid : std::string();
  const std::string& sender = row.sender_id ? *row.sender_id : std::string();
  if (!uid.empty()) {
    auto found = query_first<std::tuple<std::int64_t, bool>>(
        conn, by_uid, key.type, key.target_id, key.channel_id, row.is_direction_received, sender,
        uid);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found && std::get<1>(**found)) return LocalMatch{.copy = std::get<0>(**found)};
    auto kept = query_first<std::int64_t>(conn, by_host_uid, uid, key.type, key.target_id,
                                          key.channel_id, row.is_direction_received, sender);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return LocalMatch{.copy = *kept, .uid_held = found->has_value()};
  }
  if (row.msg_cuid == 0) return LocalMatch{};
  auto found = query_first<std::int64_t>(conn, by_cuid, row.msg_cuid, key.type, key.target_id,
                                         key.channel_id, row.is_direction_received, sender);
  if (!found) return std::unexpected(std::move(found.error()));
  return LocalMatch{.copy = *found};
}

// Stores a row without the uid the host gave it (another message holds it),
// remembering that uid in the row's host_uid column.
DbResult<std::int64_t> insert_without_uid(sql::Connection& conn, InsertEntry& entry) {
  static const std::string& keep = common::forever<std::string>(
      "UPDATE `vlt_message` SET `host_uid` = ? WHERE " + qualified(kTableMessage, "id") + " = ?");
  std::string uid = std::exchange(entry.row.msg_uid, std::string()).value_or(std::string());
  auto id = insert_message_row(conn, entry.row);
  if (!id) return id;
  if (auto kept = exec(conn, keep, uid, *id); !kept)
    return std::unexpected(std::move(kept.error()));
  return id;
}

// Stores the host's own messages of `entries` (none for one that is not
// stored) with their conversations, in the caller's transaction, one after
// the other, so that a message met twice is stored once: each is its stored
// copy (match_local) when there is one, else a row of its own, without
// its uid when another message holds it (a uid names one message), which
// then keeps it in host_uid for the next time it is met. The ids,
// 0 for none; `journaled` is set when a row entered the journal.
DbResult<std::vector<std::int64_t>> insert_local(sql::Connection& conn,
                                                 std::vector<std::optional<InsertEntry>>& entries,
                                                 std::int64_t now, bool& journaled) {
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  ConversationMerge merge;
  for (auto& entry : entries) {
    if (auto going = look_at_cut(conn); !going) return std::unexpected(std::move(going.error()));
    if (!entry) {
      ids.push_back(0);
      continue;
    }
    auto match = match_local(conn, entry->key, entry->row);
    if (!match) return std::unexpected(std::move(match.error()));
    if (match->copy) {
      ids.push_back(*match->copy);
      continue;
    }
    auto id =
        match->uid_held ? insert_without_uid(conn, *entry) : insert_message_row(conn, entry->row);
    if (!id) return std::unexpected(std::move(id.error()));
    auto added = add_row_extras(conn, *entry, *id, {}, merge);
    if (!added) return std::unexpected(std::move(added.error()));
    journaled = journaled || *added;
    ids.push_back(*id);
  }
  if (auto applied = merge.apply(conn, false, now); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return ids;
}

}  // namespace
}  // namespace sqldb

asio::awaitable<DbResult<DbSqlite::LocalStored>> DbSqlite::insert_local_messages(
    const std::vector<MessageBox>& messages, bool read_back) const {
  auto engine = this->engine();
  if (!engine) return fail<LocalStored>(std::move(engine.error()));
  std::vector<std::optional<sqldb::InsertEntry>> entries;
  entries.reserve(messages.size());
  for (const auto& m : messages) {
    // Converted under the database's read hold: a cut ends it here too.
    if (cut_ && cut_->is_cut()) return fail<LocalStored>(DbError::of(DbError::Kind::Cut));
    auto conversation =
        Conversation::new_with_conv_identifier(m.conv_type, m.target_id, m.channel_id);
    conversation.last_time = m.sent_time;
    auto entry = sqldb::insert_entry(m, conversation);
    if (!entry) return fail<LocalStored>(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  const std::int64_t now = (*engine)->env().current_timestamp();
  return submit<LocalStored>(
      [engine = std::move(*engine), entries = std::move(entries), read_back, now,
       answered = answered_](sql::Connection& conn) mutable -> DbResult<LocalStored> {
        std::vector<std::int64_t> swept;
        auto stored = db_transaction(conn, [&]() -> DbResult<LocalStored> {
          bool journaled = false;
          auto ids = sqldb::insert_local(conn, entries, now, journaled);
          if (!ids) return std::unexpected(std::move(ids.error()));
          if (journaled) swept = sqldb::sweep_answered(conn, *answered);
          LocalStored rows;
          if (!read_back) return rows;
          rows.reserve(ids->size());
          for (const std::int64_t id : *ids) {
            if (id == 0) continue;
            auto row = select_message_by_id(*engine, conn, id);
            if (!row) return std::unexpected(std::move(row.error()));
            if (*row) rows.push_back(std::move(**row));
          }
          return rows;
        });
        if (stored) answered->forget(swept);
        return stored;
      });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::insert_message_if_new(
    const MessageBox& message, const Conversation& conversation, const SendMessageOption* option,
    bool check_public_service, bool new_send, Written<std::int64_t> written) const {
  auto engine = this->engine();
  if (!engine) return fail<std::int64_t>(std::move(engine.error()));
  auto entry = sqldb::NewMessage::of(message, conversation);
  if (!entry) return fail<std::int64_t>(std::move(entry.error()));
  std::vector<std::string> directed_users;
  if (option != nullptr) directed_users = option->user_id_vec;
  return submit<std::int64_t>(
      [entry = std::move(*entry), directed_users = std::move(directed_users), check_public_service,
       new_send, now = (*engine)->env().current_timestamp(),
       answered = answered_](sql::Connection& conn) mutable -> DbResult<std::int64_t> {
        std::vector<std::int64_t> swept;
        auto stored = db_transaction(conn, [&] {
          return sqldb::insert_if_new(conn, entry, directed_users, check_public_service, new_send,
                                      now, *answered, swept);
        });
        if (stored) answered->forget(swept);
        return stored;
      },
      std::move(written));
}

asio::awaitable<DbResult<void>> DbSqlite::store_unprepared_sends(
    const UnpreparedRows& sends,
    UniqueFunction<void(DbResult<UnpreparedStored>, UnpreparedStored)> stored) const {
  constexpr auto kFailed = static_cast<std::int16_t>(SentStatus::FAILED);
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  // A resend names its row and brings what it gives the row; a new message
  // is converted here. One the store refuses for what it holds gets no row,
  // the others theirs.
  struct Rewrite {
    bool ext_supported = false;
    std::string ext_msg;
    std::string content;
  };
  struct Step {
    std::optional<sqldb::NewMessage> insert;
    std::optional<Rewrite> rewrite;
    sqldb::ConvKey key;
    std::int64_t id = 0;
    std::vector<std::string> directed_users;
  };
  std::vector<Step> steps;
  steps.reserve(sends.size());
  for (const auto& [message, directed_users] : sends) {
    Step step{std::nullopt, std::nullopt,
              sqldb::ConvKey::of(message.conv_type, message.target_id, message.channel_id),
              message.message_id, directed_users};
    if (message.message_id >= 1) {
      if (auto ext = message.get_ext_content_json()) {
        step.rewrite = Rewrite{message.is_ext_supported, std::move(*ext),
                               stored_content_text(message.content)};
      }
    } else {
      auto conversation = Conversation::new_with_conv_identifier(
          message.conv_type, message.target_id, message.channel_id);
      conversation.last_time = message.sent_time;
      if (auto entry = sqldb::NewMessage::of(message, conversation)) {
        step.insert = std::move(*entry);
      } else if (!entry.error().refuses_what_it_is()) {
        return fail<void>(std::move(entry.error()));
      }
    }
    steps.push_back(std::move(step));
  }
  const std::int64_t now = (*engine)->env().current_timestamp();
  return submit<void>([engine = std::move(*engine), steps = std::move(steps),
                       stored = std::move(stored), now,
                       answered = answered_](sql::Connection& conn) mutable -> DbResult<void> {
    std::vector<std::int64_t> swept;
    // The row `id` as it now holds the send.
    const auto read_back = [&](std::int64_t id) -> DbResult<std::optional<MessageBox>> {
      return select_message_by_id(*engine, conn, id);
    };
    auto written = db_transaction(conn, [&]() -> DbResult<UnpreparedStored> {
      UnpreparedStored rows;
      rows.reserve(steps.size());
      for (auto& step : steps) {
        if (step.id >= 1) {
          // An expansion that cannot be written leaves the row's content as
          // it was; its status changes all the same, and the send is told
          // the row as it then holds it.
          DbResult<bool> own =
              step.rewrite ? sqldb::rewrite_own_sent_row(
                                 conn, step.key, step.id, kFailed, step.rewrite->ext_supported,
                                 step.rewrite->ext_msg, step.rewrite->content)
                           : sqldb::set_own_sent_status_row(conn, step.key, step.id, kFailed);
          if (!own) return std::unexpected(std::move(own.error()));
          if (!*own) {
            rows.emplace_back();
            continue;
          }
          auto row = read_back(step.id);
          if (!row) return std::unexpected(std::move(row.error()));
          rows.push_back(std::move(*row));
          continue;
        }
        if (!step.insert) {
          rows.emplace_back();
          continue;
        }
        // Each in a savepoint of its own: a row the store refuses for what
        // it holds undoes only itself.
        auto savepoint = sql::Savepoint::begin(conn);
        if (!savepoint) return std::unexpected(db_error_from_sql(savepoint.error()));
        auto id = sqldb::insert_if_new(conn, *step.insert, step.directed_users, false, true, now,
                                       *answered, swept);
        if (!id && id.error().refuses_what_it_is() && !conn.autocommit()) {
          if (auto undone = savepoint->rollback(); !undone) {
            return std::unexpected(db_error_from_sql(undone.error()));
          }
          rows.emplace_back();
          continue;
        }
        if (!id) return std::unexpected(std::move(id.error()));
        if (auto kept = savepoint->release(); !kept) {
          return std::unexpected(db_error_from_sql(kept.error()));
        }
        auto row = read_back(*id);
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
      }
      return rows;
    });
    if (written) answered->forget(swept);
    // Rolled back: the rows of the messages sent again stand as they were,
    // read as they stand (reads go on when writes fail). Only the user's own
    // row of the message's conversation is that message's.
    UnpreparedStored kept(steps.size());
    if (!written) {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].id < 1) continue;
        auto row = read_back(steps[i].id);
        if (!row || !*row) continue;
        const MessageBox& m = **row;
        if (sqldb::ConvKey::of(m.conv_type, m.target_id, m.channel_id) == steps[i].key &&
            m.direction != MessageDirection::Receive) {
          kept[i] = std::move(*row);
        }
      }
    }
    DbResult<void> outcome;
    if (!written) outcome = std::unexpected(written.error());
    if (stored) stored(std::move(written), std::move(kept));
    return outcome;
  });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::insert_or_update_message(
    const MessageBox& message) const {
  auto row = TableMessageInsert::try_from(message);
  if (!row) return fail<std::int64_t>(std::move(row.error()));
  db_mapper_log(*logger_, "insert_or_update_message: " + row->log_summary());
  return submit<std::int64_t>(
      [key = sqldb::ConvKey::of(message.conv_type, message.target_id, message.channel_id),
       uid = message.message_uid, cuid = message.message_cuid,
       row = std::move(*row)](sql::Connection& conn) mutable {
        // Columns read as their defaults, which the rewrite stores.
        std::vector<std::string_view> unreadable;
        auto done = db_transaction(conn, [&]() -> DbResult<std::int64_t> {
          auto stored = sqldb::find_stored_message_id(conn, key, uid, cuid);
          if (!stored) return std::unexpected(std::move(stored.error()));
          if (!*stored) return sqldb::insert_message_row(conn, row);
          const std::int64_t id = **stored;
          if (cuid == 0) {
            // Found by server uid: the row's conversion drew a fresh client
            // id, which must not replace the stored one (its default 0 where
            // the row holds none it can read, which the rewrite then stores).
            static const std::string& kept_cuid = common::forever<std::string>(
                sqldb::exist_columns() + sqldb::qualified(kTableMessage, "id") + " = ?");
            auto kept = sqldb::query_first<sqldb::ExistRow<false>>(conn, kept_cuid, id);
            if (!kept) return std::unexpected(std::move(kept.error()));
            if (*kept) {
              row.msg_cuid = (*kept)->cuid;
              unreadable = std::move((*kept)->unreadable);
            }
          }
          sqldb::ColumnValues values;
          row.values(values);
          // Whether the message was read here, and so whether it counts as
          // unread, is this device's to know: the server's record of it
          // leaves the received status and the marks a read clears as the
          // row holds them.
          for (const std::string_view column :
               {"read_status", "extra_column1", "extra_column3", "mention_me"}) {
            values.drop(column);
          }
          const std::string text = "UPDATE `vlt_message` SET " + sqldb::set_sql(values) +
                                   " WHERE " + sqldb::qualified(kTableMessage, "id") + " = ?";
          auto updated = sqldb::exec(conn, text, values, id);
          if (!updated) return std::unexpected(std::move(updated.error()));
          return id;
        });
        if (done) {
          for (const auto column : unreadable) sqldb::log_message_repair(*done, column);
        }
        return done;
      });
}

asio::awaitable<DbResult<std::vector<LocalExistMessage>>> DbSqlite::get_exist_message_by_uids(
    const std::vector<std::string>& msg_uids) const {
  return submit<std::vector<LocalExistMessage>>(
      [uids = msg_uids](sql::Connection& conn) { return sqldb::exist_by_uids(conn, uids); });
}

asio::awaitable<DbResult<std::vector<LocalExistMessage>>> DbSqlite::get_exist_message_by_cuids(
    const std::vector<std::int64_t>& msg_cuids, bool include_sent) const {
  return submit<std::vector<LocalExistMessage>>(
      [cuids = msg_cuids, include_sent](sql::Connection& conn) {
        return sqldb::exist_by_cuids(conn, cuids, include_sent);
      });
}

asio::awaitable<DbResult<std::optional<std::int64_t>>> DbSqlite::get_sent_message_id_by_cuid(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t msg_cuid) const {
  return submit<std::optional<std::int64_t>>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id), msg_cuid](
          sql::Connection& conn) { return sqldb::find_sent_message_id(conn, key, msg_cuid); });
}

std::optional<ReceivedPageStep> first_database_step(
    const std::vector<std::pair<MessageBox, Conversation>>& pairs, bool check_unsent) {
  if (pairs.empty()) return std::nullopt;
  if (sqldb::any_key<sqldb::UidKey>(pairs)) return ReceivedPageStep::ByUid;
  if (sqldb::any_key<sqldb::CuidKey>(pairs)) {
    return check_unsent ? ReceivedPageStep::UnsentByCuid : ReceivedPageStep::AnyByCuid;
  }
  return ReceivedPageStep::Insert;
}

void DbSqlite::look_up_received_page(std::vector<std::string> uids, std::vector<std::int64_t> cuids,
                                     std::shared_ptr<ReceivedPageAhead> ahead,
                                     UniqueFunction<void()> done) const {
  post_blocking(
      *blocking_, [pool = pool_, cut = cut_, uids = std::move(uids), cuids = std::move(cuids),
                   ahead = std::move(ahead), done = std::move(done)]() mutable {
        if (ahead->wanted() && !(cut && cut->is_cut())) {
          auto conn = checkout_connection(*pool);
          if (conn) {
            std::optional<sql::CutScope> cuts;
            if (cut) cuts.emplace(**conn, *cut);
            auto rows = sqldb::look_up_received(**conn, std::move(uids), std::move(cuids));
            // Put while the connection is held: a store waiting for it finds them.
            if (rows) ahead->put(std::move(*rows));
          }
        }
        done();
      });
}

asio::awaitable<DbResult<ReceivedPageOutcome>> DbSqlite::store_received_page(
    std::vector<std::pair<MessageBox, Conversation>> pairs, bool check_public_service,
    bool check_unsent, std::shared_ptr<ReceivedPageAhead> ahead) const {
  auto engine = this->engine();
  if (!engine) return fail<ReceivedPageOutcome>(std::move(engine.error()));
  return submit<ReceivedPageOutcome>(
      [pairs = std::move(pairs), check_public_service, check_unsent, ahead = std::move(ahead),
       now = (*engine)->env().current_timestamp()](sql::Connection& conn) mutable {
        std::optional<ReceivedPageRows> read_ahead;
        if (ahead) read_ahead = ahead->take();
        return DbResult<ReceivedPageOutcome>(
            sqldb::store_received(conn, std::move(pairs), check_public_service, check_unsent, now,
                                  std::move(read_ahead)));
      });
}

}  // namespace vlim
