/*
 * Blocking POSIX helpers for the files behind media messages. open is the one gate for source
 * files: size and copy_file_to_local_path both go through it and so refuse the same paths. The
 * name helpers work on the path text alone and do not touch the disk. create_numbered claims a
 * target and returns its descriptor along with its path, and copy_file_to_local_path fills it
 * through write_all. An error is recorded where it arises, and callers here pass it on without
 * recording it again.
 */
#include "engine/src/vmsp/message/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/utf8.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::media_file {
namespace {

constexpr std::string_view kMediaFileTarget = "vlim::vmsp::message::utils";

// A copy goes 1 KiB at a time.
constexpr std::size_t kCopyPiece = 1024;
// Numbered names tried before the folder is taken as unusable.
constexpr unsigned kMaxNameNumber = 100'000;

std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected(record_error(kMediaFileTarget, error));
}

}  // namespace

Result<MediaFile> open(std::string_view path) {
  if (path.empty()) return fail(EngineError::InvalidArgumentMediaLocalPath);
  // Non-blocking, so that a FIFO put in the file's place cannot stall the
  // pool thread; the type check below refuses it.
  common::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the file checked is the file
  // later read even if the path is replaced in between.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(EngineError::InvalidArgumentMediaLocalPath);
  }
  // Non-blocking mode was needed only for the open itself. Clearing just that bit in the flags
  // read back keeps the others.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(EngineError::InvalidArgumentMediaLocalPath);
  }
  return MediaFile{std::move(fd), FileMetadata{static_cast<std::uint64_t>(st.st_size)}};
}

Result<std::uint64_t> size(std::string_view path) {
  auto file = open(path);
  if (!file) return std::unexpected(file.error());
  return file->metadata.len;
}

// For "/a/b/./" the parts are "", "a", "b", "." and "", so "b" stays as the last one kept. ".." is
// kept like a name during the walk and turned into the empty result only at the end, so "a/.."
// does not fall back to "a". The result is a view into `path`.
std::string_view last_component(std::string_view path) {
  std::string_view last;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  return last == ".." ? std::string_view() : last;
}

std::optional<std::string> final_component(std::string_view path) {
  const std::string_view last = last_component(path);
  if (last.empty() || !common::utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

Result<void> fill_media_name(std::string& name, std::string_view path, std::string_view target) {
  // Tested before the path is looked at, so an empty or unusable path is no error when a name was
  // given.
  if (!name.empty()) return {};
  auto last = final_component(path);
  if (!last)
    return std::unexpected(record_error(target, EngineError::InvalidArgumentMediaLocalPath));
  name = std::move(*last);
  return {};
}

// The result points into `name` and must not outlive it.
std::optional<std::string_view> extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Result<std::string> image_folder(std::string_view file_path) {
  std::filesystem::path folder = std::filesystem::path(file_path) / "image";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories returns false for a folder that already exists, so success is judged by
  // `ec` and the type test, not by its return value.
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    return fail(EngineError::InvalidArgumentFileStoragePath);
  }
  return folder.string();
}

Result<CreatedFile> create_numbered(std::string_view folder, std::string_view stem,
                                    std::string_view ext) {
  const std::filesystem::path dir(folder);
  for (unsigned k = 0; k <= kMaxNameNumber; ++k) {
    std::string name(stem);
    if (k > 0) {
      name += '(';
      name += std::to_string(k);
      name += ')';
    }
    name += '.';
    name += ext;
    std::string path = (dir / name).string();
    // O_EXCL makes the test for a free name and the creation one step, so two callers cannot both
    // get the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return CreatedFile{common::UniqueFd(fd), std::move(path)};
    // Only a taken name is worth another number. A missing folder or a refused permission would
    // fail the same way for each number, so the loop ends at once.
    if (errno != EEXIST) break;
  }
  return fail(EngineError::InvalidArgumentFileStoragePath);
}

bool write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes: if it takes 600 of 1024, the next round offers the
  // other 424. A return of 0 counts as failure, which keeps the loop from spinning without
  // progress.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> copy_file_to_local_path(std::string_view source, std::string_view folder,
                                            std::string_view stem, std::string_view ext) {
  // The source is opened first, so that a missing file leaves no empty copy.
  auto from = open(source);
  if (!from) return std::unexpected(from.error());
  auto to = create_numbered(folder, stem, ext);
  if (!to) return std::unexpected(to.error());
  std::array<char, kCopyPiece> piece{};
  // A file of 2500 bytes comes in pieces of 1024, 1024 and 452, then a read of 0 ends the loop.
  // Only the `n` bytes just read are written, since the rest of the buffer holds older data.
  for (;;) {
    const ssize_t n = ::read(from->file.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(EngineError::InvalidArgumentMediaLocalPath);
    if (n == 0) break;
    if (!write_all(to->file.get(), std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
      return fail(EngineError::InvalidArgumentFileStoragePath);
    }
  }
  // Closed here and not left to the destructor, because some file systems report a failed write
  // only at close.
  if (!to->file.close()) return fail(EngineError::InvalidArgumentFileStoragePath);
  return std::move(to->path);
}

}  // namespace vlim::media_file
