#pragma once
// Call-stack capture for developer records of storage errors and refused state
// changes. Capturing is costly, so callers capture only when the record will
// actually be written (see dev_log::enabled()).

#include <string>

namespace vlim::common {

// Placeholder written instead of a stack when capture is switched off.
inline constexpr const char* kStackCaptureDisabled = "<stack capture disabled>";

// Name of the environment switch: set it to "0" (or "off"/"false") to switch
// capture off for the process. Read once.
inline constexpr const char* kStackCaptureEnv = "VLIM_BACKTRACE";

// Text rendering of the caller's stack, one frame a line; the placeholder when
// capture is switched off.
[[nodiscard]] std::string capture_stack();

// Whether capture is on for this process (environment read once).
[[nodiscard]] bool stack_capture_enabled();

}  // namespace vlim::common
