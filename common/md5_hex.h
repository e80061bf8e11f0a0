#pragma once
// Lower-case hex MD5 of the concatenation of some texts, used for cache keys
// and fingerprints (not for security).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vlim::common {

// Empty optional only when the digest cannot be computed (out of memory).
[[nodiscard]] std::optional<std::string> md5_hex(std::initializer_list<std::string_view> parts);

}  // namespace vlim::common
