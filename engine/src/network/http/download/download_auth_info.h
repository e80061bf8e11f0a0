#pragma once
// A private cloud's authorisation of one download, from the messaging
// server's upload-token answer: a credential that every request of the
// download carries as "authorization", or another URL to fetch instead.

#include <cstdint>
#include <string>

#include "engine/src/network/http/uploader/upload_query_sender.h"

namespace vlim {

struct EngineConfig;

struct DownloadAuthInfo {
  std::string token;      // a credential: never logged
  std::string url;        // "url" of the answer's download_auth_info, else empty
  std::uint8_t type = 0;  // "type" of it, else 0; 1 means: fetch `url` instead

  // Takes the token over and reads download_auth_info strictly as one JSON
  // object: a text that is not one, a "url" that is not a string, a "type"
  // that is not an integer from 0 to 255, or a key that occurs twice leave
  // both `url` and `type` at their defaults. Other keys are skipped.
  [[nodiscard]] static DownloadAuthInfo from(const UploadTokenResult& answer);

  bool operator==(const DownloadAuthInfo&) const = default;
};

// The token query of the authorisation of `url`: file type 1, no name,
// method or query text, size -1, and for a private cloud the extension
// {"env":"<network environment>"}.
[[nodiscard]] UploadTokenQuery download_auth_query(const EngineConfig& config, std::string url);

}  // namespace vlim
