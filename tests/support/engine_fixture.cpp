/*
 * Runs a real engine against a navigation server and a message server inside the test process, and
 * checks both servers and the logs afterwards. The constructor starts the servers and then calls
 * build(), which gives each engine its own store folder and log listener. shut_down() moves an
 * engine's records to ended_records_ before dropping the listener, so records() spans rebuilds.
 * TearDown() relies on that: it shuts down first, then searches those records and the key-value
 * files for every secret noted during the test.
 */
#include "tests/support/engine_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/http_text.h"
#include "common/md5_hex.h"
#include "common/sql/connection.h"
#include "common/stack_capture.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_def/engine_builder_param.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/support/no_proxy.h"
#include "tests/support/test_cert.h"

namespace vlim::test {

namespace {

std::string file_text(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The offline pull ends with its first page, as on a server with nothing
// kept for the user.
Answer last_pull_page(const ReceivedFrame&) {
  pb::PbPullMessageResponse page;
  page.set_recv_time(0);
  page.set_is_finished(1);
  const std::string bytes = page.SerializeAsString();
  return Answer{.body = Bytes(bytes.begin(), bytes.end())};
}

}  // namespace

Timeouts fixture_timeouts() {
  Timeouts t;
  t.connect_backoff.clear();
  // The clear above matters because push_back would otherwise add to the default steps; the result
  // is ten waits of 1, 2 and so on up to 10 ms.
  for (int ms = 1; ms <= 10; ++ms) t.connect_backoff.push_back(Millis{ms});
  t.navi_backoff = {Millis{0}};
  t.disconnect_ack = Millis{500};
  // A navigation request (a TLS handshake and an answer) takes seconds under
  // the sanitizers on a busy machine; one that ran out would be asked again.
  t.navi_request = Millis{30'000};
  return t;
}

EngineFixture::EngineFixture() {
  clear_proxies();
  // Failed calls write error records with a call stack, which costs seconds
  // under the sanitizers.
  ::setenv(common::kStackCaptureEnv, "0", 1);
  vmsp_port = vmsp.listen(VmspTestServer::Behavior::Tls);
  // The answer carries the port that listen() returned, so the message server has to be listening
  // first; both servers need their answers in place before build() starts an engine.
  navi.answer_all(NaviReply::ok(NaviAnswer{}.server(vmsp_port, 2, 1)));
  vmsp.on_query("pullMsg", last_pull_page);
  build({});
}

EngineFixture::~EngineFixture() {
  if (engine_) shut_down();
}

void EngineFixture::build(EngineFixtureOptions options) {
  EngineBuilderParam param(kFixtureAppKey, options.platform, kFixtureDevice, "com.example.fixture",
                           "5.1", "Model", "Maker", "13", std::move(options.sdk_versions), "1.0");
  EngineBuilder builder(std::move(param));
  // The counter gives every build a new folder: the first uses store1, a rebuild store2. Nothing
  // stored by an earlier engine is seen by the next unless `adjust` points it there.
  store_path_ = (dir.path() / ("store" + std::to_string(++builds_))).string();
  builder.set_store_path(store_path_)
      .set_file_path(store_path_ + "/file")
      .set_navi_server_vec({navi.base_url()})
      // The device report goes to this host too, never to the area's
      // placeholder names: a test reaches nothing outside the machine.
      .set_statistic_server(navi.base_url());
  if (!builder.add_trusted_roots_pem(test_certificates().ca_pem)) {
    throw std::runtime_error("the test CA was refused");
  }
  // Runs after the defaults so that it can override them. store_path_ does not follow such a
  // change, so a test that moves the store reads it with stored_rows_in().
  if (options.adjust) options.adjust(builder);
  auto made = EngineAsync::try_new(std::move(builder).build_config(), options.timeouts, clock);
  if (!made) throw std::runtime_error("the engine could not be built");
  engine_.emplace(EngineSync::new_(std::move(*made)));
  logs_ = std::make_unique<LogListenerRecords>(engine_->context()->logger);
}

void EngineFixture::rebuild(EngineFixtureOptions options) {
  shut_down();
  build(std::move(options));
}

void EngineFixture::shut_down() {
  if (!engine_) return;
  EXPECT_TRUE(engine_->shutdown().has_value());
  engine_.reset();
  // The logger outlives the engine here: what the teardown wrote is read,
  // then it goes.
  for (const auto& r : logs_->kept()) ended_records_.push_back(r);
  // Once copied, the records must not stay reachable here too, or records() would list them twice.
  logs_.reset();
}

std::map<std::int64_t, EngineFixture::StoredRow> EngineFixture::stored_rows(
    const std::string& user) {
  return stored_rows_in(store_path_, user);
}

std::map<std::int64_t, EngineFixture::StoredRow> EngineFixture::stored_rows_in(
    const std::filesystem::path& folder, const std::string& user) {
  std::map<std::int64_t, StoredRow> out;
  // The user's folder lies a few levels below the store path (the builder
  // adds folders of its own): found by its name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const auto& file = entry.path();
    if (file.parent_path().filename() != user) continue;
    if (file.filename() != "storage" && file.filename() != "storage.db") continue;
    common::sql::OpenOptions options;
    // Reading must not create a database that the engine never wrote.
    options.create = false;
    if (file.filename() == "storage.db") {
      options.key = common::md5_hex({kFixtureAppKey, user}).value_or(std::string());
    }
    auto conn = common::sql::Connection::open(file.string(), options);
    EXPECT_TRUE(conn.has_value()) << file;
    if (!conn) continue;
    auto rows = conn->query_all<std::int64_t, std::int32_t, std::string, std::string>(
        "SELECT `id`, `send_status`, `extra_column5`, `content` FROM `vlt_message`");
    EXPECT_TRUE(rows.has_value()) << file;
    if (!rows) continue;
    for (auto& [id, status, uid, content] : *rows) {
      // Rows are keyed by id alone, so if two matching files hold the same id, the one visited
      // later wins.
      out[id] = StoredRow{status, std::move(uid), std::move(content)};
    }
  }
  return out;
}

const std::shared_ptr<EngineContext>& EngineFixture::context() const {
  return engine_->context();
}

Result<std::string> EngineFixture::connect(const std::string& token, std::uint32_t timeout_s) {
  // Noted before the call, so TearDown() looks for the token even when connecting fails.
  keep_secret(token);
  return result_of<Result<std::string>>([&](UniqueFunction<void(Result<std::string>)> done) {
    engine().connect(token, timeout_s, std::move(done));
  });
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function; the
// calling test goes on unless it checks for a fatal failure.
void EngineFixture::connect_user(const std::string& token) {
  const auto user = connect(token);
  ASSERT_TRUE(user.has_value()) << user.error().name();
  EXPECT_EQ(*user, kFixtureUser);
  const auto status = engine().get_connection_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->kind(), ConnectionStatus::Kind::Connected);
}

EngineError EngineFixture::disconnect(DisconnectMode mode) {
  // The callback shares ownership of the recorder, so a result that arrives after first() has
  // given up still finds it alive.
  auto got = std::make_shared<CallRecorder<EngineError>>();
  engine().disconnect(mode, [got](EngineError code) { got->callback()(code); });
  auto first = got->first();
  return first ? first->value : EngineError(EngineError::EngineDropped);
}

std::vector<logging::LogInfo> EngineFixture::records() {
  std::vector<logging::LogInfo> out = ended_records_;
  if (logs_) {
    for (const auto& r : logs_->kept()) out.push_back(r);
  }
  return out;
}

std::vector<logging::LogInfo> EngineFixture::records(std::string_view tag) {
  std::vector<logging::LogInfo> out;
  for (auto& r : records()) {
    // Moving is fine here, since records() returned a copy and the kept records stay whole.
    if (r.tag == tag) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> EngineFixture::contents(std::string_view tag) {
  std::vector<std::string> out;
  for (auto& r : records(tag)) out.push_back(std::move(r.content));
  return out;
}

void EngineFixture::TearDown() {
  shut_down();
  if (!navi_faulty_) EXPECT_EQ(navi.errors(), std::vector<std::string>{});
  if (!vmsp_faulty_) EXPECT_TRUE(vmsp.no_errors());
  std::vector<std::string> texts;
  for (const auto& r : ended_records_) texts.push_back(r.tag + " " + r.content);
  // Starts at the root folder, so the files of every build are covered, not just the last one's.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file() && entry.path().filename() == "global.kv") {
      texts.push_back(file_text(entry.path()));
    }
  }
  for (const auto& secret : secrets_) {
    // An empty string is found at position 0 of any text, so it would fail every check below.
    if (secret.empty()) continue;
    // A secret may also leak in the form it takes inside a URL, which a search for the plain text
    // would miss.
    for (const auto& form : {secret, common::http_text::percent_encode(secret)}) {
      for (const auto& text : texts) EXPECT_EQ(text.find(form), std::string::npos) << text;
    }
  }
}

}  // namespace vlim::test
