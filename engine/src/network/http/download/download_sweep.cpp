// The sweep of a download folder: what downloads stopped without settling
// their files left under their owners' names, which no start of any id
// would take (a download by URL draws a new id at every call, so the start
// of the same id may never come).

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/src/network/http/download/download_utils.h"

namespace vlim::file_service {

namespace {

constexpr std::string_view kPartialEnding = ".temp";
constexpr std::string_view kStagingEnding = ".temp.staging";
constexpr std::string_view kRecordTempEnding = "_cache_info.txt.tmp";
constexpr std::string_view kPartMark = ".temp_";
// Digits of a part's number that can be of a plan (kMaxDownloadParts).
constexpr std::size_t kMaxPartDigits = 2;

enum class Kind : std::uint8_t {
  Staging,     // never resumed from
  RecordTemp,  // half a record write
  Part,        // kept only as its record plans it
  Partial,     // kept only as the merge its record plans
};

struct Leftover {
  std::string stem;  // "<id>.<owner>"
  Kind kind = Kind::Staging;
  std::size_t part = 0;
};

bool is_lower_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// "<id>.<owner>", the owner cut to kOwnerNameDigits hex digits, as
// owned_partial_path names a download's files.
bool owner_named(std::string_view stem) noexcept {
  if (stem.size() < kOwnerNameDigits + 2) return false;
  const std::size_t dot = stem.size() - kOwnerNameDigits - 1;
  if (stem[dot] != '.') return false;
  for (const char c : stem.substr(dot + 1)) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// What the file `name` is of an owner's download, if it is one.
std::optional<Leftover> leftover_of(std::string_view name) {
  Leftover found;
  std::string_view stem;
  if (name.ends_with(kStagingEnding)) {
    stem = name.substr(0, name.size() - kStagingEnding.size());
    found.kind = Kind::Staging;
  } else if (name.ends_with(kRecordTempEnding)) {
    stem = name.substr(0, name.size() - kRecordTempEnding.size());
    found.kind = Kind::RecordTemp;
  } else if (name.ends_with(kPartialEnding)) {
    stem = name.substr(0, name.size() - kPartialEnding.size());
    found.kind = Kind::Partial;
  } else {
    const auto mark = name.rfind(kPartMark);
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(mark + kPartMark.size());
    if (digits.empty() || digits.size() > kMaxPartDigits) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      found.part = found.part * 10 + static_cast<std::size_t>(c - '0');
    }
    stem = name.substr(0, mark);
    found.kind = Kind::Part;
  }
  if (!owner_named(stem)) return std::nullopt;
  found.stem.assign(stem);
  return found;
}

// Whether the record beside `partial` plans what `leftover` is: its part,
// or its merge.
bool planned(const std::filesystem::path& partial, const Leftover& leftover) {
  const auto record = DownloadFileInfo::from_file_path(download_record_path(partial));
  if (!record || !record->plans(partial, record->file_size)) return false;
  return leftover.kind == Kind::Partial || leftover.part < record->chunk_info_vec.size();
}

}  // namespace

bool is_leftover_name(std::string_view name) {
  return leftover_of(name).has_value();
}

void sweep_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const auto name = entries->path().filename();
    const auto leftover = leftover_of(name.native());
    if (!leftover) continue;
    const auto partial = get_downloading_temp_path(folder, leftover->stem);
    const bool resumable = leftover->kind == Kind::Part || leftover->kind == Kind::Partial;
    // Looked at without the lock first, so that a part with its record costs
    // no lock; decided under it, as its owner may have written the record
    // meanwhile.
    if (resumable && planned(partial, *leftover)) continue;
    const auto lock = DownloadLock::take_exclusive(partial);
    if (!lock) continue;
    if (resumable && planned(partial, *leftover)) continue;
    ::unlink((folder / name).c_str());
  }
}

}  // namespace vlim::file_service
