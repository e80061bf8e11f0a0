#pragma once
// Code tables of the link protocol: the server's answer to a Connect, the
// reason of a server-initiated Disconnect, and how the client disconnects.

#include <cstdint>
#include <string_view>

namespace vlim {

// Answer code of the server's ConnectAck (signed 16-bit on the wire).
enum class ConnectAckCode : std::int16_t {
  NotSupportedYet = -1,
  Success = 0,
  IllegalProtocolVersion = 1,
  IdReject = 2,
  PlatformUnavailable = 3,
  TokenIncorrect = 4,
  NotAuthorized = 5,
  Redirect = 6,
  PackageNameInvalid = 7,
  AppBlockOrDelete = 8,
  UserBlocked = 9,
  TokenExpire = 10,
  DeviceError = 11,
  HostnameError = 12,
  OtherDeviceLogin = 13,
  ConcurrentLimitError = 14,
  ClusterError = 15,
  AppAuthFailed = 16,
  OneTimePasswordUsed = 17,
  PlatformError = 18,
  UserDeleteAccount = 19,
};

// Reason carried by a Disconnect package from the server.
enum class DisconnectAckCode : std::int16_t {
  NotSupportedYet = -1,
  UserKicked = 1,
  UserBlocked = 2,
  UserLogout = 4,
  Redirect = 6,
  TokenExpired = 7,
  IllegalProtocolVersion = 8,
  UserDeleteAccount = 9,
};

// How the client disconnects: whether the server keeps pushing to the device.
enum class DisconnectMode : std::uint8_t {
  KeepPush = 2,
  NoPush = 4,
};

// Text and debug forms are the variant name; a value without a name reads
// "NotSupportedYet".
[[nodiscard]] std::string_view to_text(ConnectAckCode code) noexcept;
[[nodiscard]] std::string_view to_debug(ConnectAckCode code) noexcept;
[[nodiscard]] std::string_view to_text(DisconnectAckCode code) noexcept;
[[nodiscard]] std::string_view to_debug(DisconnectAckCode code) noexcept;
// 2 reads "KeepPush", every other value "NoPush".
[[nodiscard]] std::string_view to_text(DisconnectMode mode) noexcept;
[[nodiscard]] std::string_view to_debug(DisconnectMode mode) noexcept;

// The code as read from the wire (unsigned 16-bit big-endian): 0..19 keep
// their names, 65535 is NotSupportedYet; any other value is NotSupportedYet
// after an error record "meet unsupported ConnectAckCode: <value>".
[[nodiscard]] ConnectAckCode connect_ack_code_from_wire(std::uint16_t value);

// The reason as read from the wire: 1, 2, 4, 6, 7, 8, 9 keep their names,
// 65535 is NotSupportedYet; any other value is NotSupportedYet after an error
// record "DisconnectAckCode: NotSupported code: <value>".
[[nodiscard]] DisconnectAckCode disconnect_ack_code_from_wire(std::uint16_t value);

// The host's mode value: 2 is KeepPush, anything else NoPush.
[[nodiscard]] constexpr DisconnectMode disconnect_mode_from(std::int64_t value) noexcept {
  return value == 2 ? DisconnectMode::KeepPush : DisconnectMode::NoPush;
}

}  // namespace vlim
