#pragma once
// The TLS profiles of the HTTP client: which roots a request trusts. A profile
// is built once per process per (HarmonyOS or not, extra roots), on first use;
// concurrent first users wait for that one build and nothing rebuilds it.
// Every profile verifies the chain and the host name.

#include <memory>
#include <string>
#include <string_view>

#include "common/tls_roots.h"

namespace vlim {

// Where the roots are read from. The defaults are the production paths.
struct TlsRootPaths {
  std::string default_bundle;  // empty: libcurl's built-in bundle
  std::string harmony_file = std::string(common::tls_roots::kHarmonyCaFile);
  std::string harmony_folder = std::string(common::tls_roots::kHarmonyCaFolder);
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

// The profile for HarmonyOS or not with the host's extra roots (PEM), built on
// first use. A build that fails writes one error record and falls back to
// libcurl's plain defaults (still verifying, without extra roots).
[[nodiscard]] std::shared_ptr<const TlsProfile> tls_profile(bool harmony,
                                                            std::string_view extra_roots_pem);

}  // namespace vlim
