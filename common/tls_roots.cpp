#include "common/tls_roots.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/forever.h"
#include "common/openssl_init.h"
#include "common/utf8.h"

namespace vlim::common::tls_roots {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::optional<PemCertificates> read_certificates(std::string_view pem_text) {
  if (pem_text.empty() || pem_text.size() > kMaxPemFileBytes) return std::nullopt;
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return std::nullopt;
  PemCertificates found;
  ERR_clear_error();
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    ++found.count;
  }
  // The reader ends with "no start line" once the text holds no further
  // certificate; any other error is a block that does not parse.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end || found.count == 0) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  found.pem.assign(data, static_cast<std::size_t>(n));
  return found;
}

std::optional<std::string> read_pem_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxPemFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that changed size under us is read to what it held at first.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

std::string harmony_os_roots(const std::string& file, const std::string& folder) {
  std::vector<std::string> paths{file};
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string path = it->path().string();
      if (utf8::is_valid(path)) paths.push_back(std::move(path));
    }
  }
  std::string set;
  for (const auto& path : paths) {
    const auto text = read_pem_file(path);
    if (!text) return {};
    const auto certs = read_certificates(*text);
    if (!certs) return {};
    set += certs->pem;
  }
  return set;
}

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_openssl_without_exit_cleanup();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

const std::string& curl_default_ca_path() {
  static const std::string& path = common::forever<std::string>([] {
    curl_global_init_once();
    std::string found;
    if (CURL* easy = curl_easy_init()) {
      char* cainfo = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo != nullptr) {
        found = cainfo;
      }
      curl_easy_cleanup(easy);
    }
    return found;
  }());
  return path;
}

std::expected<std::string, std::string> ca_blob(const std::string& default_bundle_path,
                                                std::string_view extras) {
  std::string blob;
  if (!default_bundle_path.empty()) {
    auto bundle = read_pem_file(default_bundle_path);
    if (!bundle) {
      return std::unexpected("cannot read the default CA bundle " + default_bundle_path);
    }
    blob = std::move(*bundle);
    if (!blob.empty() && blob.back() != '\n') blob.push_back('\n');
  }
  blob.append(extras);
  return blob;
}

}  // namespace vlim::common::tls_roots
