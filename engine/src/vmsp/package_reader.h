#pragma once
// Cuts frames out of the received byte stream, checks them, descrambles their
// payloads and decodes the packages. Pure over bytes: the socket reader task
// reads into `prepare()`, calls `commit`, then calls `step` (or `next`) until
// `more_pending` is false.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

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

  // `mode` selects the scramble key; frames whose payload is over
  // `max_payload` are refused with FrameTooLarge before their payload is
  // buffered.
  explicit PackageReader(std::uint8_t mode, std::size_t max_payload = kMaxRemainingLength);

  // Room for the next socket read, at most `size` bytes, behind the unread
  // bytes; `commit` says how many the read delivered. A count above the room
  // of the last `prepare` counts as that room; a second commit adds nothing.
  // The storage starts at a cache-line boundary: a read into an empty reader
  // lands on whole lines.
  [[nodiscard]] std::span<std::uint8_t> prepare(std::size_t size = kReadSize) {
    if (end_ + size > capacity_) [[unlikely]]
      reserve(unread() + size);
    prepared_ = size;
    return {buf_.get() + end_, size};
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
  // bytes into the package, in one pass. Other statuses leave `package` as
  // it was.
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

  // Storage aligned to a cache line.
  struct LineDelete {
    void operator()(std::uint8_t* p) const noexcept;
  };

  // Stops reading: every later call gives `error`.
  VmspError fail(VmspError error) noexcept;
  // Consumes the frame at the front when it is complete.
  VmspResult<Cut> cut_frame() noexcept;
  void reserve(std::size_t total);

  std::uint8_t mode_;                                // scramble mode of the connection
  Scrambler scramble_;                               // descrambles with the mode's key
  std::size_t max_payload_;                          // largest payload accepted
  std::unique_ptr<std::uint8_t[], LineDelete> buf_;  // storage; unread bytes are [start_, end_)
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t prepared_ = 0;  // room handed out by the last prepare, not yet committed
  bool more_pending_ = false;
  std::optional<VmspError> failed_;  // sticky stream error
};

}  // namespace vlim
