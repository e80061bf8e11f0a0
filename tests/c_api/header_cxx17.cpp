// The public header compiled as C++17 with strict warnings: it must stay
// usable from C++ hosts, with the same layouts as from C.
#include <cstdint>

#include "record_layout.h"
#include "vlim.h"

static_assert(VlimEngineError_InvalidArgumentEngineSync == 34401);

// A C++ host written to the declarations: the status arrives as its
// enumeration and flags are bool, with no cast.
[[maybe_unused]] static std::int32_t host_reads(VlimEngine* engine, VlimConnectionStatus* status) {
  const std::int32_t code = vlim_engine_get_connection_status(engine, status);
  vlim_engine_set_push_receive_status(engine, true, nullptr, nullptr);
  return code;
}
