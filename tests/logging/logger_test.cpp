/*
 * Checks a logger that hands its records through a queue to a listener: how contents and trace ids
 * are made, how records are stamped and filtered, and how listeners are replaced and released.
 * Tests install a listener that copies records into a shared Seen, then wait for the tag logged
 * last; as the queue keeps its order, the earlier records have arrived by then. A ReleaseMark held
 * by the listener tells Seen when the listener is destroyed. The trace counter and the refusal of
 * new threads affect a whole process, so those tests run in a child process, switched on by an
 * environment variable.
 */
#include "logger/src/log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logger/src/log/db_log.h"
#include "tests/support/child_process.h"
#include "tests/support/refuse_threads.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;
using vlim::logging::InsertLogInfo;
using vlim::logging::Logger;
using vlim::logging::LogInfo;
using vlim::logging::LogSource;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// A listener's view of what reached it, shared with the test thread.
struct Seen {
  // Guards the other fields, which the listener writes while the test thread reads them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<LogInfo> records;
  bool released = false;
  // Number of records at the moment of release; compared with the final number, it shows whether
  // delivery was complete by then.
  std::size_t count_at_release = 0;

  // Returns false if the tag has not come within kWait. The condition is tested before the first
  // sleep, so a record that arrived earlier is found as well.
  bool wait_for_tag(const std::string& tag) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kWait, [&] {
      for (const auto& r : records) {
        if (r.tag == tag) return true;
      }
      return false;
    });
  }
  bool wait_released() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kWait, [&] { return released; });
  }
  std::vector<std::string> tags() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.tag);
    return out;
  }
};

// Marks `seen` released when the listener holding it is destroyed.
struct ReleaseMark {
  explicit ReleaseMark(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  ReleaseMark(const ReleaseMark&) = delete;
  std::shared_ptr<Seen> seen;
  // Runs on whichever thread drops the last reference to the listener, hence the lock and the
  // wake-up for wait_released.
  ~ReleaseMark() {
    std::lock_guard lock(seen->m);
    seen->released = true;
    seen->count_at_release = seen->records.size();
    seen->cv.notify_all();
  }
};

vlim::logging::LogListener recorder(std::shared_ptr<Seen> seen) {
  // The mark is held by shared_ptr so that copies of the listener share it, and the release is
  // reported once, when the last copy is gone.
  auto mark = std::make_shared<ReleaseMark>(seen);
  return [seen, mark](LogInfo r) {
    std::lock_guard lock(seen->m);
    seen->records.push_back(std::move(r));
    seen->cv.notify_all();
  };
}

void log_tag(Logger& logger, const std::string& tag, std::uint8_t level = 4) {
  InsertLogInfo info;
  info.tag = tag;
  info.content = "{}";
  info.level = level;
  logger.flush(std::move(info));
}

}  // namespace

TEST(LogContent, NamesAndValues) {
  struct Case {
    const char* names;
    std::vector<json> values;
    const char* expected;
  };
  // Names are split at each bar and paired with the values by position; a surplus on either side
  // is dropped. A repeated name keeps its first place and takes the last value, so a|b|a with 1,
  // 2, 3 gives a = 3, b = 2. "a||" holds two empty names, which end up as one with the value 3. A
  // byte that is not valid UTF-8 becomes U+FFFD.
  const std::vector<Case> cases = {
      {"message_id|info", {7, "sent"}, R"({"message_id":7,"info":"sent"})"},
      {"a|b|c", {1}, R"({"a":1})"},
      {"a", {1, 2}, R"({"a":1})"},
      {"a|b|a", {1, 2, 3}, R"({"a":3,"b":2})"},
      {"", {true}, R"({"":true})"},
      {"a||", {1, 2, 3}, R"({"a":1,"":3})"},
      {"z|a", {nullptr, json::array({1, "x"})}, R"({"z":null,"a":[1,"x"]})"},
      {"s", {"q\"b\\\n\t\x01"}, R"({"s":"q\"b\\\n\t\u0001"})"},
      {"s", {"h\xc3\xa9llo \xe4\xbd\xa0"}, "{\"s\":\"h\xc3\xa9llo \xe4\xbd\xa0\"}"},
      {"s", {"bad\xff"}, "{\"s\":\"bad\xef\xbf\xbd\"}"},
      {"n", {-1.5}, R"({"n":-1.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::create_log_content(c.names, c.values), c.expected) << c.names;
  }
  EXPECT_EQ(Logger::create_log_content(), "{}");
}

