#include "common/md5_hex.h"

#include <openssl/evp.h>

#include <array>

namespace vlim::common {
namespace {

std::optional<std::string> digest_hex(const EVP_MD* md,
                                      std::initializer_list<std::string_view> parts) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const auto part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace

std::optional<std::string> md5_hex(std::initializer_list<std::string_view> parts) {
  return digest_hex(EVP_md5(), parts);
}

std::optional<std::string> sha1_hex(std::initializer_list<std::string_view> parts) {
  return digest_hex(EVP_sha1(), parts);
}

std::optional<std::string> sha256_hex(std::initializer_list<std::string_view> parts) {
  return digest_hex(EVP_sha256(), parts);
}

std::string secret_fingerprint(std::string_view secret) {
  std::string out = "len=" + std::to_string(secret.size()) + ",sha256:";
  if (auto hex = sha256_hex({secret})) {
    out.append(*hex, 0, 8);
  } else {
    out.append("?");
  }
  return out;
}

}  // namespace vlim::common
