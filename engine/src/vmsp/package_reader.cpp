#include "engine/src/vmsp/package_reader.h"

#include <algorithm>
#include <cstring>

namespace vlim {

namespace {
// A length field has at most four bytes.
constexpr std::size_t kMaxLengthBytes = 4;
}  // namespace

PackageReader::PackageReader(std::uint8_t mode, std::size_t max_payload)
    : mode_(mode), max_payload_(std::min(max_payload, kMaxRemainingLength)) {
  reserve(kReadSize);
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
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
  buf_ = std::move(grown);
  capacity_ = capacity;
}

std::span<std::uint8_t> PackageReader::prepare(std::size_t size) {
  if (end_ + size > capacity_) reserve(unread() + size);
  prepared_ = size;
  return {buf_.get() + end_, size};
}

void PackageReader::commit(std::size_t count) noexcept {
  // Never more than the room handed out: bytes beyond it were not written
  // by the read and must not become frame bytes.
  end_ += std::min(count, prepared_);
  prepared_ = 0;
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

VmspResult<std::optional<VmspFrame>> PackageReader::next_frame() noexcept {
  ReadStep step;
  auto taken = take_frame(step);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::nullopt;
  const std::span<std::uint8_t> payload{(*taken)->payload, step.payload_length};
  scramble(payload, mode_);
  return VmspFrame{(*taken)->header, payload};
}

VmspResult<std::optional<PackageReader::Taken>> PackageReader::take_frame(ReadStep& step) noexcept {
  if (failed_) [[unlikely]]
    return std::unexpected(*failed_);
  more_pending_ = false;
  // The prefix is parsed from the frame's start on every call: it is at most
  // six bytes, and nothing is kept for a frame that is not complete yet.
  const std::uint8_t* p = buf_.get() + start_;
  const std::size_t n = unread();
  if (n < 3) return std::nullopt;
  std::size_t prefix = 2;
  std::size_t value = 0;
  std::uint8_t sum = p[0];
  for (std::size_t k = 0;; ++k) {
    if (k == kMaxLengthBytes) {
      // A fourth length byte that announces a fifth.
      return std::unexpected(fail(VmspError::ChecksumFailed));
    }
    if (prefix == n) return std::nullopt;
    const std::uint8_t b = p[prefix++];
    sum ^= b;
    value |= static_cast<std::size_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      // The field is the shortest form exactly when its last group is not
      // zero (or it is the only one); then it is the field the sender had to
      // write, and the checksum covers its bytes as received.
      if ((k > 0 && b == 0) || sum != p[1]) {
        return std::unexpected(fail(VmspError::ChecksumFailed));
      }
      break;
    }
  }
  const std::size_t length = value;
  step.payload_length = length;
  if (length > max_payload_) return std::unexpected(fail(VmspError::FrameTooLarge));
  // The buffer grows with the bytes that arrive, never ahead of them on the
  // word of a length field.
  step.status = ReadStatus::PayloadIncomplete;
  if (n - prefix < length) return std::nullopt;
  step.status = ReadStatus::Package;

  // The frame's bytes are consumed; they stay where they are, still
  // scrambled, until the next call, which may move unread bytes to the front.
  Taken taken{VmspHeader::from_byte(p[0]), buf_.get() + start_ + prefix};
  start_ += prefix + length;
  if (start_ == end_) {
    start_ = end_ = 0;
  } else {
    more_pending_ = true;
  }
  return taken;
}

VmspResult<ReadStep> PackageReader::step_into(VmspPackage& package) {
  ReadStep step;
  auto taken = take_frame(step);
  if (!taken) return std::unexpected(taken.error());
  if (*taken && !VmspPackage::decode_scrambled((*taken)->header,
                                               {(*taken)->payload, step.payload_length}, mode_,
                                               package)) {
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
