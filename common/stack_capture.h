#pragma once
// Call-stack capture for developer records of storage errors and refused state
// changes. Callers capture only when the record will actually be written (see
// dev_log::enabled()). A capture takes the return addresses on the calling
// thread; their names are read once per address for the whole process and
// kept, so only the process's first name costs the loading of the debug
// information, which prepare_stack_names() starts ahead on a thread of its
// own.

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

// Loads what frame names are read from on a thread of its own, once per
// process, so that no record written on a result path waits for it in full.
// Does nothing when capture is off.
void prepare_stack_names();

}  // namespace vlim::common
