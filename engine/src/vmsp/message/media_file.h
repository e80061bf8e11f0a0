#pragma once
// The local files of media messages: opening and measuring the host's file,
// the name parts taken from its path, and the files the engine makes for
// sending (compressed images, GIF copies) in its own folder.
//
// Everything here blocks on the file system: it runs on the blocking pool.
// Failures write the engine's error record before they return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "engine/src/engine_def/engine_error.h"

namespace vlim {

struct FileMetadata {
  std::uint64_t len = 0;  // bytes
};

// A media file opened for reading, positioned at its start.
struct MediaFile {
  common::UniqueFd file;
  FileMetadata metadata;
};

// A file the engine created for itself, open for writing.
struct CreatedFile {
  common::UniqueFd file;
  std::string path;
};

namespace media_file {

// The regular file at `path` (symbolic links followed), opened for reading.
// InvalidArgumentMediaLocalPath for an empty path, a missing file, anything
// that is not a regular file, or a file that cannot be opened or queried.
[[nodiscard]] Result<MediaFile> open(std::string_view path);
// The length of that file, with the same failures.
[[nodiscard]] Result<std::uint64_t> size(std::string_view path);

// The last component of `path`, trailing separators and "." components
// ignored, whatever bytes it holds; empty when there is no such component
// (the path ends in "..", or is only a root or ".").
[[nodiscard]] std::string_view last_component(std::string_view path);
// That component as text; none when there is none or it is not valid UTF-8.
[[nodiscard]] std::optional<std::string> final_component(std::string_view path);
// Fills an empty `name` with final_component(`path`); a name already given
// stays. InvalidArgumentMediaLocalPath, with the error record under `target`,
// when the path has no usable last component.
[[nodiscard]] Result<void> fill_media_name(std::string& name, std::string_view path,
                                           std::string_view target);
// The text after the last "." of a file name, when that "." is not the
// name's first character: "archive.tar.gz" gives "gz", "file." the empty
// text, ".profile" and "README" none.
[[nodiscard]] std::optional<std::string_view> extension(std::string_view name);

// `file_path`/image, created with its missing parents when it does not exist;
// InvalidArgumentFileStoragePath when that fails.
[[nodiscard]] Result<std::string> image_folder(std::string_view file_path);

// Creates the first free one of "<stem>.<ext>", "<stem>(1).<ext>",
// "<stem>(2).<ext>", ... in `folder`. The file is claimed exclusively and
// never through a symbolic link, so a name taken meanwhile (by a file, a
// folder or a link) moves on to the next number instead of being overwritten.
// InvalidArgumentFileStoragePath when no file can be created.
[[nodiscard]] Result<CreatedFile> create_numbered(std::string_view folder, std::string_view stem,
                                                  std::string_view ext);

// Writes all of `bytes` to `fd`; false on a write error.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Copies the regular file at `source` into a new numbered file in `folder`
// (see create_numbered), 1 KiB at a time, and gives the new file's path.
// Source failures (missing, not a regular file, unreadable, a read error) are
// InvalidArgumentMediaLocalPath; target failures (cannot be created, a write
// error) InvalidArgumentFileStoragePath. A target left half written stays.
[[nodiscard]] Result<std::string> copy_file_to_local_path(std::string_view source,
                                                          std::string_view folder,
                                                          std::string_view stem,
                                                          std::string_view ext);

}  // namespace media_file
}  // namespace vlim
