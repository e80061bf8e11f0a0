/*
 * Builds received text messages, stores them and reads the database back, so that a test can
 * compare what a call wrote with what it expects. Storing and both queries take one path: a
 * coroutine handed to the engine's invoke runs against the database agent, and its result comes
 * back to the calling test. A failed result is recorded as a test failure and replaced by a
 * fallback value, so the test body goes on running.
 */
#include "tests/message_api/stored_messages.h"

#include <algorithm>
#include <memory>

#include "common/sql/connection.h"
#include "common/sql/pool.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {

MessageBox text_in(ConversationType type, std::string target_id, std::string channel_id,
                   std::int64_t sent_time, std::string sender, std::string uid, std::string text) {
  // With sent_time 5 and no text this gives "text 5", so messages of different times can be told
  // apart by a search. An empty text therefore cannot be built here.
  if (text.empty()) text = "text " + std::to_string(sent_time);
  MessageBox m = text_message(std::move(target_id), std::move(text));
  m.conv_type = type;
  m.channel_id = std::move(channel_id);
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.received_status.is_read = true;
  m.sent_time = sent_time;
  m.sender_id = std::move(sender);
  m.message_uid = std::move(uid);
  return m;
}

Messages store(const EngineSync& engine, Messages messages) {
  auto stored = engine.invoke(
      "store",
      [ctx = engine.context(),
       messages = std::move(messages)]() mutable -> asio::awaitable<Result<Messages>> {
        // The lambda is mutable so that the captured list can be moved on; in a const capture this
        // move would copy.
        co_return co_await ctx->db_agent().for_host_call().insert_messages(std::move(messages),
                                                                           false, false);
      });
  EXPECT_TRUE(stored) << (stored ? "" : stored.error().name());
  // After a failure the caller gets an empty list, so check the size before indexing.
  return stored.value_or(Messages{});
}

std::int64_t query_int(const EngineSync& engine, const std::string& sql) {
  auto got = engine.invoke(
      "query", [ctx = engine.context(), sql]() -> asio::awaitable<Result<std::int64_t>> {
        co_return co_await ctx->db_agent().for_host_call().run<std::int64_t>(
            [sql](const DbSqlite& db) -> asio::awaitable<DbResult<std::int64_t>> {
              auto conn = db.pool()->get().value();
              auto row = conn->query_optional<std::int64_t>(sql).value();
              // A missing row and a failed call both end as -1; only the failed call also fails
              // the expectation below.
              co_return row ? *row : -1;
            });
      });
  EXPECT_TRUE(got);
  return got.value_or(-1);
}

std::string query_text(const EngineSync& engine, const std::string& sql) {
  auto got = engine.invoke(
      "query", [ctx = engine.context(), sql]() -> asio::awaitable<Result<std::string>> {
        co_return co_await ctx->db_agent().for_host_call().run<std::string>(
            [sql](const DbSqlite& db) -> asio::awaitable<DbResult<std::string>> {
              auto conn = db.pool()->get().value();
              auto row = conn->query_optional<std::string>(sql).value();
              co_return row ? *row : std::string("<none>");
            });
      });
  EXPECT_TRUE(got);
  return got.value_or("<none>");
}

bool has_dev_text(const std::vector<DevLogRecord>& records, const std::string& text) {
  // A substring match that heeds case: an empty text matches whenever there is at least one
  // record.
  return std::any_of(records.begin(), records.end(),
                     [&](const DevLogRecord& r) { return r.text.find(text) != std::string::npos; });
}

Texts uids_of(const ListResult& result) {
  // The error's name stands in for the uids, so a comparison with the expected list fails and
  // prints the reason. An empty success stays an empty list.
  if (!result) return {std::string(result.error().name())};
  Texts out;
  for (const auto& m : *result) out.push_back(m.message_uid);
  return out;
}

}  // namespace vlim::test
