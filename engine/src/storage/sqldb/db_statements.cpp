/*
 * Builds the keys, condition texts and row operations that work on a connection the caller holds,
 * and keeps the table `vlt_message_tmp` in step with sends. Each key condition leaves three
 * parameters, bound in the order type, target, channel. Message rows go in one at a time and are
 * read back in slices as a map, from which take_message hands them out. An id enters the journal
 * through journal_add; ids gathered in AnsweredSends leave it in a later sweep_answered, whose
 * caller then forgets them.
 */
#include "engine/src/storage/sqldb/db_statements.h"

#include <algorithm>
#include <functional>

#include "common/forever.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim::sqldb {

namespace sql = common::sql;

ConvKey ConvKey::of(const ConversationType& type, std::string_view target_id,
                    std::string_view channel_id) {
  return {type.to_i32(), std::string(target_id), std::string(channel_id)};
}

// A row without a channel gets the empty text, so its key equals one built from an empty channel
// id.
ConvKey ConvKey::of(const TableMessageInsert& row) {
  return {row.conv_type, row.target_id, row.channel_id.value_or(std::string())};
}

std::size_t ConvKeyHash::operator()(const ConvKey& key) const noexcept {
  std::size_t h = std::hash<std::int32_t>{}(key.type);
  // Each step depends on the hash so far, so target "a" with channel "b" and the reverse normally
  // hash apart, which a plain XOR of the parts would not achieve.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(key.target_id));
  mix(std::hash<std::string_view>{}(key.channel_id));
  return h;
}

std::vector<std::int32_t> conversation_type_numbers(const std::vector<ConversationType>& types) {
  std::vector<std::int32_t> out;
  out.reserve(types.size());
  for (const auto& t : types) out.push_back(t.to_i32());
  return out;
}

std::string message_column(std::string_view column) {
  return qualified(kTableMessage, column);
}

std::string conv_column(std::string_view column) {
  return qualified(kTableConversation, column);
}

std::string key_condition(std::string_view table) {
  return qualified(table, "category_id") + " = ? AND " + qualified(table, "target_id") +
         " = ? AND " + qualified(table, "channel_id") + " = ?";
}

// Takes the same values in the same order as key_condition. The plus also strips the column's
// affinity in SQLite, so no value is converted for the comparison: bind the type as a number and
// the ids as text.
std::string key_filter(std::string_view table) {
  return "+" + qualified(table, "category_id") + " = ? AND +" + qualified(table, "target_id") +
         " = ? AND +" + qualified(table, "channel_id") + " = ?";
}

std::string user_key_condition() {
  return qualified(kTableUser, "category_id") + " = ? AND " + qualified(kTableUser, "user_id") +
         " = ? AND " + qualified(kTableUser, "channel_id") + " = ?";
}

DbResult<std::int64_t> insert_message_row(sql::Connection& conn, const TableMessageInsert& row) {
  ColumnValues values;
  row.values(values);
  // Rows of a batch list the same columns: the statement text is built once
  // for them. The names are the record's own constants, so comparing the
  // views compares the lists.
  VLIM_EXIT_DESTRUCTOR_ALLOWED_BEGIN
  thread_local std::vector<std::string_view> last_columns;
  thread_local std::string last_text;
  VLIM_EXIT_DESTRUCTOR_ALLOWED_END
  const auto& items = values.items();
  if (!std::equal(items.begin(), items.end(), last_columns.begin(), last_columns.end(),
                  [](const ColumnValues::Item& item, std::string_view column) {
                    // The address check settles most mismatches cheaply; the second test is still
                    // needed, as two views may start at one address and differ in length.
                    return item.column.data() == column.data() && item.column == column;
                  })) {
    // Only the latest list is kept per thread, so rows alternating between two column lists
    // rebuild the text every time.
    last_columns.clear();
    for (const auto& item : items) last_columns.push_back(item.column);
    last_text = insert_sql(kTableMessage, values);
  }
  // The new id is the row id the insert assigned (what RETURNING `id`
  // would give, without the result table SQLite builds for RETURNING).
  auto stored = exec(conn, last_text, values);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Read this before any other insert on the connection, which would replace the value.
  return conn.last_insert_rowid();
}

