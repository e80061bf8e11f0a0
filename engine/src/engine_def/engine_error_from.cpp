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
#include "logger/src/log/log_db_error.h"

namespace vlim {

namespace dev_log = common::dev_log;

namespace {

// "<prefix><debug form>, <stack>": the stack is captured only when the record
// will actually be written.
template <class E>
void log_storage_error(std::string_view prefix, const E& error) {
  if (!dev_log::enabled()) return;
  dev_log::error(kEngineDefLogTarget, "{}{}, {}", prefix, error.debug(), common::capture_stack());
}

// DbError and LogDbError share one table; their kinds are declared in the
// same order.
template <class Kind>
EngineError from_db_kind(Kind kind) {
  switch (kind) {
    case Kind::OpenFailed: return EngineError::DatabaseOpenFailed;
    case Kind::DatabaseIOError: return EngineError::DatabaseIOError;
    case Kind::TargetNotFound: return EngineError::DatabaseTargetNotFound;
    case Kind::ContentTooLarge: return EngineError::MsgSizeOutOfLimit;
    case Kind::EngineDropped: return EngineError::EngineDropped;
    case Kind::DatabaseThreadError: return EngineError::DatabaseThreadError;
  }
  return EngineError::DatabaseIOError;
}

}  // namespace

EngineError EngineError::from(HttpError error) {
  dev_log::error(kEngineDefLogTarget, "HttpError: {}", to_string(error));
  switch (error) {
    case HttpError::RequestTimeout: return EngineError::HttpReqTimeout;
    case HttpError::RequestFailed: return EngineError::HttpReqFailed;
  }
  return EngineError::HttpReqFailed;
}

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

EngineError EngineError::from(const KvError& error) {
  log_storage_error("KvError: ", error);
  switch (error.kind) {
    case KvError::Kind::OpenFailed: return EngineError::KvStoreOpenFailed;
    case KvError::Kind::IOError: return EngineError::KvStoreIOError;
    case KvError::Kind::SerializationError: return EngineError::KvStoreSerializationError;
  }
  return EngineError::KvStoreIOError;
}

EngineError EngineError::from(const DbError& error) {
  log_storage_error("DbError: ", error);
  return from_db_kind(error.kind);
}

EngineError EngineError::from(const logging::LogDbError& error) {
  log_storage_error("LogDbError: ", error);
  return from_db_kind(error.kind);
}

}  // namespace vlim
