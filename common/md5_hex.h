#pragma once
// Lower-case hex digests of the concatenation of some texts: MD5 for cache
// keys and fingerprints (not for security), SHA-1 where a peer's signature
// asks for it, and the stand-in under which records show a secret.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vlim::common {

// Empty optional only when the digest cannot be computed (out of memory).
[[nodiscard]] std::optional<std::string> md5_hex(std::initializer_list<std::string_view> parts);
[[nodiscard]] std::optional<std::string> sha1_hex(std::initializer_list<std::string_view> parts);
[[nodiscard]] std::optional<std::string> sha256_hex(std::initializer_list<std::string_view> parts);

// What a record writes in place of a secret (a token, a signature):
// "len=<bytes>,sha256:<first 8 hex digits of its SHA-256>". Enough to tell two
// values apart, never enough to use one.
[[nodiscard]] std::string secret_fingerprint(std::string_view secret);

}  // namespace vlim::common
