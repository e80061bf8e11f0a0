/*
 * Builds a database in the shape of a chosen older schema version and fills it with the caller's
 * rows. write_legacy_file first has create_tables lay down the tables and run the scripts, then
 * hands each content record to insert as column and value pairs, and sets the version number last.
 * insert asks the database which columns it has, so one row description serves every layout. The
 * schema must therefore be complete before the first row, because a table that does not exist yet
 * is skipped without an error. All steps share the one connection.
 */
#include "tests/user_db/legacy_file.h"

#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim::test {

namespace {

namespace sql = common::sql;

// Both strings go unquoted into the CREATE TABLE text, so {"content", "TEXT"} becomes "content
// TEXT".
struct Column {
  const char* name;
  const char* declaration;
};

// The order of columns is the order in the created table. keys must not be null, because
// create_table reads its first character to tell whether there is a clause.
struct Table {
  const char* name;
  std::vector<Column> columns;
  const char* keys;  // key clause, or empty
};

// The tables the older generation started with (its version 1), which the
// upgrade scripts alter or read before any script creates them. Every later
// column and table comes from running the scripts themselves.
const std::vector<Table>& base_tables() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::vector<Table> all = {
      {"VLT_MESSAGE",
       {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"target_id", "VARCHAR(64) NOT NULL"},
        {"category_id", "SMALLINT NOT NULL"},
        {"message_direction", "BOOLEAN NOT NULL DEFAULT 0"},
        {"read_status", "SMALLINT DEFAULT 0"},
        {"receive_time", "INTEGER DEFAULT 0"},
        {"send_time", "INTEGER DEFAULT 0"},
        {"clazz_name", "VARCHAR(64)"},
        {"content", "TEXT"},
        {"send_status", "SMALLINT DEFAULT 0"},
        {"sender_id", "VARCHAR(64)"},
        {"extra_content", "VARCHAR(1024)"},
        {"extra_column1", "INTEGER DEFAULT 0"},
        {"extra_column2", "INTEGER DEFAULT 0"},
        {"extra_column3", "INTEGER DEFAULT 0"},
        {"extra_column4", "TEXT"},
        {"extra_column5", "TEXT"},
        {"extra_column6", "TEXT"}},
       ""},
      // In the column order of the declaration "200012" copies them into,
      // less the columns the scripts before it add.
      {"VLT_CONVERSATION",
       {{"target_id", "VARCHAR(64) NOT NULL"},
        {"category_id", "SMALLINT NOT NULL"},
        {"conversation_title", "VARCHAR(64)"},
        {"draft_message", "TEXT"},
        {"is_top", "BOOLEAN DEFAULT 0"},
        {"last_time", "INTEGER DEFAULT 0"},
        {"top_time", "INTEGER DEFAULT 0"},
        {"extra_column1", "INTEGER DEFAULT 0"},
        {"extra_column2", "INTEGER DEFAULT 0"},
        {"extra_column3", "INTEGER DEFAULT 0"},
        {"extra_column4", "TEXT"},
        {"extra_column5", "TEXT"},
        {"extra_column6", "TEXT"}},
       "PRIMARY KEY (target_id, category_id)"},
      {"VLT_USER",
       {{"user_id", "VARCHAR(64) NOT NULL"},
        {"user_name", "VARCHAR(64)"},
        {"category_id", "SMALLINT"},
        {"portrait_url", "VARCHAR(1024)"},
        {"remark_name", "VARCHAR(64)"},
        {"update_time", "INTEGER"},
        {"block_push", "INTEGER DEFAULT 0"},
        {"user_settings", "TEXT"},
        {"extra_column1", "INTEGER DEFAULT 0"},
        {"extra_column2", "INTEGER DEFAULT 0"},
        {"extra_column3", "INTEGER DEFAULT 0"},
        {"extra_column4", "TEXT"},
        {"extra_column5", "TEXT"},
        {"extra_column6", "TEXT"}},
       "PRIMARY KEY (user_id, category_id)"},
      {"VLT_SYNC",
       {{"user_id", "VARCHAR(64) PRIMARY KEY NOT NULL"}, {"msg_time", "INTEGER DEFAULT 0"}},
       ""},
      {"VLT_GROUP",
       {{"group_id", "VARCHAR(64) NOT NULL"},
        {"category_id", "SMALLINT NOT NULL"},
        {"group_name", "VARCHAR(64)"},
        {"block_push", "INTEGER DEFAULT 0"}},
       "PRIMARY KEY (group_id, category_id)"},
  };
  return all;
}

