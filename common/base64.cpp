#include "common/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vlim::common {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in pieces that are a multiple
  // of 3 bytes, so the pieces' texts join into the text of the whole.
  constexpr std::size_t kPiece = 3 * (1 << 28);
  // One byte more for the terminating NUL that EVP_EncodeBlock writes.
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace vlim::common
