// TLS profiles are built once per process, so every case runs in a child
// process of its own, with the certificate paths pointed at temporary files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tls_profile.h"
#include "common/tls_roots.h"
#include "tests/network/http_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::HttpTestServer;
using test::TestCertificates;

// The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller goes on and a child started later reads it whole. Binary mode keeps the text
// byte for byte.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives an empty string when read_pem_file yields no value.
std::string read(const std::string& path) {
  return common::tls_roots::read_pem_file(path).value_or("");
}

// An unset variable reads the same as one set to nothing, so callers can build a std::string from
// the result without meeting a null pointer.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The two authorities, made by the parent and handed to the child as files.
TestCertificates authority(const std::string& dir, const std::string& name) {
  // The values go by position: authority, certificate, key. The file names have to match those the
  // parent test writes, such as "a-ca.pem".
  return {read(dir + "/" + name + "-ca.pem"), read(dir + "/" + name + "-cert.pem"),
          read(dir + "/" + name + "-key.pem")};
}

TEST(TlsProfileChild, Run) {
  const std::string scenario = env("VLIM_TLS_CHILD");
  // The scenario name is both the switch that turns this test on and the label in its failure
  // messages, so the parent must pass a non-empty one.
  if (scenario.empty()) GTEST_SKIP() << "runs as a child of TlsProfile tests";
  testing::clear_proxies();
  auto& log = test::DevLogRecorder::install();
  const std::string dir = env("VLIM_TLS_DIR");
  common::TlsRootPaths paths;
  paths.default_bundle = env("VLIM_TLS_BUNDLE");
  paths.harmony_file = dir + "/cacert.pem";
  paths.harmony_folder = dir + "/certificates";
  // Has to come before the first HttpClient::new_: the profile is built once, so paths set after
  // that would not reach it.
  common::set_tls_root_paths(paths);
  const auto a = authority(dir, "a");
  const auto b = authority(dir, "b");
  // Each server shows a certificate from its own authority. Both give the same answer, so which of
  // them a client reaches tells which roots it trusts.
  HttpTestServer server_a(HttpTestServer::Transport::Tls, a);
  HttpTestServer server_b(HttpTestServer::Transport::Tls, b);
  for (auto* s : {&server_a, &server_b}) {
    s->handle([](const HttpRequestRecord&) { return HttpReply::with(200, "ok"); });
  }
  const Platform platform =
      std::string(env("VLIM_TLS_PLATFORM")) == "harmony" ? Platform::HarmonyOS : Platform::Linux;
  const auto cloud_type = static_cast<std::uint8_t>(std::atoi(env("VLIM_TLS_CLOUD")));
  const std::string extras = std::string(env("VLIM_TLS_EXTRA")) == "a" ? a.ca_pem : "";
  const std::string trusted = env("VLIM_TLS_TRUSTED");  // "ab", "a", "" ...
  const std::string record = env("VLIM_TLS_RECORD");
  testing::Runtime rt{1};
  // The first round builds the profile and the second uses it again. Trust must be the same in
  // both, but a build failure is recorded in the first round alone.
  for (int round = 0; round < 2; ++round) {
    // Drops what the set-up or the previous round's requests wrote, so that the texts below come
    // from new_ only.
    log.take();
    const auto client = HttpClient::new_(platform, cloud_type, 30s, extras);
    const auto texts = testing::record_texts(log);
    if (round == 0 && !record.empty()) {
      // Stops the test here if there is no record, because the next lines index texts[0].
      ASSERT_EQ(texts.size(), 1u) << scenario;
      EXPECT_TRUE(texts[0].starts_with(record)) << texts[0];
      EXPECT_GT(texts[0].size(), record.size()) << "the error names its cause";
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{}) << scenario << " round " << round;
    }
    for (const auto& [name, server] :
         {std::pair<char, HttpTestServer*>{'a', &server_a}, {'b', &server_b}}) {
      const auto got = testing::run_value(rt, client.post(server->url("/"), {}, ""));
      // With trusted "a", 'a' is found at 0 and 'b' is not found, so server_a must answer and the
      // post to server_b must fail. An empty string expects both posts to fail.
      const bool expect_trusted = trusted.find(name) != std::string::npos;
      EXPECT_EQ(got.has_value(), expect_trusted) << scenario << " server " << name;
    }
  }
}

// One row of the table: the files the parent lays out, the settings it passes on, and what the
// child must then see. Rows are filled by position, so a new field has to be added to every row.
struct Case {
  const char* name;
  std::string platform;  // "harmony" or "" (another platform)
  int cloud_type;
  std::string cacert;  // which roots cacert.pem holds: "a", "ab"; "" for no file
  std::vector<std::pair<std::string, std::string>> folder;  // entries; "/" a subfolder
  bool folder_exists;
  std::string extra;    // "a": the host's extra roots hold authority a
  bool bundle_missing;  // the default bundle cannot be read
  std::string trusted;  // the servers the client reaches
  std::string record;   // the build record at first use
};