// The counter is process-wide, so its first value is checked in a fresh child.
TEST(TraceIdChild, Run) {
  if (std::getenv("VLIM_TRACE_CHILD") == nullptr) GTEST_SKIP();
  // Must come before anything else draws an id in this process, or the first value would not be 1.
  ASSERT_EQ(Logger::generate_trace_id(), 1u);
  Logger a("a", nullptr);
  Logger b("b", nullptr);
  std::mutex m;
  std::set<std::uint64_t> ids{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Ids are collected per thread and merged at the end, so the lock does not keep the threads
      // from competing for the counter.
      std::vector<std::uint64_t> local;
      for (int i = 0; i < 2000; ++i) {
        local.push_back(t % 2 ? a.generate_trace_id() : b.generate_trace_id());
      }
      std::lock_guard lock(m);
      ids.insert(local.begin(), local.end());
    });
  }
  for (auto& t : threads) t.join();
  // One id from above and 4 * 2000 from the threads make 8001. With that many distinct values and
  // 8001 as the largest, none is repeated or left out.
  ASSERT_EQ(ids.size(), 8001u);
  ASSERT_EQ(*ids.rbegin(), 8001u);
}

TEST(Logger, TraceIdsStartAtOneAndAreUniqueAcrossLoggers) {
  const auto child = vlim::test::run_self("TraceIdChild.Run", {"VLIM_TRACE_CHILD=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

// A process that cannot start threads any more still gets its logger, and
// the log database refuses to open instead of throwing.
TEST(NoThreadsChild, Run) {
  if (std::getenv("VLIM_NO_THREADS_CHILD") == nullptr) GTEST_SKIP();
  vlim::test::TempDir dir;
  if (!vlim::test::refuse_new_threads()) GTEST_SKIP() << "no seccomp filter here";
  // Proves that the filter works; without this, the checks below could pass with threads still
  // available.
  EXPECT_THROW(std::thread([] {}).join(), std::system_error);

  std::optional<Logger> logger;
  EXPECT_NO_THROW(logger.emplace("sess", nullptr));
  EXPECT_NO_THROW(logger->warn("P-a-S", "{}", 0, ""));
  EXPECT_NO_THROW(logger->set_log_filter(1));

  auto db = vlim::logging::DBLog::try_open("no-threads", dir.path().string(), false, {});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, vlim::logging::LogDbError::Kind::OpenFailed);
  EXPECT_NE(db.error().debug().find("cannot start the writer"), std::string::npos);
}

TEST(Logger, NeverThrowsWhenNoThreadCanStart) {
  // The leak check at exit starts a thread of its own.
  const auto child = vlim::test::run_self(
      "NoThreadsChild.Run", {"VLIM_NO_THREADS_CHILD=1", "ASAN_OPTIONS=detect_leaks=0"});
  // A skipped child also exits with 0, so its reason is looked for in the output and passed on.
  if (child.out.find("no seccomp filter here") != std::string::npos) GTEST_SKIP() << child.out;
  EXPECT_EQ(child.exit_code, 0) << child.out;
  // The exit code is 0 even if no test ran, for example after a change of the child's name, so the
  // line about one passed test is required too.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(Logger, StampsRecords) {
  auto seen = std::make_shared<Seen>();
  Logger logger("sess-1", nullptr);
  logger.set_log_listener(recorder(seen));
  // Taken before the first record and again after the last, these times bracket create_time
  // without assuming a fixed clock.
  const auto before = vlim::logging::wall_clock_ms();
  logger.warn("P-x-S", R"({"k":1})", 9, "a.cpp:1:2");
  InsertLogInfo host;
  host.tag = "host";
  host.level = 200;
  host.log_type = 1;
  host.source = LogSource::Parlkit;
  // Raised so that the host's record with level 200 gets through; its level has to arrive
  // unchanged, although it lies outside the 1 to 4 of the logger's own writers.
  logger.set_log_filter(255);
  logger.flush(std::move(host));
  ASSERT_TRUE(seen->wait_for_tag("host"));
  const auto after = vlim::logging::wall_clock_ms();

  std::lock_guard lock(seen->m);
  ASSERT_EQ(seen->records.size(), 2u);
  const auto& w = seen->records[0];
  EXPECT_EQ(w.session_id, "sess-1");
  EXPECT_EQ(w.tag, "P-x-S");
  EXPECT_EQ(w.content, R"({"k":1})");
  EXPECT_EQ(w.trace_id, 9);
  EXPECT_EQ(w.location, "a.cpp:1:2");
  EXPECT_EQ(w.level, 2);
  EXPECT_EQ(w.log_type, 0);
  EXPECT_EQ(w.source, LogSource::Nucore);
  EXPECT_GE(w.create_time, before);
  EXPECT_LE(w.create_time, after);
  const auto& h = seen->records[1];
  EXPECT_EQ(h.location, "");
  EXPECT_EQ(h.level, 200);
  EXPECT_EQ(h.source, LogSource::Parlkit);
}

TEST(Logger, LevelsOfTheFourWriters) {
  auto seen = std::make_shared<Seen>();
  Logger logger("s", nullptr);
  logger.set_log_listener(recorder(seen));
  logger.error("e", "{}", 0, "");
  logger.warn("w", "{}", 0, "");
  logger.info("i", "{}", 0, "");
  logger.debug("d", "{}", 0, vlim::logging::log_location());
  ASSERT_TRUE(seen->wait_for_tag("d"));
  std::lock_guard lock(seen->m);
  ASSERT_EQ(seen->records.size(), 4u);
  // The levels are 1 for error, 2 for warn, 3 for info and 4 for debug, so a lower number is more
  // severe.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen->records[i].level, i + 1);
  EXPECT_NE(seen->records[3].location.find("logger_test.cpp:"), std::string::npos);
}

TEST(LogDispatch, ListenerAndFilterApplyInQueueOrder) {
  auto seen = std::make_shared<Seen>();
  Logger logger("s", nullptr);
  // Logged while no listener is set, this record is dropped and not kept for the listener that
  // follows.
  log_tag(logger, "before-listener");
  logger.set_log_listener(recorder(seen));
  log_tag(logger, "debug-under-4", 4);
  // A record passes when its level is not above the filter: under 2, level 4 is dropped and level
  // 2 passes. Under 0, set further down, only level 0 gets through.
  logger.set_log_filter(2);
  log_tag(logger, "debug-under-2", 4);
  log_tag(logger, "warn-under-2", 2);
  logger.set_log_listener(std::nullopt);
  log_tag(logger, "no-listener", 1);
  auto again = std::make_shared<Seen>();
  logger.set_log_listener(recorder(again));
  log_tag(logger, "error-again", 1);
  logger.set_log_filter(0);
  log_tag(logger, "error-under-0", 1);
  log_tag(logger, "host-level-0", 0);

  ASSERT_TRUE(again->wait_for_tag("host-level-0"));
  // Removing the listener is queued like a record, so its release is waited for. After that,
  // nothing more can be added to its tags.
  ASSERT_TRUE(seen->wait_released());
  EXPECT_EQ(seen->tags(), (std::vector<std::string>{"debug-under-4", "warn-under-2"}));
  EXPECT_EQ(again->tags(), (std::vector<std::string>{"error-again", "host-level-0"}));
}

// The wait a listener's setter builds on: once it returns, every record
// logged before it, on any thread, has had its listener's call; inside the
// listener it returns at once rather than wait for its own thread.
TEST(LogDispatch, WaitingForTheDispatchCoversEveryRecordLoggedBefore) {
  auto seen = std::make_shared<Seen>();
  Logger logger("s", nullptr);
  bool returned_inside = false;
  logger.set_log_listener([seen, &logger, &returned_inside](LogInfo r) {
    if (r.tag == "inside") {
      logger.wait_dispatched();
      returned_inside = true;
    }
    // The delay lets records pile up, so the wait below has a queue to outlast.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    std::lock_guard lock(seen->m);
    seen->records.push_back(std::move(r));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 100; ++i) log_tag(logger, "t" + std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  log_tag(logger, "inside");
  logger.wait_dispatched();
  EXPECT_TRUE(returned_inside);
  // Three threads with 100 records each and the one tagged "inside" make 301. No further waiting
  // is done here, since wait_dispatched alone has to guarantee the count.
  EXPECT_EQ(seen->tags().size(), 301u);
  logger.set_log_listener(std::nullopt);
}

TEST(LogDispatch, ReplacingTheListenerReleasesTheOldOneFirst) {
  auto first = std::make_shared<Seen>();
  auto second = std::make_shared<Seen>();
  Logger logger("s", nullptr);
  logger.set_log_listener(recorder(first));
  log_tag(logger, "one");
  bool first_released_before_delivery = false;
  auto mark = std::make_shared<ReleaseMark>(second);
  logger.set_log_listener([first, second, mark, &first_released_before_delivery](LogInfo r) {
    {
      std::lock_guard lock(first->m);
      // Read during the delivery and stored before "two" is added to the second Seen, so the test
      // thread finds the value in place once its wait ends.
      first_released_before_delivery = first->released;
    }
    std::lock_guard lock(second->m);
    second->records.push_back(std::move(r));
    second->cv.notify_all();
  });
  // Drops the test's own reference, leaving the mark to the listener alone.
  mark.reset();
  log_tag(logger, "two");
  ASSERT_TRUE(second->wait_for_tag("two"));
  EXPECT_TRUE(first_released_before_delivery);
  EXPECT_EQ(first->tags(), std::vector<std::string>{"one"});
}

TEST(LogDispatch, DroppingTheLoggerDeliversTheQueueThenReleasesTheListener) {
  auto seen = std::make_shared<Seen>();
  {
    Logger logger("s", nullptr);
    // A slow listener keeps records queued when the logger goes away.
    logger.set_log_listener([seen, mark = std::make_shared<ReleaseMark>(seen)](LogInfo r) {
      // At 200 microseconds each, 200 records take at least 40 ms, far longer than logging them,
      // so the logger is destroyed with most of the queue still undelivered.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lock(seen->m);
      seen->records.push_back(std::move(r));
    });
    for (int i = 0; i < 200; ++i) log_tag(logger, std::string("r").append(std::to_string(i)));
  }
  // No wake-up per record is needed in this listener: the mark's destructor sends the one that
  // ends this wait.
  ASSERT_TRUE(seen->wait_released());
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->count_at_release, 200u);
  ASSERT_EQ(seen->records.size(), 200u);
  EXPECT_EQ(seen->records.back().tag, "r199");
}
