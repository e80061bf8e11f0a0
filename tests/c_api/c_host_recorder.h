#pragma once
// What reached C callbacks in the tests of the C interface: each call with
// its context, code, the values after the code as text, and the role of the
// thread it ran on.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/platform/thread_role.h"
#include "tests/platform/async_test_util.h"

namespace vlim::test {

// A host text as the tests print it; a null pointer shows as "<null>".
inline std::string c_text(const char* text) {
  return text == nullptr ? "<null>" : text;
}

struct CCall {
  void* context = nullptr;
  std::int32_t code = -1;
  std::string values;  // the further parameters, as the test wrote them down
  ThreadRole role = ThreadRole::None;
  std::thread::id thread;
};

class CCallRecorder {
 public:
  void add(void* context, std::int32_t code, std::string values) {
    std::lock_guard lock(mutex_);
    calls_.push_back(
        {context, code, std::move(values), current_thread_role(), std::this_thread::get_id()});
  }
  std::vector<CCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits (with the suite's deadline) until `n` calls have come.
  bool wait_for(std::size_t n) {
    return testing::wait_until([&] {
      std::lock_guard lock(mutex_);
      return calls_.size() >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<CCall> calls_;
};

// The recorder of the callbacks below: the context of every call points at
// one.
inline CCallRecorder& recorder_of(void* context) {
  return *static_cast<CCallRecorder*>(context);
}

}  // namespace vlim::test
