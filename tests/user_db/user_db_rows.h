#pragma once
// Rows as the user database stores them, and messages to store, for the
// user-database tests: results are compared as whole rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/pool.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::test {

class TestUserDb;

// A private conversation's type as the tables store it.
inline constexpr std::int32_t kPrivate = 1;

// Runs `f` on the database's own connection (no second key derivation).
// The connection goes back to the pool before the next operation runs.
template <class F>
auto on_pool(const DbSqlite& db, F&& f) {
  auto pooled = db.pool()->get().value();
  return f(*pooled);
}

// On the database's own connection: a statement script, a conversation or
// message row, the value of a query such as "SELECT count(*) …", and the
// journal of sends under way.
void exec(const DbSqlite& db, const std::string& sql);
[[nodiscard]] std::optional<TableConversation> stored_conversation(
    const DbSqlite& db, std::int32_t type, const std::string& target_id,
    const std::string& channel_id = "");
[[nodiscard]] std::optional<TableMessage> stored_message(const DbSqlite& db, std::int64_t id);
[[nodiscard]] std::int64_t count(const DbSqlite& db, const std::string& sql);
[[nodiscard]] std::vector<std::int64_t> journal(const DbSqlite& db);

// The conversation row of a key, or none.
[[nodiscard]] std::optional<TableConversation> conversation_row(common::sql::Connection& conn,
                                                                std::int32_t type,
                                                                const std::string& target_id,
                                                                const std::string& channel_id = "");
// Every conversation row, ordered by key.
[[nodiscard]] std::vector<TableConversation> conversation_rows(common::sql::Connection& conn);
// A conversation row as an insert of only its key leaves it: every text
// empty, latest message -1, every other number 0.
[[nodiscard]] TableConversation blank_conversation(std::int32_t type, std::string target_id,
                                                   std::string channel_id = "");

[[nodiscard]] std::optional<TableMessage> message_row(common::sql::Connection& conn,
                                                      std::int64_t id);
// Every message row, by id.
[[nodiscard]] std::vector<TableMessage> message_rows(common::sql::Connection& conn);
// The row a message is stored as, with id `id`.
[[nodiscard]] TableMessage row_of(const MessageBox& message, std::int64_t id);

// A text message of a private conversation with its own client id (so its
// stored row is known in advance), sent at `sent_time`.
[[nodiscard]] MessageBox sent_text(std::string target_id, std::int64_t sent_time,
                                   std::string uid = "");
// The same, received from `target_id` and unread: it counts as unread.
[[nodiscard]] MessageBox received_text(std::string target_id, std::int64_t sent_time,
                                       std::string uid = "");
// A received message that counts and mentions the user personally.
[[nodiscard]] MessageBox mentioning(std::string target_id, std::int64_t sent_time,
                                    std::string uid = "");
// A message whose content kind has `flag` (object name "X:Flag<n>").
[[nodiscard]] MessageBox flagged_message(std::string target_id, MessageFlag flag,
                                         std::int64_t sent_time);

// The conversation record the pull path makes for a message: its send time
// and, for a received message that counts, one unread (and one mention
// when it mentions the user).
[[nodiscard]] Conversation conversation_of(const MessageBox& m);
using Pairs = std::vector<std::pair<MessageBox, Conversation>>;
[[nodiscard]] Pairs pairs_of(const std::vector<MessageBox>& messages);
// Stores the messages with those records as the pull path does; their ids.
std::vector<std::int64_t> store_all(TestUserDb& t, const std::vector<MessageBox>& messages,
                                    const SendMessageOption* option = nullptr);

// The value of a query such as "SELECT count(*) …".
[[nodiscard]] std::int64_t count_rows(common::sql::Connection& conn, const std::string& sql);

}  // namespace vlim::test
