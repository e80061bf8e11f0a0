#pragma once
// Trusted root certificates for HTTPS clients, shared by the engine's HTTP
// client and the log upload. Both hand libcurl one PEM blob
// (CURLOPT_CAINFO_BLOB): the default bundle first, because the blob replaces
// libcurl's default file, then the extra roots. Server certificates are always
// verified; extra roots only widen what is trusted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vlim::common::tls_roots {

// Where HarmonyOS devices keep the certificates that its clients add.
inline constexpr std::string_view kHarmonyCaFile = "/etc/ssl/certs/cacert.pem";
inline constexpr std::string_view kHarmonyCaFolder = "/system/etc/security/certificates/";

// Largest certificate file or bundle read here; system bundles are well below.
inline constexpr std::uintmax_t kMaxPemFileBytes = 16u * 1024 * 1024;

struct PemCertificates {
  std::string pem;        // every certificate, re-written as PEM, in order
  std::size_t count = 0;  // how many
};

// The certificates of a PEM text. Blocks of other kinds (keys) are skipped.
// None when the text holds no certificate or a certificate block that does not
// parse: such a text would make libcurl refuse the whole blob.
[[nodiscard]] std::optional<PemCertificates> read_certificates(std::string_view pem_text);

// The whole file, or none when it cannot be read (missing, a folder, larger
// than kMaxPemFileBytes).
[[nodiscard]] std::optional<std::string> read_pem_file(const std::string& path);

// The HarmonyOS certificate set: `file`, then every entry of `folder` in
// listing order (entries whose path is not UTF-8 are skipped; a folder that
// cannot be listed adds nothing). All or none: when any path cannot be read or
// holds no certificate, the result is empty. Nothing is logged.
[[nodiscard]] std::string harmony_os_roots(
    const std::string& file = std::string(kHarmonyCaFile),
    const std::string& folder = std::string(kHarmonyCaFolder));

// libcurl's process-wide initialisation, run once. Every user of libcurl in
// the process calls it before its first handle.
void curl_global_init_once();

// Path of libcurl's built-in CA bundle (empty when it has none), asked once.
[[nodiscard]] const std::string& curl_default_ca_path();

// The blob for CURLOPT_CAINFO_BLOB: the bundle at `default_bundle_path` (none
// when the path is empty), then `extras`. The error names the bundle that could
// not be read.
[[nodiscard]] std::expected<std::string, std::string> ca_blob(
    const std::string& default_bundle_path, std::string_view extras);

}  // namespace vlim::common::tls_roots
