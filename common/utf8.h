#pragma once
// UTF-8 helpers. Outside text (server bodies, host strings, stored rows) is
// checked here before it is trusted as UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vlim::common::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequence).
[[nodiscard]] bool is_valid(std::string_view text) noexcept;

// Length in bytes of the longest valid prefix of `text`.
[[nodiscard]] std::size_t valid_prefix(std::string_view text) noexcept;

// Decodes `text`, replacing each maximal invalid subsequence with U+FFFD
// (the same substitution policy as the Unicode standard recommends).
[[nodiscard]] std::string to_valid_lossy(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text`.
[[nodiscard]] std::size_t scalar_count(std::string_view text) noexcept;

// Splits valid UTF-8 `text` into consecutive pieces of at most
// `max_scalars` scalar values each (the last may be shorter). Empty text gives
// no pieces. `max_scalars` must be above 0.
[[nodiscard]] std::vector<std::string_view> slice_by_scalars(std::string_view text,
                                                             std::size_t max_scalars);

}  // namespace vlim::common::utf8
