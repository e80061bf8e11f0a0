// Rewriting parts of stored messages: content, a media content's local
// path or remote URL, expansion, extra text, whole rows written back, and read-receipt
// information by server uid.

#include "common/forever.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// Both receipt entry points end in this statement. It matches by server uid alone, so it needs
// neither local id nor conversation; when no row carries the uid, nothing changes and the result
// is still success, since the count of changed rows is not looked at.
DbResult<void> set_receipt_info(sql::Connection& conn, const std::string& uid,
                                const std::string& json) {
  // An empty uid would name every message the server has not numbered.
  if (uid.empty()) return {};
  // Built on the first call and reused: only the two bound values vary between calls.
  static const std::string& text =
      common::forever<std::string>("UPDATE `vlt_message` SET `extra_column4` = ? WHERE " +
                                   message_column("extra_column5") + " = ?");
  auto updated = exec(conn, text, json, uid);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// Runs one UPDATE per row in list order and opens no transaction itself. The first failure ends
// the loop, so later rows are not tried.
DbResult<void> write_back(sql::Connection& conn, const std::vector<TableMessageInsert>& rows) {
  for (const auto& row : rows) {
    // Fresh for each row, because `values` appends to what the list already holds.
    ColumnValues values;
    row.values(values);
    // This text cannot be kept like the others here: a field that is absent in the row is left out
    // of the SET, so the columns differ from row to row. A row without `extra`, for example,
    // leaves the stored `extra_content` as it is.
    const std::string text = "UPDATE `vlt_message` SET " + set_sql(values) + " WHERE " +
                             message_column("msg_cuid") + " = ?";
    // The client id is bound last, after the SET values, to match the final placeholder. It serves
    // as the key because this record has no local `id`.
    auto updated = exec(conn, text, values, row.msg_cuid);
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  return {};
}

}  // namespace

}  // namespace sqldb

namespace sql = common::sql;
using sqldb::message_column;

// An empty `object_name` means the kind stays the same; then `search` is ignored too. The views
// are copied into the job during this call, so the caller's buffers need not outlive it.
asio::awaitable<DbResult<void>> DbSqlite::set_message_content(std::int64_t id, std::string content,
                                                              std::string_view object_name,
                                                              std::string_view search) const {
  return submit<void>([id, content = std::move(content), object_name = std::string(object_name),
                       search = std::string(search)](sql::Connection& conn) -> DbResult<void> {
    static const std::string& content_only = common::forever<std::string>(
        "UPDATE `vlt_message` SET `content` = ? WHERE " + message_column("id") + " = ?");
    // A new kind also clears the mention marks and replaces the search text.
    static const std::string& with_kind = common::forever<std::string>(
        "UPDATE `vlt_message` SET `content` = ?, `clazz_name` = ?, `extra_column3` = ?, "
        "`mention_me` = ?, `extra_column6` = ? WHERE " +
        message_column("id") + " = ?");
    // Arguments follow the placeholders: `false` goes to `extra_column3` and 0 to `mention_me`.
    // With id 7, content "{}" and no object name, only "{}" and 7 are bound, and the old search
    // text stays.
    auto updated = object_name.empty()
                       ? sqldb::exec(conn, content_only, content, id)
                       : sqldb::exec(conn, with_kind, content, object_name, false, 0, search, id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  });
}

namespace {

// The work that changes the media content of message `id` of the
// conversation of `key` as it is stored now, not as the caller read it (it
// may have changed since), by `edit`, and writes back only the content;
// whether there was such a message. A content replaced meanwhile by one
// without a file (a recall) is left alone, as is one that can no longer be
// encoded.
template <class Edit>
auto edit_media_content(sqldb::ConvKey key, std::int64_t id, Edit edit) {
  return [key = std::move(key), id, edit = std::move(edit)](
             sql::Connection& conn, const EngineContext& engine) -> DbResult<bool> {
    // Reading and writing share one transaction, so that no other write can come between them and
    // be overwritten by the edited older content.
    return db_transaction(conn, [&]() -> DbResult<bool> {
      // The conversation key is part of the filter: an id that belongs to another conversation
      // finds no row, and the result is false.
      static const std::string& select = common::forever<std::string>(
          sqldb::select_records<TableMessage>(message_column("id") + " = ? AND " +
                                              sqldb::key_filter(kTableMessage)) +
          " LIMIT 1");
      auto stored = sqldb::query_first<TableMessage>(conn, select, id, key.type, key.target_id,
                                                     key.channel_id);
      // Two layers: the outer result holds a database error, the inner optional is empty when no
      // row matched.
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored) return false;
      MessageBox message = MessageBox::from_db(engine, **stored);
      if (!message.content.msg_type().is_media_msg) return false;
      // The edit works in place on the decoded content, and the whole content is then encoded
      // again.
      edit(message.content.content());
      auto content = message.content.content().encode();
      if (!content) return false;
      static const std::string& update = common::forever<std::string>(
          "UPDATE `vlt_message` SET `content` = ? WHERE " + message_column("id") + " = ?");
      // The id alone is enough here, since the select above has already tied it to the
      // conversation.
      auto updated = sqldb::exec(conn, update, *content, id);
      if (!updated) return std::unexpected(std::move(updated.error()));
      return true;
    });
  };
}

}  // namespace

