#pragma once
// The command that reaches a running download through its control channel.

#include <cstdint>

namespace vlim {

// What stops a running download: the host's pause or cancel; the end of
// the login that asked for it, which leaves nothing of it, as a cancel, and
// tells its caller ConnectionClosed; or the end of the engine (destroy),
// which keeps what a pause keeps and tells its caller EngineDropped.
enum class DownloadHandlerOperation : std::uint8_t {
  Cancel = 0,
  Pause = 1,
  LoginEnded = 2,
  EngineEnded = 3,
};

}  // namespace vlim