class TlsProfile : public ::testing::TestWithParam<Case> {};

// The parent side: it writes the certificates and root files of one case to a temporary folder,
// then runs the child on them. The folder is a local, so it outlasts the child.
TEST_P(TlsProfile, VerifiesWithTheRootsOfItsProfile) {
  const Case& c = GetParam();
  test::TempDir dir;
  const auto a = test::make_test_certificates();
  const auto b = test::make_test_certificates();
  for (const auto& [name, certs] :
       {std::pair<std::string, const TestCertificates*>{"a", &a}, {"b", &b}}) {
    write(dir.file(name + "-ca.pem"), certs->ca_pem);
    write(dir.file(name + "-cert.pem"), certs->server_cert_pem);
    write(dir.file(name + "-key.pem"), certs->server_key_pem);
  }
  // Joins the authorities' PEM texts in the order of the letters: "ab" gives a's followed by b's.
  // Any letter other than 'a' counts as b.
  const auto roots = [&](const std::string& which) {
    std::string pem;
    for (const char n : which) pem += n == 'a' ? a.ca_pem : b.ca_pem;
    return pem;
  };
  if (!c.cacert.empty()) write(dir.file("cacert.pem"), roots(c.cacert));
  // Separate from the list of entries, so that a case can have a folder that exists but is empty.
  // A case with entries must set it, since write does not create folders.
  if (c.folder_exists) std::filesystem::create_directories(dir.file("certificates"));
  for (const auto& [name, content] : c.folder) {
    const auto path = dir.file("certificates/" + name);
    if (content == "/") {
      std::filesystem::create_directories(path);
    } else {
      // Exactly "a" or "b" stands for that authority's root; other content, such as "hello", is
      // written as it is.
      write(path, content == "a" || content == "b" ? roots(content) : content);
    }
  }
  // Everything the child needs travels in environment variables, because it shares no memory with
  // this process. The names must match those TlsProfileChild.Run reads.
  const auto child = test::run_self(
      "TlsProfileChild.Run",
      {"VLIM_TLS_CHILD=" + std::string(c.name), "VLIM_TLS_DIR=" + dir.path().string(),
       "VLIM_TLS_PLATFORM=" + c.platform, "VLIM_TLS_CLOUD=" + std::to_string(c.cloud_type),
       "VLIM_TLS_EXTRA=" + c.extra, "VLIM_TLS_TRUSTED=" + c.trusted, "VLIM_TLS_RECORD=" + c.record,
       "VLIM_TLS_BUNDLE=" + (c.bundle_missing ? dir.file("no-bundle.pem") : std::string())});
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

// The child compares these as prefixes, so the spacing counts: this one has two spaces after
// "client" and after "failed,", the next one has single spaces.
const std::string kStandardRecord = "build http client  false, failed,  error = ";
const std::string kHarmonyRecord = "build harmony http client false, failed, error = ";

// Some rows expect no trust although a usable root is present: a subfolder or a file that is not
// PEM in the folder, or a missing cacert.pem, leaves the harmony client reaching neither server,
// and without a build record. An unreadable default bundle does the same but is recorded. On the
// other platform cacert.pem does not count, while the host's extra roots do. The names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsProfile,
    ::testing::Values(
        Case{"harmony_two_roots_in_cacert", "harmony", 0, "ab", {}, false, "", false, "ab", ""},
        Case{"harmony_private_cloud_still_verifies",
             "harmony",
             2,
             "a",
             {},
             true,
             "",
             false,
             "a",
             ""},
        Case{"harmony_folder_adds_roots",
             "harmony",
             3,
             "a",
             {{"b.pem", "b"}},
             true,
             "",
             false,
             "ab",
             ""},
        Case{"harmony_without_cacert", "harmony", 0, "", {{"a.pem", "a"}}, true, "", false, "", ""},
        Case{"harmony_subfolder", "harmony", 0, "ab", {{"sub", "/"}}, true, "", false, "", ""},
        Case{"harmony_not_pem",
             "harmony",
             0,
             "a",
             {{"b.pem", "b"}, {"readme.txt", "hello"}},
             true,
             "",
             false,
             "",
             ""},
        Case{"harmony_bundle_unreadable",
             "harmony",
             0,
             "a",
             {},
             false,
             "",
             true,
             "",
             kHarmonyRecord},
        Case{"standard_private_cloud_verifies", "", 1, "ab", {}, false, "", false, "", ""},
        Case{"standard_host_roots", "", 0, "", {}, false, "a", false, "a", ""},
        Case{"standard_bundle_unreadable", "", 0, "", {}, false, "a", true, "", kStandardRecord}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlim
