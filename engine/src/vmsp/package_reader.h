#pragma once
// Cuts frames out of the received byte stream, checks them, descrambles their
// payloads and decodes the packages. Pure over bytes: the socket reader task
// reads into `prepare()`, calls `commit`, then calls `step` (or `next`) until
// `more_pending` is false.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/vmsp/vmsp_codec.h"
#include "engine/src/vmsp/vmsp_error.h"
#include "engine/src/vmsp/vmsp_header.h"
#include "engine/src/vmsp/vmsp_package.h"

namespace vlim {

// A checked frame whose payload was descrambled where it was received.
struct VmspFrame {
  VmspHeader header;
  std::span<const std::uint8_t> payload;
};

// What one `PackageReader::step` found at the front of the unread bytes.
enum class ReadStatus : std::uint8_t {
  HeaderIncomplete,   // the frame's header, checksum or length field is not complete yet
  PayloadIncomplete,  // the prefix is complete and checked, the payload not yet
  Rejected,           // a complete frame whose payload no package accepts; consumed
  Package,            // a package
};

struct ReadStep {
  ReadStatus status = ReadStatus::HeaderIncomplete;
  std::size_t payload_length = 0;      // known once the prefix is complete
  std::optional<VmspPackage> package;  // with status Package
};

class PackageReader {
 public:
  // Most bytes one socket read delivers.
  static constexpr std::size_t kReadSize = 20480;

  // Payloads from this size on are large: see `step_into`.
  static constexpr std::size_t kLargePayload = kReadSize;

  // `mode` selects the scramble key; frames whose payload is over
  // `max_payload` are refused with FrameTooLarge before their payload is
  // buffered. Payloads from `large_payload` bytes on are taken as large.
  explicit PackageReader(std::uint8_t mode, std::size_t max_payload = kMaxRemainingLength,
                         std::size_t large_payload = kLargePayload);

  // Room for the next socket read, at most `size` bytes, behind the unread
  // bytes; `commit` says how many the read delivered. A count above the room
  // of the last `prepare` counts as that room; a second commit adds nothing.
  // While a large frame is incomplete the room ends where it does: the frame
  // is then the last bytes of the storage when it is complete, and its
  // package can take the storage over.
  [[nodiscard]] std::span<std::uint8_t> prepare(std::size_t size = kReadSize) {
    if (large_end_ > end_ && large_end_ - end_ < size) [[unlikely]]
      size = large_end_ - end_;
    if (end_ + size + kLine > buf_.size()) [[unlikely]]
      reserve(size);
    prepared_ = size;
    return {buf_.data() + end_, size};
  }
  void commit(std::size_t count) noexcept {
    // Never more than the room handed out: bytes beyond it were not written
    // by the read and must not become frame bytes.
    end_ += count < prepared_ ? count : prepared_;
    prepared_ = 0;
  }
  // Copies received bytes in (prepare + commit).
  void append(std::span<const std::uint8_t> bytes);

  // The next package. Nothing when the frame at the front is not complete
  // yet, or when it was complete but its payload was rejected (the frame is
  // consumed either way; `more_pending` tells whether to call again before
  // reading). ChecksumFailed or FrameTooLarge mean the stream cannot be
  // trusted any more: every later call gives the same error.
  [[nodiscard]] VmspResult<std::optional<VmspPackage>> next();

  // As `next`, telling apart why no package came out and giving the frame's
  // payload length.
  [[nodiscard]] VmspResult<ReadStep> step();

  // As `step`, decoding the package into `package` (status Package) rather
  // than into `ReadStep::package`, which stays empty. Storage that `package`
  // holds from an earlier package of the same type is reused, so a receiver
  // that keeps its package from frame to frame allocates nothing once it has
  // grown; payload bytes are descrambled on their way from the received
  // bytes into the package, in one pass. A large payload that ends the
  // received bytes is not copied: its body is descrambled where it was
  // received, and takes the reader's storage, which the storage `package`
  // held for that body replaces. Other statuses leave `package` as it was.
  [[nodiscard]] VmspResult<ReadStep> step_into(VmspPackage& package);

  // The next frame without decoding its package, for readers that take what
  // they need straight from the payload, which is descrambled where it was
  // received: nothing is copied or allocated. The payload stays valid until
  // the next call on this reader. Nothing when the frame at the front is not
  // complete yet; errors as `next`.
  [[nodiscard]] VmspResult<std::optional<VmspFrame>> next_frame() noexcept;

  // A frame was taken and unread bytes remain.
  [[nodiscard]] bool more_pending() const noexcept { return more_pending_; }
  // Bytes received and not consumed.
  [[nodiscard]] std::size_t unread() const noexcept { return end_ - start_; }

 private:
  // What is at the front of the unread bytes: with status Package a complete
  // frame, consumed, its payload still scrambled; HeaderIncomplete or
  // PayloadIncomplete otherwise (`length` known with the latter).
  struct Cut {
    ReadStatus status = ReadStatus::HeaderIncomplete;
    VmspHeader header;
    std::size_t length = 0;
    std::uint8_t* payload = nullptr;
  };

  // Frames start on a cache line of the storage when nothing is left in front
  // of them, and the storage reaches at least a line past the received bytes:
  // a payload is descrambled in whole lines (`Scrambler::in_lines`), each
  // loaded as the socket's copy stored it.
  static constexpr std::size_t kLine = 64;

  // Stops reading: every later call gives `error`.
  VmspError fail(VmspError error) noexcept;
  // Consumes the frame at the front when it is complete.
  VmspResult<Cut> cut_frame() noexcept;
  // Room for `size` more bytes (and a line) behind the unread ones.
  void reserve(std::size_t size);
  // Takes `storage` as the reader's (nothing unread): frames start at its
  // first line.
  void adopt(std::vector<std::uint8_t> storage) noexcept;

  Scrambler scramble_;               // descrambles with the mode's key of the connection
  std::size_t max_payload_;          // largest payload accepted
  std::size_t large_payload_;        // payloads from this size on are large
  std::vector<std::uint8_t> buf_;    // storage; unread bytes are [start_, end_)
  std::size_t base_ = 0;             // offset of the storage's first cache line
  std::size_t large_end_ = 0;        // end of an incomplete large frame at start_, or 0
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t prepared_ = 0;  // room handed out by the last prepare, not yet committed
  bool more_pending_ = false;
  std::optional<VmspError> failed_;  // sticky stream error
};

}  // namespace vlim
