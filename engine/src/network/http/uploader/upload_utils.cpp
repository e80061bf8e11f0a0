/*
 * Builds the text an upload works with: store URLs, the object key and the transfer id, and writes
 * the step's debug record. Each function works from its arguments alone, except the shorter key
 * builder, which reads the system clock. handle_url_with_bucket inserts the bucket exactly as
 * given, so bucket_name_ok has to be asked beforehand by the caller.
 */
#include "engine/src/network/http/uploader/upload_utils.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/http_text.h"
#include "common/utf8.h"
#include "engine/src/platform/timeouts.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::size_t kMaxBucketName = 63;

// Plain range comparisons do not depend on the locale and accept a negative char, which isalnum
// does not. A byte of a multi-byte character fails them all.
bool keeps_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

}  // namespace

std::string handle_url(std::string_view url) {
  if (common::http_text::has_http_scheme(url)) return std::string(url);
  std::string out(kHttps);
  out += url;
  return out;
}

std::string handle_url_with_bucket(std::string_view bucket, std::string_view host) {
  std::string_view scheme = kHttps;
  if (common::http_text::has_http_scheme(host)) {
    const std::size_t end = host.find("://") + 3;
    scheme = host.substr(0, end);
    host.remove_prefix(end);
  }
  std::string out;
  out.reserve(scheme.size() + bucket.size() + 1 + host.size());
  out.append(scheme).append(bucket).append(".").append(host);
  return out;
}

bool bucket_name_ok(std::string_view bucket) noexcept {
  if (bucket.empty() || bucket.size() > kMaxBucketName) return false;
  for (const char c : bucket) {
    if (!keeps_character(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string build_upload_file_name(std::string_view app_key, std::string_view user_id,
                                   std::string_view name, const WallClock& clock) {
  const std::int64_t now = clock.now_ms();
  std::string seed;
  seed.append(app_key).append(user_id).append(std::to_string(now > 0 ? now : 0));
  std::string key = common::base64::encode(seed);
  // One "X" per Unicode scalar value: the lead byte of a multi-byte sequence
  // stands for its character, continuation bytes add nothing.
  const std::string valid = common::utf8::to_valid_lossy(name);
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    // For the name "é 1.png", é is the bytes 0xC3 0xA9: the first gives "X", the second nothing,
    // and the space gives "X", so "XX1.png" is appended.
    if (byte < 0x80) {
      key.push_back(keeps_character(c) ? c : 'X');
    } else if (byte >= 0xC0) {
      key.push_back('X');
    }
  }
  return key;
}

std::string build_upload_file_name(std::string_view app_key, std::string_view user_id,
                                   std::string_view name) {
  return build_upload_file_name(app_key, user_id, name, *system_wall_clock());
}

std::string get_unique_id_from_message_id(std::int64_t message_id) {
  return "vl_message[" + std::to_string(message_id) + "]";
}

void uploading_log(logging::Logger& logger, std::string_view info, std::int64_t message_id) {
  logger.debug("P-file_uploading-S",
               logging::Logger::create_log_content("message_id|info", {message_id, info}), 0,
               logging::log_location());
}

}  // namespace vlim
