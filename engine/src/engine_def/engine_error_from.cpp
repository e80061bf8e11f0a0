// Conversions of component errors into EngineError. Each writes the source
// value to the developer log first, because the public code loses its detail.

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/engine_def/engine_def_log.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_error.h"
#include "engine/src/network/socket/socket_error.h"
#include "engine/src/storage/kvdb/kv_error.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "logger/src/log/log_db_error.h"

namespace vlim {

namespace dev_log = common::dev_log;

namespace {

// "<prefix><debug form>, <stack>": the stack is captured only when the record
// will actually be written.
template <class E>
void log_storage_error(std::string_view prefix, const E& error) {
  // Returning here also skips building the debug text.
  if (!dev_log::enabled()) return;
  dev_log::error(kEngineDefLogTarget, "{}{}, {}", prefix, error.debug(), common::capture_stack());
}

// The log database's kinds; the user database's begin with the same ones.
EngineError from_db_kind(logging::LogDbError::Kind kind) {
  using Kind = logging::LogDbError::Kind;
  // The one place where storage kinds get their public codes: the user database's errors come
  // through here too, so a change affects both databases.
  switch (kind) {
    case Kind::OpenFailed: return EngineError::DatabaseOpenFailed;
    case Kind::DatabaseIOError: return EngineError::DatabaseIOError;
    case Kind::TargetNotFound: return EngineError::DatabaseTargetNotFound;
    // Leaves the database family of codes: the host hears that the message is too large, not that
    // the storage failed.
    case Kind::ContentTooLarge: return EngineError::MsgSizeOutOfLimit;
    case Kind::EngineDropped: return EngineError::EngineDropped;
    case Kind::DatabaseThreadError: return EngineError::DatabaseThreadError;
  }
  // Reached only by a kind outside the enumeration, which is reported as an I/O error.
  return EngineError::DatabaseIOError;
}

}  // namespace

// A value outside the enumeration counts as a failed request, not as a timeout.
EngineError EngineError::from(HttpError error) {
  dev_log::error(kEngineDefLogTarget, "HttpError: {}", to_string(error));
  switch (error) {
    case HttpError::RequestTimeout: return EngineError::HttpReqTimeout;
    case HttpError::RequestFailed: return EngineError::HttpReqFailed;
  }
  return EngineError::HttpReqFailed;
}

// Some variants change their name on the way: SocketClosed becomes ConnectionClosed and
// SocketConnectionTimeout becomes ConnectionTimeout. The choice matters later, because
// DisconnectError::from knows ConnectionTimeout and SocketSendTimeout but has no case for
// SocketRecvTimeout, which ends there as NotSupportedYet.
EngineError EngineError::from(SocketError error) {
  dev_log::error(kEngineDefLogTarget, "SocketError: {}", to_string(error));
  switch (error) {
    case SocketError::SocketConnectionTimeout: return EngineError::ConnectionTimeout;
    case SocketError::SocketConnectionFailed: return EngineError::SocketConnectionFailed;
    case SocketError::SocketSendTimeout: return EngineError::SocketSendTimeout;
    case SocketError::SocketRecvTimeout: return EngineError::SocketRecvTimeout;
    case SocketError::SocketClosed: return EngineError::ConnectionClosed;
    case SocketError::SocketShutdownFailed: return EngineError::SocketShutdownFailed;
    case SocketError::ConnectionRefused: return EngineError::ConnectRefused;
  }
  return EngineError::ConnectionClosed;
}

// Success is converted like the other codes and yields EngineError::Success, so having a result
// from this function does not by itself mean that the connect was refused.
EngineError EngineError::from(ConnectAckCode code) {
  dev_log::error(kEngineDefLogTarget, "ConnectAckCode: {}", to_debug(code));
  using C = ConnectAckCode;
  switch (code) {
    case C::NotSupportedYet: return EngineError::NotSupportedYet;
    case C::Success: return EngineError::Success;
    case C::IllegalProtocolVersion: return EngineError::ConnectIllegalProtocolVersion;
    case C::IdReject: return EngineError::ConnectIdReject;
    case C::PlatformUnavailable: return EngineError::ConnectPlatformUnavailable;
    case C::TokenIncorrect: return EngineError::ConnectTokenIncorrect;
    case C::NotAuthorized: return EngineError::ConnectNotAuthorized;
    // A redirect has no matching disconnect reason. Passed on to DisconnectError::from, it would
    // come out as NotSupportedYet, so it has to be told apart while it is still an EngineError.
    case C::Redirect: return EngineError::ConnectRedirect;
    case C::PackageNameInvalid: return EngineError::ConnectPackageNameInvalid;
    case C::AppBlockOrDelete: return EngineError::ConnectAppBlockOrDelete;
    case C::UserBlocked: return EngineError::ConnectUserBlocked;
    case C::TokenExpire: return EngineError::ConnectTokenExpired;
    case C::DeviceError: return EngineError::ConnectDeviceError;
    case C::HostnameError: return EngineError::ConnectHostnameError;
    case C::OtherDeviceLogin: return EngineError::ConnectOtherDeviceLogin;
    case C::ConcurrentLimitError: return EngineError::ConnectConcurrentLimitError;
    case C::ClusterError: return EngineError::ConnectClusterError;
    case C::AppAuthFailed: return EngineError::ConnectAppAuthFailed;
    case C::OneTimePasswordUsed: return EngineError::ConnectOneTimePasswordUsed;
    case C::PlatformError: return EngineError::ConnectPlatformError;
    case C::UserDeleteAccount: return EngineError::ConnectUserDeleteAccount;
  }
  return EngineError::NotSupportedYet;
}

// Kicked, blocked and logout get codes of their own, while redirect, expired token, protocol
// version and deleted account share the codes of the connect answer. The host can thus tell a
// block during a session (DisconnectUserBlocked) from one at connect (ConnectUserBlocked), though
// DisconnectError::from folds both into UserBlocked.
EngineError EngineError::from(DisconnectAckCode code) {
  dev_log::error(kEngineDefLogTarget, "DisconnectCode: {}", to_debug(code));
  using C = DisconnectAckCode;
  switch (code) {
    case C::NotSupportedYet: return EngineError::NotSupportedYet;
    case C::UserKicked: return EngineError::DisconnectUserKicked;
    case C::UserBlocked: return EngineError::DisconnectUserBlocked;
    case C::UserLogout: return EngineError::DisconnectUserLogout;
    case C::Redirect: return EngineError::ConnectRedirect;
    case C::TokenExpired: return EngineError::ConnectTokenExpired;
    case C::IllegalProtocolVersion: return EngineError::ConnectIllegalProtocolVersion;
    case C::UserDeleteAccount: return EngineError::ConnectUserDeleteAccount;
  }
  return EngineError::NotSupportedYet;
}

// The reported flag silences only the record. The returned code is the same either way, so each
// caller still learns of the failure.
EngineError EngineError::from(const KvError& error) {
  // A failed write of a stretch its file has told of already.
  if (!error.reported) log_storage_error("KvError: ", error);
  switch (error.kind) {
    case KvError::Kind::OpenFailed: return EngineError::KvStoreOpenFailed;
    case KvError::Kind::IOError: return EngineError::KvStoreIOError;
    case KvError::Kind::SerializationError: return EngineError::KvStoreSerializationError;
  }
  return EngineError::KvStoreIOError;
}

// The order of the steps matters: Cut is answered before the logging, so the end of a login leaves
// no storage error and no stack in the log.
EngineError EngineError::from(const DbError& error) {
  using Kind = DbError::Kind;
  using Shared = logging::LogDbError::Kind;
  // The work of a login whose end cut it: its link is gone, and the store
  // did nothing wrong.
  if (error.kind == Kind::Cut) return EngineError::ConnectionClosed;
  // A failed write of a stretch its store has told of already.
  if (!error.reported) log_storage_error("DbError: ", error);
  // Kinds are matched by name rather than cast, since the two enumerations are separate types;
  // this way the result does not hang on their numbers being equal.
  switch (error.kind) {
    case Kind::OpenFailed: return from_db_kind(Shared::OpenFailed);
    case Kind::DatabaseIOError: return from_db_kind(Shared::DatabaseIOError);
    case Kind::TargetNotFound: return from_db_kind(Shared::TargetNotFound);
    case Kind::ContentTooLarge: return from_db_kind(Shared::ContentTooLarge);
    case Kind::EngineDropped: return from_db_kind(Shared::EngineDropped);
    case Kind::DatabaseThreadError: return from_db_kind(Shared::DatabaseThreadError);
    // Already answered above; listed so that the switch covers each kind without a default. Should
    // it be reached, the return below gives the same ConnectionClosed.
    case Kind::Cut: break;
  }
  return EngineError::ConnectionClosed;
}

// Has no reported check, unlike the two conversions above, so each call writes a record with its
// stack while the log is on.
EngineError EngineError::from(const logging::LogDbError& error) {
  log_storage_error("LogDbError: ", error);
  return from_db_kind(error.kind);
}

}  // namespace vlim
