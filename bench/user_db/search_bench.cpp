// Keyword search over 1,000,000 stored messages (1,000 conversations of
// 1,000 messages, encrypted file): through the database's operations against
// the same LIKE statement prepared, bound and read directly on the same
// connection. The keyword is rare (101 messages, one in about 10,000, each
// in another conversation) and the count above that, so a search over every
// conversation reads the whole table; a search in one conversation reads its
// 1,000 messages through the conversation index and finds one.
//
// The data is generated once per run, straight into the file in large
// transactions. The file goes to memory (see keep_temp_files_in_memory), as
// in the other user-database benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "common/sql/transaction.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_def.h"
#include "tests/support/user_db_fixture.h"

namespace {

using namespace vlim;
namespace sql = common::sql;

constexpr std::int64_t kConversations = 1000;
constexpr std::int64_t kPerConversation = 1000;
constexpr std::int64_t kMessages = kConversations * kPerConversation;
constexpr std::int64_t kRowsPerTransaction = 50'000;
// Messages 0, kKeywordEvery, 2 * kKeywordEvery … hold the keyword.
constexpr std::int64_t kKeywordEvery = 9973;
constexpr std::size_t kMatches = (kMessages - 1) / kKeywordEvery + 1;
constexpr std::int64_t kCount = 200;
const std::string kKeyword = "needle";

std::string conversation(std::int64_t n) {
  return "peer-" + std::to_string(n);
}

// The database with its messages, made on first use.
test::TestUserDb& corpus() {
  static const std::unique_ptr<test::TestUserDb> t = [] {
    auto made = std::make_unique<test::TestUserDb>();
    auto pooled = made->db().pool()->get().value();
    sql::Connection& conn = *pooled;
    auto row = TableMessageInsert::try_from(test::text_message("peer", "")).value();
    static const char* const kTopics[] = {"lunch",  "travel",  "invoice", "weather", "music",
                                          "report", "meeting", "holiday", "garden",  "train"};
    for (std::int64_t first = 0; first < kMessages; first += kRowsPerTransaction) {
      auto tx = sql::Transaction::begin(conn).value();
      for (std::int64_t i = first; i < first + kRowsPerTransaction; ++i) {
        // Messages of a conversation are spread over the whole table.
        row.target_id = conversation(i % kConversations);
        row.send_time = 1'700'000'000'000 + i;
        row.receive_time = row.send_time;
        std::string text = "note " + std::to_string(i) + " about the " + kTopics[i % 10] +
                           (i % kKeywordEvery == 0 ? " with a needle" : "");
        row.content = R"({"content":")" + text + R"("})";
        row.search_content = std::move(text);
        row.msg_uid = "UID-" + std::to_string(i);
        row.msg_cuid = i + 1;
        sqldb::insert_message_row(conn, row).value();
      }
      tx.commit().value();
    }
    conn.execute_batch("ANALYZE;").value();
    return made;
  }();
  return *t;
}

// The statement of the search over every conversation, as the operation
// builds it.
const std::string& all_conversations_sql() {
  static const std::string text = "SELECT " + select_columns<TableMessage>() +
                                  " FROM `vlt_message` WHERE " +
                                  sqldb::in_list(kTableMessage, "category_id", 1) + " AND " +
                                  sqldb::qualified(kTableMessage, "extra_column6") + " LIKE ?" +
                                  std::string(sqldb::kLikeEscape) + " ORDER BY " +
                                  sqldb::qualified(kTableMessage, "send_time") + " DESC LIMIT ?";
  return text;
}

const std::string& one_conversation_sql() {
  static const std::string text = "SELECT " + select_columns<TableMessage>() +
                                  " FROM `vlt_message` WHERE " +
                                  sqldb::qualified(kTableMessage, "target_id") + " = ? AND " +
                                  sqldb::qualified(kTableMessage, "category_id") + " = ? AND " +
                                  sqldb::qualified(kTableMessage, "channel_id") + " = ? AND " +
                                  sqldb::qualified(kTableMessage, "extra_column6") + " LIKE ?" +
                                  std::string(sqldb::kLikeEscape) + " ORDER BY " +
                                  sqldb::qualified(kTableMessage, "send_time") + " DESC LIMIT ?";
  return text;
}

void check_found(std::size_t found, std::size_t expected) {
  if (found != expected) {
    throw std::runtime_error("found " + std::to_string(found) + " messages, expected " +
                             std::to_string(expected));
  }
}

void BM_SearchEveryConversation(benchmark::State& state) {
  auto& t = corpus();
  const DbSqlite& db = t.db();
  const std::vector<ConversationType> types = {ConversationType::Private};
  for (auto _ : state) {
    auto found = t.run(db.search_messages_by_multiple_conversations(types, {}, {}, {}, kKeyword,
                                                                    kCount, 0, false))
                     .value();
    check_found(found.size(), kMatches);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchOneConversation(benchmark::State& state) {
  auto& t = corpus();
  const DbSqlite& db = t.db();
  // The conversation of the second message holding the keyword, its only one.
  const std::string target = conversation(kKeywordEvery % kConversations);
  for (auto _ : state) {
    auto found =
        t.run(db.search_local_messages(ConversationType::Private, target, "", kKeyword, kCount, 0))
            .value();
    check_found(found.size(), 1);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same statement prepared, bound and read into rows on the database's
// own connection: no job, no checkout, no messages built from the rows.
template <class Bind>
std::size_t run_direct(sql::Connection& conn, const std::string& text, Bind bind) {
  auto stmt = conn.prepare(text).value();
  bind(*stmt);
  std::size_t rows = 0;
  while (stmt->step().value()) {
    auto row = TableMessage::read(*stmt).value();
    benchmark::DoNotOptimize(row);
    ++rows;
  }
  return rows;
}

void BM_DirectEveryConversation(benchmark::State& state) {
  auto pooled = corpus().db().pool()->get().value();
  const std::string pattern = sqldb::like_contains_pattern(kKeyword);
  for (auto _ : state) {
    check_found(run_direct(*pooled, all_conversations_sql(),
                           [&](sql::Statement& stmt) {
                             stmt.bind_all(std::int64_t{1}, pattern, kCount).value();
                           }),
                kMatches);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectOneConversation(benchmark::State& state) {
  auto pooled = corpus().db().pool()->get().value();
  const std::string pattern = sqldb::like_contains_pattern(kKeyword);
  const std::string target = conversation(kKeywordEvery % kConversations);
  for (auto _ : state) {
    check_found(
        run_direct(*pooled, one_conversation_sql(),
                   [&](sql::Statement& stmt) {
                     stmt.bind_all(target, std::int64_t{1}, std::string(), pattern, kCount).value();
                   }),
        1);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SearchEveryConversation)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DirectEveryConversation)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SearchOneConversation)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DirectOneConversation)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"keyword search over 1,000,000 messages, every conversation: operation vs direct LIKE",
        "BM_SearchEveryConversation/min_time:3.000/real_time",
        "BM_DirectEveryConversation/min_time:3.000/real_time"},
       {"keyword search in one conversation of 1,000 among 1,000,000 messages: operation vs "
        "direct LIKE",
        "BM_SearchOneConversation/min_time:3.000/real_time",
        "BM_DirectOneConversation/min_time:3.000/real_time"}});
}
