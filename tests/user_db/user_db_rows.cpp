/*
 * Builds messages and the rows they should be stored as, and reads stored rows back, so that a
 * test can compare the two. The text builders stack: a mention starts as a received message, which
 * starts as a sent one. To store, each message is paired with a conversation record derived from
 * its own fields, and the ids that come back can be given to row_of for the expected rows.
 * Functions taking a DbSqlite borrow a connection through on_pool; the row lookups and the count
 * then use the versions that take a Connection.
 */
#include "tests/user_db/user_db_rows.h"

#include <atomic>
#include <stdexcept>

#include "engine/src/vmsp/message/content/undef_message.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {

namespace {

// Returns the value before the increment: the first message gets 1000000, the next 1000001. Ids
// are unique within the process, but which one a message gets depends on what ran before, so tests
// should read it from the message.
std::int64_t next_cuid() {
  static std::atomic<std::int64_t> next{1'000'000};
  return next.fetch_add(1);
}

// The statement must select the columns of select_columns<Record>(), since Record::read takes them
// from the current row. Nothing is bound, so the text can't hold placeholders.
template <class Record>
std::vector<Record> read_all(common::sql::Connection& conn, const std::string& sql) {
  std::vector<Record> out;
  auto stmt = conn.prepare(sql).value();
  while (stmt->step().value()) out.push_back(Record::read(*stmt).value());
  return out;
}

}  // namespace

std::optional<TableConversation> conversation_row(common::sql::Connection& conn, std::int32_t type,
                                                  const std::string& target_id,
                                                  const std::string& channel_id) {
  auto stmt = conn.prepare("SELECT " + select_columns<TableConversation>() +
                           " FROM vlt_conversation WHERE category_id = ? AND target_id = ? AND "
                           "channel_id = ?")
                  .value();
  // Bound in the order of the placeholders: category_id, target_id, channel_id.
  stmt->bind_all(type, target_id, channel_id).value();
  if (!stmt->step().value()) return std::nullopt;
  return TableConversation::read(*stmt).value();
}

std::vector<TableConversation> conversation_rows(common::sql::Connection& conn) {
  return read_all<TableConversation>(
      conn, "SELECT " + select_columns<TableConversation>() +
                " FROM vlt_conversation ORDER BY category_id, target_id, channel_id");
}

TableConversation blank_conversation(std::int32_t type, std::string target_id,
                                     std::string channel_id) {
  TableConversation c;
  c.target_id = std::move(target_id);
  c.conv_type = type;
  c.channel_id = std::move(channel_id);
  c.title = c.draft = c.receipt = c.portrait_url = c.search_content = "";
  c.enc_remote_id = c.enc_key = c.enc_xa = "";
  c.latest_msg_id = -1;
  return c;
}

std::optional<TableMessage> message_row(common::sql::Connection& conn, std::int64_t id) {
  auto stmt =
      conn.prepare("SELECT " + select_columns<TableMessage>() + " FROM vlt_message WHERE id = ?")
          .value();
  stmt->bind(1, id).value();
  if (!stmt->step().value()) return std::nullopt;
  return TableMessage::read(*stmt).value();
}

std::vector<TableMessage> message_rows(common::sql::Connection& conn) {
  return read_all<TableMessage>(
      conn, "SELECT " + select_columns<TableMessage>() + " FROM vlt_message ORDER BY id");
}

TableMessage row_of(const MessageBox& message, std::int64_t id) {
  // Without a client id set beforehand the stored row can't be predicted, so a zero is refused
  // before the conversion.
  if (message.message_cuid == 0) throw std::logic_error("row_of needs a client id");
  auto row = TableMessage::try_from(message).value();
  // The id isn't part of the message; for a stored message it is the one store_all returned.
  row.id = id;
  // Not written by the conversion: the column's default.
  row.read_receipt_info = "";
  return row;
}

