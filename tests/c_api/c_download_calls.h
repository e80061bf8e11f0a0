#pragma once
// What the tests of the C download functions record of a download: the
// result its callback got and the highest progress it heard.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "tests/c_api/c_host_recorder.h"

namespace vlim::test {

// What a download told its host.
struct Heard {
  CCallRecorder calls;
  std::atomic<int> percent{-1};  // the highest progress heard
};

// The text callback and the progress callback of a download whose context
// is a Heard.
inline void heard_text(void* c, std::int32_t code, const char* text) {
  static_cast<Heard*>(c)->calls.add(c, code, c_text(text));
}
inline void heard_progress(void* c, const char*, std::int32_t percent) {
  auto& highest = static_cast<Heard*>(c)->percent;
  int seen = highest.load();
  while (percent > seen && !highest.compare_exchange_weak(seen, percent)) {
  }
}
// A code callback whose context is a CCallRecorder.
inline void heard_code(void* c, std::int32_t code) {
  static_cast<CCallRecorder*>(c)->add(c, code, "");
}

// The one result a download heard, once it came.
inline CCall told_once(Heard& heard) {
  EXPECT_TRUE(heard.calls.wait_for(1));
  auto calls = heard.calls.calls();
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? CCall{} : calls.front();
}

}  // namespace vlim::test
