#include "common/stack_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace {
[[gnu::noinline]] std::string capture_here() {
  return vlim::common::capture_stack();
}
}  // namespace

TEST(StackCapture, RendersFramesWhenOn) {
  if (!vlim::common::stack_capture_enabled()) GTEST_SKIP() << "switched off in this environment";
  const std::string stack = capture_here();
  EXPECT_NE(stack, vlim::common::kStackCaptureDisabled);
  EXPECT_NE(stack.find('\n'), std::string::npos);
}

// Names are read once per address for the process and then reused: a stack
// taken again, on another thread, reads the same, one numbered frame a line,
// the capturing function first.
TEST(StackCapture, TheSameStackOnFreshThreadsReadsTheSame) {
  if (!vlim::common::stack_capture_enabled()) GTEST_SKIP() << "switched off in this environment";
  std::string stacks[2];
  for (auto& stack : stacks) std::thread([&stack] { stack = capture_here(); }).join();
  EXPECT_EQ(stacks[0], stacks[1]);
  std::istringstream lines(stacks[0]);
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    const std::string number = std::to_string(index);
    const std::string prefix = (index < 10 ? " " : "") + number + "# ";
    ASSERT_EQ(line.rfind(prefix, 0), 0U) << stacks[0];
    ASSERT_GT(line.size(), prefix.size());
    if (index == 0) EXPECT_NE(line.find("capture_here"), std::string::npos) << line;
    ++index;
  }
  EXPECT_GE(index, 3);
  EXPECT_EQ(stacks[0].back(), '\n');
}

TEST(StackCapture, SwitchedOffByEnvironment) {
  // The switch is read once per process, so it is checked in a child.
  if (std::getenv("VLIM_STACK_CHILD") != nullptr) {
    EXPECT_FALSE(vlim::common::stack_capture_enabled());
    EXPECT_EQ(capture_here(), vlim::common::kStackCaptureDisabled);
    return;
  }
  const auto child = vlim::test::run_self("StackCapture.SwitchedOffByEnvironment",
                                          {"VLIM_STACK_CHILD=1", "VLIM_BACKTRACE=0"});
  EXPECT_EQ(child.exit_code, 0) << child.out;
}
