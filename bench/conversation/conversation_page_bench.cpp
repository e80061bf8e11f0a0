// Paging through 10,000 stored conversations (one in ten pinned), 100 at a
// time with the pinned-first cursor, through the engine handle: a queued
// call per page, its records built and handed to the callback pool. The
// baseline reads the same pages on a connection of the same file with the
// same two prepared statements (the cursor's conversation, then the page)
// and turns the rows into the same records, on the calling thread.
//
// The file goes to memory (see keep_temp_files_in_memory), as in the other
// user-database benchmarks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "common/sql/transaction.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/store/db_agent.h"
#include "tests/support/user_db_fixture.h"

namespace {

using namespace vlim;
namespace sql = common::sql;

// The sizes fit a known trace. The 1,000 pinned rows fill pages 1 to 10, the 9,000 others fill
// pages 11 to 100, and a 101st read comes back empty and ends the loop.
constexpr std::int64_t kConversations = 10'000;
constexpr std::int64_t kPage = 100;
constexpr std::int64_t kPinnedEvery = 10;
// Stored times start well above zero, so a cursor of 0 can only mean the start of the list.
constexpr std::int64_t kFirstTime = 1'700'000'000'000;

// The stored conversations and an engine handle over the same user files,
// made on first use.
struct Bed {
  test::TestUserDb t;
  // Declared after `t`, so it is destroyed first and the handle goes before the user files it
  // works on.
  std::optional<EngineSync> handle;
};

// Fills the table, then opens the user database through the handle. The static initializer runs
// this once, so both benchmarks read the same rows and the setup is paid before either loop
// starts.
Bed& bed() {
  static const std::unique_ptr<Bed> b = [] {
    auto made = std::make_unique<Bed>();
    auto pooled = made->t.db().pool()->get().value();
    sql::Connection& conn = *pooled;
    // One transaction around the inserts makes them a single commit instead of 10,000.
    auto tx = sql::Transaction::begin(conn).value();
    for (std::int64_t i = 0; i < kConversations; ++i) {
      TableConversation row;
      row.target_id = "peer-" + std::to_string(i);
      row.conv_type = 1;
      // Each row gets its own time. The cursor is a bare `last_time` compared with `<`, so rows
      // sharing a time across a page edge would be skipped.
      row.last_time = kFirstTime + i;
      row.is_top = i % kPinnedEvery == 0;
      row.title = "title " + std::to_string(i);
      sqldb::ColumnValues values;
      row.values(values);
      sqldb::exec(conn, sqldb::insert_sql(kTableConversation, values), values).value();
    }
    tx.commit().value();
    // Gathers planner statistics once the rows are in, so that both sides' queries are planned
    // with the table's real contents.
    conn.execute_batch("ANALYZE;").value();

    made->handle.emplace(EngineSync::new_(EngineAsync(made->t.engine)));
    auto engine = made->t.engine;
    const std::string folder = made->t.app_folder().string();
    const std::string user = made->t.options().user_id;
    // The blocking call returns only when the open has finished, so no page is asked for before
    // the database is ready.
    made->handle
        ->invoke("open",
                 [engine, folder, user]() -> boost::asio::awaitable<Result<void>> {
                   co_return co_await engine->db_agent().try_open(engine, folder, user);
                 })
        .value();
    return made;
  }();
  return *b;
}

// Throws when rows were lost or repeated, since a time for a different amount of work could not be
// compared.
void check_total(std::int64_t got) {
  if (got != kConversations) {
    throw std::runtime_error("paged " + std::to_string(got) + " conversations, expected " +
                             std::to_string(kConversations));
  }
}

void BM_PageThroughHandle(benchmark::State& state) {
  auto& b = bed();
  for (auto _ : state) {
    std::int64_t cursor = 0;
    std::int64_t total = 0;
    for (;;) {
      // A fresh promise for each page, as one can be set only once. Waiting on it keeps the
      // requests strictly one after another, which the cursor needs: it comes from the page
      // before.
      std::promise<Result<std::vector<Conversation>>> done;
      auto next = done.get_future();
      b.handle->get_local_conversations_by_types(
          {ConversationType::Private}, std::string(), true, cursor,
          static_cast<std::uint64_t>(kPage), std::nullopt, {},
          [&done](Result<std::vector<Conversation>> page) { done.set_value(std::move(page)); });
      const auto page = next.get().value();
      total += static_cast<std::int64_t>(page.size());
      // A page shorter than kPage is the last. This test also keeps `back()` from being called on
      // an empty page.
      if (static_cast<std::int64_t>(page.size()) < kPage) break;
      cursor = page.back().last_time;
    }
    check_total(total);
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}

// The two statements of a page after a cursor, as the database layer
// builds them for one type and the empty channel.
const std::string& boundary_sql() {
  // Finds the row the cursor came from, or the nearest older one. Only its pinned flag matters, as
  // it decides which page statement follows.
  static const std::string text = sqldb::select_records<TableConversation>(
      sqldb::in_list(kTableConversation, "category_id", 1) + " AND " +
      sqldb::conv_column("last_time") + " <= ? ORDER BY " + sqldb::conv_column("last_time") +
      " DESC LIMIT 1");
  return text;
}

const std::string& page_sql(bool after_pinned) {
  const std::string head = sqldb::in_list(kTableConversation, "category_id", 1) + " AND " +
                           sqldb::conv_column("channel_id") + " = ?";
  const std::string order = " ORDER BY " + sqldb::conv_column("is_top") + " DESC, " +
                            sqldb::conv_column("last_time") + " DESC LIMIT ?";
  // After a pinned row, the older pinned rows remain and so do all unpinned ones, whatever their
  // time. Page 1 ends at row 9000, so page 2 takes pinned rows 8990 down to 8000. Page 10 ends at
  // row 0, and page 11 starts at unpinned row 9999, which is newer than the cursor.
  static const std::string pinned = sqldb::select_records<TableConversation>(
      head + " AND ((" + sqldb::conv_column("last_time") + " < ? AND " +
      sqldb::conv_column("is_top") + " = 1) OR " + sqldb::conv_column("is_top") + " = 0)" + order);
  // After an unpinned row the pinned ones have all been given out, so only older unpinned rows are
  // left.
  static const std::string unpinned = sqldb::select_records<TableConversation>(
      head + " AND " + sqldb::conv_column("last_time") + " < ? AND " +
      sqldb::conv_column("is_top") + " = 0" + order);
  return after_pinned ? pinned : unpinned;
}

const std::string& first_page_sql() {
  static const std::string text = sqldb::select_records<TableConversation>(
      sqldb::in_list(kTableConversation, "category_id", 1) + " AND " +
      sqldb::conv_column("channel_id") + " = ? ORDER BY " + sqldb::conv_column("is_top") +
      " DESC, " + sqldb::conv_column("last_time") + " DESC LIMIT ?");
  return text;
}

// Expects a statement already bound. No rows give an empty vector, which the caller takes as the
// last page.
std::vector<Conversation> read_page(const EngineContext& engine, sql::Statement& stmt) {
  std::vector<Conversation> out;
  while (stmt.step().value()) {
    auto row = TableConversation::read(stmt).value();
    out.push_back(Conversation::from_db(engine, row, std::nullopt, 0));
  }
  return out;
}

void BM_PageThroughRaw(benchmark::State& state) {
  auto& b = bed();
  // The connection is taken once, outside the timed loop, and kept for all pages.
  auto pooled = b.t.db().pool()->get().value();
  sql::Connection& conn = *pooled;
  const EngineContext& engine = *b.t.engine;
  for (auto _ : state) {
    std::int64_t cursor = 0;
    std::int64_t total = 0;
    for (;;) {
      std::vector<Conversation> page;
      if (cursor == 0) {
        auto stmt = conn.prepare(first_page_sql()).value();
        stmt->bind_all(std::int64_t{1}, std::string(), kPage).value();
        page = read_page(engine, *stmt);
      } else {
        auto boundary = conn.prepare(boundary_sql()).value();
        boundary->bind_all(std::int64_t{1}, cursor).value();
        // When no row is found, the `&&` skips the read and the unpinned statement is used.
        const bool after_pinned =
            boundary->step().value() && TableConversation::read(*boundary).value().is_top;
        auto stmt = conn.prepare(page_sql(after_pinned)).value();
        // Bound in the order of the placeholders: category, channel, cursor, limit.
        stmt->bind_all(std::int64_t{1}, std::string(), cursor, kPage).value();
        page = read_page(engine, *stmt);
      }
      total += static_cast<std::int64_t>(page.size());
      if (static_cast<std::int64_t>(page.size()) < kPage) break;
      cursor = page.back().last_time;
    }
    check_total(total);
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}

// MinTime and UseRealTime become part of the reported name, which the strings in `main` must
// match. Wall time is needed because the handle's work runs on other threads.
BENCHMARK(BM_PageThroughHandle)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PageThroughRaw)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Comes before the benchmarks run, because `bed()` creates its files on first use.
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"paging 10,000 conversations 100 at a time, pinned first: engine handle vs raw statements",
        "BM_PageThroughHandle/min_time:3.000/real_time",
        "BM_PageThroughRaw/min_time:3.000/real_time"}});
}