// The path has no column of its own; it lives inside the encoded `content`, which is why it takes
// a read, an edit and a write.
asio::awaitable<DbResult<bool>> DbSqlite::set_message_local_path(ConversationType conv_type,
                                                                 std::string_view target_id,
                                                                 std::string_view channel_id,
                                                                 std::int64_t id,
                                                                 std::string path) const {
  return submit_with_engine<bool>(edit_media_content(
      sqldb::ConvKey::of(conv_type, target_id, channel_id), id,
      [path = std::move(path)](MessageContentTrait& content) { content.set_local_path(path); }));
}

// The URL is always replaced, while the name only fills a gap: with "a.jpg" stored, passing
// "b.jpg" leaves "a.jpg".
asio::awaitable<DbResult<bool>> DbSqlite::set_message_media_url(ConversationType conv_type,
                                                                std::string_view target_id,
                                                                std::string_view channel_id,
                                                                std::int64_t id, std::string url,
                                                                std::string name) const {
  return submit_with_engine<bool>(edit_media_content(
      sqldb::ConvKey::of(conv_type, target_id, channel_id), id,
      [url = std::move(url), name = std::move(name)](MessageContentTrait& content) {
        content.set_media_url(url);
        // A name set meanwhile is kept.
        if (content.get_media_name().empty()) content.set_media_name(name);
      }));
}

// The returned id is the one passed in; it does not tell whether a row was changed.
asio::awaitable<DbResult<std::int64_t>> DbSqlite::update_message_expansion(
    std::int64_t id, bool ext_supported, std::string_view ext_msg) const {
  return submit<std::int64_t>([id, ext_supported, ext_msg = std::string(ext_msg)](
                                  sql::Connection& conn) -> DbResult<std::int64_t> {
    static const std::string& text = common::forever<std::string>(
        "UPDATE `vlt_message` SET `ext_support` = ?, `ext_msg` = ? WHERE " + message_column("id") +
        " = ?");
    auto updated = sqldb::exec(conn, text, ext_supported ? 1 : 0, ext_msg, id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return id;
  });
}

// Rows are converted before anything is submitted, so one failed conversion means no write at all:
// if the second of three messages is too long, the first is not written either.
asio::awaitable<DbResult<void>> DbSqlite::update_messages(
    const std::vector<MessageBox>& messages) const {
  std::vector<TableMessageInsert> rows;
  for (const auto& m : messages) {
    auto row = TableMessageInsert::try_from(m);
    if (!row) return fail<void>(std::move(row.error()));
    // Tested after the conversion, so a message of a kind that is skipped here can still fail the
    // batch by its length.
    const MessageFlag flag = m.content.msg_type().flag;
    if (flag != MessageFlag::Save && flag != MessageFlag::Count) {
      db_mapper_log(*logger_,
                    "update_messages: skip message, msg_id: " + std::to_string(m.message_id));
      continue;
    }
    rows.push_back(std::move(*row));
  }
  // The job owns the rows, so `messages` may go away after the call. An empty list runs no
  // statement and succeeds.
  return submit<void>(
      [rows = std::move(rows)](sql::Connection& conn) { return sqldb::write_back(conn, rows); });
}

asio::awaitable<DbResult<void>> DbSqlite::update_message_read_receipt_info(
    std::string_view msg_uid, std::string_view json) const {
  return submit<void>(
      [uid = std::string(msg_uid), json = std::string(json)](sql::Connection& conn) {
        return sqldb::set_receipt_info(conn, uid, json);
      });
}

// The whole map is written in one transaction, and the first error ends the loop and becomes its
// result. An entry with an empty uid counts as success and does not stop the others.
asio::awaitable<DbResult<void>> DbSqlite::update_message_read_receipt_info_map(
    std::map<std::string, std::string> receipts) const {
  return submit<void>([receipts = std::move(receipts)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<void> {
      for (const auto& [uid, json] : receipts) {
        if (auto set = sqldb::set_receipt_info(conn, uid, json); !set) return set;
      }
      return {};
    });
  });
}

// Replaces the extra text as a whole; nothing of the stored text is merged in.
asio::awaitable<DbResult<void>> DbSqlite::set_message_extra(std::int64_t id,
                                                            std::string_view extra) const {
  return submit<void>([id, extra = std::string(extra)](sql::Connection& conn) -> DbResult<void> {
    static const std::string& text = common::forever<std::string>(
        "UPDATE `vlt_message` SET `extra_content` = ? WHERE " + message_column("id") + " = ?");
    auto updated = sqldb::exec(conn, text, extra, id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  });
}

}  // namespace vlim
