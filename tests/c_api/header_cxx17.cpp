// The public header compiled as C++17 with strict warnings: it must stay
// usable from C++ hosts, with the same layouts as from C.
#include "record_layout.h"
#include "vlim.h"

static_assert(VlimEngineError_InvalidArgumentEngineSync == 34401);
