#pragma once
// Engine results as C codes, and the names of the C codes.

#include <cstdint>
#include <string_view>

#include "engine/src/engine_def/engine_error.h"
#include "vlim.h"

namespace vlim::ffi {

// Developer-log targets of the C interface: the exported functions, the
// string and delivery helpers, and the conversions between C records and
// engine values.
inline constexpr std::string_view kFfiCTarget = "vlim::platform::ffi::ffi_c";
inline constexpr std::string_view kFfiCHelperTarget = "vlim::platform::ffi::ffi_c_helper";
inline constexpr std::string_view kFfiCBridgeTarget = "vlim::platform::ffi::ffi_c_bridge";

// The C code of an engine result: the same number for every code the header
// declares; NotSupportedYet (99999) for one it does not (InternalError),
// after an error record "meet unmatched EngineError: <name>" when the
// developer log is on.
[[nodiscard]] VlimEngineError to_c_error(EngineError error);

// The bare name of a C code ("InvalidArgumentEngineSync"); empty for a
// number the header does not declare.
[[nodiscard]] std::string_view c_error_name(std::int32_t code) noexcept;

}  // namespace vlim::ffi
