// A long soak of the query path, run by hand (scripts/soak), not by CTest:
// a fixed number of queries is kept in flight through one link to the VMSP
// test server for a set time. The server answers after a random short delay
// and now and then not at all, so request time-outs fire all along.
//
// A watchdog looks at the answers: when queries are in flight and none has
// been answered (nor timed out) for the stall limit, it dumps every thread's
// stack with gdb into the output folder, once per stall. At the end the tool
// prints what it measured: answers, time-outs, the longest gap without an
// answer, the slowest answer and how late the latest time-out fired. It exits
// 1 when it saw a stall, a query that never completed, a time-out far past
// its due time, or an error of the server.
//
// Options (all optional): --seconds N (600), --in-flight N (64),
// --stall-seconds N (8), --timeout-ms N (3000, the request time-out),
// --silent-per-mille N (5, queries left unanswered), --max-delay-ms N (20),
// --threads N (4, runtime threads), --out DIR (stack dumps; ".").

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/request.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 600;
  int in_flight = 64;
  int stall_seconds = 8;
  int timeout_ms = 3000;
  int silent_per_mille = 5;
  int max_delay_ms = 20;
  int threads = 4;
  std::filesystem::path out = ".";
};

bool parse(int argc, char** argv, Options& o) {
  const std::map<std::string, int*> numbers = {{"--seconds", &o.seconds},
                                               {"--in-flight", &o.in_flight},
                                               {"--stall-seconds", &o.stall_seconds},
                                               {"--timeout-ms", &o.timeout_ms},
                                               {"--silent-per-mille", &o.silent_per_mille},
                                               {"--max-delay-ms", &o.max_delay_ms},
                                               {"--threads", &o.threads}};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i];
    if (name == "--out") {
      o.out = argv[i + 1];
      continue;
    }
    const auto it = numbers.find(name);
    if (it == numbers.end()) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || value < 0 || value > 1'000'000) return false;
    *it->second = static_cast<int>(value);
  }
  return o.in_flight > 0 && o.stall_seconds > 0 && o.threads > 0;
}

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// What the answers showed; shared by the requests, the feeder and the watchdog.
class Tally {
 public:
  explicit Tally(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void sent() {
    std::lock_guard lock(mu_);
    ++in_flight_;
    ++sent_;
  }

  void answered(EngineError status, Clock::time_point sent_at) {
    const auto latency = ms_since(sent_at);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      const auto now = Clock::now();
      max_gap_ms_ = std::max<std::int64_t>(
          max_gap_ms_,
          std::chrono::duration_cast<std::chrono::milliseconds>(now - last_answer_).count());
      last_answer_ = now;
      if (status == EngineError::Success) {
        ++answers_;
        max_latency_ms_ = std::max(max_latency_ms_, latency);
      } else if (status == EngineError::SocketRecvTimeout) {
        ++timeouts_;
        max_timeout_late_ms_ = std::max(max_timeout_late_ms_, latency - timeout_.count());
      } else {
        ++others_[static_cast<int>(status)];
      }
    }
    changed_.notify_all();
  }

  // Waits until fewer than `limit` queries are in flight, or `until`.
  bool wait_room(int limit, Clock::time_point until) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, until, [&] { return in_flight_ < limit; });
  }
  bool wait_drained(Clock::time_point until) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, until, [&] { return in_flight_ == 0; });
  }

  // Milliseconds since the last answer while queries are in flight; 0 when
  // none is.
  std::int64_t silence_ms() {
    std::lock_guard lock(mu_);
    if (in_flight_ == 0) return 0;
    return ms_since(last_answer_);
  }

  void start() {
    std::lock_guard lock(mu_);
    last_answer_ = Clock::now();
  }

  std::string line() {
    std::lock_guard lock(mu_);
    std::string others;
    for (const auto& [code, n] : others_) {
      others += " " + std::to_string(code) + ":" + std::to_string(n);
    }
    return "sent=" + std::to_string(sent_) + " answers=" + std::to_string(answers_) +
           " timeouts=" + std::to_string(timeouts_) + " other=[" + others + " ]" +
           " in_flight=" + std::to_string(in_flight_) +
           " max_gap_ms=" + std::to_string(max_gap_ms_) +
           " max_latency_ms=" + std::to_string(max_latency_ms_) +
           " max_timeout_late_ms=" + std::to_string(max_timeout_late_ms_);
  }

  std::int64_t max_timeout_late_ms() {
    std::lock_guard lock(mu_);
    return max_timeout_late_ms_;
  }
  bool other_codes() {
    std::lock_guard lock(mu_);
    return !others_.empty();
  }

 private:
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable changed_;
  int in_flight_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t answers_ = 0;
  std::uint64_t timeouts_ = 0;
  std::map<int, std::uint64_t> others_;
  Clock::time_point last_answer_ = Clock::now();
  std::int64_t max_gap_ms_ = 0;
  std::int64_t max_latency_ms_ = 0;
  std::int64_t max_timeout_late_ms_ = 0;
};

