#include "tests/user_db/legacy_file.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include "common/sql/connection.h"

namespace vlim::test {

namespace {

namespace sql = common::sql;

struct Column {
  const char* name;
  const char* declaration;
  int since;  // the older version that added it
};

struct Table {
  const char* name;
  int since;
  std::vector<Column> columns;
  const char* keys;          // key clause, or empty
  const char* keys_from_12;  // from version 12, where it differs
};

// Version 12 put channel_id into the keys of three tables.
constexpr int kChannelVersion = 12;

const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"VLT_MESSAGE",
       1,
       {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT", 1},
        {"target_id", "VARCHAR(64) NOT NULL", 1},
        {"category_id", "SMALLINT NOT NULL", 1},
        {"message_direction", "BOOLEAN NOT NULL DEFAULT 0", 1},
        {"read_status", "SMALLINT DEFAULT 0", 1},
        {"receive_time", "INTEGER DEFAULT 0", 1},
        {"send_time", "INTEGER DEFAULT 0", 1},
        {"clazz_name", "VARCHAR(64)", 1},
        {"content", "TEXT", 1},
        {"send_status", "SMALLINT DEFAULT 0", 1},
        {"sender_id", "VARCHAR(64)", 1},
        {"extra_content", "VARCHAR(1024)", 1},
        {"extra_column1", "INTEGER DEFAULT 0", 1},
        {"extra_column2", "INTEGER DEFAULT 0", 1},
        {"extra_column3", "INTEGER DEFAULT 0", 1},
        {"extra_column4", "TEXT", 1},
        {"extra_column5", "TEXT", 1},
        {"extra_column6", "TEXT", 1},
        {"delete_time", "INTEGER DEFAULT 0", 4},
        {"source", "TEXT", 5},
        {"msg_cuid", "INTEGER DEFAULT 0", 8},
        {"ext_support", "INTEGER DEFAULT 0", 10},
        {"ext_msg", "TEXT", 10},
        {"mute", "INTEGER DEFAULT 0", 11},
        {"channel_id", "TEXT DEFAULT ''", 12}},
       "",
       ""},
      {"VLT_CONVERSATION",
       1,
       {{"target_id", "VARCHAR(64) NOT NULL", 1},
        {"category_id", "SMALLINT NOT NULL", 1},
        {"conversation_title", "VARCHAR(64)", 1},
        {"draft_message", "TEXT", 1},
        {"is_top", "BOOLEAN DEFAULT 0", 1},
        {"last_time", "INTEGER DEFAULT 0", 1},
        {"top_time", "INTEGER DEFAULT 0", 1},
        {"extra_column1", "INTEGER DEFAULT 0", 1},
        {"extra_column2", "INTEGER DEFAULT 0", 1},
        {"extra_column3", "INTEGER DEFAULT 0", 1},
        {"extra_column4", "TEXT", 1},
        {"extra_column5", "TEXT", 1},
        {"extra_column6", "TEXT", 1},
        {"unread_count", "INTEGER DEFAULT 0", 3},
        {"mention_count", "INTEGER DEFAULT 0", 3},
        {"latest_msgid", "INTEGER DEFAULT -1", 3},
        {"block_status", "INTEGER DEFAULT 0", 3},
        {"enc_remoteid", "TEXT", 4},
        {"enc_key", "TEXT", 4},
        {"enc_xa", "TEXT", 4},
        {"enc_status", "SMALLINT DEFAULT 0", 4},
        {"read_time", "INTEGER DEFAULT 0", 6},
        {"receipt_time", "INTEGER DEFAULT 0", 6},
        {"status", "INTEGER DEFAULT 0", 9},
        {"channel_id", "VARCHAR(20) DEFAULT ''", 12}},
       "PRIMARY KEY (target_id, category_id)",
       "PRIMARY KEY (target_id, category_id, channel_id)"},
      {"VLT_USER",
       1,
       {{"user_id", "VARCHAR(64) NOT NULL", 1},
        {"user_name", "VARCHAR(64)", 1},
        {"category_id", "SMALLINT", 1},
        {"portrait_url", "VARCHAR(1024)", 1},
        {"remark_name", "VARCHAR(64)", 1},
        {"update_time", "INTEGER", 1},
        {"block_push", "INTEGER DEFAULT 0", 1},
        {"user_settings", "TEXT", 1},
        {"extra_column1", "INTEGER DEFAULT 0", 1},
        {"extra_column2", "INTEGER DEFAULT 0", 1},
        {"extra_column3", "INTEGER DEFAULT 0", 1},
        {"extra_column4", "TEXT", 1},
        {"extra_column5", "TEXT", 1},
        {"extra_column6", "TEXT", 1},
        {"channel_id", "VARCHAR(20) DEFAULT ''", 12}},
       "PRIMARY KEY (user_id, category_id)",
       "PRIMARY KEY (user_id, category_id, channel_id)"},
      {"VLT_SYNC",
       1,
       {{"user_id", "VARCHAR(64) PRIMARY KEY NOT NULL", 1},
        {"msg_time", "INTEGER DEFAULT 0", 1},
        {"send_time", "INTEGER", 2}},
       "",
       ""},
      {"VLT_GROUP",
       1,
       {{"group_id", "VARCHAR(64) NOT NULL", 1},
        {"category_id", "SMALLINT NOT NULL", 1},
        {"group_name", "VARCHAR(64)", 1},
        {"block_push", "INTEGER DEFAULT 0", 1}},
       "PRIMARY KEY (group_id, category_id)",
       ""},
      {"VLT_COMMAND",
       7,
       {{"target_id", "VARCHAR(64) NOT NULL", 1},
        {"category_id", "SMALLINT NOT NULL", 1},
        {"object_name", "VARCHAR(64) NOT NULL", 1},
        {"message_uid", "VARCHAR(64) NOT NULL", 1},
        {"send_time", "INTEGER NOT NULL DEFAULT 0", 1},
        {"channel_id", "VARCHAR(20) DEFAULT ''", 12}},
       "PRIMARY KEY (target_id, category_id, object_name)",
       "PRIMARY KEY (target_id, category_id, channel_id, object_name)"},
      {"VLT_CONVERSATION_STATUS_VERSION",
       9,
       {{"uid", "VARCHAR(64) PRIMARY KEY NOT NULL", 1}, {"version", "INTEGER DEFAULT 0", 1}},
       "",
       ""},
      // Files of versions 9 to 11 may lack these although their version
      // comes earlier: the upgrade creates them for any version below 12.
      {"VLT_SETTING",
       12,
       {{"target_id", "VARCHAR(64) NOT NULL", 1},
        {"category_id", "SMALLINT NOT NULL", 1},
        {"key", "VARCHAR(64) NOT NULL", 1},
        {"value", "TEXT NOT NULL", 1},
        {"version", "INTEGER NOT NULL", 1},
        {"status", "SMALLINT NOT NULL", 1}},
       "PRIMARY KEY (target_id, category_id, key)",
       ""},
      {"VLT_SETTING_VERSION",
       12,
       {{"uid", "VARCHAR(64) PRIMARY KEY NOT NULL", 1}, {"version", "INTEGER NOT NULL", 1}},
       "",
       ""},
      {"VLT_MAP",
       12,
       {{"s_key", "VARCHAR(64) PRIMARY KEY NOT NULL", 1}, {"s_value", "TEXT", 1}},
       "",
       ""},
      {"VLT_MESSAGE_TMP", 12, {{"msgid", "INTEGER PRIMARY KEY", 1}}, "", ""},
      {"VLT_STATUS",
       12,
       {{"target_id", "VARCHAR(64) NOT NULL", 1},
        {"key", "VARCHAR(128) NOT NULL", 1},
        {"value", "TEXT NOT NULL", 1},
        {"version", "INTEGER NOT NULL", 1},
        {"operator", "VARCHAR(64) NOT NULL", 1}},
       "PRIMARY KEY (target_id, key)",
       ""},
      {"VLT_STATUS_VERSION",
       12,
       {{"target_id", "VARCHAR(64) PRIMARY KEY NOT NULL", 1}, {"version", "INTEGER NOT NULL", 1}},
       "",
       ""},
  };
  return all;
}

