// A host that replaces its message-received listener while messages arrive
// on several threads: once a setter returned, the replaced listener is
// never called, and its context may be released. Also run under the thread
// sanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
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

}  // namespace
}  // namespace vlim::test
