#pragma once
// The engine's one error type. Every fallible operation returns a value or an
// EngineError; every component converts its own error into one at its
// boundary. The numeric value of each variant is the public code the host
// receives, unchanged, through the C interface.

#include <fmt/format.h>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "engine/src/engine_def/engine_error_table.h"

namespace vlim {

enum class HttpError : std::uint8_t;
enum class SocketError : std::uint8_t;
struct KvError;
struct DbError;

}  // namespace vlim

namespace vlim::logging {
struct LogDbError;
}  // namespace vlim::logging

namespace vlim {

// A closed set of codes without payload; a plain value compared by equality.
// Written as a class around an enumeration so that the look-ups and
// conversions read as EngineError::from_i64(...), EngineError::from(...), while
// the variants stay usable as EngineError::ConnectionClosed and in switches.
class EngineError {
 public:
  enum Value : std::int32_t {
#define VLIM_X(name, code) name = code,
    VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
  };

  static constexpr std::size_t kCount = VLIM_ENGINE_ERROR_COUNT;

  constexpr EngineError(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept {
    return value_;
  }  // NOLINT: implicit by design

  // The public code.
  [[nodiscard]] constexpr std::int32_t code() const noexcept {
    return value_;
  }
  // Display form: the bare variant name, e.g. "ConnectionClosed".
  [[nodiscard]] std::string_view name() const noexcept;
  // Debug form: also the bare name.
  [[nodiscard]] std::string_view debug() const noexcept {
    return name();
  }

  // The variant whose code equals `number` (all 64 bits compared), or none.
  // Logs nothing.
  [[nodiscard]] static std::optional<EngineError> from_i64(std::int64_t number) noexcept;

  // Every variant in ascending order of code.
  [[nodiscard]] static std::span<const EngineError> all() noexcept;

  // Conversions of component errors. Each first writes the source value to the
  // developer log stream (only when it is on); the storage ones add a stack
  // capture. None fails; payload texts reach the log record only.
  [[nodiscard]] static EngineError from(HttpError error);
  [[nodiscard]] static EngineError from(SocketError error);
  [[nodiscard]] static EngineError from(const KvError& error);
  [[nodiscard]] static EngineError from(const DbError& error);
  [[nodiscard]] static EngineError from(const logging::LogDbError& error);

  friend std::ostream& operator<<(std::ostream& os, EngineError e) {
    return os << e.name();
  }
  friend std::ostream& operator<<(std::ostream& os, Value v) {
    return os << EngineError(v).name();
  }

 private:
  Value value_;
};

template <class T>
using Result = std::expected<T, EngineError>;

}  // namespace vlim

// The display form honours width, fill, alignment and precision like any text.
template <>
struct fmt::formatter<vlim::EngineError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vlim::EngineError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.name(), ctx);
  }
};
template <>
struct fmt::formatter<vlim::EngineError::Value> : fmt::formatter<vlim::EngineError> {};