int table_since(const Table& table, const LegacyLayout& layout) {
  if (std::string_view(table.name) == "VLT_COMMAND" && layout.early_command_table) return 1;
  return table.since;
}

const Table* find_table(std::string_view name) {
  for (const auto& t : tables()) {
    if (t.name == name) return &t;
  }
  throw std::logic_error("no legacy table " + std::string(name));
}

bool has_column(const Table& table, std::string_view column, int version) {
  return std::any_of(table.columns.begin(), table.columns.end(),
                     [&](const Column& c) { return c.name == column && c.since <= version; });
}

void create_tables(sql::Connection& conn, const LegacyLayout& layout) {
  const int v = layout.user_version;
  for (const auto& table : tables()) {
    if (table_since(table, layout) > v) continue;
    std::string text = "CREATE TABLE " + std::string(table.name) + " (";
    bool first = true;
    for (const auto& c : table.columns) {
      if (c.since > v) continue;
      text += (first ? "" : ", ") + std::string(c.name) + " " + c.declaration;
      first = false;
    }
    const std::string_view keys =
        v >= kChannelVersion && *table.keys_from_12 != '\0' ? table.keys_from_12 : table.keys;
    if (!keys.empty()) text += ", " + std::string(keys);
    conn.execute_batch(text + ");").value();
  }
  if (v >= 3) conn.execute_batch("CREATE INDEX vlt_sendtime ON VLT_MESSAGE (send_time);").value();
  if (v >= kChannelVersion) {
    conn.execute_batch(
            "CREATE INDEX vlt_mi ON VLT_MESSAGE (target_id, category_id, channel_id, send_time);")
        .value();
  }
}

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<std::pair<const char*, Value>>;

