#include "common/stack_capture.h"

#include <boost/stacktrace.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/thread_name.h"

namespace vlim::common {

namespace {

// The names of return addresses, read once per address for the whole
// process. Reading the first name loads the debug information of every
// module (seconds in a sanitized build); later look-ups are quick, and a
// cached one costs nothing.
class FrameNames {
 public:
  // The stack's text exactly as Boost writes it: one line per frame, " 0# "
  // then the frame's name and place.
  std::string render(const boost::stacktrace::stacktrace& stack) {
    std::string out;
    out.reserve(stack.size() * 96);
    std::lock_guard lock(mutex_);
    std::size_t index = 0;
    for (const boost::stacktrace::frame& frame : stack) {
      if (index < 10) out += ' ';
      out += std::to_string(index++);
      out += "# ";
      append_name(out, frame);
      out += '\n';
    }
    return out;
  }

 private:
  // Enough for every call site of a process; past it names are read anew.
  static constexpr std::size_t kMaxNames = std::size_t{1} << 16;

  void append_name(std::string& out, const boost::stacktrace::frame& frame) {
    const auto found = names_.find(frame.address());
    if (found != names_.end()) {
      out += found->second;
      return;
    }
    std::string name = boost::stacktrace::to_string(frame);
    out += name;
    if (names_.size() < kMaxNames) names_.emplace(frame.address(), std::move(name));
  }

  // Also serialises every use of Boost's one backtrace state, which it makes
  // for use by one thread at a time.
  std::mutex mutex_;
  std::unordered_map<const void*, std::string> names_;
};

FrameNames& frame_names() {
  // Never destroyed: threads that are never stopped (the process-wide
  // callback pool) write records with stacks until the process ends.
  static auto* const names = new FrameNames;
  return *names;
}

}  // namespace

bool stack_capture_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv(kStackCaptureEnv);
    if (v == nullptr) return true;
    const std::string_view s(v);
    return !(s == "0" || s == "off" || s == "false" || s == "OFF" || s == "FALSE");
  }();
  return enabled;
}

std::string capture_stack() {
  if (!stack_capture_enabled()) return kStackCaptureDisabled;
  // Only the return addresses are taken here (microseconds); their names
  // come from the process's cache.
  const boost::stacktrace::stacktrace stack(1, static_cast<std::size_t>(-1));
  return frame_names().render(stack);
}

void prepare_stack_names() {
  if (!stack_capture_enabled()) return;
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    std::thread([] {
      set_thread_name("vlim-stacknames");
      (void)frame_names().render(boost::stacktrace::stacktrace(0, 1));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first record loads the names instead.
  }
}

}  // namespace vlim::common
