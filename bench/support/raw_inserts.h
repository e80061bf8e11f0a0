#pragma once
// The raw baseline of the storage benchmarks: message rows stored through one
// prepared INSERT per row in one transaction, on a connection of the
// database itself.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "common/sql/transaction.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_def.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::bench {

// Stores `rows` with the INSERT `text` (all rows have its columns) in one
// transaction; throws on any failure.
inline void insert_rows_raw(common::sql::Connection& conn, const std::string& text,
                            const std::vector<TableMessageInsert>& rows) {
  auto tx = common::sql::Transaction::begin(conn).value();
  for (const auto& row : rows) {
    sqldb::ColumnValues values;
    row.values(values);
    auto stmt = conn.prepare(text).value();
    sqldb::bind_values(*stmt, values).value();
    stmt->run().value();
  }
  tx.commit().value();
}

// The INSERT of message rows with the columns of `row`.
inline std::string message_insert_sql(const TableMessageInsert& row) {
  sqldb::ColumnValues columns;
  row.values(columns);
  return sqldb::insert_sql(kTableMessage, columns);
}

// What follows "message number <n>" in the text of a message of the
// end-to-end storage benchmarks: a line of ordinary length.
inline constexpr char kChatLineTail[] = ", a line of ordinary length for a chat";

// The rows of the text messages numbered 0 to groups * per_group - 1 as the
// end-to-end storage benchmarks receive them, in `groups` groups of
// `per_group` (one transaction each): message n comes from
// "peer-<n % conversations>" in a private conversation, says
// "message number <n>" and kChatLineTail, was sent at first_sent + n, with
// the uid "UID-<n>" and the client uid 1,000,000 + n.
inline std::vector<std::vector<TableMessageInsert>> received_text_rows(int groups, int per_group,
                                                                       int conversations,
                                                                       std::int64_t first_sent) {
  std::vector<std::vector<TableMessageInsert>> rows(static_cast<std::size_t>(groups));
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < per_group; ++i) {
      const std::int64_t n = std::int64_t{g} * per_group + i;
      auto m = test::text_message("peer-" + std::to_string(n % conversations),
                                  "message number " + std::to_string(n) + kChatLineTail);
      m.direction = MessageDirection::Receive;
      m.sender_id = m.target_id;
      m.sent_time = first_sent + n;
      m.message_uid = "UID-" + std::to_string(n);
      m.message_cuid = 1'000'000 + n;
      rows[static_cast<std::size_t>(g)].push_back(TableMessageInsert::try_from(m).value());
    }
  }
  return rows;
}

// Times storing `groups`, one transaction each, into a new encrypted user
// database per iteration; making and dropping the database is not timed.
inline void time_raw_inserts(benchmark::State& state,
                             const std::vector<std::vector<TableMessageInsert>>& groups) {
  const std::string text = message_insert_sql(groups.front().front());
  std::int64_t per_run = 0;
  for (const auto& group : groups) per_run += static_cast<std::int64_t>(group.size());
  std::int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<test::TestUserDb>(test::UserDbOptions{.encrypted = true});
    {
      auto pooled = t->db().pool()->get().value();
      common::sql::Connection& conn = *pooled;
      state.ResumeTiming();
      for (const auto& group : groups) insert_rows_raw(conn, text, group);
      messages += per_run;
      state.PauseTiming();
    }
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(messages);
}

}  // namespace vlim::bench