class SoakRequest final : public Request {
 public:
  explicit SoakRequest(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return {0x08, 0x01}; }
  [[nodiscard]] std::string_view get_method() const override { return "soak"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  asio::awaitable<void> deal_with_response(std::shared_ptr<EngineContext>, EngineError status,
                                           std::int64_t, std::vector<std::uint8_t>,
                                           std::optional<std::vector<std::uint8_t>>) override {
    tally_->answered(status, sent_at_);
    co_return;
  }

 private:
  std::shared_ptr<Tally> tally_;
  Clock::time_point sent_at_ = Clock::now();
};

// Every thread's stack, by gdb attached to this process, into `file`.
void dump_stacks(const std::filesystem::path& file) {
  const std::string pid = std::to_string(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    std::FILE* out = std::freopen(file.c_str(), "w", stdout);
    if (out == nullptr) ::_exit(126);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
             "thread apply all bt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

int run(const Options& o) {
  TransportFixture fx(test_timeouts(), {}, o.threads);

  fx.server.keep_frames(false);
  fx.logs->keep(false);
  auto rng = std::make_shared<std::mt19937>(static_cast<unsigned>(::getpid()));
  // Scripts run on the server's one thread: the generator needs no lock.
  fx.server.on_query("", [&o, rng](const ReceivedFrame&) {
    if (static_cast<int>((*rng)() % 1000) < o.silent_per_mille) return Answer{.silent = true};
    const int delay = o.max_delay_ms > 0 ? static_cast<int>((*rng)() % (o.max_delay_ms + 1)) : 0;
    return Answer{.body = {1}, .delay = Millis{delay}};
  });
  if (auto connected = fx.connect_user(); !connected) {
    std::fprintf(stderr, "soak: the link did not connect: %d\n",
                 static_cast<int>(connected.error()));
    return 2;
  }

  auto tally = std::make_shared<Tally>(Millis{o.timeout_ms});
  tally->start();
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(o.seconds);
  std::atomic<bool> feeding{true};
  std::atomic<int> stalls{0};

  std::thread watchdog([&] {
    bool stalled = false;
    auto next_report = Clock::now() + std::chrono::seconds(30);
    while (feeding) {
      std::this_thread::sleep_for(Millis{250});
      const auto silence = tally->silence_ms();
      if (silence >= o.stall_seconds * 1000LL && !stalled) {
        stalled = true;
        const int n = ++stalls;
        const auto file =
            o.out / ("soak-stall-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".txt");
        std::printf("soak: STALL %d: no answer for %lld ms at %lld s; stacks in %s\n", n,
                    static_cast<long long>(silence),
                    static_cast<long long>(ms_since(started) / 1000), file.c_str());
        std::fflush(stdout);
        const auto dumping = Clock::now();
        dump_stacks(file);
        // gdb stops every thread while it reads them: the gaps measured
        // across a dump include this time.
        std::printf("soak: stacks dumped in %lld ms\n", static_cast<long long>(ms_since(dumping)));
        std::fflush(stdout);
      } else if (silence < o.stall_seconds * 1000LL) {
        stalled = false;
      }
      if (Clock::now() >= next_report) {
        next_report += std::chrono::seconds(30);
        std::printf("soak: %lld s %s\n", static_cast<long long>(ms_since(started) / 1000),
                    tally->line().c_str());
        std::fflush(stdout);
      }
      // A feeder stuck in a send never lets the run end: give up on it.
      if (Clock::now() > deadline + std::chrono::minutes(2)) {
        std::printf("soak: stuck 2 minutes past the end: %s stalls=%d\n", tally->line().c_str(),
                    stalls.load());
        std::fflush(stdout);
        std::_Exit(3);
      }
    }
  });

  while (Clock::now() < deadline) {
    if (!tally->wait_room(o.in_flight, deadline)) break;
    tally->sent();
    VmspQuery query("qry", "target", std::make_unique<SoakRequest>(tally), 0);
    query.timeout = Millis{o.timeout_ms};
    fx.send_query(std::move(query));
  }
  const bool drained =
      tally->wait_drained(Clock::now() + Millis{2 * (o.timeout_ms + o.stall_seconds * 1000)});
  feeding = false;
  watchdog.join();

  const auto server_errors = fx.server.errors();
  std::printf("soak: end after %lld s: %s stalls=%d drained=%s server_errors=%zu\n",
              static_cast<long long>(ms_since(started) / 1000), tally->line().c_str(),
              stalls.load(), drained ? "yes" : "no", server_errors.size());
  for (const auto& e : server_errors) std::printf("soak: server error: %s\n", e.c_str());
  // A time-out that fires a whole stall limit late is the fault looked for.
  const bool late = tally->max_timeout_late_ms() >= o.stall_seconds * 1000LL;
  return stalls == 0 && drained && !late && !tally->other_codes() && server_errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace vlim::test

int main(int argc, char** argv) {
  vlim::test::Options options;
  if (!vlim::test::parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--in-flight N] [--stall-seconds N] [--timeout-ms N]\n"
                 "          [--silent-per-mille N] [--max-delay-ms N] [--threads N] [--out DIR]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return vlim::test::run(options);
}
