/*
 * Checks how PEM text and files become the root certificates handed to libcurl. Most cases write
 * small files into a temporary folder, run the loader on them and count the certificates that come
 * back, using two different test CAs as material. The remaining cases pin down what is refused:
 * damaged blocks, a folder set with one bad entry, and files that are missing or too large.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/tls_roots.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace vlim::common::tls_roots {
namespace {

using test::TempDir;

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Refused text and text without certificates both count as 0.
std::size_t count_in(const std::string& pem) {
  const auto certs = read_certificates(pem);
  return certs ? certs->count : 0;
}

const std::string& ca1() {
  return test::test_certificates().ca_pem;
}
const std::string& ca2() {
  // Built once and kept, since tests call ca2() repeatedly and compare the texts byte for byte.
  static const std::string pem = test::make_test_certificates().ca_pem;
  return pem;
}

TEST(TlsRoots, ReadsEveryCertificateOfABundle) {
  const auto& certs = test::test_certificates();
  const std::pair<std::string, std::size_t> cases[] = {
      {ca1(), 1},
      {ca1() + ca2(), 2},
      {"comment line\n" + ca1() + "\ntrailing text\n", 1},
      {certs.server_key_pem + ca1(), 1},  // a key block is skipped
      {"", 0},
      {"not pem at all", 0},
      {certs.server_key_pem, 0},
  };
  for (const auto& [text, count] : cases) {
    const auto read = read_certificates(text);
    EXPECT_EQ(read ? read->count : 0, count) << text;
    // What is handed on parses to the same certificates.
    if (read) {
      EXPECT_EQ(count_in(read->pem), count);
    }
  }
}

TEST(TlsRoots, ABrokenCertificateBlockRefusesTheText) {
  std::string broken = ca2();
  // The middle of the text lies in the base64 body, where '*' is not a legal character. The good
  // certificate is then tried on either side, so neither order may return a partial result.
  broken[broken.size() / 2] = '*';
  EXPECT_FALSE(read_certificates(ca1() + broken));
  EXPECT_FALSE(read_certificates(broken + ca1()));
}

TEST(TlsRoots, HarmonyOsSetIsAllOrNone) {
  struct Case {
    const char* name;
    bool with_file;
    std::vector<std::pair<std::string, std::string>> folder;  // entries: name, text ("/" = folder)
    bool folder_exists;
    // 0 means the whole set was refused: the subfolder case holds three good certificates, two in
    // the file and one in the folder, and still expects 0.
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"file alone, no folder", true, {}, false, 2},
      {"file and an empty folder", true, {}, true, 2},
      {"file and a folder entry", true, {{"extra.pem", ca1()}}, true, 3},
      {"no file", false, {{"extra.pem", ca1()}}, true, 0},
      {"a subfolder", true, {{"extra.pem", ca1()}, {"sub", "/"}}, true, 0},
      {"a file that is not PEM", true, {{"extra.pem", ca1()}, {"readme.txt", "hello"}}, true, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.file("cacert.pem");
    const std::string folder = dir.file("certificates");
    if (c.with_file) write(file, ca1() + ca2());
    if (c.folder_exists) std::filesystem::create_directories(folder);
    for (const auto& [name, text] : c.folder) {
      const std::string path = folder + "/" + name;
      if (text == "/") {
        std::filesystem::create_directories(path);
      } else {
        write(path, text);
      }
    }
    EXPECT_EQ(count_in(harmony_os_roots(file, folder)), c.expected) << c.name;
  }
}

TEST(TlsRoots, BlobPutsTheDefaultBundleFirst) {
  TempDir dir;
  const std::string bundle = dir.file("bundle.pem");
  // ca_blob has to put the line feed back, or the END line of the first bundle would run into the
  // BEGIN line of the next.
  write(bundle, ca1().substr(0, ca1().size() - 1));  // no final line feed
  const auto blob = ca_blob(bundle, ca2());
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, ca1() + ca2());
  EXPECT_EQ(count_in(*blob), 2u);

  EXPECT_EQ(ca_blob("", ca2()), ca2());
  const auto missing = ca_blob(dir.file("missing.pem"), ca2());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing.pem"), std::string::npos);
}

TEST(TlsRoots, FilesAreReadUpToABound) {
  TempDir dir;
  const std::string big = dir.file("big.pem");
  write(big, ca1());
  // Growing the file keeps the valid certificate at its start, so only the size, one byte over the
  // bound, can cause the refusal.
  std::filesystem::resize_file(big, kMaxPemFileBytes + 1);
  EXPECT_FALSE(read_pem_file(big));
  EXPECT_FALSE(read_pem_file(dir.path().string()));
  // This must come before the write below: the file does not exist yet, and the result is nullopt
  // rather than an empty text.
  EXPECT_EQ(read_pem_file(dir.file("ok.pem")), std::nullopt);
  write(dir.file("ok.pem"), ca1());
  EXPECT_EQ(read_pem_file(dir.file("ok.pem")), ca1());
}

TEST(TlsRoots, LibcurlNamesItsDefaultBundle) {
  // The blob replaces libcurl's default file, so the build must know it.
  EXPECT_FALSE(curl_default_ca_path().empty());
}

}  // namespace
}  // namespace vlim::common::tls_roots
