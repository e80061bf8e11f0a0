#pragma once
// The resume record of a ranged download: the plan (one or more parts of the
// remote file, each fetched into a part file of its own) and how far each
// part has come. It is kept as one compact JSON object beside the partial
// file, so that a paused or failed download goes on where each part stopped.
//
// The record is only a hint: the driver validates a stored one against the
// file it is about to fetch (usable_for) and replaces it when it does not fit.
// It names the download it was made for (download_owner: whose it is and the
// URL asked for), and the server file it was made of (its validator): a
// later download under the same names may ask for another URL, or the
// server may serve another file there now; it must never go on from these
// bytes.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// The most parts a plan has; a stored record with more is not used.
inline constexpr std::size_t kMaxDownloadParts = 4;
// A record file longer than this is not read.
inline constexpr std::size_t kMaxDownloadRecordBytes = 64 * 1024;

struct DownloadChunkInfo {
  std::uint32_t number = 0;           // index in the plan, from 0
  std::uint64_t size = 0;             // bytes of the part
  std::uint64_t downloaded_size = 0;  // bytes of the part already in its file
  std::string save_path;              // the part file
  std::uint64_t range_start = 0;      // first byte in the remote file
  std::uint64_t range_end = 0;        // last byte, inclusive

  bool operator==(const DownloadChunkInfo&) const = default;
};

struct DownloadFileInfo {
  std::string unique_id;
  std::string download_path;  // the partial file the parts are merged into
  std::string remote_url;
  std::uint64_t file_size = 0;
  std::vector<DownloadChunkInfo> chunk_info_vec;
  // The download the record serves (download_owner); empty in a record
  // written before records named one, which serves nothing.
  std::string owner;
  // The strong ETag of the server file the plan was made of (file_validator):
  // every part asks its range only of that file (If-Range), and a record
  // without one (an older form kept a Last-Modified date, or nothing) is
  // never resumed from.
  std::string validator;

  bool operator==(const DownloadFileInfo&) const = default;

  // A fresh plan: `part_count` parts (at least 1) of `file_size` bytes, the
  // first `file_size % part_count` one byte longer, nothing downloaded. Part
  // i is stored in `download_path` + "_" + i.
  [[nodiscard]] static DownloadFileInfo new_(std::string unique_id, std::string download_path,
                                             std::string remote_url, std::uint64_t file_size,
                                             std::uint64_t part_count);

  // The record as written to its file: compact JSON, keys in declaration
  // order. Invalid UTF-8 in a text is replaced (such a record then no longer
  // matches its partial file and is not used again).
  [[nodiscard]] std::string to_json_text() const;
  // Reads the text strictly: every key present with its JSON type (but
  // "owner" and "validator", which records of older forms lack), no key twice,
  // integers that fit their width; unknown keys are skipped.
  [[nodiscard]] static std::optional<DownloadFileInfo> from_json_text(std::string_view text);

  // Blocking file access; run it on the blocking pool. Writing puts the
  // record into download_record_temp_path (created with mode 0666 when
  // missing; a symbolic link there is refused), flushes it to disk and
  // renames it over the file, so that the file always holds a whole record;
  // it fails with InvalidArgumentFileStoragePath and then leaves no
  // temporary file.
  [[nodiscard]] Result<void> to_file_path(const std::filesystem::path& path) const;
  // Nothing for a missing, unreadable, oversized or malformed file; with
  // `missing`, told there whether nothing at all is at `path`.
  [[nodiscard]] static std::optional<DownloadFileInfo> from_file_path(
      const std::filesystem::path& path, bool* missing = nullptr);

  // Whether the record was made for the download `download_owner` (not
  // empty).
  [[nodiscard]] bool made_for(std::string_view download_owner) const noexcept {
    return !download_owner.empty() && owner == download_owner;
  }
  // True when the record is a plan of the download into `partial` of a
  // remote file of `file_size` bytes, whoever made it: it names `partial`
  // and that size (above 0), its parts (1 to kMaxDownloadParts) are
  // numbered 0, 1, … in order, named after `partial`, cover the file
  // without gap or overlap, and none claims more bytes than it has.
  [[nodiscard]] bool plans(const std::filesystem::path& partial, std::uint64_t file_size) const;
  // True when this stored record can drive the download `download_owner`
  // into `partial` of a `file_size`-byte file whose validator is now
  // `server_validator`: made_for it, plans it, and made of that same file,
  // which a strong ETag proves (no tag proves nothing).
  [[nodiscard]] bool usable_for(const std::filesystem::path& partial, std::uint64_t file_size,
                                std::string_view download_owner,
                                std::string_view server_validator) const {
    return made_for(download_owner) && !validator.empty() && validator.front() == '"' &&
           validator == server_validator && plans(partial, file_size);
  }
};

// The owner text of a download: the lower-case hex SHA-256 of `parts`, each
// with its length, so that no two lists give one text. A download of a
// message's media is owned by the app, the user, the message's uid and its
// URL; a download by URL by its unique id's URL. Empty only when the digest
// cannot be made (the download then resumes nothing).
[[nodiscard]] std::string download_owner(std::initializer_list<std::string_view> parts);

// The file of part `number` of the partial file `partial`: partial + "_" +
// number.
[[nodiscard]] std::filesystem::path download_part_path(const std::filesystem::path& partial,
                                                       std::size_t number);
// The record of the download into the partial file `partial`, beside it:
// its name without the ending ".temp", followed by "_cache_info.txt".
[[nodiscard]] std::filesystem::path download_record_path(const std::filesystem::path& partial);
// The lock file of the downloads in the folder of `partial`, whose bytes
// they lock while they use their files (file_service::DownloadLock):
// ".vlim-downloads.lock" beside it.
[[nodiscard]] std::filesystem::path download_lock_path(const std::filesystem::path& partial);
// The temporary file a record is written to before it replaces the record
// file `record`: record + ".tmp".
[[nodiscard]] std::filesystem::path download_record_temp_path(const std::filesystem::path& record);
// The file a download assembles before it becomes the partial file
// `partial` (the merged parts, or the single stream): partial + ".staging".
// The partial file therefore only ever appears whole.
[[nodiscard]] std::filesystem::path download_staging_path(const std::filesystem::path& partial);

// Which of a download's files a file name is, and the name of the download
// it is of: the partial file "<name>.temp" (file_service::
// get_downloading_temp_path), its parts "<name>.temp_<n>" (n below
// kMaxDownloadParts, as written by download_part_path), its staging file,
// its record and the record's temporary file. So a listing of a folder
// finds a download's files by its name alone.
enum class DownloadFileKind : std::uint8_t { Partial, Part, Staging, Record, RecordTemp };
struct DownloadFileName {
  std::string_view name;  // a part of the file name given
  DownloadFileKind kind;
};
// None for a name that is no download's file.
[[nodiscard]] std::optional<DownloadFileName> download_file_name_of(std::string_view file_name);

}  // namespace vlim