MessageBox sent_text(std::string target_id, std::int64_t sent_time, std::string uid) {
  // The text follows from the time: sent_time 5 gives "text 5". Messages with equal times share
  // their text and differ by client id.
  auto m = text_message(std::move(target_id), "text " + std::to_string(sent_time));
  m.direction = MessageDirection::Send;
  m.sent_status = SentStatus::SENT;
  m.sent_time = sent_time;
  m.message_uid = std::move(uid);
  m.message_cuid = next_cuid();
  m.sender_id = "me";
  return m;
}

MessageBox received_text(std::string target_id, std::int64_t sent_time, std::string uid) {
  auto m = sent_text(std::move(target_id), sent_time, std::move(uid));
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  // Replaces the "me" set by sent_text. It reads the message's field because the parameter has
  // been moved from.
  m.sender_id = m.target_id;
  m.is_mark_unread_count = true;
  return m;
}

MessageBox mentioning(std::string target_id, std::int64_t sent_time, std::string uid) {
  auto m = received_text(std::move(target_id), sent_time, std::move(uid));
  // Exactly 1 is what conversation_of tests for when it counts a mention.
  m.mention_count = 1;
  m.mention_type = MentionedType::PART;
  return m;
}

MessageBox flagged_message(std::string target_id, MessageFlag flag, std::int64_t sent_time) {
  // Doesn't go through sent_text, so direction, status, sender and uid stay as new_ leaves them. A
  // flag of value 3 gives the object name "X:Flag3".
  auto m = MessageBox::new_(
      ConversationType::Private, std::move(target_id), "",
      UndefMessage::new_content(
          MessageType{"X:Flag" + std::to_string(static_cast<int>(flag)), flag, false, false, false},
          "{}"));
  m.sent_time = sent_time;
  m.message_cuid = next_cuid();
  return m;
}

Conversation conversation_of(const MessageBox& m) {
  auto c = Conversation::new_with_conv_identifier(m.conv_type, m.target_id, m.channel_id);
  c.last_time = m.sent_time;
  // A sent message gives 0 unread and 0 mentions whatever its other fields say; one from
  // mentioning gives 1 and 1. A received message without the unread mark counts for neither, even
  // if it mentions the user.
  const bool counts = m.direction == MessageDirection::Receive && m.is_mark_unread_count;
  c.unread_count = counts ? 1 : 0;
  c.mention_count = counts && m.mention_count == 1 ? 1 : 0;
  return c;
}

Pairs pairs_of(const std::vector<MessageBox>& messages) {
  Pairs out;
  // Keeps the order and merges nothing: two messages of one conversation yield two records, each
  // with its own time and counts.
  for (const auto& m : messages) out.emplace_back(m, conversation_of(m));
  return out;
}

std::vector<std::int64_t> store_all(TestUserDb& t, const std::vector<MessageBox>& messages,
                                    const SendMessageOption* option) {
  return t.run(t.db().insert_messages_and_conversations(pairs_of(messages), option, false)).value();
}

std::int64_t count_rows(common::sql::Connection& conn, const std::string& sql) {
  return conn.query_one<std::int64_t>(sql).value();
}

void exec(const DbSqlite& db, const std::string& sql) {
  on_pool(db, [&](common::sql::Connection& c) { c.execute_batch(sql).value(); });
}

std::optional<TableConversation> stored_conversation(const DbSqlite& db, std::int32_t type,
                                                     const std::string& target_id,
                                                     const std::string& channel_id) {
  // The row is returned by value, so it outlives the connection that on_pool gives back.
  return on_pool(db, [&](auto& c) { return conversation_row(c, type, target_id, channel_id); });
}

std::optional<TableMessage> stored_message(const DbSqlite& db, std::int64_t id) {
  return on_pool(db, [&](auto& c) { return message_row(c, id); });
}

std::int64_t count(const DbSqlite& db, const std::string& sql) {
  return on_pool(db, [&](auto& c) { return count_rows(c, sql); });
}

std::vector<std::int64_t> journal(const DbSqlite& db) {
  return on_pool(db, [](common::sql::Connection& c) {
    return c.query_all<std::int64_t>("SELECT msgid FROM vlt_message_tmp ORDER BY msgid").value();
  });
}

}  // namespace vlim::test
