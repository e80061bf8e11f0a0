// Work handed over for the process's exit to wait for: one exit handler
// for the process, however many handovers, and the exit waits for work
// handed over after that handler was registered.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/src/platform/before_exit.h"
#include "tests/support/child_process.h"

// The executable is linked with --wrap=atexit: every exit handler the
// library registers passes here.
extern "C" int __real_atexit(void (*handler)());

namespace {
std::atomic<int> registered_handlers{0};
}  // namespace

extern "C" int __wrap_atexit(void (*handler)()) {
  ++registered_handlers;
  return __real_atexit(handler);
}

namespace vlim {
namespace {

using namespace std::chrono_literals;

// Hands `work` over and fails the test when no thread could take it.
void hand_over(UniqueFunction<void()> work) {
  ASSERT_TRUE(run_before_exit(work));
}

TEST(BeforeExit, OneExitHandlerForEveryHandover) {
  const int before = registered_handlers.load();
  auto ended = std::make_shared<std::atomic<int>>(0);
  constexpr int kHandovers = 200;
  for (int i = 0; i < kHandovers; ++i) hand_over([ended] { ++*ended; });
  while (ended->load() < kHandovers) std::this_thread::sleep_for(1ms);
  EXPECT_LE(registered_handlers.load() - before, 1);
}

// The child: a first handover registers the handler and ends; a second,
// slow one is still running when main returns. Its line must come out.
TEST(BeforeExitChild, Run) {
  if (std::getenv("VLIM_BEFORE_EXIT_CHILD") == nullptr) GTEST_SKIP();
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  hand_over([first_done] { *first_done = true; });
  while (!first_done->load()) std::this_thread::sleep_for(1ms);
  hand_over([] {
    std::this_thread::sleep_for(300ms);
    constexpr char kLine[] = "the slow work ended\n";
    (void)::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  });
  std::exit(0);
}

TEST(BeforeExit, TheExitWaitsForWorkHandedOverLater) {
  const auto child = test::run_self("BeforeExitChild.Run", {"VLIM_BEFORE_EXIT_CHILD=1"});
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_NE(child.out.find("the slow work ended"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace vlim
