#include "common/stack_capture.h"

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace vlim::common {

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
  std::ostringstream out;
  // Skip this function itself.
  out << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  return out.str();
}

}  // namespace vlim::common
