#include "engine/src/vmsp/package/digest.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vlim {

namespace {

// Fetched once: the implicit fetch behind EVP_md5() costs more than hashing
// a small payload.
const EVP_MD* md5() noexcept {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

}  // namespace

VmspResult<VmspDigest> vmsp_digest(std::span<const std::uint8_t> bytes) noexcept {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &size, md5(), nullptr) != 1 || size != 16) {
    return std::unexpected(VmspError::DigestFailed);
  }
  VmspDigest out;
  std::copy(md + 4, md + 12, out.begin());
  return out;
}

}  // namespace vlim
