// Pages of 20 stored messages around a send time, read through the engine
// handle (a queued call whose job checks, reads on the blocking pool and
// calls back on the job thread), against the same page read on the
// database's own connection with one prepared statement and the rows turned
// into messages. 10,000 pages per round; the handle's are queued at once
// and the round ends with the last result.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/countdown.h"
#include "bench/support/engine_with_store.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace {

using namespace vlim;
namespace asio = boost::asio;

constexpr int kPages = 10'000;
constexpr int kStored = 1'000;
constexpr std::uint32_t kPageSize = 20;
constexpr std::int64_t kT0 = 1'700'000'000'000;

// The send time page `n` ends at: spread over the stored messages.
std::int64_t page_end(int n) {
  // The offset runs from 20 to 999, so the end is never later than the newest message and at least
  // 20 messages lie at or before it. Page 0 ends at kT0 + 20; page 27 gives 999 % 980 = 19 and
  // ends at kT0 + 39. As 37 and 980 share no factor, 980 successive pages have 980 different ends.
  return kT0 + kPageSize + (n * 37) % (kStored - kPageSize);
}

// An engine with an open user database holding kStored messages of one
// group, made once.
struct Corpus {
  Corpus() : folder("bench-history-page", "", bench::RunTempPath::Kind::Folder) {
    EngineConfig config;
    config.builder_param.app_key = "bench-history-page";
    config.builder_param.platform = Platform::Linux;
    config.store_path = (folder.path() / "store").string();
    engine.emplace(bench::engine_with_store(std::move(config), "bench-user"));
    auto ctx = engine->context();
    std::vector<MessageBox> messages;
    for (int i = 0; i < kStored; ++i) {
      auto m = test::text_message("g", "page text " + std::to_string(i));
      // Both benchmarks ask for group "g", so the type has to be set to match their key.
      m.conv_type = ConversationType::Group;
      m.direction = MessageDirection::Receive;
      m.sender_id = "s" + std::to_string(i % 7);
      // One message per millisecond, without ties, makes the content of each page exact.
      m.sent_time = kT0 + i;
      m.message_uid = "UID-" + std::to_string(i);
      messages.push_back(std::move(m));
    }
    auto stored = engine->invoke(
        "store",
        [ctx, messages = std::move(
                  messages)]() mutable -> asio::awaitable<Result<std::vector<MessageBox>>> {
          co_return co_await ctx->db_agent().for_host_call().insert_messages(std::move(messages),
                                                                             false, false);
        });
    // A short corpus would fail the page size checks later, so setup stops here.
    if (!stored) throw std::runtime_error("the messages could not be stored");
    // The database's own pool, for the baseline.
    std::shared_ptr<common::sql::ConnectionPool> found;
    (void)engine->invoke("pool", [ctx, &found]() -> asio::awaitable<Result<std::int64_t>> {
      co_return co_await ctx->db_agent().for_host_call().run<std::int64_t>(
          [&found](const DbSqlite& db) -> asio::awaitable<DbResult<std::int64_t>> {
            // The pool leaves through the captured reference; the returned 0 only satisfies the
            // result type. The outcome of the invoke is dropped because the null check below
            // covers a failure.
            found = db.pool();
            co_return 0;
          });
    });
    if (!found) throw std::runtime_error("no database pool");
    pool = std::move(found);
  }
  ~Corpus() { (void)engine->shutdown(); }

  // Declared first and so destroyed last: the pool and the engine are gone before the folder that
  // holds their database.
  bench::RunTempPath folder;
  std::optional<EngineSync> engine;
  std::shared_ptr<common::sql::ConnectionPool> pool;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// Keeps a failed or short read from counting as a fast one. The handle's callback passes 0 for an
// error, which is rejected here as well.
void check_page(std::size_t size) {
  if (size != kPageSize) {
    throw std::runtime_error("a page of " + std::to_string(size) + " messages");
  }
}

void BM_HistoryPage(benchmark::State& state) {
  auto& c = corpus();
  bench::Countdown pages;
  for (auto _ : state) {
    // Armed before the first call is queued, since callbacks may arrive while the loop is still
    // queuing.
    pages.arm(kPages);
    for (int n = 0; n < kPages; ++n) {
      // The count is 19 although a full page is 20: the message sent at page_end(n) itself belongs
      // to the page, as it does under the raw query's "<=".
      c.engine->get_local_history_messages_by_time(ConversationType::Group, "g", "", {},
                                                   page_end(n), kPageSize - 1, 0,
                                                   [&pages](Result<std::vector<MessageBox>> page) {
                                                     check_page(page ? page->size() : 0);
                                                     benchmark::DoNotOptimize(page);
                                                     pages.hit();
                                                   });
    }
    // The callbacks hold a reference to the local countdown, so the round must not end before the
    // last of them.
    pages.wait();
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}

void BM_RawHistoryPage(benchmark::State& state) {
  auto& c = corpus();
  const EngineContext& engine = *c.engine->context();
  // Taken once, outside the timed loop, so the baseline does not pay for getting a connection per
  // page.
  auto conn = c.pool->get().value();
  const std::string text = sqldb::select_records<TableMessage>(
      sqldb::key_condition(kTableMessage) + " AND " + sqldb::message_column("send_time") +
      " <= ? ORDER BY " + sqldb::message_column("send_time") + " DESC LIMIT ?");
  const std::int32_t group = ConversationType(ConversationType::Group).to_i32();
  for (auto _ : state) {
    for (int n = 0; n < kPages; ++n) {
      auto stmt = conn->prepare(text).value();
      // The values follow the order of the placeholders: three for the key condition, then the
      // latest send time and the row limit.
      stmt->bind_all(group, std::string("g"), std::string(), page_end(n), std::int64_t{kPageSize})
          .value();
      std::vector<MessageBox> page;
      while (stmt->step().value()) {
        page.push_back(MessageBox::from_db(engine, TableMessage::read(*stmt).value()));
      }
      // Descending order with a limit picks the newest 20 rows up to the time; reversing puts them
      // oldest first. Page 0 reads kT0 + 20 down to kT0 + 1.
      std::reverse(page.begin(), page.end());
      check_page(page.size());
      benchmark::DoNotOptimize(page);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}

// The handle's work runs on other threads, so the calling thread's CPU time would miss it.
// UseRealTime also adds "/real_time" to the names, which main has to repeat.
BENCHMARK(BM_HistoryPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHistoryPage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"history pages of 20 through the handle", "BM_HistoryPage/real_time",
        "BM_RawHistoryPage/real_time"}});
}
