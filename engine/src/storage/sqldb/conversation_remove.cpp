// Removing conversation rows: named ones (their messages stay, read), or
// every conversation and message of some types.

#include "common/forever.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// Returns how many conversation rows went, not how many messages were touched. The first failing
// statement ends the loop, and its error goes back to the transaction wrapper in
// remove_conversations.
DbResult<std::uint64_t> remove_named(sql::Connection& conn,
                                     const std::vector<ConversationIdentifier>& ids) {
  // Built on the first call and kept, as the text is the same for any id. The values bound to
  // key_condition go in the order type, target, channel.
  static const std::string& text = common::forever<std::string>(
      "DELETE FROM `vlt_conversation` WHERE " + key_condition(kTableConversation));
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    const auto key = ConvKey::of(id.conv_type, id.target_id, id.channel_id);
    auto deleted = exec(conn, text, key.type, key.target_id, key.channel_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    removed += static_cast<std::uint64_t>(*deleted);
    // A chat room's messages are left as they are; any other conversation's
    // stop counting as unread.
    if (id.conv_type == ConversationType::Chatroom) continue;
    // Runs even when the delete matched no row, so an id without a conversation row still has its
    // messages updated.
    if (auto read = update_message_status(conn, key, 0); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  // An id without a row adds 0: three ids of which two have rows give 2.
  return removed;
}

}  // namespace

DbResult<std::uint64_t> remove_types(sql::Connection& conn,
                                     const std::vector<std::int32_t>& types) {
  // Built on each call, since the number of placeholders follows the number of types.
  auto messages =
      exec(conn,
           "DELETE FROM `vlt_message` WHERE " + in_list(kTableMessage, "category_id", types.size()),
           types);
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto rows = exec(conn,
                   "DELETE FROM `vlt_conversation` WHERE " +
                       in_list(kTableConversation, "category_id", types.size()),
                   types);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Counts conversation rows alone; the count of deleted messages is dropped.
  return static_cast<std::uint64_t>(*rows);
}

}  // namespace sqldb

namespace sql = common::sql;

asio::awaitable<DbResult<std::uint64_t>> DbSqlite::remove_conversations(
    std::vector<ConversationIdentifier> ids) const {
  return submit<std::uint64_t>([ids = std::move(ids)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::remove_named(conn, ids); });
  });
}

asio::awaitable<DbResult<std::uint64_t>> DbSqlite::remove_conversations_by_types(
    const std::vector<ConversationType>& conv_types) const {
  // Converted before the job is submitted: this function is no coroutine, so the caller's vector
  // is read during the call and the job holds only its own numbers.
  auto types = sqldb::conversation_type_numbers(conv_types);
  return submit<std::uint64_t>([types = std::move(types)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::remove_types(conn, types); });
  });
}

}  // namespace vlim
