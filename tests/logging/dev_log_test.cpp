// The developer log stream is installed once per process and reads its
// environment once, so every scenario runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dev_log.h"
#include "logger/src/dev_log/dev_log.h"
#include "tests/support/child_process.h"

namespace dl = vlim::common::dev_log;
using vlim::logging::init_log;

namespace {

// Null in an ordinary run of the test binary, which makes DevLogChild.Run skip itself; the parent
// tests set the variable for the child they start.
const char* scenario() {
  return std::getenv("VLIM_DEVLOG_SCENARIO");
}

// Both vectors grow under the same lock, so entry i of each belongs to the same callback call.
struct Recorded {
  std::mutex m;
  std::vector<std::pair<int, std::string>> records;
  std::vector<std::thread::id> threads;
};

// The callback holds a reference, so `r` has to outlive every write to the stream.
vlim::logging::DevLogCallback recorder(Recorded& r) {
  return [&r](std::uint8_t level, const std::string& text) {
    std::lock_guard lock(r.m);
    r.records.emplace_back(level, text);
    r.threads.push_back(std::this_thread::get_id());
  };
}

// Writes one record of each level, marking each with its level name.
void write_all_levels() {
  dl::error("vlim::test", "MARK-error {}", 1);
  dl::warn("vlim::test", "MARK-warn {}", 2);
  dl::info("vlim::test", "MARK-info {}", 3);
  dl::debug("vlim::test", "MARK-debug {}", 4);
  dl::trace("vlim::test", "MARK-trace {}", 5);
}

// Looks the levels up in a fixed order, so the result runs from error to trace wherever the marks
// stand in the output, and can be compared directly with a case's list.
std::vector<std::string> marks_in(const std::string& out) {
  std::vector<std::string> found;
  for (const char* l : {"error", "warn", "info", "debug", "trace"}) {
    if (out.find(std::string("MARK-") + l) != std::string::npos) found.emplace_back(l);
  }
  return found;
}

}  // namespace

// Child side: runs only when the parent set a scenario.
TEST(DevLogChild, Run) {
  const char* s = scenario();
  if (s == nullptr) GTEST_SKIP() << "runs only as a child";
  const std::string name(s);
  Recorded rec;
  if (name == "levels") {
    init_log(recorder(rec));
    write_all_levels();
    std::cout.flush();
    // Every level reaches the host, whatever the terminal level.
    ASSERT_EQ(rec.records.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(rec.records[i].first, i + 1);
      EXPECT_EQ(rec.records[i].second.rfind("MARK-", 0), 0u);  // bare message only
      // The callback runs on the writing thread itself, which is why the records can be checked
      // right after the writes without waiting.
      EXPECT_EQ(rec.threads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(rec.records[0].second, "MARK-error 1");
  } else if (name == "before_install") {
    write_all_levels();  // discarded: no sink yet
    init_log(recorder(rec));
    EXPECT_TRUE(rec.records.empty());
    dl::write(dl::Level::Info, "vlim::test", "{not a format}");
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].second, "{not a format}");  // no arguments: unchanged
  } else if (name == "second_init") {
    init_log(recorder(rec));
    struct Probe {
      std::atomic<int>* calls;
      // Serves as a lifetime marker: the weak pointer below expires only when the last copy of the
      // callback is destroyed.
      std::shared_ptr<int> alive;
      void operator()(std::uint8_t, const std::string&) const { ++*calls; }
    };
    std::atomic<int> calls{0};
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> weak = alive;
    // Moving `alive` in leaves the callback with the only strong reference.
    init_log(Probe{&calls, std::move(alive)});
    EXPECT_TRUE(weak.expired());  // released at once
    dl::info("vlim::test", "after second");
    EXPECT_EQ(calls.load(), 0);
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].second, "after second");
  } else if (name == "concurrent_first") {
    // All eight callbacks add to the same counter, so the single record written after the joins
    // gives 1 if one was installed and 8 if all were.
    std::atomic<int> installed_calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        init_log([&installed_calls](std::uint8_t, const std::string&) { ++installed_calls; });
      });
    }
    for (auto& t : threads) t.join();
    dl::info("vlim::test", "once");
    EXPECT_EQ(installed_calls.load(), 1);  // exactly one callback installed
  }
}

// Each case runs the "levels" scenario in a child and looks at what reached its standard output.
// The entry without an equals sign expects all five levels, as a null value does in LevelParsing,
// and an unknown word silences the terminal like "off". The child also checks that its callback
// received all five records, so a terminal level that filtered the host's records would show as a
// failing exit code.
TEST(DevLog, TerminalLevelFromEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> on_stdout;
  };
  const std::vector<std::string> all = {"error", "warn", "info", "debug", "trace"};
  const Case cases[] = {
      {{"VLIM_LOG_LEVEL"}, all},
      {{"VLIM_LOG_LEVEL=WARN"}, {"error", "warn"}},
      {{"VLIM_LOG_LEVEL=info"}, {"error", "warn", "info"}},
      {{"VLIM_LOG_LEVEL=off"}, {}},
      {{"VLIM_LOG_LEVEL=verbose"}, {}},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.push_back("VLIM_DEVLOG_SCENARIO=levels");
    const auto child = vlim::test::run_self("DevLogChild.Run", env);
    // A failed expectation in the child makes its exit code nonzero, and its output then carries
    // the reason.
    EXPECT_EQ(child.exit_code, 0) << c.env[0] << "\n" << child.out;
    EXPECT_EQ(marks_in(child.out), c.on_stdout) << c.env[0];
  }
}

TEST(DevLog, OneTimeInstallation) {
  for (const char* s : {"before_install", "second_init", "concurrent_first"}) {
    const auto child = vlim::test::run_self(
        "DevLogChild.Run", {std::string("VLIM_DEVLOG_SCENARIO=") + s, "VLIM_LOG_LEVEL=off"});
    EXPECT_EQ(child.exit_code, 0) << s << "\n" << child.out;
  }
}

// The result is the highest level number shown, from 0 for none to 5 for trace. Letter case does
// not matter. A readable but unknown word, or a digit, gives 0, while a missing value or bytes
// that are not valid UTF-8 give 5.
TEST(DevLog, LevelParsing) {
  EXPECT_EQ(vlim::logging::parse_dev_log_level(nullptr), 5);
  EXPECT_EQ(vlim::logging::parse_dev_log_level("Error"), 1);
  EXPECT_EQ(vlim::logging::parse_dev_log_level("DEBUG"), 4);
  EXPECT_EQ(vlim::logging::parse_dev_log_level(""), 0);
  EXPECT_EQ(vlim::logging::parse_dev_log_level("5"), 0);
  EXPECT_EQ(vlim::logging::parse_dev_log_level("warn\xff"), 5);  // not text
  EXPECT_EQ(vlim::logging::parse_dev_log_level("\xc3"), 5);
}
