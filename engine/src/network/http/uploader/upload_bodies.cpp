/*
 * Builds request bodies that stream a byte range of a file and turns the client's counts of sent
 * bytes into progress. Both public builders end in file_body, which gives the read and rewind
 * callbacks one shared FileSource and puts a PieceSplitter behind on_sent. Bytes go out through
 * read; the counts come back later in sizes of the client's choosing, are cut at the same
 * 4096-byte boundaries and reach either a ProgressCounter or the caller's reporter.
 */
#include "engine/src/network/http/uploader/upload_bodies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

namespace {

// Reads [offset, offset + length) of the file on the client's thread. It
// reads by position, so starting again only moves its own position back.
class FileSource {
 public:
  FileSource(common::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), start_(offset), at_(offset), end_(offset + length) {}

  // Returns the bytes put into `buf`, 0 once the range is used up, or none on failure. For a range
  // of 10000 bytes and a 6000-byte buffer, the first call reads 4096 and 1904; the second reads
  // 2192 up to the boundary at 8192, then 1808, and returns 4000.
  std::optional<std::size_t> operator()(std::span<char> buf) {
    std::size_t filled = 0;
    while (filled < buf.size() && at_ < end_) {
      // Pieces stay aligned to the body's start whatever the client asks for.
      const std::uint64_t to_boundary = kUploadReadSize - (at_ - start_) % kUploadReadSize;
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>({to_boundary, buf.size() - filled, end_ - at_}));
      // A short read is no error: the loop asks again from the new position. pread leaves the
      // descriptor's own offset alone, which is why resetting at_ is a full rewind.
      const ssize_t got = ::pread(fd_.get(), buf.data() + filled, want, static_cast<off_t>(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;  // a read error, or the file ends early
      filled += static_cast<std::size_t>(got);
      at_ += static_cast<std::uint64_t>(got);
    }
    return filled;
  }

  void rewind() noexcept { at_ = start_; }

 private:
  common::UniqueFd fd_;
  std::uint64_t start_;
  // Absolute file offset of the next read; stays between start_ and end_.
  std::uint64_t at_;
  std::uint64_t end_;
};

// Splits the counts of sent bytes back into the aligned read pieces and hands
// each whole piece (and the last, shorter one) to `on_piece`.
template <class OnPiece>
class PieceSplitter {
 public:
  PieceSplitter(std::uint64_t length, OnPiece on_piece)
      : length_(length), on_piece_(std::move(on_piece)) {}

  void operator()(std::uint64_t sent) {
    // Capped so that a count past the end cannot produce a piece beyond the body.
    sent_ = std::min(length_, sent_ + sent);
    // Before the end only whole pieces are told, and the remainder waits in sent_. With length
    // 10000, a count of 5000 tells (4096, 4096); another 5000 tells (4096, 8192) and (1808,
    // 10000).
    const std::uint64_t reach = sent_ == length_ ? sent_ : sent_ - sent_ % kUploadReadSize;
    while (told_ < reach) {
      const std::uint64_t piece =
          std::min(kUploadReadSize - told_ % kUploadReadSize, reach - told_);
      told_ += piece;
      on_piece_(piece, told_);
    }
  }

 private:
  std::uint64_t length_;
  std::uint64_t sent_ = 0;
  std::uint64_t told_ = 0;
  OnPiece on_piece_;
};

UploadBody file_body(common::UniqueFd fd, std::uint64_t offset, std::uint64_t length,
                     UniqueFunction<void(std::uint64_t, std::uint64_t)> on_piece) {
  UploadBody body;
  body.length = length;
  // Shared by the read and the rewind, both called on the client's thread.
  auto source = std::make_shared<FileSource>(std::move(fd), offset, length);
  body.read = [source](std::span<char> buf) { return (*source)(buf); };
  body.rewind = [source] {
    source->rewind();
    return true;
  };
  body.on_sent = PieceSplitter(length, std::move(on_piece));
  return body;
}

}  // namespace

void ProgressCounter::add(std::uint64_t bytes) {
  if (done_) return;
  counted_ += bytes;
  if (counted_ >= total_) {
    // Set before the callback runs, so a nested or later add() cannot report 100 again.
    done_ = true;
    report_(100);
    return;
  }
  // Division first, in double precision: 29 of 100 gives 28.
  const double percent = static_cast<double>(counted_) / static_cast<double>(total_) * 100.0;
  // With a total of 10000, pieces of 4096, 4096 and 1808 report 40, 81 and 100.
  const auto whole = static_cast<std::uint8_t>(std::min(percent, 255.0));
  if (whole > last_) {
    last_ = whole;
    report_(whole);
  }
}

Result<UploadBody> get_upload_body_with_progress(ProgressFn progress, common::UniqueFd file) {
  struct stat info {};
  off_t position = 0;
  // errno is saved at once, because later calls may overwrite it before it is logged.
  int failure = 0;
  if (::fstat(file.get(), &info) != 0) {
    failure = errno;
  } else if ((position = ::lseek(file.get(), 0, SEEK_CUR)) < 0) {
    failure = errno;
  }
  if (failure != 0) {
    namespace dev_log = common::dev_log;
    if (dev_log::enabled()) {
      dev_log::error(kFileServiceLogTarget, "get upload file metadata error: {}",
                     common::debug_quote(std::strerror(failure)));
    }
    return std::unexpected(record_error(kFileServiceLogTarget, EngineError::UploadMediaFailed));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto offset = static_cast<std::uint64_t>(position);
  // A position past the end gives an empty body instead of an unsigned wrap to a huge length.
  const std::uint64_t length = size > offset ? size - offset : 0;
  return file_body(std::move(file), offset, length,
                   [counter = ProgressCounter(length, std::move(progress))](
                       std::uint64_t piece, std::uint64_t) mutable { counter.add(piece); });
}

// The range is not compared with the file's size here; a file too short for it shows up as a
// failed read while sending.
Result<UploadBody> get_upload_chunk_body_with_progress(
    const std::string& local_path, std::uint64_t start, std::uint64_t size,
    UniqueFunction<void(std::uint64_t, std::uint64_t)> reporter) {
  int fd = -1;
  do {
    fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(
        record_error(kFileServiceLogTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  return file_body(common::UniqueFd(fd), start, size, std::move(reporter));
}

}  // namespace vlim
