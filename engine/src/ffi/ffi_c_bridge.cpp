#include "engine/src/ffi/ffi_c_bridge.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/ffi/c_only_errors.h"

namespace vlim::ffi {

namespace {

struct NamedCode {
  std::int32_t code;
  std::string_view name;
};

constexpr auto kCOnlyCodes = [] {
  std::array codes{
#define VLIM_X(name, code) NamedCode{code, #name},
      VLIM_C_ONLY_ERROR_TABLE(VLIM_X)
#undef VLIM_X
  };
  std::sort(codes.begin(), codes.end(),
            [](const NamedCode& a, const NamedCode& b) { return a.code < b.code; });
  return codes;
}();

}  // namespace

VlimEngineError to_c_error(EngineError error) {
  if (error == EngineError::InternalError) {
    common::dev_log::error(kFfiCBridgeTarget, "meet unmatched EngineError: {}", error.name());
    return VlimEngineError_NotSupportedYet;
  }
  return static_cast<VlimEngineError>(error.code());
}

std::string_view c_error_name(std::int32_t code) noexcept {
  const auto* found = std::lower_bound(
      kCOnlyCodes.begin(), kCOnlyCodes.end(), code,
      [](const NamedCode& entry, std::int32_t wanted) { return entry.code < wanted; });
  if (found != kCOnlyCodes.end() && found->code == code) return found->name;
  const auto engine = EngineError::from_i64(code);
  if (!engine || *engine == EngineError::InternalError) return {};
  return engine->name();
}

}  // namespace vlim::ffi