// The command table in a form older than the one "200007" creates.
const Table kEarlyCommandTable = {"VLT_COMMAND",
                                  {{"target_id", "VARCHAR(64) NOT NULL"},
                                   {"category_id", "SMALLINT NOT NULL"},
                                   {"object_name", "VARCHAR(64) NOT NULL"},
                                   {"message_uid", "VARCHAR(64) NOT NULL"},
                                   {"send_time", "INTEGER NOT NULL DEFAULT 0"}},
                                  "PRIMARY KEY (target_id, category_id, object_name)"};

// Joins the columns with commas and puts the key clause last, as SQL requires of table
// constraints: VLT_GROUP ends in "block_push INTEGER DEFAULT 0, PRIMARY KEY (group_id,
// category_id));". There is no IF NOT EXISTS, so the name must still be free.
void create_table(sql::Connection& conn, const Table& table) {
  std::string text = "CREATE TABLE " + std::string(table.name) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::string(table.columns[i].name) + " " +
            table.columns[i].declaration;
  }
  if (*table.keys != '\0') text += ", " + std::string(table.keys);
  conn.execute_batch(text + ");").value();
}

// Version 12 is the first whose files hold what "200008.1" creates.
constexpr int kLateMigrationVersion = 12;

// The base tables, then every upgrade script up to the file's version, run
// as written, as the older generation ran them.
void create_tables(sql::Connection& conn, const LegacyLayout& layout) {
  for (const auto& table : base_tables()) create_table(conn, table);
  // Has to come before the scripts, since "200007" must find the table already there.
  if (layout.early_command_table) create_table(conn, kEarlyCommandTable);
  // Versions are compared as text, which works because the numbers all have six digits: version 5
  // gives "200005", and "200007" sorts after it. "200008.1" sorts between "200008" and "200009",
  // so this test alone would let it into files of version 9 to 11; the next condition in the loop
  // keeps it out.
  const std::string reached = std::to_string(200000 + layout.user_version);
  for (const auto& m : user_db_migrations().legacy) {
    if (m.version > reached) continue;
    if (m.version == "200008.1" && layout.user_version < kLateMigrationVersion) continue;
    // Runs the script directly and not through run_pending_migrations, so this loop records
    // nothing as applied and the upgrade under test still has its whole list to deal with.
    conn.execute_batch(m.up_sql).value();
  }
}

std::set<std::string> columns_of(sql::Connection& conn, std::string_view table) {
  const auto names =
      conn.query_all<std::string>("SELECT name FROM pragma_table_info(?)", std::string(table))
          .value();
  return {names.begin(), names.end()};
}

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<std::pair<const char*, Value>>;

// Inserts the row's values whose columns the table has; gives the new
// rowid, or 0 when the file has no such table.
std::int64_t insert(sql::Connection& conn, std::string_view name, const Row& row) {
  const auto columns = columns_of(conn, name);
  // For example, a version 5 file without the early command table has no VLT_COMMAND, so its
  // command rows end here.
  if (columns.empty()) return 0;
  std::string names;
  std::string params;
  // Points into row, which outlives the statement, so no value is copied before it is bound.
  std::vector<const Value*> values;
  for (const auto& [column, value] : row) {
    // At version 2 a conversation row loses unread_count and block_status here and goes in with
    // its other five columns. At least one column has to remain, because SQLite takes no empty
    // column list.
    if (!columns.contains(column)) continue;
    // values.empty() marks the first column kept, not the first one listed, so a skipped leading
    // column leaves no stray comma. The push must stay after both appends.
    names += (values.empty() ? "" : ", ") + std::string(column);
    params += values.empty() ? "?" : ", ?";
    values.push_back(&value);
  }
  // Only names from this file become part of the SQL text; values are bound. OR REPLACE means that
  // a later row with the same key takes the place of the earlier one.
  auto stmt = conn.prepare("INSERT OR REPLACE INTO " + std::string(name) + " (" + names +
                           ") VALUES (" + params + ")")
                  .value();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so value 0 goes to parameter 1. The visit picks the bind
    // for null, integer or text.
    std::visit([&](const auto& v) { stmt->bind(static_cast<int>(i) + 1, v).value(); }, *values[i]);
  }
  stmt->run().value();
  // Must be read before the next insert on this connection. In VLT_MESSAGE the id is an INTEGER
  // PRIMARY KEY and thus the rowid itself.
  return conn.last_insert_rowid();
}

