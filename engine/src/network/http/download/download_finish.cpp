// Blocking file work that opens and closes a download: the owner's lock,
// the start's look at what an earlier run left, the stored record check, the
// merge, the move to a free name and the clean-up.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/path_component.h"
#include "engine/src/network/http/download/download_io.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::file_service {

namespace {

using download_io::UniqueFd;

constexpr std::size_t kMergeBufferBytes = 64 * 1024;
// Free names tried before a save gives up.
constexpr unsigned kMaxNameCandidates = 100'000;

void remove_parts(const std::filesystem::path& partial, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ::unlink(download_part_path(partial, i).c_str());
}

// Appends the part file `part` (which must hold exactly `size` bytes) to
// `out`.
bool append_part(int out, const std::filesystem::path& part, std::uint64_t size,
                 std::vector<char>& buffer) {
  UniqueFd in = download_io::open_file(part.c_str(), O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return false;
  }
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (copied > size ||
        !download_io::write_all(out, {buffer.data(), static_cast<std::size_t>(n)})) {
      return false;
    }
  }
  return copied == size;
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return download_io::move_no_replace(from.c_str(), to.c_str());
}

// Cuts `text` to at most `limit` bytes, backing off continuation bytes.
std::string cut_bytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

// stem + "(" + n + ")" + extension (empty, or from its dot on), within
// kMaxFileNameBytes: the stem is shortened first, the extension only when
// the stem is gone.
std::string candidate_name(const std::string& stem, const std::string& extension, unsigned n) {
  std::string mark = "(";  // appended, not prefixed: g++ 12 warns falsely on "(" + text
  mark.append(std::to_string(n)).append(")");
  std::string kept_stem = stem;
  std::string kept_extension = extension;
  if (kept_stem.size() + mark.size() + kept_extension.size() > kMaxFileNameBytes) {
    const std::size_t room = kMaxFileNameBytes - mark.size();
    kept_extension = cut_bytes(kept_extension, room);
    kept_stem = cut_bytes(kept_stem, room - kept_extension.size());
  }
  return kept_stem + mark + kept_extension;
}

// True when anything (a dangling link, a folder) is at `path`, or when that
// cannot be told.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// True when `partial` is the whole file of the ranged download that `info`
// (stored at `record_path`) plans: `partial` is a regular file of the
// recorded size. Only a run killed after its merge had renamed the staging
// file leaves this (the partial file appears only whole); its parts and
// record are then removed. The record's positions are not looked at: the
// last ones of a run are not written before its merge.
bool finish_merged(const std::filesystem::path& partial, const std::filesystem::path& record_path,
                   const DownloadFileInfo& info) {
  if (!info.plans(partial, info.file_size)) return false;
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != info.file_size) {
    return false;
  }
  remove_parts(partial, info.chunk_info_vec.size());
  ::unlink(record_path.c_str());
  ::unlink(download_record_temp_path(record_path).c_str());
  return true;
}

}  // namespace

