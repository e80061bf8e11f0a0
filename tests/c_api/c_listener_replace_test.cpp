// A host that replaces its message-received listener while messages arrive
// on several threads: once a setter returned, the replaced listener is
// never called, and its context may be released. And a host that replaces,
// clears and filters its log listener while its own records are logged on
// several threads: each record goes to the listener, and through the
// filter, in force when it was logged. Also run under the thread sanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/src/status/listener_args.h"
#include "engine/src/status/status_manager.h"
#include "tests/c_api/c_listener_recording.h"
#include "tests/platform/async_test_util.h"
#include "vlim.h"

namespace vlim::test {
namespace {

// A host context that is released once its listener was replaced: a call
// that reaches it afterwards is counted as late.
struct ReplacedContext {
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
};
std::atomic<int> g_late_received{0};
void on_received_load(void* c, const VlimMessageBox*, const VlimMessageReceivedInfo*) {
  auto& context = *static_cast<ReplacedContext*>(c);
  if (context.released.load()) ++g_late_received;
  ++context.calls;
}

// Threads that raise received messages until the test ends, joined on every
// path out of it.
class Raisers {
 public:
  explicit Raisers(StatusManager& m) {
    for (int t = 0; t < 3; ++t) {
      threads_.emplace_back([this, &m] {
        while (!done_.load()) {
          raise(m.message_received_listener(), text_message("load"), ReceivedInfo{});
        }
      });
    }
  }
  ~Raisers() { stop(); }
  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

class CListenerReplacement : public CListeners {};

TEST_F(CListenerReplacement, AReplacedReceivedListenerIsNeverCalledAgain) {
  VlimEngine* engine = c_engine();
  auto& contexts = outliving<std::vector<std::unique_ptr<ReplacedContext>>>();
  Raisers raisers(manager());
  constexpr int kRounds = 300;
  int heard = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto& context = contexts.emplace_back(std::make_unique<ReplacedContext>());
    ASSERT_EQ(vlim_engine_set_message_received_listener(engine, context.get(), on_received_load),
              0);
    // The raisers are running once the first listener heard them.
    if (i == 0) ASSERT_TRUE(testing::wait_until([&] { return context->calls.load() > 0; }));
    if (i > 0) {
      contexts[static_cast<std::size_t>(i) - 1]->released = true;
      heard += contexts[static_cast<std::size_t>(i) - 1]->calls.load();
    }
  }
  ASSERT_EQ(vlim_engine_set_message_received_listener(engine, nullptr, nullptr), 0);
  contexts.back()->released = true;
  raisers.stop();
  EXPECT_EQ(g_late_received.load(), 0);
  EXPECT_GT(heard + contexts.back()->calls.load(), 0);
}

// A log listener's context: the trace ids of the host's records it heard,
// and the calls that came once the setter that replaced it had returned.
constexpr std::string_view kHostLogTag = "host-moment";
struct HeardLog {
  std::mutex mutex;
  std::vector<std::int64_t> traces;
  std::atomic<bool> replaced{false};
  std::atomic<int> late{0};

