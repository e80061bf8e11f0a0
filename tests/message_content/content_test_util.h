#pragma once
// Helpers for the content kind tables: read a text as a kind and write it
// back, or say that reading failed.

#include <string>
#include <string_view>

inline constexpr std::string_view kRefused = "<refused>";

// The text `T` writes after reading `text`, or kRefused when reading fails.
template <class T>
std::string reencode(std::string_view text) {
  auto content = T::from_json(text);
  if (!content) return std::string(kRefused);
  auto encoded = content->encode();
  if (!encoded) return "<encode failed>";
  return *encoded;
}

struct ReencodeCase {
  std::string_view input;
  std::string_view expected;  // kRefused when reading must fail
};