bool parts_hold_their_bytes(const DownloadFileInfo& info) {
  for (const auto& chunk : info.chunk_info_vec) {
    if (chunk.downloaded_size == 0) continue;
    // A part file that lost bytes (or is gone) cannot go on from the record.
    struct stat st {};
    if (::lstat(chunk.save_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < chunk.downloaded_size) {
      return false;
    }
  }
  return true;
}

std::optional<DownloadFileInfo> load_usable_record(const std::filesystem::path& record_path,
                                                   const std::filesystem::path& partial,
                                                   std::uint64_t file_size, std::string_view owner,
                                                   std::string_view validator) {
  auto info = DownloadFileInfo::from_file_path(record_path);
  if (!info || !info->usable_for(partial, file_size, owner, validator)) return std::nullopt;
  if (!parts_hold_their_bytes(*info)) return std::nullopt;
  return info;
}

std::optional<DownloadFileInfo> resumable_record(std::optional<DownloadFileInfo> own,
                                                 const std::filesystem::path& partial) {
  if (!own || !own->usable_for(partial, own->file_size, own->owner, own->validator) ||
      !parts_hold_their_bytes(*own)) {
    return std::nullopt;
  }
  return own;
}

bool publish_part(const std::filesystem::path& partial, std::uint64_t size) {
  const auto part = download_part_path(partial, 0);
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size || move_no_replace(part, partial) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

bool keep_single_part(const DownloadFileInfo& plan, const std::filesystem::path& record_path) {
  const auto part = download_part_path(std::filesystem::path(plan.download_path), 0);
  struct stat st {};
  if (plan.chunk_info_vec.size() == 1 && ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > 0) {
    DownloadFileInfo kept = plan;
    kept.chunk_info_vec[0].downloaded_size =
        std::min(kept.chunk_info_vec[0].size, static_cast<std::uint64_t>(st.st_size));
    if (kept.to_file_path(record_path)) return true;
  }
  ::unlink(part.c_str());
  return false;
}

Result<void> merge_parts(const DownloadFileInfo& plan, const std::filesystem::path& partial) {
  const std::size_t parts = plan.chunk_info_vec.size();
  const auto staging = download_staging_path(partial);
  // What a merge cut off earlier left there is written over.
  UniqueFd out = download_io::open_file(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  bool ok = static_cast<bool>(out);
  const bool made = ok;
  std::vector<char> buffer(kMergeBufferBytes);
  for (std::size_t i = 0; ok && i < parts; ++i) {
    ok =
        append_part(out.get(), download_part_path(partial, i), plan.chunk_info_vec[i].size, buffer);
  }
  if (ok) {
    struct stat st {};
    ok = ::fstat(out.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == plan.file_size;
  }
  // On disk before its name says it is whole.
  ok = ok && ::fsync(out.get()) == 0;
  ok = out.close() && ok;
  if (ok && publish_staging(partial)) {
    // Only now that the partial file is whole may the parts go: a process
    // killed before this point merges them again at its next start.
    remove_parts(partial, parts);
    return {};
  }
  if (made) ::unlink(staging.c_str());
  remove_parts(partial, parts);
  return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
}

bool publish_staging(const std::filesystem::path& partial) {
  const auto staging = download_staging_path(partial);
  if (move_no_replace(staging, partial) != 0) {
    ::unlink(staging.c_str());
    return false;
  }
  // The new name on disk before the caller removes what it was made from.
  const auto folder = partial.has_parent_path() ? partial.parent_path() : ".";
  UniqueFd dir = download_io::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir) (void)::fsync(dir.get());
  return true;
}

DownloadStart prepare_start(const std::filesystem::path& partial,
                            const std::filesystem::path& record_path, std::string_view owner,
                            std::optional<DownloadFileInfo>* own_record, bool partial_is_owners) {
  bool no_record = record_path.empty();
  const auto record =
      no_record ? std::nullopt : DownloadFileInfo::from_file_path(record_path, &no_record);
  const bool own = record && record->made_for(owner);
  // What another download into these files left (the owner's message from
  // another URL, a record that names no owner or cannot be read) serves
  // nothing here: it goes, and this download starts from nothing. The files
  // are the owner's, whose lock the caller holds.
  const auto clear_foreign = [&] {
    if (own || record_path.empty()) return;
    if (no_record) {
      // Parts are made after their record and removed before it: only the
      // first, of a one-part answer cut before its first record, can be
      // there without one.
      ::unlink(download_part_path(partial, 0).c_str());
      return;
    }
    remove_parts(partial, kMaxDownloadParts);
    ::unlink(record_path.c_str());
  };
  // Nothing is at the partial file once it is removed (or was not there).
  bool gone = false;
  if (partial_is_owners && !(own && record->plans(partial, record->file_size))) {
    gone = ::unlink(partial.c_str()) == 0 || errno == ENOENT;
  }
  if (!gone && entry_exists(partial)) {
    if (own && finish_merged(partial, record_path, *record)) return DownloadStart::Finished;
    // The whole merge of another download, left by a run killed before
    // its end, goes with the rest of what it left; anything else at the
    // partial file (a file the record does not account for, or one no
    // record names) is not known to be a download's and stays.
    if (own || !record || !finish_merged(partial, record_path, *record)) {
      clear_foreign();
      return DownloadStart::Taken;
    }
    ::unlink(partial.c_str());
  }
  // Left by a process that was killed: a half-assembled file, a half-written
  // record. The download's own record and parts stay, to resume from.
  ::unlink(download_staging_path(partial).c_str());
  if (!record_path.empty()) ::unlink(download_record_temp_path(record_path).c_str());
  clear_foreign();
  if (own && own_record != nullptr) *own_record = std::move(record);
  return DownloadStart::Free;
}

Result<std::filesystem::path> save_downloaded(const DownloadedFile& file,
                                              const std::filesystem::path& target,
                                              const std::filesystem::path& partial) {
  if (file.saved) {
    if (file.drop_record) ::unlink(download_record_path(partial).c_str());
    return file.path;
  }
  if (file.size != 0) {
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.size) {
      ::unlink(file.path.c_str());
      return std::unexpected(
          record_error(kFileServiceLogTarget, EngineError::InvalidArgumentFileStoragePath));
    }
  }
  auto saved = save_to_free_name(target, file.path);
  if (file.drop_record) ::unlink(download_record_path(partial).c_str());
  return saved;
}

Result<std::filesystem::path> save_to_free_name(const std::filesystem::path& target,
                                                const std::filesystem::path& partial) {
  int rc = is_leftover_name(target.filename().native()) ? EEXIST : move_no_replace(partial, target);
  if (rc == 0) return target;
  if (rc == EEXIST) {
    const std::string name = target.filename().native();
    // The number goes before the last dot; a name with none, or whose only
    // dot starts it (".bashrc"), has no extension and takes it at its end.
    const auto dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot > 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string extension = split ? name.substr(dot) : std::string();
    for (unsigned n = 1; n <= kMaxNameCandidates; ++n) {
      auto candidate = target.parent_path() / candidate_name(stem, extension, n);
      if (is_leftover_name(candidate.filename().native())) continue;
      rc = move_no_replace(partial, candidate);
      if (rc == 0) return candidate;
      if (rc != EEXIST) break;
    }
  }
  return std::unexpected(
      record_error(kFileServiceLogTarget, EngineError::InvalidArgumentFileStoragePath));
}

void clear_parts(const std::filesystem::path& partial) {
  const auto record = download_record_path(partial);
  remove_parts(partial, kMaxDownloadParts);
  ::unlink(download_staging_path(partial).c_str());
  ::unlink(record.c_str());
  ::unlink(download_record_temp_path(record).c_str());
}

void clear_id_leftovers(const std::filesystem::path& folder, std::string_view unique_id) {
  if (!common::is_plain_path_component(unique_id)) return;
  const auto partial = get_downloading_temp_path(folder, unique_id);
  const auto record_path = get_downloading_temp_info_path(folder, unique_id);
  const auto record = DownloadFileInfo::from_file_path(record_path);
  // A record of another id under this name is the file of a download named
  // by its owner ("<id>.<owner>" is a plain id as well): not ours to touch.
  if (!record || record->unique_id != unique_id || !record->plans(partial, record->file_size)) {
    return;
  }
  ::unlink(download_staging_path(partial).c_str());
  // The whole merge of a run killed before its end goes with the rest.
  if (finish_merged(partial, record_path, *record)) {
    ::unlink(partial.c_str());
    return;
  }
  remove_parts(partial, record->chunk_info_vec.size());
  ::unlink(record_path.c_str());
  ::unlink(download_record_temp_path(record_path).c_str());
}

DownloadLock& DownloadLock::operator=(DownloadLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

namespace {

// The byte of the lock file that the download into `partial` locks: a
// 64-bit FNV-1a digest of its file name, within the offsets every file
// system takes. Two names meeting on one byte (about one in 2^62) only keep
// two downloads apart that need not be.
off_t lock_slot(const std::filesystem::path& partial) {
  std::uint64_t digest = 14695981039346656037ull;
  for (const char c : partial.filename().native()) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 1099511628211ull;
  }
  return static_cast<off_t>(digest >> 2);
}

// A descriptor of `partial`'s folder's lock file (`create`: made when
// missing).
UniqueFd open_lock_file(const std::filesystem::path& partial, bool create) {
  const auto path = download_lock_path(partial);
  return download_io::open_file(path.c_str(), O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0));
}

// Tries the byte of `partial`'s owner through `fd`, without waiting: 0 when
// the system holds it for this open of the lock file alone, EAGAIN or
// EACCES while another open holds it, another error where the file system
// keeps no locks (some network ones).
int lock_byte(int fd, const std::filesystem::path& partial) {
  struct flock slot {};
  slot.l_type = F_WRLCK;
  slot.l_whence = SEEK_SET;
  slot.l_start = lock_slot(partial);
  slot.l_len = 1;
  int rc = 0;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &slot);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// A file system without locks keeps no other process out; the engine's own
// registry still keeps its downloads of an id apart.
bool held_elsewhere(int error) {
  return error == EAGAIN || error == EACCES;
}

}  // namespace

Result<DownloadLock> DownloadLock::take(const std::filesystem::path& partial) {
  UniqueFd fd = open_lock_file(partial, true);
  if (!fd) return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
  if (held_elsewhere(lock_byte(fd.get(), partial))) {
    return std::unexpected(EngineError::DownloadRequestExist);
  }
  return DownloadLock(std::move(fd));
}

std::optional<DownloadLock> DownloadLock::take_exclusive(const std::filesystem::path& partial) {
  UniqueFd fd = open_lock_file(partial, false);
  if (!fd || lock_byte(fd.get(), partial) != 0) return std::nullopt;
  return DownloadLock(std::move(fd));
}

void DownloadLock::release() noexcept {
  fd_.reset();
}

Result<DownloadLocks> DownloadLocks::open(const std::filesystem::path& partial) {
  UniqueFd fd = open_lock_file(partial, true);
  if (!fd) return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
  return DownloadLocks(std::move(fd));
}

bool DownloadLocks::take(const std::filesystem::path& partial) {
  return !held_elsewhere(lock_byte(fd_.get(), partial));
}

}  // namespace vlim::file_service
