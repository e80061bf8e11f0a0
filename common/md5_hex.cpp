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

// The implementation of `name`, looked up once: an init with a built-in
// EVP_MD looks it up among the providers at every call, which costs far
// more than the short texts hashed here. Kept for the process's life (a
// pointer, nothing to destroy at exit); the built-in one when the lookup
// fails.
const EVP_MD* fetched(const char* name, const EVP_MD* built_in) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : built_in;
}

}  // namespace

std::optional<std::string> md5_hex(std::initializer_list<std::string_view> parts) {
  static const EVP_MD* const md = fetched("MD5", EVP_md5());
  return digest_hex(md, parts);
}

std::optional<std::string> sha1_hex(std::initializer_list<std::string_view> parts) {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return digest_hex(md, parts);
}

std::optional<std::string> sha256_hex(std::initializer_list<std::string_view> parts) {
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return digest_hex(md, parts);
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