  std::vector<std::int64_t> taken() {
    std::lock_guard lock(mutex);
    return traces;
  }
};
void on_log_heard(void* c, const VlimLogInfo* info) {
  auto& heard = *static_cast<HeardLog*>(c);
  if (heard.replaced.load()) ++heard.late;
  if (info->tag == nullptr || info->tag != kHostLogTag) return;
  std::lock_guard lock(heard.mutex);
  heard.traces.push_back(info->trace_id);
}
std::int32_t set_heard(VlimEngine* engine, HeardLog* heard) {
  return vlim_engine_set_log_listener(engine, heard, heard == nullptr ? nullptr : on_log_heard);
}
std::int32_t log_host_record(VlimEngine* engine, std::int64_t trace, std::int32_t level = 1) {
  char tag[] = "host-moment";
  char content[] = "{}";
  const VlimInsertLogInfo record{1, 0, level, tag, content, trace, nullptr};
  return vlim_engine_insert_log(engine, &record);
}

TEST_F(CListenerReplacement, ALogRecordGoesToTheListenerSetWhenItWasLogged) {
  VlimEngine* engine = c_engine();
  auto& first = outliving<HeardLog>();
  auto& second = outliving<HeardLog>();
  ASSERT_EQ(set_heard(engine, &first), 0);
  for (std::int64_t i = 1; i <= 6; ++i) ASSERT_EQ(log_host_record(engine, i), 0);
  ASSERT_EQ(set_heard(engine, nullptr), 0);
  first.replaced = true;
  // Logged while no listener is set: it reaches none, later either.
  ASSERT_EQ(log_host_record(engine, 7), 0);
  ASSERT_EQ(set_heard(engine, &second), 0);
  ASSERT_EQ(log_host_record(engine, 8), 0);
  ASSERT_EQ(set_heard(engine, nullptr), 0);
  second.replaced = true;
  EXPECT_EQ(first.taken(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(second.taken(), std::vector<std::int64_t>{8});
  EXPECT_EQ(first.late.load() + second.late.load(), 0);
}

// Three host threads log records without pause while the test steps
// through listener and filter changes. A record whose insert began and
// ended under one setting goes to that setting's listener if its level
// passes that setting's filter, and to nothing else; one whose insert
// overlapped a change goes as one of the settings it overlapped sends it.
// No listener is called once its replacing setter has returned.
TEST_F(CListenerReplacement, LogRecordsFromSeveralThreadsFollowEachChangeFromItsMoment) {
  VlimEngine* engine = c_engine();
  struct Step {
    enum Kind { Listener, Clear, Filter } kind;
    std::uint8_t filter = 0;
  };
  const std::vector<Step> steps = {{Step::Listener},  {Step::Filter, 2}, {Step::Listener},
                                   {Step::Clear},     {Step::Filter, 4}, {Step::Listener},
                                   {Step::Filter, 1}, {Step::Listener},  {Step::Clear},
                                   {Step::Listener},  {Step::Filter, 3}, {Step::Listener}};
  // Setting k (after k steps): its listener (none: null) and filter.
  struct Setting {
    HeardLog* listener = nullptr;
    std::uint8_t filter = 4;
  };
  std::vector<Setting> settings{Setting{}};
  // 2k while setting k is in force; 2k + 1 while step k + 1 runs.
  std::atomic<int> moment{0};
  std::vector<std::unique_ptr<std::atomic<int>>> steady(steps.size() + 1);
  for (auto& count : steady) count = std::make_unique<std::atomic<int>>(0);
  struct Logged {
    std::int64_t trace;
    std::int32_t level;
    int from;  // the moment read before the insert
    int to;    // and after it
  };
  constexpr int kThreads = 3;
  std::array<std::vector<Logged>, kThreads> logged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t seq = 0; !stop.load(); ++seq) {
        const std::int64_t trace = (std::int64_t{t + 1} << 32) | seq;
        const auto level = static_cast<std::int32_t>(1 + seq % 4);
        const int from = moment.load();
        if (log_host_record(engine, trace, level) != 0) return;
        const int to = moment.load();
        logged[static_cast<std::size_t>(t)].push_back({trace, level, from, to});
        if (from == to && from % 2 == 0) ++*steady[static_cast<std::size_t>(from / 2)];
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, threads};

  constexpr int kSteadyRecords = 60;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    ASSERT_TRUE(testing::wait_until([&] { return steady[k]->load() >= kSteadyRecords; }));
    moment = static_cast<int>(2 * k + 1);
    Setting next = settings.back();
    HeardLog* replaced = nullptr;
    switch (steps[k].kind) {
      case Step::Listener:
        replaced = next.listener;
        next.listener = &outliving<HeardLog>();
        ASSERT_EQ(set_heard(engine, next.listener), 0);
        break;
      case Step::Clear:
        replaced = next.listener;
        next.listener = nullptr;
        ASSERT_EQ(set_heard(engine, nullptr), 0);
        break;
      case Step::Filter:
        next.filter = steps[k].filter;
        ASSERT_EQ(vlim_engine_set_log_filter(engine, next.filter), 0);
        break;
    }
    if (replaced != nullptr) replaced->replaced = true;
    settings.push_back(next);
    moment = static_cast<int>(2 * k + 2);
  }
  ASSERT_TRUE(testing::wait_until([&] { return steady.back()->load() >= kSteadyRecords; }));
  stop = true;
  for (auto& t : threads) t.join();
  threads.clear();
  ASSERT_EQ(set_heard(engine, nullptr), 0);
  if (settings.back().listener != nullptr) settings.back().listener->replaced = true;

  // Who heard each record: the listeners, each once, in the order they
  // were set.
  std::vector<HeardLog*> listeners;
  for (const auto& setting : settings) {
    if (setting.listener != nullptr && (listeners.empty() || listeners.back() != setting.listener))
      listeners.push_back(setting.listener);
  }
  std::map<std::int64_t, std::vector<const HeardLog*>> heard_by;
  for (HeardLog* listener : listeners) {
    for (const auto trace : listener->taken()) heard_by[trace].push_back(listener);
    EXPECT_EQ(listener->late.load(), 0);
  }
  const auto number_of = [&](const HeardLog* listener) {
    return std::to_string(std::ranges::find(listeners, listener) - listeners.begin() + 1);
  };
  std::size_t records = 0;
  std::size_t wrong = 0;
  std::string first_wrong;
  for (const auto& of_thread : logged) {
    for (const auto& r : of_thread) {
      ++records;
      const auto found = heard_by.find(r.trace);
      std::vector<const HeardLog*> none;
      const auto& got = found == heard_by.end() ? none : found->second;
      bool fits = false;
      for (int k = r.from / 2; k <= (r.to + 1) / 2; ++k) {
        const Setting& s = settings[static_cast<std::size_t>(k)];
        const HeardLog* goes_to = r.level <= s.filter ? s.listener : nullptr;
        fits = fits || (goes_to == nullptr ? got.empty() : got.size() == 1 && got[0] == goes_to);
      }
      if (fits) continue;
      if (wrong++ == 0) {
        first_wrong = "record " + std::to_string(r.trace) + " of level " + std::to_string(r.level) +
                      ", logged from moment " + std::to_string(r.from) + " to " +
                      std::to_string(r.to) + ", was heard by listeners [";
        for (const HeardLog* listener : got) first_wrong += " " + number_of(listener);
        first_wrong += " ] of " + std::to_string(listeners.size());
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << records << " records; the first: " << first_wrong;
}

}  // namespace
}  // namespace vlim::test
