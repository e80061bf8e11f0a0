// Folders, file names and temporary paths of downloads: pure text and path
// operations.

#include <string>
#include <string_view>

#include "common/http_text.h"
#include "common/md5_hex.h"
#include "common/utf8.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/download/download_utils.h"

namespace vlim {

namespace {

// Characters with a meaning in paths, shells or URLs, the full-width and CJK
// punctuation that hosts show as such, and the marks that change the
// direction of text: a name holding U+202E shows "gpj.exe" as "exe.jpg".
bool is_replaced(char32_t c) noexcept {
  static constexpr std::u32string_view kReplaced =
      U"`!@#$%^&*()+=|{}':;,/<>?\\"
      U"\uFF01\uFFE5\u2026\uFF08\uFF09\u2014\u3010\u3011\u2018\uFF1B\uFF1A\u201D\u201C"
      U"\u2019\u3002\uFF0C\u3001\uFF1F";
  const bool direction = c == 0x061C || c == 0x200E || c == 0x200F ||
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return c < 0x20 || c == 0x7F || direction || kReplaced.find(c) != std::u32string_view::npos;
}

// Length of the UTF-8 sequence that a lead byte starts.
std::size_t sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view seq) noexcept {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(seq[i]));
  };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary (text is valid UTF-8).
std::string_view cut(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

// The 32 lower-case hex digits of the MD5 of `url`.
std::string md5_name(std::string_view url) {
  // The digest fails only when memory runs out; a fixed name still keeps the
  // download inside its folder.
  return common::md5_hex({url}).value_or("download");
}

// Not empty, not only dots ("." and ".." name folders; "..." and longer
// are hidden files with no name to show) and not only spaces (a file no one
// can see in a list).
bool usable_name(std::string_view name) noexcept {
  return name.find_first_not_of(' ') != std::string_view::npos &&
         name.find_first_not_of('.') != std::string_view::npos;
}

std::filesystem::path download_root(const EngineConfig& config) {
  return std::filesystem::path(config.file_path) / "download";
}

}  // namespace

std::string format_download_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(name[i]));
    const std::string_view seq = name.substr(i, length);
    if (seq.size() != length || common::utf8::valid_prefix(seq) != length) {
      out.push_back('_');  // a byte that is not part of valid UTF-8
      ++i;
      continue;
    }
    if (is_replaced(decode(seq))) {
      out.push_back('_');
    } else {
      out.append(seq);
    }
    i += length;
  }
  if (out.size() <= kMaxFileNameBytes) return out;
  const auto dot = out.rfind('.');
  if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtensionBytes) {
    const std::string extension = out.substr(dot);
    std::string shortened(
        cut(std::string_view(out).substr(0, dot), kMaxFileNameBytes - extension.size()));
    return shortened + extension;
  }
  return std::string(cut(out, kMaxFileNameBytes));
}

std::filesystem::path DownloadUtils::get_download_dir_from_url(const EngineConfig& config) {
  return download_root(config) / "other";
}

std::filesystem::path DownloadUtils::get_download_dir_from_msg(const EngineConfig& config,
                                                               std::string_view object_name) {
  std::string_view kind = "file";
  if (object_name == "VL:SightMsg") {
    kind = "video";
  } else if (object_name == "VL:HQVCMsg") {
    kind = "audio";
  } else if (object_name == "VL:ImgMsg" || object_name == "VL:GIFMsg") {
    kind = "image";
  }
  return download_root(config) / kind;
}

std::string DownloadUtils::get_file_name_from_url(std::string_view url) {
  const std::string_view before_query = url.substr(0, url.find('?'));
  const auto slash = before_query.rfind('/');
  if (slash == std::string_view::npos) return md5_name(url);
  const std::string_view segment = before_query.substr(slash + 1);
  std::string decoded = common::http_text::percent_decode(segment);
  if (!common::utf8::is_valid(decoded)) decoded.assign(segment);
  std::string name = format_download_file_name(decoded);
  return usable_name(name) ? name : md5_name(url);
}

namespace file_service {

std::filesystem::path get_downloading_temp_path(const std::filesystem::path& folder,
                                                std::string_view name) {
  std::string path = folder.native();
  path.append("/").append(name).append(".temp");
  return std::filesystem::path(std::move(path));
}

std::filesystem::path get_downloading_temp_info_path(const std::filesystem::path& folder,
                                                     std::string_view name) {
  std::string path = folder.native();
  path.append("/").append(name).append("_cache_info.txt");
  return std::filesystem::path(std::move(path));
}

std::string owned_download_name(std::string_view unique_id, std::string_view owner) {
  // The longest ending a file of the download adds to its name
  // ("_cache_info.txt.tmp"), with the dot before the owner.
  constexpr std::size_t kLongestEnding = 19 + 1;
  std::string name;
  if (unique_id.size() + kLongestEnding + kOwnerNameDigits <= kMaxFileNameBytes) {
    name.assign(unique_id);
  } else {
    name = common::sha256_hex({unique_id}).value_or("download");
  }
  name.append(".").append(owner.substr(0, kOwnerNameDigits));
  return name;
}

std::filesystem::path owned_partial_path(const std::filesystem::path& folder,
                                         std::string_view unique_id, std::string_view owner) {
  return get_downloading_temp_path(folder, owned_download_name(unique_id, owner));
}

std::string download_file_name(std::string_view url, std::string_view host_name) {
  if (host_name.empty()) return DownloadUtils::get_file_name_from_url(url);
  std::string name = format_download_file_name(host_name);
  return usable_name(name) ? name : md5_name(url);
}

}  // namespace file_service

}  // namespace vlim
