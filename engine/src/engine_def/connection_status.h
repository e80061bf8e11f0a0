#pragma once
// The engine's connection status and the reasons a connection ended. The
// status changes only through ConnectionStatus::trans, a guarded transition
// applied by the engine context under its status lock.

#include <fmt/format.h>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// Why a connection ended: what the host is told.
class DisconnectError {
 public:
  enum Value : std::uint8_t {
    IllegalProtocolVersion,
    IdReject,
    PlatformUnavailable,
    TokenIncorrect,
    NotAuthorized,
    PackageNameInvalid,
    AppBlockOrDelete,
    DeviceError,
    HostnameError,
    OtherDeviceLogin,
    ConcurrentLimitError,
    ClusterError,
    AppAuthFailed,
    OneTimePasswordUsed,
    PlatformError,
    UserKicked,
    UserBlocked,
    UserLogout,
    TokenExpired,
    UserDeleteAccount,
    DatabaseOpenFailed,
    ConnectionTimeout,
    NotSupportedYet,
  };

  constexpr DisconnectError(Value value) noexcept : value_(value) {}  // NOLINT: implicit
  constexpr operator Value() const noexcept { return value_; }        // NOLINT: implicit

  // Text and debug form: the bare reason name.
  [[nodiscard]] std::string_view name() const noexcept;

  // The reason named by an engine error; NotSupportedYet for every error that
  // names none. Writes an error record first, and a warn record for an error
  // that names no reason.
  [[nodiscard]] static DisconnectError from(EngineError error);

  friend std::ostream& operator<<(std::ostream& os, DisconnectError e) { return os << e.name(); }
  friend std::ostream& operator<<(std::ostream& os, Value v) {
    return os << DisconnectError(v).name();
  }

 private:
  Value value_;
};

class ConnectionStatus {
 public:
  enum class Kind : std::uint8_t { Idle, Connecting, Connected, Disconnecting, Disconnected };

  // The initial status.
  constexpr ConnectionStatus() noexcept = default;

  static constexpr ConnectionStatus idle() noexcept { return {Kind::Idle}; }
  static constexpr ConnectionStatus connecting() noexcept { return {Kind::Connecting}; }
  static constexpr ConnectionStatus connected() noexcept { return {Kind::Connected}; }
  static constexpr ConnectionStatus disconnecting() noexcept { return {Kind::Disconnecting}; }
  static constexpr ConnectionStatus disconnected(DisconnectError reason) noexcept {
    return {Kind::Disconnected, reason};
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The reason of a Disconnected status; NotSupportedYet for the other kinds.
  [[nodiscard]] constexpr DisconnectError reason() const noexcept { return reason_; }

  // Asks for `requested`. On acceptance stores the status that now holds and
  // returns it: usually `requested`, but a Disconnected status asked for Idle
  // keeps its reason and is returned unchanged, so callers must report the
  // returned value, never the requested one. On refusal nothing changes.
  std::expected<ConnectionStatus, EngineError> trans(ConnectionStatus requested);

  // Display form: the kind name, without the reason.
  [[nodiscard]] std::string_view name() const noexcept;
  // Debug form: the kind name, and Disconnected(Reason) for the fifth kind.
  [[nodiscard]] std::string debug() const;

  constexpr bool operator==(const ConnectionStatus&) const noexcept = default;
  friend std::ostream& operator<<(std::ostream& os, const ConnectionStatus& s) {
    return os << s.debug();
  }

 private:
  constexpr ConnectionStatus(Kind kind, DisconnectError reason = DisconnectError::NotSupportedYet)
      : kind_(kind), reason_(reason) {}

  Kind kind_ = Kind::Idle;
  // Only meaningful for Disconnected; fixed otherwise so equality holds.
  DisconnectError reason_ = DisconnectError::NotSupportedYet;
};

// The handler of the pairs that the transition table never expects: writes
// the error record and gives the error of the refusal.
[[nodiscard]] EngineError trans_unreachable_test(const ConnectionStatus& current,
                                                 const ConnectionStatus& requested);

}  // namespace vlim

template <>
struct fmt::formatter<vlim::DisconnectError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vlim::DisconnectError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.name(), ctx);
  }
};
template <>
struct fmt::formatter<vlim::ConnectionStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vlim::ConnectionStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.name(), ctx);
  }
};
