// Storing one message and reading it back by id: through the database's
// operation pattern (a job on the blocking pool, awaited from the runtime)
// against the same statements run directly on the same connection; and the
// same workload on an encrypted against a plain file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace {

using namespace vlim;

// Both benchmarks do this many insert and lookup pairs per iteration, so their iteration times
// compare directly. On the operation side, one `run` call is spread over 100 pairs.
constexpr int kPairsPerIteration = 100;
const std::string kText(120, 'm');

// The pairs run strictly one after another, since each lookup needs the id its awaited insert
// gives. A failure throws instead of being counted as a finished pair.
asio::awaitable<void> insert_and_look_up(const DbSqlite& db, const MessageBox& box) {
  for (int i = 0; i < kPairsPerIteration; ++i) {
    auto id = co_await db.insert_message(box);
    if (!id) throw std::runtime_error(id.error().debug());
    auto got = co_await db.get_message_by_id(*id);
    // Two cases end here: the query failed, or it succeeded and found no row.
    if (!got || !*got) throw std::runtime_error("message not found");
    benchmark::DoNotOptimize(got);
  }
}

void BM_OperationInsertLookup(benchmark::State& state) {
  test::TestUserDb t({.encrypted = state.range(0) != 0});
  const DbSqlite& db = t.db();
  const MessageBox box = test::text_message("peer", kText);
  std::int64_t pairs = 0;
  for (auto _ : state) {
    t.run(insert_and_look_up(db, box));
    pairs += kPairsPerIteration;
  }
  state.SetItemsProcessed(pairs);
}

// The same conversions and statements, on the database's own connection,
// without the job, the checkout and the log record.
void BM_DirectInsertLookup(benchmark::State& state) {
  // Takes the fixture's default options. `main` compares this run with the encrypted operation
  // run, so the default has to stay an encrypted file for that ratio to hold.
  test::TestUserDb t;
  // Checked out once, before the timed loop, and held to the end because `conn` refers to the
  // connection inside it.
  auto pooled = t.db().pool()->get().value();
  common::sql::Connection& conn = *pooled;
  const MessageBox box = test::text_message("peer", kText);
  const std::string select = "SELECT " + select_columns<TableMessage>() +
                             " FROM `vlt_message` WHERE " + sqldb::qualified(kTableMessage, "id") +
                             " = ? LIMIT 1";
  std::int64_t pairs = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPairsPerIteration; ++i) {
      auto row = TableMessageInsert::try_from(box).value();
      sqldb::ColumnValues values;
      row.values(values);
      std::int64_t id = 0;
      {
        // Prepared anew for each row, and scoped so that the insert statement is gone before the
        // lookup is prepared.
        auto insert = conn.prepare(sqldb::insert_sql(kTableMessage, values) + " RETURNING " +
                                   sqldb::qualified(kTableMessage, "id"))
                          .value();
        sqldb::bind_values(*insert, values).value();
        if (!insert->step().value()) throw std::runtime_error("no id returned");
        id = insert->get<std::int64_t>(0).value();
        // The first step delivers the RETURNING row; this one runs the statement to its end. No
        // transaction is open around it, so SQLite commits the insert only when the statement
        // finishes.
        insert->step().value();
      }
      auto stmt = conn.prepare(select).value();
      stmt->bind(1, id).value();
      if (!stmt->step().value()) throw std::runtime_error("message not found");
      auto got = MessageBox::from_db(*t.engine, TableMessage::read(*stmt).value());
      benchmark::DoNotOptimize(got);
    }
    pairs += kPairsPerIteration;
  }
  state.SetItemsProcessed(pairs);
}

// Arg 1 is the encrypted file, 0 the plain one. Wall time is used because the jobs run on other
// threads, whose work the main thread's CPU time would miss.
BENCHMARK(BM_OperationInsertLookup)->Arg(1)->Arg(0)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DirectInsertLookup)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  // These names must match the registered ones, including the argument, minimum time and clock
  // suffixes, so a change to a BENCHMARK line has to be repeated here.
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"single-message insert + lookup, operation pattern vs direct statements (encrypted)",
        "BM_OperationInsertLookup/1/min_time:3.000/real_time",
        "BM_DirectInsertLookup/min_time:3.000/real_time"},
       {"single-message insert + lookup, encrypted vs plain file",
        "BM_OperationInsertLookup/1/min_time:3.000/real_time",
        "BM_OperationInsertLookup/0/min_time:3.000/real_time"}});
}
