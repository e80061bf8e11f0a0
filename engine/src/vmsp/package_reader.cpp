#include "engine/src/vmsp/package_reader.h"

#include <algorithm>
#include <cstring>

namespace vlim {

namespace {
// A length field has at most four bytes.
constexpr unsigned kMaxLengthBytes = 4;
}  // namespace

PackageReader::PackageReader(std::uint8_t mode, std::size_t max_payload,
                             std::size_t large_payload)
    : scramble_(mode),
      max_payload_(std::min(max_payload, kMaxRemainingLength)),
      large_payload_(large_payload) {
  reserve(kReadSize);
}

namespace {
// Offset of the first cache line in `storage`.
std::size_t first_line(const std::vector<std::uint8_t>& storage, std::size_t line) noexcept {
  return (line - reinterpret_cast<std::uintptr_t>(storage.data()) % line) % line;
}
}  // namespace

void PackageReader::reserve(std::size_t size) {
  // Move the unread bytes to the front first: a taken frame's bytes are never
  // copied again, and the buffer only grows for bytes still needed.
  if (start_ > base_) {
    std::memmove(buf_.data() + base_, buf_.data() + start_, end_ - start_);
    end_ -= start_ - base_;
    if (large_end_ != 0) large_end_ -= start_ - base_;
    start_ = base_;
  }
  const std::size_t total = end_ + size + kLine;
  if (total <= buf_.size()) return;
  // Storage a package gave back in exchange for the reader's (see
  // `step_into`) is as long as that package's body and usually holds the
  // next frame of its size: it is only lengthened within what it has.
  if (total <= buf_.capacity()) {
    buf_.resize(total);
    return;
  }
  // An incomplete large frame gets room for exactly itself, at once.
  const std::size_t unread = end_ - start_;
  const std::size_t wanted = large_end_ != 0 ? std::max(total, large_end_ + kLine)
                                             : std::max(total, buf_.size() + buf_.size() / 2);
  // New storage's first line is up to a line in.
  const std::size_t grown_size = wanted - base_ + kLine - 1;
  std::vector<std::uint8_t> grown;
  grown.reserve(grown_size);
  grown.resize(first_line(grown, kLine));
  grown.insert(grown.end(), buf_.data() + start_, buf_.data() + end_);
  grown.resize(grown_size);
  const std::size_t base = first_line(grown, kLine);
  if (large_end_ != 0) large_end_ = large_end_ - start_ + base;
  buf_ = std::move(grown);
  base_ = start_ = base;
  end_ = base + unread;
}

void PackageReader::adopt(std::vector<std::uint8_t> storage) noexcept {
  buf_ = std::move(storage);
  base_ = first_line(buf_, kLine);
  // Storage without room for its first line cannot start a frame on one;
  // the next `prepare` allocates instead. Shorter storage is lengthened
  // within its capacity by `prepare`, its first line staying where it is.
  if (base_ + kLine > buf_.capacity()) {
    buf_ = {};
    base_ = 0;
  }
  start_ = end_ = base_;
  large_end_ = 0;
}

void PackageReader::append(std::span<const std::uint8_t> bytes) {
  // The room may end early, where an incomplete large frame does.
  while (!bytes.empty()) {
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    commit(room.size());
    bytes = bytes.subspan(room.size());
  }
}

VmspError PackageReader::fail(VmspError error) noexcept {
  failed_ = error;
  return error;
}

// Inlined into its two callers: the frame's fields stay in registers.
__attribute__((always_inline)) inline VmspResult<PackageReader::Cut> PackageReader::cut_frame() noexcept {
  if (failed_) [[unlikely]]
    return std::unexpected(*failed_);
  more_pending_ = false;
  // The prefix is parsed from the frame's start on every call: it is at most
  // six bytes, and nothing is kept for a frame that is not complete yet.
  std::uint8_t* const p = buf_.data() + start_;
  const std::size_t n = unread();
  Cut cut;
  if (n < 3) return cut;
  std::size_t prefix = 2;
  std::size_t value = 0;
  // Header, checksum and every length byte XOR to zero in a sound prefix.
  std::uint8_t sum = p[0] ^ p[1];
  for (unsigned shift = 0;; shift += 7) {
    if (shift == 7 * kMaxLengthBytes) [[unlikely]] {
      // A fourth length byte that announces a fifth.
      return std::unexpected(fail(VmspError::ChecksumFailed));
    }
    if (prefix == n) return cut;
    const std::uint8_t b = p[prefix++];
    sum ^= b;
    value |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      // The field is the shortest form exactly when its last group is not
      // zero (or it is the only one); then it is the field the sender had to
      // write, and the checksum covers its bytes as received.
      if ((shift > 0 && b == 0) || sum != 0) [[unlikely]] {
        return std::unexpected(fail(VmspError::ChecksumFailed));
      }
      break;
    }
  }
  cut.length = value;
  if (value > max_payload_) [[unlikely]]
    return std::unexpected(fail(VmspError::FrameTooLarge));
  // The buffer grows with the bytes that arrive, never ahead of them on the
  // word of a length field.
  cut.status = ReadStatus::PayloadIncomplete;
  if (n - prefix < value) {
    if (value >= large_payload_) large_end_ = start_ + prefix + value;
    return cut;
  }
  cut.status = ReadStatus::Package;
  large_end_ = 0;

  // The frame's bytes are consumed; they stay where they are, still
  // scrambled, until the next call, which may move unread bytes to the front.
  cut.header = VmspHeader::from_byte(p[0]);
  cut.payload = p + prefix;
  start_ += prefix + value;
  if (start_ == end_) {
    start_ = end_ = base_;
  } else {
    more_pending_ = true;
  }
  return cut;
}

VmspResult<std::optional<VmspFrame>> PackageReader::next_frame() noexcept {
  auto cut = cut_frame();
  if (!cut) [[unlikely]]
    return std::unexpected(cut.error());
  if (cut->status != ReadStatus::Package) return std::nullopt;
  // The frame's lines lie in the storage: from its first line (unread bytes
  // never start before it) to at least a line past the received bytes.
  const std::span<std::uint8_t> payload{cut->payload, cut->length};
  scramble_.in_lines(payload);
  return VmspFrame{cut->header, payload};
}

VmspResult<ReadStep> PackageReader::step_into(VmspPackage& package) {
  auto cut = cut_frame();
  if (!cut) return std::unexpected(cut.error());
  ReadStep step;
  step.status = cut->status;
  step.payload_length = cut->length;
  if (cut->status != ReadStatus::Package) return step;
  bool decoded;
  if (cut->length >= large_payload_ && end_ == base_) {
    // A large payload with nothing received behind it: the package may take
    // the storage over.
    const auto offset = static_cast<std::size_t>(cut->payload - buf_.data());
    std::vector<std::uint8_t> storage = std::move(buf_);
    storage.resize(offset + cut->length);
    decoded =
        VmspPackage::decode_scrambled_taking(cut->header, storage, offset, scramble_, package);
    adopt(std::move(storage));
  } else {
    decoded =
        VmspPackage::decode_scrambled(cut->header, {cut->payload, cut->length}, scramble_, package);
  }
  if (!decoded) step.status = ReadStatus::Rejected;
  return step;
}

VmspResult<ReadStep> PackageReader::step() {
  VmspPackage package;
  auto step = step_into(package);
  if (step && step->status == ReadStatus::Package) step->package = std::move(package);
  return step;
}

VmspResult<std::optional<VmspPackage>> PackageReader::next() {
  auto s = step();
  if (!s) return std::unexpected(s.error());
  return std::move(s->package);
}

}  // namespace vlim
