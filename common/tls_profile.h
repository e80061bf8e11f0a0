#pragma once
// The TLS profiles of the process's HTTP clients (the engine's client and the
// log upload): which roots a request trusts. A profile is built once per
// process per (HarmonyOS or not, extra roots), on first use; concurrent first
// users wait for that one build and nothing rebuilds it. Every profile
// verifies the chain and the host name.
//
// Also the libcurl options that every HTTP request of the process shares.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/tls_roots.h"

namespace vlim::common {

// Where the roots are read from. The defaults are the production paths.
struct TlsRootPaths {
  std::string default_bundle;  // empty: libcurl's built-in bundle
  std::string harmony_file = std::string(tls_roots::kHarmonyCaFile);
  std::string harmony_folder = std::string(tls_roots::kHarmonyCaFolder);
};

// Replaces the paths for profiles built from now on (a deployment with another
// layout, or a test pointing at temporary files).
void set_tls_root_paths(TlsRootPaths paths);

class TlsProfile {
 public:
  // An empty blob: libcurl's own defaults serve.
  TlsProfile(bool harmony, std::string ca_blob) : harmony_(harmony), ca_blob_(std::move(ca_blob)) {}

  [[nodiscard]] bool harmony() const noexcept { return harmony_; }
  // The roots handed to libcurl (the default bundle, then the extras); null
  // when libcurl's own defaults serve.
  [[nodiscard]] const std::string* ca_blob() const noexcept {
    return ca_blob_.empty() ? nullptr : &ca_blob_;
  }

 private:
  bool harmony_;
  std::string ca_blob_;
};

// Told why a profile could not be built (the caller writes its own record).
using TlsProfileFailure = void (*)(bool harmony, std::string_view error);

// The text of that record: "build http client  false, failed,  error = …" or
// "build harmony http client false, failed, error = …". Verification is never
// switched off, so the flag the text names is always false.
[[nodiscard]] std::string tls_profile_failure_text(bool harmony, std::string_view error);

// The profile for HarmonyOS or not with the host's extra roots (PEM), built on
// first use. A build that fails calls `on_failure` once, from the call that
// built it, and falls back to libcurl's plain defaults (still verifying,
// without extra roots).
[[nodiscard]] std::shared_ptr<const TlsProfile> tls_profile(bool harmony,
                                                            std::string_view extra_roots_pem,
                                                            TlsProfileFailure on_failure);

// Options every request shares: http and https only (also on redirects), at
// most kMaxRedirects redirects, HTTP/1.1, peer and host verification, no
// signals, a proxy's own CONNECT answer kept out of the headers. The proxy
// comes from the environment, as libcurl reads it.
inline constexpr long kMaxRedirects = 10;
void set_transfer_rules(CURL* easy);

// A redirect never leads from https to plain http, over any number of hops;
// libcurl's redirect protocols hold for a whole transfer, so the header
// callback of each client asks this at the end of every head and ends the
// transfer when it answers. Given the status and the Location value of the
// answer `easy` is reading: the refused target (through
// http_text::redact_url) when libcurl would follow it from an https URL to
// an http one; none otherwise.
[[nodiscard]] std::optional<std::string> downgrading_redirect(CURL* easy, long status,
                                                              std::string_view location);
// The libcurl result and the text of a transfer ended that way.
inline constexpr CURLcode kDowngradeCode = CURLE_UNSUPPORTED_PROTOCOL;
[[nodiscard]] std::string downgrade_text(std::string_view target);

// Hands the profile's roots to the handle (nothing when libcurl's defaults
// serve). The profile must outlive the transfer: the blob is not copied.
void set_trusted_roots(CURL* easy, const TlsProfile& profile);

}  // namespace vlim::common
