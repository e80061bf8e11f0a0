/*
 * Plans a download split into byte ranges, stores that plan as a JSON record and names the files
 * around it. new_ makes the plan, to_file_path writes it through to_json_text, and from_file_path
 * reads it back through from_json_text, which checks form only. Whether a record fits the download
 * at hand is left to plans, so a caller must ask that before relying on its paths or positions.
 * The path functions derive names from the partial file or the record, and download_file_name_of
 * goes the other way, from a file name back to its download.
 */
#include "engine/src/network/http/download/download_file_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include <string_view>

#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/md5_hex.h"
#include "engine/src/network/http/download/download_io.h"

namespace vlim {

namespace {

namespace json = common::json;
using download_io::UniqueFd;

// to_json_text and the readers share these keys. Renaming one makes stored records unreadable or,
// for owner and validator, makes them read as if they had none.
constexpr std::string_view kUniqueId = "unique_id";
constexpr std::string_view kDownloadPath = "download_path";
constexpr std::string_view kRemoteUrl = "remote_url";
constexpr std::string_view kFileSize = "file_size";
constexpr std::string_view kChunkInfoVec = "chunk_info_vec";
constexpr std::string_view kOwner = "owner";
constexpr std::string_view kValidator = "validator";
constexpr std::string_view kNumber = "number";
constexpr std::string_view kSize = "size";
constexpr std::string_view kDownloadedSize = "downloaded_size";
constexpr std::string_view kSavePath = "save_path";
constexpr std::string_view kRangeStart = "range_start";
constexpr std::string_view kRangeEnd = "range_end";

// The value of a key that must be present.
json::JsonResult<const json::Value*> required(const json::Object& object, std::string_view key) {
  auto value = json::unique_member(object, key);
  if (!value) return std::unexpected(value.error());
  // unique_member gives a null pointer for an absent key, not an error. Turning it into one here
  // lets text_of and integer_of dereference the pointer without a check of their own.
  if (*value == nullptr)
    return std::unexpected(json::JsonError{"missing `" + std::string(key) + "`"});
  return *value;
}

json::JsonResult<std::string> text_of(const json::Object& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  return json::expect_string(**value, key);
}

template <class T>
json::JsonResult<T> integer_of(const json::Object& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  return json::expect_integer<T>(**value, key);
}

json::JsonResult<DownloadChunkInfo> chunk_from(const json::Value& value) {
  auto object = json::expect_object(value, kChunkInfoVec);
  if (!object) return std::unexpected(object.error());
  const json::Object& o = **object;
  if (o.first_duplicate() != nullptr) return std::unexpected(json::JsonError{"duplicate key"});
  DownloadChunkInfo chunk;
  auto number = integer_of<std::uint32_t>(o, kNumber);
  auto size = integer_of<std::uint64_t>(o, kSize);
  auto downloaded = integer_of<std::uint64_t>(o, kDownloadedSize);
  auto save_path = text_of(o, kSavePath);
  auto start = integer_of<std::uint64_t>(o, kRangeStart);
  auto end = integer_of<std::uint64_t>(o, kRangeEnd);
  // The six results are tested together: one bad field drops the part, and from_json_text then
  // drops the whole record. Whether the numbers agree with each other is checked later, in plans.
  if (!number || !size || !downloaded || !save_path || !start || !end) {
    return std::unexpected(json::JsonError{"bad part"});
  }
  chunk.number = *number;
  chunk.size = *size;
  chunk.downloaded_size = *downloaded;
  chunk.save_path = std::move(*save_path);
  chunk.range_start = *start;
  chunk.range_end = *end;
  return chunk;
}

}  // namespace

std::string download_owner(std::initializer_list<std::string_view> parts) {
  std::string framed;
  for (const auto part : parts) {
    // The length in front keeps different lists apart: "ab", "c" becomes 2:ab1:c and "a", "bc"
    // becomes 1:a2:bc, where plain joining would give abc for both.
    framed.append(std::to_string(part.size())).append(":").append(part);
  }
  // A failed digest gives an empty owner, which made_for refuses whatever the record holds.
  return common::sha256_hex({framed}).value_or(std::string());
}

// new_ builds save_path by the same formula and plans compares the two as text, so both must
// change together.
std::filesystem::path download_part_path(const std::filesystem::path& partial, std::size_t number) {
  return std::filesystem::path(partial.native() + "_" + std::to_string(number));
}

namespace {

// The partial file's name without its ending ".temp".
std::string download_stem(const std::filesystem::path& partial) {
  constexpr std::string_view kTemp = ".temp";
  std::string stem = partial.native();
  // /d/a.temp gives the stem /d/a; a path without the ending is kept whole.
  if (stem.ends_with(kTemp)) stem.resize(stem.size() - kTemp.size());
  return stem;
}

}  // namespace

std::filesystem::path download_record_path(const std::filesystem::path& partial) {
  return std::filesystem::path(download_stem(partial) + "_cache_info.txt");
}

std::filesystem::path download_lock_path(const std::filesystem::path& partial) {
  // Only the parent folder enters the path, so all downloads in one folder share one lock file.
  return partial.parent_path() / ".vlim-downloads.lock";
}

std::filesystem::path download_record_temp_path(const std::filesystem::path& record) {
  std::string path = record.native();
  path.append(".tmp");
  return std::filesystem::path(std::move(path));
}

std::filesystem::path download_staging_path(const std::filesystem::path& partial) {
  std::string path = partial.native();
  path.append(".staging");
  return std::filesystem::path(std::move(path));
}

// The name in the result is a view into file_name, so it must not outlive the caller's text.
std::optional<DownloadFileName> download_file_name_of(std::string_view file_name) {
  constexpr std::string_view kTemp = ".temp";
  constexpr std::string_view kStaging = ".temp.staging";
  constexpr std::string_view kRecord = "_cache_info.txt";
  constexpr std::string_view kRecordTemp = "_cache_info.txt.tmp";
  const auto ending = [&](std::string_view end, DownloadFileKind kind) {
    std::optional<DownloadFileName> out;
    // The name must be strictly longer than the ending, so a bare ".temp" with no download name
    // before it does not match.
    if (file_name.size() > end.size() && file_name.ends_with(end)) {
      out = DownloadFileName{file_name.substr(0, file_name.size() - end.size()), kind};
    }
    return out;
  };
  if (auto n = ending(kTemp, DownloadFileKind::Partial)) return n;
  if (auto n = ending(kStaging, DownloadFileKind::Staging)) return n;
  if (auto n = ending(kRecord, DownloadFileKind::Record)) return n;
  if (auto n = ending(kRecordTemp, DownloadFileKind::RecordTemp)) return n;
  // "<name>.temp_<n>": one digit, as no plan has ten parts.
  constexpr std::string_view kPart = ".temp_";
  static_assert(kMaxDownloadParts <= 10);
  if (file_name.size() > kPart.size() + 1) {
    // For a.bin.temp_2, 12 characters long, this is 12 - 6 - 1 = 5: the six characters from there
    // are ".temp_", the digit 2 is below the limit of 4, and the first five characters, a.bin, are
    // the name. With a last digit of 4 the same name would be refused.
    const std::size_t at = file_name.size() - kPart.size() - 1;
    const char digit = file_name.back();
    if (file_name.substr(at, kPart.size()) == kPart && digit >= '0' &&
        static_cast<std::size_t>(digit - '0') < kMaxDownloadParts) {
      return DownloadFileName{file_name.substr(0, at), DownloadFileKind::Part};
    }
  }
  return std::nullopt;
}

DownloadFileInfo DownloadFileInfo::new_(std::string unique_id, std::string download_path,
                                        std::string remote_url, std::uint64_t file_size,
                                        std::uint64_t part_count) {
  // A count of zero would otherwise divide by zero just below.
  if (part_count == 0) part_count = 1;
  DownloadFileInfo info;
  // Ten bytes in three parts give quotient 3 and remainder 1, so the sizes are 4, 3, 3 and the
  // inclusive ranges 0-3, 4-6 and 7-9.
  const std::uint64_t quotient = file_size / part_count;
  const std::uint64_t remainder = file_size % part_count;
  std::uint64_t start = 0;
  info.chunk_info_vec.reserve(static_cast<std::size_t>(part_count));
  for (std::uint64_t i = 0; i < part_count; ++i) {
    DownloadChunkInfo chunk;
    chunk.number = static_cast<std::uint32_t>(i);
    chunk.size = quotient + (i < remainder ? 1 : 0);
    chunk.downloaded_size = 0;
    chunk.save_path = download_path + "_" + std::to_string(i);
    chunk.range_start = start;
    chunk.range_end = start + chunk.size - 1;
    start += chunk.size;
    info.chunk_info_vec.push_back(std::move(chunk));
  }
  // These moves must stay after the loop, which still reads download_path for each save_path.
  info.unique_id = std::move(unique_id);
  info.download_path = std::move(download_path);
  info.remote_url = std::move(remote_url);
  info.file_size = file_size;
  return info;
}

std::string DownloadFileInfo::to_json_text() const {
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the keys in the file.
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& chunk : chunk_info_vec) {
    nlohmann::ordered_json part;
    part[kNumber] = chunk.number;
    part[kSize] = chunk.size;
    part[kDownloadedSize] = chunk.downloaded_size;
    part[kSavePath] = chunk.save_path;
    part[kRangeStart] = chunk.range_start;
    part[kRangeEnd] = chunk.range_end;
    parts.push_back(std::move(part));
  }
  nlohmann::ordered_json record;
  record[kUniqueId] = unique_id;
  record[kDownloadPath] = download_path;
  record[kRemoteUrl] = remote_url;
  record[kFileSize] = file_size;
  record[kChunkInfoVec] = std::move(parts);
  record[kOwner] = owner;
  record[kValidator] = validator;
  return json::dump(record);
}

