#pragma once
// The command that reaches a running download through its control channel.

#include <cstdint>

namespace vlim {

// What the host asks of a running download.
enum class DownloadHandlerOperation : std::uint8_t { Cancel = 0, Pause = 1 };

}  // namespace vlim
