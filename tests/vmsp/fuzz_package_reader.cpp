// Feeds arbitrary byte streams, cut into arbitrary chunks, to the package
// reader. Input: mode byte (its high half also sets which payloads count as
// large), limit byte, then pairs of (chunk length, bytes).
// A second reader takes the same stream frame by frame, descrambled in place
// and decoded from there: both must see the same packages, and the first
// decodes into one package kept from frame to frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/src/vmsp/package_reader.h"
#include "tests/vmsp/package_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  // A small limit now and then, so that the oversize refusal is reached.
  const std::size_t limit = data[1] < 16 ? std::size_t{data[1]} * 64 : vlim::kMaxRemainingLength;
  // Small payloads count as large now and then, so that packages take the
  // reader's storage over.
  const std::size_t large =
      mode >= 16 ? std::size_t{mode} / 16 * 8 : vlim::PackageReader::kLargePayload;
  vlim::PackageReader reader(mode, limit, large);
  vlim::PackageReader frames(mode, limit, large);
  vlim::VmspPackage kept;
  std::size_t at = 2;
  while (at < size) {
    const std::size_t chunk = std::min<std::size_t>(1 + data[at] % 64, size - at - 1);
    ++at;
    reader.append({data + at, chunk});
    frames.append({data + at, chunk});
    at += chunk;
    while (true) {
      auto r = reader.step_into(kept);
      auto f = frames.next_frame();
      if (r.has_value() != f.has_value()) std::abort();
      if (!r) {
        // The error is sticky.
        if (reader.next().has_value() || r.error() != f.error()) std::abort();
        return 0;
      }
      if ((r->status == vlim::ReadStatus::Package || r->status == vlim::ReadStatus::Rejected) !=
          f->has_value())
        std::abort();
      if (*f) {
        auto plain = vlim::VmspPackage::decode((*f)->header, (*f)->payload);
        if (plain.has_value() != (r->status == vlim::ReadStatus::Package)) std::abort();
        if (plain && vlim::test::package_fields(*plain) != vlim::test::package_fields(kept))
          std::abort();
        if (r->payload_length != (*f)->payload.size()) std::abort();
      }
      if (reader.more_pending() != frames.more_pending()) std::abort();
      if (!reader.more_pending()) break;
    }
    // Unread bytes never exceed one frame in progress plus one chunk.
    if (reader.unread() > vlim::kMaxFramePrefix + limit + 64) std::abort();
  }
  return 0;
}