// Inserts the row's values whose columns the table has at this version;
// gives the new rowid, or 0 when the table is not there.
std::int64_t insert(sql::Connection& conn, const LegacyLayout& layout, std::string_view name,
                    const Row& row) {
  const Table& table = *find_table(name);
  if (table_since(table, layout) > layout.user_version) return 0;
  std::string columns;
  std::string params;
  std::vector<const Value*> values;
  for (const auto& [column, value] : row) {
    if (!has_column(table, column, layout.user_version)) continue;
    columns += (values.empty() ? "" : ", ") + std::string(column);
    params += values.empty() ? "?" : ", ?";
    values.push_back(&value);
  }
  auto stmt = conn.prepare("INSERT OR REPLACE INTO " + std::string(name) + " (" + columns +
                           ") VALUES (" + params + ")")
                  .value();
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::visit([&](const auto& v) { stmt->bind(static_cast<int>(i) + 1, v).value(); }, *values[i]);
  }
  stmt->run().value();
  return conn.last_insert_rowid();
}

Value optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

Value optional_number(const std::optional<std::int64_t>& n) {
  if (n) return *n;
  return nullptr;
}

}  // namespace

std::vector<std::int64_t> write_legacy_file(sql::Connection& conn, const LegacyLayout& layout,
                                            const LegacyContent& content) {
  create_tables(conn, layout);
  std::vector<std::int64_t> ids;
  std::int64_t cuid = 1000;
  for (const auto& m : content.messages) {
    ids.push_back(insert(conn, layout, "VLT_MESSAGE",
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
    insert(conn, layout, "VLT_CONVERSATION",
           {{"target_id", c.target_id},
            {"category_id", std::int64_t{c.conv_type}},
            {"conversation_title", c.title},
            {"draft_message", c.draft},
            {"last_time", c.last_time},
            {"unread_count", std::int64_t{c.unread_count}},
            {"block_status", std::int64_t{c.block_status}}});
  }
  for (const auto& u : content.users) {
    insert(conn, layout, "VLT_USER",
           {{"user_id", u.user_id},
            {"user_name", u.name},
            {"category_id", std::int64_t{u.conv_type}},
            {"update_time", optional_number(u.update_time)},
            {"block_push", std::int64_t{u.block_push}},
            {"user_settings", std::string("{}")}});
  }
  for (const auto& g : content.groups) {
    insert(conn, layout, "VLT_GROUP",
           {{"group_id", g.group_id},
            {"category_id", std::int64_t{g.conv_type}},
            {"block_push", std::int64_t{g.block_push}}});
  }
  for (const auto& c : content.commands) {
    insert(conn, layout, "VLT_COMMAND",
           {{"target_id", c.target_id},
            {"category_id", std::int64_t{c.conv_type}},
            {"object_name", c.object_name},
            {"message_uid", c.message_uid}});
  }
  if (content.settings) {
    const auto& s = *content.settings;
    insert(conn, layout, "VLT_SETTING_VERSION", {{"uid", s.user_id}, {"version", s.version}});
    insert(conn, layout, "VLT_SETTING",
           {{"target_id", s.target_id},
            {"category_id", std::int64_t{1}},
            {"key", s.key},
            {"value", s.value},
            {"version", s.version},
            {"status", std::int64_t{0}}});
  }
  for (const auto& kv : content.chatroom_kvs) {
    insert(conn, layout, "VLT_STATUS",
           {{"target_id", kv.room_id},
            {"key", kv.key},
            {"value", kv.value},
            {"version", kv.version},
            {"operator", std::string("op")}});
    insert(conn, layout, "VLT_STATUS_VERSION",
           {{"target_id", kv.room_id}, {"version", kv.version}});
  }
  conn.execute_batch("PRAGMA user_version = " + std::to_string(layout.user_version) + ";").value();
  return ids;
}

}  // namespace vlim::test
