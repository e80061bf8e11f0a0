#include "engine/src/vmsp/package_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vlim {

namespace {
// A length field has at most four bytes.
constexpr unsigned kMaxLengthBytes = 4;
// The storage's alignment: a cache line.
constexpr std::align_val_t kLine{64};
}  // namespace

PackageReader::PackageReader(std::uint8_t mode, std::size_t max_payload)
    : mode_(mode), scramble_(mode), max_payload_(std::min(max_payload, kMaxRemainingLength)) {
  reserve(kReadSize);
}

void PackageReader::LineDelete::operator()(std::uint8_t* p) const noexcept {
  ::operator delete[](p, kLine);
}

void PackageReader::reserve(std::size_t total) {
  // Move the unread bytes to the front first: a taken frame's bytes are never
  // copied again, and the buffer only grows for bytes still needed.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (total <= capacity_) return;
  const std::size_t capacity = std::max(total, capacity_ + capacity_ / 2);
  std::unique_ptr<std::uint8_t[], LineDelete> grown(
      static_cast<std::uint8_t*>(::operator new[](capacity, kLine)));
  if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
  buf_ = std::move(grown);
  capacity_ = capacity;
}

void PackageReader::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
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
  std::uint8_t* const p = buf_.get() + start_;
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
  if (n - prefix < value) return cut;
  cut.status = ReadStatus::Package;

  // The frame's bytes are consumed; they stay where they are, still
  // scrambled, until the next call, which may move unread bytes to the front.
  cut.header = VmspHeader::from_byte(p[0]);
  cut.payload = p + prefix;
  start_ += prefix + value;
  if (start_ == end_) {
    start_ = end_ = 0;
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
  const std::span<std::uint8_t> payload{cut->payload, cut->length};
  scramble_(payload);
  return VmspFrame{cut->header, payload};
}

VmspResult<ReadStep> PackageReader::step_into(VmspPackage& package) {
  auto cut = cut_frame();
  if (!cut) return std::unexpected(cut.error());
  ReadStep step;
  step.status = cut->status;
  step.payload_length = cut->length;
  if (cut->status == ReadStatus::Package &&
      !VmspPackage::decode_scrambled(cut->header, {cut->payload, cut->length}, mode_, package)) {
    step.status = ReadStatus::Rejected;
  }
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