DbResult<std::unordered_map<std::int64_t, TableMessage>> select_messages_by_ids(
    sql::Connection& conn, const std::vector<std::int64_t>& ids) {
  constexpr std::size_t kIdsPerStatement = 500;
  std::unordered_map<std::int64_t, TableMessage> by_id;
  // 1200 ids run as slices of 500, 500 and 200, the full ones sharing one statement text; no ids
  // run no statement.
  for (std::size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
    const std::vector<std::int64_t> slice(
        ids.begin() + static_cast<std::ptrdiff_t>(first),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kIdsPerStatement)));
    const std::string text =
        select_records<TableMessage>(in_list(kTableMessage, "id", slice.size()));
    auto rows = query_rows<TableMessage>(conn, text, slice);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // An id repeated in two slices is read twice, and emplace keeps the first row.
    for (auto& row : *rows) by_id.emplace(row.id, std::move(row));
  }
  return by_id;
}

std::optional<TableMessage> take_message(std::unordered_map<std::int64_t, TableMessage>& rows,
                                         std::int64_t id) {
  auto it = rows.find(id);
  if (it == rows.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  std::optional<TableMessage> row(std::move(it->second));
  rows.erase(it);
  return row;
}

std::vector<MessageBox> to_messages(const EngineContext& engine,
                                    const std::vector<TableMessage>& rows) {
  std::vector<MessageBox> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(MessageBox::from_db(engine, row));
  return out;
}

// Adding an id that is already journaled leaves its one entry as it is.
void journal_add(sql::Connection& conn, std::int64_t id) {
  (void)conn.execute(
      "INSERT INTO `vlt_message_tmp` (`msgid`) VALUES (?) ON CONFLICT (`msgid`) DO NOTHING", id);
}

void journal_remove(sql::Connection& conn, std::int64_t id) {
  (void)conn.execute("DELETE FROM `vlt_message_tmp` WHERE `vlt_message_tmp`.`msgid` = ?", id);
}

void AnsweredSends::add(std::int64_t id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(id);
}

// Returns a copy, so the caller can run SQL without holding the lock while other jobs go on
// adding.
std::vector<std::int64_t> AnsweredSends::ids() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

// Removes just the given ids instead of clearing the list: if 12 was added after a caller copied
// {4, 9}, forgetting those two leaves 12 for the next sweep.
void AnsweredSends::forget(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  // Sorted once: a sweep after a long run of answers forgets thousands.
  std::vector<std::int64_t> gone = ids;
  // binary_search relies on this order, and sorting before the lock keeps other jobs waiting only
  // for the erase.
  std::sort(gone.begin(), gone.end());
  std::lock_guard lock(mutex_);
  std::erase_if(ids_,
                [&](std::int64_t id) { return std::binary_search(gone.begin(), gone.end(), id); });
}

// {3, 7} gives "[3,7]"; no ids give "[]", from which json_each yields no rows.
std::string id_array(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// An id without a message row loses its entry too. Of 5 (SENDING), 6 (no longer SENDING) and 7 (no
// row), the entries of 6 and 7 go and that of 5 stays.
void journal_remove_answered(sql::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  (void)conn.execute(
      "DELETE FROM `vlt_message_tmp` WHERE `msgid` IN (SELECT value FROM json_each(?1)) AND NOT "
      "EXISTS (SELECT 1 FROM `vlt_message` WHERE `vlt_message`.`id` = `vlt_message_tmp`.`msgid` "
      "AND `vlt_message`.`send_status` = ?2)",
      id_array(ids), static_cast<std::int16_t>(SentStatus::SENDING));
}

// Leaves `answered` untouched, because a rollback would bring the deleted entries back and their
// ids must then still be there for another sweep.
std::vector<std::int64_t> sweep_answered(sql::Connection& conn, const AnsweredSends& answered) {
  std::vector<std::int64_t> ids = answered.ids();
  journal_remove_answered(conn, ids);
  return ids;
}

}  // namespace vlim::sqldb
