#pragma once
// Request bodies that stream a file from disk and count what was sent. The
// file is read on the HTTP client's thread with pread, in pieces of at most
// 4096 bytes aligned to the start of the body, never held whole in memory;
// the counts reach the caller's executor through the client (on_sent), where
// they are split back into those pieces.
//
// A body sends exactly its length: a file that ends early, or a read error,
// fails the request, so a store never keeps a shorter object or part.
//
// A body can start again from its first byte (UploadBody::rewind), for the
// client's resend after a server closed the kept-alive connection; the
// client tells only bytes past what an earlier attempt sent, so progress
// counts each byte once.

#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/uploader/upload_trait.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

// Largest read from the file.
inline constexpr std::size_t kUploadReadSize = 4096;

// Turns counted bytes into whole percents of a total: a percent below 100 is
// reported only when it is above every earlier one (so never 0); 100 once,
// when the count reaches the total. Nothing after 100 or after stop().
class ProgressCounter {
 public:
  ProgressCounter(std::uint64_t total, ProgressFn report)
      : total_(total), report_(std::move(report)) {}

  void add(std::uint64_t bytes);
  // No report from now on.
  void stop() noexcept { done_ = true; }

 private:
  std::uint64_t total_;
  std::uint64_t counted_ = 0;
  std::uint8_t last_ = 0;
  bool done_ = false;
  ProgressFn report_;
};

// The whole file from its current position, reporting to `progress`. Its
// length is the file's size from its metadata (less the position). When the
// metadata cannot be read: UploadMediaFailed, after the records
// "get upload file metadata error: <reason>" and "Error: UploadMediaFailed, …".
[[nodiscard]] Result<UploadBody> get_upload_body_with_progress(ProgressFn progress,
                                                               common::UniqueFd file);

// `size` bytes of the file at `local_path` from `start`, opened anew. Each
// piece is told to `reporter` as (piece length, bytes of the part sent so
// far). A file that cannot be opened: InvalidArgumentMediaLocalPath, after its
// record.
[[nodiscard]] Result<UploadBody> get_upload_chunk_body_with_progress(
    const std::string& local_path, std::uint64_t start, std::uint64_t size,
    UniqueFunction<void(std::uint64_t piece, std::uint64_t sent)> reporter);

}  // namespace vlim
