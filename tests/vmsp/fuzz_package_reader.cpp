// Feeds arbitrary byte streams, cut into arbitrary chunks, to the package
// reader. Input: mode byte, limit byte, then pairs of (chunk length, bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/src/vmsp/package_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  // A small limit now and then, so that the oversize refusal is reached.
  const std::size_t limit = data[1] < 16 ? std::size_t{data[1]} * 64 : vlim::kMaxRemainingLength;
  vlim::PackageReader reader(mode, limit);
  std::size_t at = 2;
  while (at < size) {
    const std::size_t chunk = std::min<std::size_t>(1 + data[at] % 64, size - at - 1);
    ++at;
    reader.append({data + at, chunk});
    at += chunk;
    while (true) {
      auto r = reader.next();
      if (!r) {
        // The error is sticky.
        if (reader.next().has_value()) std::abort();
        return 0;
      }
      if (*r && (*r)->text().empty()) std::abort();
      if (!reader.more_pending()) break;
    }
    // Unread bytes never exceed one frame in progress plus one chunk.
    if (reader.unread() > vlim::kMaxFramePrefix + limit + 64) std::abort();
  }
  return 0;
}
