/*
 * Turns the protocol's connect codes, disconnect codes and disconnect modes into names, and raw
 * 16-bit wire values into codes. The two wire functions let through just the values that have an
 * enumerator and fold the rest into NotSupportedYet, so a caller gets a named code whatever the
 * server sent. The name functions return views of string literals, which stay valid for the whole
 * run and need no owner.
 */
#include "engine/src/vmsp/vmsp_def.h"

#include "common/dev_log.h"

namespace vlim {

namespace {
constexpr std::string_view kVmspDefTarget = "vlim::vmsp::vmsp_def";
}  // namespace

std::string_view to_text(ConnectAckCode code) noexcept {
  switch (code) {
    case ConnectAckCode::NotSupportedYet: return "NotSupportedYet";
    case ConnectAckCode::Success: return "Success";
    case ConnectAckCode::IllegalProtocolVersion: return "IllegalProtocolVersion";
    case ConnectAckCode::IdReject: return "IdReject";
    case ConnectAckCode::PlatformUnavailable: return "PlatformUnavailable";
    case ConnectAckCode::TokenIncorrect: return "TokenIncorrect";
    case ConnectAckCode::NotAuthorized: return "NotAuthorized";
    case ConnectAckCode::Redirect: return "Redirect";
    case ConnectAckCode::PackageNameInvalid: return "PackageNameInvalid";
    case ConnectAckCode::AppBlockOrDelete: return "AppBlockOrDelete";
    case ConnectAckCode::UserBlocked: return "UserBlocked";
    case ConnectAckCode::TokenExpire: return "TokenExpire";
    case ConnectAckCode::DeviceError: return "DeviceError";
    case ConnectAckCode::HostnameError: return "HostnameError";
    case ConnectAckCode::OtherDeviceLogin: return "OtherDeviceLogin";
    case ConnectAckCode::ConcurrentLimitError: return "ConcurrentLimitError";
    case ConnectAckCode::ClusterError: return "ClusterError";
    case ConnectAckCode::AppAuthFailed: return "AppAuthFailed";
    case ConnectAckCode::OneTimePasswordUsed: return "OneTimePasswordUsed";
    case ConnectAckCode::PlatformError: return "PlatformError";
    case ConnectAckCode::UserDeleteAccount: return "UserDeleteAccount";
  }
  // Reached when a value without an enumerator was cast to the type; the switch has no default, so
  // compilers can warn when a new code lacks its name here.
  return "NotSupportedYet";
}

std::string_view to_debug(ConnectAckCode code) noexcept {
  return to_text(code);
}

std::string_view to_text(DisconnectAckCode code) noexcept {
  switch (code) {
    case DisconnectAckCode::NotSupportedYet: return "NotSupportedYet";
    case DisconnectAckCode::UserKicked: return "UserKicked";
    case DisconnectAckCode::UserBlocked: return "UserBlocked";
    case DisconnectAckCode::UserLogout: return "UserLogout";
    case DisconnectAckCode::Redirect: return "Redirect";
    case DisconnectAckCode::TokenExpired: return "TokenExpired";
    case DisconnectAckCode::IllegalProtocolVersion: return "IllegalProtocolVersion";
    case DisconnectAckCode::UserDeleteAccount: return "UserDeleteAccount";
  }
  return "NotSupportedYet";
}

std::string_view to_debug(DisconnectAckCode code) noexcept {
  return to_text(code);
}

std::string_view to_text(DisconnectMode mode) noexcept {
  return mode == DisconnectMode::KeepPush ? "KeepPush" : "NoPush";
}

std::string_view to_debug(DisconnectMode mode) noexcept {
  return to_text(mode);
}

// The single bound works because the codes run from 0 to 19 without a gap; a new code 20 needs the
// bound raised too, or it is logged and lost.
ConnectAckCode connect_ack_code_from_wire(std::uint16_t value) {
  if (value <= 19) return static_cast<ConnectAckCode>(value);
  // 65535 is -1 in signed 16 bits, the value of NotSupportedYet itself, so it passes without an
  // error record.
  if (value != 0xFFFF) {
    common::dev_log::error(kVmspDefTarget, "meet unsupported ConnectAckCode: {}", value);
  }
  return ConnectAckCode::NotSupportedYet;
}

// Codes are listed one by one because the range has gaps: 3 and 5 have no enumerator, and neither
// has 0, so these take the logged default.
DisconnectAckCode disconnect_ack_code_from_wire(std::uint16_t value) {
  switch (value) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9: return static_cast<DisconnectAckCode>(value);
    case 0xFFFF: return DisconnectAckCode::NotSupportedYet;
    default:
      common::dev_log::error(kVmspDefTarget, "DisconnectAckCode: NotSupported code: {}", value);
      return DisconnectAckCode::NotSupportedYet;
  }
}

}  // namespace vlim
