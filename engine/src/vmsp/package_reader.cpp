#include "engine/src/vmsp/package_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
  return {buf_.get() + end_, size};
}

void PackageReader::commit(std::size_t count) noexcept {
  end_ = std::min(end_ + count, capacity_);
}

void PackageReader::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

PackageReader::HeaderState PackageReader::read_header() noexcept {
  header_length_ = 0;
  const std::uint8_t* p = buf_.get() + start_;
  const std::size_t n = unread();
  if (n < 2) return HeaderState::Incomplete;
  header_ = p[0];
  checksum_ = p[1];
  header_length_ = 2;
  std::size_t value = 0;
  for (std::size_t k = 0; k < kMaxLengthBytes; ++k) {
    if (header_length_ >= n) return HeaderState::Incomplete;
    const std::uint8_t b = p[header_length_++];
    value |= static_cast<std::size_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      remaining_length_ = value;
      return HeaderState::Complete;
    }
  }
  // A fourth length byte that announces a fifth.
  return HeaderState::Malformed;
}

bool PackageReader::verify_checksum() const noexcept {
  const auto field = encode_length(remaining_length_);
  if (!field || field->size != header_length_ - 2) return false;
  std::uint8_t expected = header_;
  for (const auto b : field->view()) expected ^= b;
  return expected == checksum_;
}

VmspResult<std::optional<VmspPackage>> PackageReader::next() {
  if (failed_) return std::unexpected(*failed_);
  more_pending_ = false;
  switch (read_header()) {
    case HeaderState::Incomplete: return std::nullopt;
    case HeaderState::Malformed:
      failed_ = VmspError::ChecksumFailed;
      return std::unexpected(*failed_);
    case HeaderState::Complete: break;
  }
  if (!verify_checksum()) {
    failed_ = VmspError::ChecksumFailed;
    return std::unexpected(*failed_);
  }
  if (remaining_length_ > max_payload_) {
    failed_ = VmspError::FrameTooLarge;
    return std::unexpected(*failed_);
  }
  const std::size_t frame = header_length_ + remaining_length_;
  // The buffer grows with the bytes that arrive, never ahead of them on the
  // word of a length field.
  if (unread() < frame) return std::nullopt;

  std::vector<std::uint8_t> payload;
  payload.resize(remaining_length_);
  scramble_copy({buf_.get() + start_ + header_length_, remaining_length_}, payload.data(),
                scramble_key(mode_));
  start_ += frame;
  if (start_ == end_) start_ = end_ = 0;
  more_pending_ = start_ != end_;
  remaining_length_ = 0;
  return VmspPackage::decode(VmspHeader::from_byte(header_), std::move(payload));
}

}  // namespace vlim