// An absent text is bound as an explicit NULL, which differs from leaving the column out and
// getting its default.
Value optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

// As optional_text, for integers: 5 stays 5, and no value becomes NULL.
Value optional_number(const std::optional<std::int64_t>& n) {
  if (n) return *n;
  return nullptr;
}

}  // namespace

std::vector<std::int64_t> write_legacy_file(sql::Connection& conn, const LegacyLayout& layout,
                                            const LegacyContent& content) {
  create_tables(conn, layout);
  std::vector<std::int64_t> ids;
  // Incremented before use, so messages get 1001, 1002 and so on, each its own number.
  std::int64_t cuid = 1000;
  for (const auto& m : content.messages) {
    // receive_time is kept apart from send_time: 1000 is received at 1005. An empty uid is stored
    // as empty text, while an absent search text is NULL.
    ids.push_back(insert(conn, "VLT_MESSAGE",
                         {{"target_id", m.target_id},
                          {"category_id", std::int64_t{m.conv_type}},
                          {"message_direction", std::int64_t{m.received}},
                          {"read_status", std::int64_t{0}},
                          {"receive_time", m.send_time + 5},
                          {"send_time", m.send_time},
                          {"clazz_name", m.object_name},
                          {"content", m.content},
                          {"send_status", std::int64_t{m.received ? 50 : 30}},
                          {"sender_id", m.sender_id},
                          {"extra_content", std::string()},
                          {"extra_column1", std::int64_t{m.not_counted}},
                          {"extra_column3", std::int64_t{m.mention}},
                          {"extra_column5", m.uid},
                          {"extra_column6", optional_text(m.search_text)},
                          {"msg_cuid", ++cuid}}));
  }
  for (const auto& c : content.conversations) {
    insert(conn, "VLT_CONVERSATION",
           {{"target_id", c.target_id},
            {"category_id", std::int64_t{c.conv_type}},
            {"conversation_title", c.title},
            {"draft_message", c.draft},
            {"last_time", c.last_time},
            {"unread_count", std::int64_t{c.unread_count}},
            {"block_status", std::int64_t{c.block_status}}});
  }
  for (const auto& u : content.users) {
    insert(conn, "VLT_USER",
           {{"user_id", u.user_id},
            {"user_name", u.name},
            {"category_id", std::int64_t{u.conv_type}},
            {"update_time", optional_number(u.update_time)},
            {"block_push", std::int64_t{u.block_push}},
            {"user_settings", std::string("{}")}});
  }
  for (const auto& g : content.groups) {
    insert(conn, "VLT_GROUP",
           {{"group_id", g.group_id},
            {"category_id", std::int64_t{g.conv_type}},
            {"block_push", std::int64_t{g.block_push}}});
  }
  for (const auto& c : content.commands) {
    // send_time is not given, so in the early form of the table it takes its default of 0.
    insert(conn, "VLT_COMMAND",
           {{"target_id", c.target_id},
            {"category_id", std::int64_t{c.conv_type}},
            {"object_name", c.object_name},
            {"message_uid", c.message_uid}});
  }
  if (content.settings) {
    const auto& s = *content.settings;
    // One settings record makes two rows with the same version: the user's version row and the
    // single item, filed under category 1.
    insert(conn, "VLT_SETTING_VERSION", {{"uid", s.user_id}, {"version", s.version}});
    insert(conn, "VLT_SETTING",
           {{"target_id", s.target_id},
            {"category_id", std::int64_t{1}},
            {"key", s.key},
            {"value", s.value},
            {"version", s.version},
            {"status", std::int64_t{0}}});
  }
  for (const auto& kv : content.chatroom_kvs) {
    insert(conn, "VLT_STATUS",
           {{"target_id", kv.room_id},
            {"key", kv.key},
            {"value", kv.value},
            {"version", kv.version},
            {"operator", std::string("op")}});
    // The room's version row takes the version of the entry just written.
    insert(conn, "VLT_STATUS_VERSION", {{"target_id", kv.room_id}, {"version", kv.version}});
  }
  conn.execute_batch("PRAGMA user_version = " + std::to_string(layout.user_version) + ";").value();
  return ids;
}

}  // namespace vlim::test
