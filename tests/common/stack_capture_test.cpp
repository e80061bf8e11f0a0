#include "common/stack_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/child_process.h"

namespace {
[[gnu::noinline]] std::string capture_here() { return vlim::common::capture_stack(); }
}  // namespace

TEST(StackCapture, RendersFramesWhenOn) {
  if (!vlim::common::stack_capture_enabled()) GTEST_SKIP() << "switched off in this environment";
  const std::string stack = capture_here();
  EXPECT_NE(stack, vlim::common::kStackCaptureDisabled);
  EXPECT_NE(stack.find('\n'), std::string::npos);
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
