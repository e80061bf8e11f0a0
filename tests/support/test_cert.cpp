/*
 * Builds a root certificate and a server certificate signed by it, in memory with OpenSSL, and
 * returns both with the server's key as PEM text. make_test_certificates() finishes the root
 * first, because new_cert() takes the issuer name and key identifier of the server certificate
 * from it. Failures caught by check() throw std::runtime_error. test_certificates() keeps one such
 * set for the process.
 */
#include "tests/support/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace vlim::test {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context gives the extension parser both certificates: "hash" is computed from the public key
// of cert, and "keyid" is read from issuer. The key, and the issuer's own identifier, must
// therefore be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
              bool expired = false) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now. An expired certificate runs from ten days ago to one day ago, so
  // its start still comes before its end.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -10L * 86400 : -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -86400 : 30L * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate is a root and names itself, so its subject has to be filled
  // in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signed last, since the signature covers all fields set above. The root signs with its own key.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio frees it.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates make_test_certificates(bool expired) {
  // Distinct names, so that several roots can sit in one trust store.
  static std::atomic<int> made{0};
  // The first call gives "vlim test root", the second "vlim test root 1".
  const int n = made++;
  const std::string root_name = n == 0 ? "vlim test root" : "vlim test root " + std::to_string(n);
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), root_name.c_str(), 1, nullptr, nullptr);
  const Key server_key = new_key();
  const Cert server = new_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), expired);
  return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

const TestCertificates& test_certificates() {
  static const TestCertificates certs = make_test_certificates();
  return certs;
}

}  // namespace vlim::test