std::optional<DownloadFileInfo> DownloadFileInfo::from_json_text(std::string_view text) {
  auto parsed = json::parse_object(text);
  if (!parsed || parsed->first_duplicate() != nullptr) return std::nullopt;
  const json::Object& o = *parsed;
  auto unique_id = text_of(o, kUniqueId);
  auto download_path = text_of(o, kDownloadPath);
  auto remote_url = text_of(o, kRemoteUrl);
  auto file_size = integer_of<std::uint64_t>(o, kFileSize);
  auto parts = required(o, kChunkInfoVec);
  if (!unique_id || !download_path || !remote_url || !file_size || !parts) return std::nullopt;
  // Keys records of older forms lack: read as empty when absent.
  const auto optional_text = [&o](std::string_view key) -> std::optional<std::string> {
    auto value = json::unique_member(o, key);
    if (!value || *value == nullptr) return std::string();
    auto text = json::expect_string(**value, key);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  // An absent key gives an empty text, with which usable_for turns the record down later. A key
  // that is present but not a string refuses the record at once.
  auto owner = optional_text(kOwner);
  auto validator = optional_text(kValidator);
  if (!owner || !validator) return std::nullopt;
  auto array = json::expect_array(**parts, kChunkInfoVec);
  if (!array) return std::nullopt;
  DownloadFileInfo info;
  info.chunk_info_vec.reserve((*array)->size());
  for (const auto& value : **array) {
    auto chunk = chunk_from(value);
    // One unreadable part refuses the whole record, as the others alone would no longer cover the
    // file.
    if (!chunk) return std::nullopt;
    info.chunk_info_vec.push_back(std::move(*chunk));
  }
  info.unique_id = std::move(*unique_id);
  info.download_path = std::move(*download_path);
  info.remote_url = std::move(*remote_url);
  info.file_size = *file_size;
  info.owner = std::move(*owner);
  info.validator = std::move(*validator);
  return info;
}

Result<void> DownloadFileInfo::to_file_path(const std::filesystem::path& path) const {
  const std::string text = to_json_text();
  // Written beside the record, flushed, then renamed over it: a process
  // killed at any point leaves the previous record or the new one, never a
  // short one (which would throw away the progress on disk).
  const auto temp = download_record_temp_path(path);
  // O_TRUNC clears what a write cut off earlier may have left under the temporary name.
  UniqueFd fd = download_io::open_file(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!fd) return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
  bool ok = download_io::write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  // close stands first so that it runs even after a failed write, and its own failure counts too,
  // since some file systems report a write error only there.
  ok = fd.close() && ok;
  // rename replaces a link at `path` itself, never what it points to.
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return {};
  ::unlink(temp.c_str());
  return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
}

std::optional<DownloadFileInfo> DownloadFileInfo::from_file_path(const std::filesystem::path& path,
                                                                 bool* missing) {
  UniqueFd fd = download_io::open_file(path.c_str(), O_RDONLY | O_NOFOLLOW);
  // Only ENOENT counts as missing. A symbolic link, refused through O_NOFOLLOW, or a denied access
  // leaves this false; prepare_start relies on the difference when it chooses which part files to
  // remove.
  if (missing != nullptr) *missing = !fd && errno == ENOENT;
  if (!fd) return std::nullopt;
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the very file read
  // below, even if another is renamed over the path meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxDownloadRecordBytes) {
    return std::nullopt;
  }
  // One byte more than the bound, so a file that grew meanwhile is refused.
  std::string text(kMaxDownloadRecordBytes + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the end of the file or a
  // full buffer; a call interrupted by a signal is repeated.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxDownloadRecordBytes) return std::nullopt;
  text.resize(got);
  return from_json_text(text);
}

bool DownloadFileInfo::plans(const std::filesystem::path& partial, std::uint64_t size) const {
  // The paths are compared as plain text, so another spelling of the same file, such as one with
  // "./" in front, does not match.
  if (download_path != partial.native() || file_size != size || file_size == 0) return false;
  if (chunk_info_vec.empty() || chunk_info_vec.size() > kMaxDownloadParts) return false;
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < chunk_info_vec.size(); ++i) {
    const auto& chunk = chunk_info_vec[i];
    if (chunk.number != i || chunk.save_path != download_part_path(partial, i).native()) {
      return false;
    }
    // A size of 0 is ruled out first because size - 1 would wrap around, and an end before its
    // start because their difference would. A part of 3 bytes at 4-6 passes, as 6 - 4 equals 3 -
    // 1.
    if (chunk.size == 0 || chunk.range_start != next || chunk.range_end < chunk.range_start ||
        chunk.range_end - chunk.range_start != chunk.size - 1 ||
        chunk.downloaded_size > chunk.size) {
      return false;
    }
    // range_end is inclusive, so after 0-3 the next part has to start at 4; a gap or an overlap
    // fails the range_start test of the next round.
    next = chunk.range_end + 1;
    if (next == 0) return false;  // a range up to the 64-bit maximum
  }
  // The parts are known to be contiguous from 0 by now, so this one comparison shows that they
  // neither stop short of the file's end nor run past it.
  return next == file_size;
}

}  // namespace vlim
