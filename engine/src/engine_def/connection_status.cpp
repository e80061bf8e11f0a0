/*
 * Decides which moves between connection statuses are allowed and turns engine errors into the
 * smaller set of disconnect reasons. A request goes through trans, which looks at the stored kind
 * first and the requested kind second, then stores the new status, returns the old one unchanged,
 * or refuses with an error. Pairs that the table does not expect are refused through
 * trans_unreachable_test, which takes its error from the current kind. A reason made by
 * DisconnectError::from travels inside a Disconnected status, and debug() prints it. trans takes
 * no lock itself, so its read and write of the status need the caller's lock.
 */
#include "engine/src/engine_def/connection_status.h"

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/engine_def/engine_def_log.h"

namespace vlim {

namespace dev_log = common::dev_log;

// The switch has no default, so a compiler that warns about unhandled enumerators can point to a
// reason added without its text. The return after it serves a value cast from a number outside the
// enumeration.
std::string_view DisconnectError::name() const noexcept {
  switch (value_) {
    case IllegalProtocolVersion: return "IllegalProtocolVersion";
    case IdReject: return "IdReject";
    case PlatformUnavailable: return "PlatformUnavailable";
    case TokenIncorrect: return "TokenIncorrect";
    case NotAuthorized: return "NotAuthorized";
    case PackageNameInvalid: return "PackageNameInvalid";
    case AppBlockOrDelete: return "AppBlockOrDelete";
    case DeviceError: return "DeviceError";
    case HostnameError: return "HostnameError";
    case OtherDeviceLogin: return "OtherDeviceLogin";
    case ConcurrentLimitError: return "ConcurrentLimitError";
    case ClusterError: return "ClusterError";
    case AppAuthFailed: return "AppAuthFailed";
    case OneTimePasswordUsed: return "OneTimePasswordUsed";
    case PlatformError: return "PlatformError";
    case UserKicked: return "UserKicked";
    case UserBlocked: return "UserBlocked";
    case UserLogout: return "UserLogout";
    case TokenExpired: return "TokenExpired";
    case UserDeleteAccount: return "UserDeleteAccount";
    case DatabaseOpenFailed: return "DatabaseOpenFailed";
    case ConnectionTimeout: return "ConnectionTimeout";
    case NotSupportedYet: return "NotSupportedYet";
  }
  return "NotSupportedYet";
}

DisconnectError DisconnectError::from(EngineError error) {
  dev_log::error(kEngineDefLogTarget, "form EngineError: {}", error.debug());
  switch (error) {
    case EngineError::ConnectIllegalProtocolVersion: return IllegalProtocolVersion;
    case EngineError::ConnectIdReject: return IdReject;
    case EngineError::ConnectPlatformUnavailable: return PlatformUnavailable;
    // Several errors fold into one reason here, so the result cannot be turned back into the exact
    // error; the record written above is what keeps the difference.
    case EngineError::NaviRespTokenIncorrect:
    case EngineError::ConnectTokenIncorrect: return TokenIncorrect;
    case EngineError::ConnectNotAuthorized: return NotAuthorized;
    case EngineError::ConnectPackageNameInvalid: return PackageNameInvalid;
    case EngineError::ConnectAppBlockOrDelete: return AppBlockOrDelete;
    case EngineError::ConnectDeviceError: return DeviceError;
    case EngineError::ConnectHostnameError: return HostnameError;
    case EngineError::ConnectOtherDeviceLogin: return OtherDeviceLogin;
    case EngineError::ConnectConcurrentLimitError: return ConcurrentLimitError;
    case EngineError::ConnectClusterError: return ClusterError;
    case EngineError::ConnectAppAuthFailed: return AppAuthFailed;
    case EngineError::ConnectOneTimePasswordUsed: return OneTimePasswordUsed;
    case EngineError::ConnectPlatformError: return PlatformError;
    case EngineError::DisconnectUserKicked: return UserKicked;
    case EngineError::ConnectUserBlocked:
    case EngineError::DisconnectUserBlocked: return UserBlocked;
    case EngineError::DisconnectUserLogout: return UserLogout;
    case EngineError::ConnectTokenExpired: return TokenExpired;
    case EngineError::ConnectUserDeleteAccount: return UserDeleteAccount;
    case EngineError::DatabaseOpenFailed: return DatabaseOpenFailed;
    // A send that timed out is told to the host as a connection timeout, the same reason as a
    // connect attempt that took too long.
    case EngineError::SocketSendTimeout:
    case EngineError::ConnectionTimeout: return ConnectionTimeout;
    case EngineError::NotSupportedYet: return NotSupportedYet;
    // ConnectRedirect, for example, has no case above, so it ends here with a second record.
    // NotSupportedYet has its own case and gives the same reason without the warning.
    default:
      dev_log::warn(kEngineDefLogTarget, "from unexpect EngineError: {}", error.debug());
      return NotSupportedYet;
  }
}

namespace {

// A refusal that writes the standard error record with the caller's stack.
EngineError refuse_logged(EngineError error) {
  // Arguments are evaluated before the call, so without this check the stack would be captured
  // even with the log off.
  if (dev_log::enabled()) {
    dev_log::error(kEngineDefLogTarget, "Error: {}, {}", error.name(), common::capture_stack());
  }
  return error;
}

}  // namespace

// Writes nothing to either status; trans turns the returned error into its refusal.
EngineError trans_unreachable_test(const ConnectionStatus& current,
                                   const ConnectionStatus& requested) {
  if (dev_log::enabled()) {
    dev_log::error(kEngineDefLogTarget, "trans_unreachable_test error , from: {},to: {}, -- {}",
                   current.debug(), requested.debug(), common::capture_stack());
  }
  // The error that best names what the pair would have meant.
  using K = ConnectionStatus::Kind;
  // Only the current kind counts. Connecting asked for Connecting gives ConnectionInProcess, while
  // Idle asked for Connected falls to the default and gives ConnectionClosed.
  switch (current.kind()) {
    case K::Connecting: return EngineError::ConnectionInProcess;
    case K::Connected: return EngineError::ConnectionExists;
    case K::Disconnecting: return EngineError::ConnectionClosing;
    default: return EngineError::ConnectionClosed;
  }
}

std::expected<ConnectionStatus, EngineError> ConnectionStatus::trans(ConnectionStatus requested) {
  using K = Kind;
  // Copies the whole status, reason included. Going from Disconnected to Connecting therefore also
  // resets the old reason to NotSupportedYet.
  const auto accept = [&]() -> std::expected<ConnectionStatus, EngineError> {
    *this = requested;
    return *this;
  };
  const auto unreachable = [&]() -> std::expected<ConnectionStatus, EngineError> {
    return std::unexpected(trans_unreachable_test(*this, requested));
  };
  const auto refuse = [](EngineError e) -> std::expected<ConnectionStatus, EngineError> {
    return std::unexpected(refuse_logged(e));
  };

  switch (kind_) {
    case K::Idle:
      switch (requested.kind_) {
        case K::Connected: return unreachable();
        case K::Disconnecting: return refuse(EngineError::ConnectionClosed);
        // Takes Idle, Connecting and Disconnected, so an attempt can fail with a reason before it
        // ever reached Connecting.
        default: return accept();
      }
    case K::Connecting:
      if (requested.kind_ == K::Connecting) return unreachable();
      return accept();
    case K::Connected:
      switch (requested.kind_) {
        // The one refusal that writes no record: the error goes straight back without passing
        // through refuse_logged.
        case K::Connecting: return std::unexpected(EngineError::ConnectionExists);
        case K::Connected: return unreachable();
        default: return accept();
      }
    case K::Disconnecting:
      switch (requested.kind_) {
        case K::Connected: return unreachable();
        case K::Disconnecting: return refuse(EngineError::ConnectionClosing);
        // Connecting is accepted here too, so a new connect need not wait until the status has
        // reached Disconnected.
        default: return accept();
      }
    case K::Disconnected:
      switch (requested.kind_) {
        case K::Idle: return *this;  // the reason stays until a new connect
        case K::Connecting: return accept();
        // A second Disconnected is refused as well, so the first reason wins: after UserKicked, a
        // late ConnectionTimeout gets ConnectionClosed and the stored reason stays UserKicked.
        default: return refuse(EngineError::ConnectionClosed);
      }
  }
  // Each of the five kinds returns inside the switch, so only a kind outside the enumeration gets
  // here.
  return unreachable();
}

std::string_view ConnectionStatus::name() const noexcept {
  switch (kind_) {
    case Kind::Idle: return "Idle";
    case Kind::Connecting: return "Connecting";
    case Kind::Connected: return "Connected";
    case Kind::Disconnecting: return "Disconnecting";
    case Kind::Disconnected: return "Disconnected";
  }
  return "Idle";
}

std::string ConnectionStatus::debug() const {
  if (kind_ != Kind::Disconnected) return std::string(name());
  return fmt::format("Disconnected({})", reason_.name());
}

}  // namespace vlim
