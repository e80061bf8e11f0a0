/*
 * Expands the error table into an array, a name look-up and a code look-up, with compile-time
 * checks that keep the table's count, order and end codes fixed.
 */
#include "engine/src/engine_def/engine_error.h"

#include <array>

namespace vlim {

namespace {

constexpr std::array<EngineError, VLIM_ENGINE_ERROR_COUNT> kAll = {
#define VLIM_X(name, code) EngineError::name,
    VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
};

// Compares neighbours with >=, so a repeated code fails just like a descending one. all() relies
// on this for its promised order.
constexpr bool strictly_ascending() {
  for (std::size_t i = 1; i < kAll.size(); ++i) {
    if (kAll[i - 1].code() >= kAll[i].code()) return false;
  }
  return true;
}

// The brace list above must fill the array exactly: a row added without
// updating the count (or the other way round) fails here.
constexpr std::size_t kRows = 0
#define VLIM_X(name, code) +1
    VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
    ;
static_assert(kRows == 217 && kAll.size() == kRows);
static_assert(strictly_ascending(), "codes must be unique and in ascending order");
static_assert(kAll.front().code() == 0 && kAll.back().code() == 99999);

}  // namespace

std::string_view EngineError::name() const noexcept {
  switch (value_) {
#define VLIM_X(name, code) \
  case EngineError::name: return #name;
    VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
  }
  return "NotSupportedYet";
}

// The switch works on the full 64 bits, so 4294967296 gives none instead of being cut down to 0
// and read as a valid code.
std::optional<EngineError> EngineError::from_i64(std::int64_t number) noexcept {
  switch (number) {
#define VLIM_X(name, code) \
  case code: return EngineError::name;
    VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
    default: return std::nullopt;
  }
}

std::span<const EngineError> EngineError::all() noexcept {
  return kAll;
}

}  // namespace vlim
