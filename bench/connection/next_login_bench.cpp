// The next login after a logout whose user had just committed a large page:
// how long the next user's database takes to open, against the same open
// after a logout with nothing committed, in the same run.
//
// Each round, user A's encrypted database opens; in a "page" round a page of
// kPageRows messages is committed into it in one transaction (its rows in
// the write-ahead log); then A logs out as the host's disconnect does: the
// login is left and the close of A's files goes on on the runtime, not
// waited for; and at once the next user's database opens, timed from the
// call to its return. The next user is another one (B) or A again. Rounds
// of the two kinds alternate, kRounds of each, so that a slower stretch of
// the machine meets both; each line gives the medians and their ratio, the
// round with the page over the round without. Another user's open waits
// for nothing of A's; A's own waits for the close of A's file, which moves
// the log into it only while no open of A's waits.
//
// Unlike the other benchmarks, the files stay where TMPDIR puts them (a
// disk, as a device has it): the cost measured is the move of a large log
// into the file, which a folder in memory makes almost free.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sql/connection.h"
#include "common/sql/pool.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "tests/support/transport_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace vlim;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr std::int64_t kPageRows = 100'000;
constexpr const char* kUserA = "bench-user-a";
constexpr const char* kUserB = "bench-user-b";

asio::awaitable<void> open_user(std::shared_ptr<EngineContext> engine, std::string user) {
  auto opened =
      co_await engine->db_agent().try_open(engine, app_store_folder(engine->engine_config()), user);
  if (!opened) {
    std::fprintf(stderr, "next_login_bench: open failed: %s\n",
                 std::string(opened.error().name()).c_str());
  }
}

// kPageRows received texts of a peer, committed in one transaction.
asio::awaitable<void> commit_page(std::shared_ptr<EngineContext> engine, std::int64_t round) {
  auto stored = co_await engine->db_agent().for_host_call().run<bool>(
      [round](const DbSqlite& db) -> asio::awaitable<DbResult<bool>> {
        auto conn = db.pool()->get();
        if (!conn) co_return false;
        co_return (*conn)
            ->execute(
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?1) "
                "INSERT INTO vlt_message (target_id, category_id, message_direction, send_time, "
                "clazz_name, content, send_status, sender_id, extra_column5, msg_cuid) "
                "SELECT 'peer', 1, 1, 1700000000000 + x, 'VL:TxtMsg', "
                "'{\"content\":\"message number ' || x || ', a line of ordinary length for a "
                "chat\"}', 50, 'peer', 'UID-' || ?2 || '-' || x, ?2 * ?1 + x FROM n",
                kPageRows, round)
            .has_value();
      });
  if (!stored.value_or(false)) std::fprintf(stderr, "next_login_bench: the page failed\n");
}

// The host's logout: the login left, the close of its files under way.
asio::awaitable<void> log_out(std::shared_ptr<EngineContext> engine) {
  auto left = co_await engine->db_agent().leave();
  if (left)
    asio::co_spawn(co_await asio::this_coro::executor,
                   engine->db_agent().close_left(std::move(left)), asio::detached);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One round: A opens, commits a page or not, logs out, `next` opens; the
// next open's time in ms. Everything is closed again afterwards.
double round_of(test::TransportFixture& fx, bool page, const char* next, std::int64_t n) {
  fx.runtime.run(open_user(fx.engine, kUserA));
  if (page) fx.runtime.run(commit_page(fx.engine, n));
  fx.runtime.run(log_out(fx.engine));
  const auto asked = Clock::now();
  fx.runtime.run(open_user(fx.engine, next));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  // A's files closed before the next round, whoever opened now.
  fx.runtime.run(log_out(fx.engine));
  fx.runtime.run(open_user(fx.engine, kUserA));
  fx.runtime.run(log_out(fx.engine));
  fx.runtime.run(open_user(fx.engine, kUserB));
  fx.runtime.run(log_out(fx.engine));
  return ms;
}

}  // namespace

int main() {
  test::TransportFixture fx(test::test_timeouts(), {}, 4, true);
  std::int64_t n = 0;
  for (const char* next : {kUserB, kUserA}) {
    std::vector<double> with_page;
    std::vector<double> without;
    for (int i = 0; i < kRounds; ++i) {
      without.push_back(round_of(fx, false, next, ++n));
      with_page.push_back(round_of(fx, true, next, ++n));
    }
    const double subject = median(with_page);
    const double baseline = median(without);
    std::printf(
        "next login (%s) after a logout, medians of %d alternated rounds: after a committed "
        "%lld-message page %.1f ms vs after none %.1f ms ratio %.2f\n",
        next == kUserB ? "another user" : "the same user", kRounds,
        static_cast<long long>(kPageRows), subject, baseline, subject / baseline);
  }
  return 0;
}
