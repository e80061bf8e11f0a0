#pragma once
// Failure kinds of the protocol socket; the connection manager converts them
// with EngineError::from.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace vlim {

enum class SocketError : std::uint8_t {
  SocketConnectionTimeout,  // a connect to a server address timed out
  SocketConnectionFailed,   // a connect failed (other than by refusal)
  SocketSendTimeout,        // a write timed out
  SocketRecvTimeout,        // a read timed out
  SocketClosed,             // the connection is closed
  SocketShutdownFailed,     // closing the socket failed
  ConnectionRefused,        // the server address refused the connection
};

// Text and debug form: the bare variant name.
[[nodiscard]] constexpr std::string_view to_string(SocketError e) noexcept {
  switch (e) {
    case SocketError::SocketConnectionTimeout: return "SocketConnectionTimeout";
    case SocketError::SocketConnectionFailed: return "SocketConnectionFailed";
    case SocketError::SocketSendTimeout: return "SocketSendTimeout";
    case SocketError::SocketRecvTimeout: return "SocketRecvTimeout";
    case SocketError::SocketClosed: return "SocketClosed";
    case SocketError::SocketShutdownFailed: return "SocketShutdownFailed";
    case SocketError::ConnectionRefused: return "ConnectionRefused";
  }
  return "SocketClosed";
}

inline std::ostream& operator<<(std::ostream& os, SocketError e) {
  return os << to_string(e);
}

}  // namespace vlim
