#pragma once
// A throw-away certificate authority and a server certificate for
// "localhost" / 127.0.0.1, made when a test asks for them, so that TLS tests
// need no files and no certificate ever lives in the repository.

#include <string>

namespace vlim::test {

struct TestCertificates {
  std::string ca_pem;           // the root clients trust
  std::string server_cert_pem;  // signed by the root; SAN localhost and 127.0.0.1
  std::string server_key_pem;
};

// Made once per process (EC P-256, valid from one day ago for 30 days).
[[nodiscard]] const TestCertificates& test_certificates();

// A fresh, independent set made on each call, for tests that need a second
// authority besides test_certificates(). With `expired`, the server
// certificate's validity ended a day ago.
[[nodiscard]] TestCertificates make_test_certificates(bool expired = false);

}  // namespace vlim::test
