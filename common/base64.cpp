#include "common/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace vlim::common::base64 {

namespace {

enum class Alphabet : std::uint8_t { Standard, Either };

// 0..63 for alphabet characters, -1 otherwise.
int sextet(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (alphabet == Alphabet::Either) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

// Decodes groups of 2 to 4 sextets without padding; `canonical` requires the
// unused low bits of a short last group to be zero.
std::optional<std::string> decode_unpadded(std::string_view text, Alphabet alphabet,
                                           bool canonical) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, text.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < n) {
        v = sextet(text[i + j], alphabet);
        if (v < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    if (canonical && ((n == 3 && (bits & 0xFFu) != 0) || (n == 2 && (bits & 0xFFFFu) != 0))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFFu));
    if (n >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xFFu));
    if (n == 4) out.push_back(static_cast<char>(bits & 0xFFu));
  }
  return out;
}

// The text without its padding, or none when the padding is misplaced. With
// `required`, the text must be whole groups.
std::optional<std::string_view> strip_padding(std::string_view text, bool required) {
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  if ((required || pad > 0) && text.size() % 4 != 0) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - pad);
  // Padding fills the last group only: "==" after two characters, "=" after three.
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return body;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);    // and the NUL that OpenSSL writes
  constexpr std::size_t kBlock = 3 * 1024 * 1024;  // EVP_EncodeBlock takes an int length
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> decode_strict(std::string_view text) {
  const auto body = strip_padding(text, true);
  if (!body) return std::nullopt;
  return decode_unpadded(*body, Alphabet::Standard, true);
}

std::optional<std::string> decode_lenient(std::string_view text) {
  const auto body = strip_padding(text, false);
  if (!body) return std::nullopt;
  return decode_unpadded(*body, Alphabet::Either, false);
}

}  // namespace vlim::common::base64
