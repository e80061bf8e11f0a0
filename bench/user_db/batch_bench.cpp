// The headline storage figure: pulled pages of 100 messages stored through
// the pull path's batch storage (conversion, one transaction, the journal
// check, one conversation write per conversation) into an encrypted
// database, in messages per second of CPU time over all the process's
// threads (the work, not the wait for a CPU on a shared machine), against
//   (a) raw prepared inserts of the same rows in one transaction per page on
//       an encrypted file (the floor SQLite and the cipher set), and
//   (b) the same batch storage on a plain file (the cost of encryption).
// Beside it, the same messages as lists a host inserts itself, through the
// engine handle (a queued call whose job copies the list and stores it in
// one transaction, looking up each message's stored copy and its uid, and
// whose code comes on the callback pool), against (a).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/ratio.h"
#include "bench/support/raw_inserts.h"
#include "bench/support/temp_files.h"
#include "common/sql/pool.h"
#include "common/sql/statement.h"
#include "common/sql/transaction.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace {

using namespace vlim;

constexpr int kPageSize = 100;
constexpr int kConversations = 10;

// One pulled page: received text messages spread over a few conversations,
// in send order, each with its server and client ids.
std::vector<std::pair<MessageBox, Conversation>> make_page(std::int64_t page) {
  std::vector<std::pair<MessageBox, Conversation>> out;
  out.reserve(kPageSize);
  for (int i = 0; i < kPageSize; ++i) {
    const std::int64_t n = page * kPageSize + i;
    const std::string target = "peer-" + std::to_string(i % kConversations);
    auto m = test::text_message(
        target, "message number " + std::to_string(n) + ", a line of ordinary length for a chat");
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.sender_id = target;
    m.sent_time = 1'700'000'000'000 + n;
    m.received_time = m.sent_time + 5;
    m.message_uid = "UID-" + std::to_string(n);
    m.message_cuid = 1'000'000 + n;
    m.is_mark_unread_count = true;
    auto c = Conversation::new_with_conv_identifier(m.conv_type, target, "");
    c.last_time = m.sent_time;
    c.unread_count = 1;
    out.emplace_back(std::move(m), std::move(c));
  }
  return out;
}

void BM_PullBatch(benchmark::State& state) {
  test::TestUserDb t({.encrypted = state.range(0) != 0});
  const DbSqlite& db = t.db();
  std::int64_t page = 0;
  std::int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto pairs = make_page(page++);
    state.ResumeTiming();
    auto ids = t.run(db.insert_messages_and_conversations(pairs, nullptr, false));
    if (!ids || ids->size() != kPageSize) throw std::runtime_error("page not stored");
    messages += kPageSize;
  }
  state.SetItemsProcessed(messages);
}

void BM_LocalInsert(benchmark::State& state) {
  test::TestUserDb t({.encrypted = true});
  EngineSync handle = EngineSync::new_(EngineAsync(t.engine));
  const std::string folder = t.app_folder().string();
  const std::string user = t.options().user_id;
  handle
      .invoke("open",
              [engine = t.engine, folder, user]() -> boost::asio::awaitable<Result<void>> {
                co_return co_await engine->db_agent().try_open(engine, folder, user);
              })
      .value();
  std::int64_t page = 0;
  std::int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<MessageBox> list;
    for (auto& pair : make_page(page++)) list.push_back(std::move(pair.first));
    state.ResumeTiming();
    std::promise<EngineError> done;
    auto code = done.get_future();
    handle.insert_local_messages(std::move(list),
                                 [&done](EngineError error) { done.set_value(error); });
    if (code.get() != EngineError::Success) throw std::runtime_error("list not stored");
    messages += kPageSize;
  }
  state.SetItemsProcessed(messages);
  (void)handle.shutdown();
}

// The same rows, converted beforehand, through one cached INSERT per row in
// one transaction per page, on the database's own connection.
void BM_RawInsert(benchmark::State& state) {
  test::TestUserDb t({.encrypted = state.range(0) != 0});
  auto pooled = t.db().pool()->get().value();
  common::sql::Connection& conn = *pooled;
  std::int64_t page = 0;
  std::int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TableMessageInsert> rows;
    for (const auto& [m, c] : make_page(page++))
      rows.push_back(TableMessageInsert::try_from(m).value());
    const std::string text = vlim::bench::message_insert_sql(rows.front());
    state.ResumeTiming();
    vlim::bench::insert_rows_raw(conn, text, rows);
    messages += kPageSize;
  }
  state.SetItemsProcessed(messages);
}

BENCHMARK(BM_PullBatch)->Arg(1)->Arg(0)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_RawInsert)->Arg(1)->Arg(0)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_LocalInsert)->MinTime(3.0)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"pull-path batch storage vs raw prepared inserts, 100-message pages (encrypted)",
        "BM_PullBatch/1/min_time:3.000/process_time", "BM_RawInsert/1/min_time:3.000/process_time"},
       {"local list inserts through the handle vs raw prepared inserts, 100-message lists "
        "(encrypted)",
        "BM_LocalInsert/min_time:3.000/process_time", "BM_RawInsert/1/min_time:3.000/process_time"},
       {"pull-path batch storage, encrypted vs plain file",
        "BM_PullBatch/1/min_time:3.000/process_time", "BM_PullBatch/0/min_time:3.000/process_time"},
       // What the cipher alone costs the same inserts: the floor of the line
       // above.
       {"raw prepared inserts, encrypted vs plain file",
        "BM_RawInsert/1/min_time:3.000/process_time",
        "BM_RawInsert/0/min_time:3.000/process_time"}});
}
