// The builder functions as a host calls them: the order of their checks and
// their codes, what each does to the engine's configuration, and the build
// that consumes the builder, with an engine that reaches the test servers
// over TLS through the host's root certificate.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/area/area_profile.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_builder.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/call_recorder.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"
#include "vlim.h"

namespace vlim::test {
namespace {

// Reads the configuration without starting an engine. The raw pointer goes into a unique_ptr, so
// `builder` must not be used after this call; the tests make it their last step with a builder.
EngineConfig config_of(VlimEngineBuilder* builder) {
  return ffi::take_config(std::unique_ptr<VlimEngineBuilder>(builder));
}

// True when the developer log holds the argument-error record of `code`,
// written before the call returned.
bool logged(DevLogRecorder& log, std::int32_t code) {
  // The comma after the name makes the match exact: the record of a code whose name merely starts
  // with the wanted one does not count.
  const std::string wanted = "Error: " + std::string(ffi::c_error_name(code)) + ", ";
  for (const auto& r : log.take()) {
    if (r.level == 1 && r.text.rfind(wanted, 0) == 0) return true;
  }
  return false;
}

TEST(CBuilder, ANewBuilderHoldsTheDefaults) {
  const EngineConfig config = config_of(new_c_builder());
  EXPECT_EQ(config.store_path, "./Velaro");
  EXPECT_EQ(config.file_path, "./Velaro/file");
  // No area code was set, so these are the servers of the area that code 1 selects.
  EXPECT_EQ(config.navi_servers, BjAreaProfile().get_navi_servers());
  EXPECT_FALSE(config.db_encrypted);
  EXPECT_FALSE(config.enable_group_call);
  EXPECT_FALSE(config.enable_reconnect_kick);
  EXPECT_EQ(config.cloud_type, 0);
  EXPECT_EQ(config.network_env, "");
  EXPECT_EQ(config.trusted_roots_pem, "");
  // The host record lists a version for "im" alone; the "nucore" entry is added on the engine's
  // side, and the host's own entry stays beside it.
  EXPECT_EQ(config.builder_param.sdk_versions.at("nucore"), "0.17.1");
  EXPECT_EQ(config.builder_param.sdk_versions.at("im"), "1");
}

TEST(CBuilder, SettersChangeTheConfiguration) {
  // Several setters are called a second time with an empty text: the call succeeds and the first
  // value has to survive it.
  VlimEngineBuilder* b = new_c_builder();
  EXPECT_EQ(vlim_engine_builder_set_store_path(b, "/data/store"), 0);
  EXPECT_EQ(vlim_engine_builder_set_store_path(b, ""), 0);  // empty keeps the value
  EXPECT_EQ(vlim_engine_builder_set_file_path(b, "/data/files"), 0);
  EXPECT_EQ(vlim_engine_builder_set_file_path(b, ""), 0);
  EXPECT_EQ(vlim_engine_builder_set_network_env(b, "env-a"), 0);
  // Null is accepted here and keeps the value, unlike the store path, file path and statistic
  // server, where null is refused with a code.
  EXPECT_EQ(vlim_engine_builder_set_network_env(b, nullptr), 0);
  EXPECT_EQ(vlim_engine_builder_set_network_env(b, ""), 0);
  EXPECT_EQ(vlim_engine_builder_set_statistic_server(b, "https://stats.example"), 0);
  EXPECT_EQ(vlim_engine_builder_set_statistic_server(b, ""), 0);
  EXPECT_EQ(vlim_engine_builder_set_db_encrypted(b, 1), 0);
  EXPECT_EQ(vlim_engine_builder_set_enable_group_call(b, 1), 0);
  EXPECT_EQ(vlim_engine_builder_set_enable_reconnect_kick(b, 1), 0);
  EXPECT_EQ(vlim_engine_builder_set_cloud_type(b, 257), 0);  // low 8 bits
  const EngineConfig config = config_of(b);
  // The host gives a parent folder and the engine adds its own part: "Velaro" for the store,
  // "Velaro/file" for the files.
  EXPECT_EQ(config.store_path, "/data/store/Velaro");
  EXPECT_EQ(config.file_path, "/data/files/Velaro/file");
  EXPECT_EQ(config.network_env, "env-a");
  EXPECT_EQ(config.statistic_server, "https://stats.example");
  EXPECT_TRUE(config.db_encrypted);
  EXPECT_TRUE(config.enable_group_call);
  EXPECT_TRUE(config.enable_reconnect_kick);
  // 257 is 0x101, so its low byte is 1.
  EXPECT_EQ(config.cloud_type, 1);
}

TEST(CBuilder, TheLastNavigationListWinsAndEmptyEntriesAreSkipped) {
  VlimEngineBuilder* b = new_c_builder();
  const char* first[] = {"https://first.example"};
  const char* second[] = {"", "https://second.example", nullptr, "https://third.example"};
  EXPECT_EQ(vlim_engine_builder_set_navi_server(b, first, 1), 0);
  // The second list replaces the first as a whole. Of its four entries the empty and the null one
  // are dropped, and the other two keep their order.
  EXPECT_EQ(vlim_engine_builder_set_navi_server(b, second, 4), 0);
  EXPECT_EQ(config_of(b).navi_servers,
            (std::vector<std::string>{"https://second.example", "https://third.example"}));

  // A list of only empty texts leaves the area's servers in use.
  b = new_c_builder();
  const char* empty[] = {"", nullptr};
  // An area other than the default one, so that falling back to the chosen area can be told from
  // falling back to the default.
  EXPECT_EQ(vlim_engine_builder_set_area_code(b, VlimAreaCode_Sgb), 0);
  EXPECT_EQ(vlim_engine_builder_set_navi_server(b, empty, 2), 0);
  EXPECT_EQ(config_of(b).navi_servers, SgbAreaProfile().get_navi_servers());
}

TEST(CBuilder, AreaCodes) {
  auto& log = DevLogRecorder::install();
  VlimEngineBuilder* b = new_c_builder();
  // Code 1 is also the default; setting 3 first gives the second call something to undo, which
  // shows that the last code wins.
  EXPECT_EQ(vlim_engine_builder_set_area_code(b, 3), 0);
  EXPECT_EQ(vlim_engine_builder_set_area_code(b, 1), 0);
  EXPECT_EQ(config_of(b).navi_servers, BjAreaProfile().get_navi_servers());

  b = new_c_builder();
  // Set before the refused codes: the final check finds this area's servers if a refusal leaves
  // the earlier choice alone.
  EXPECT_EQ(vlim_engine_builder_set_area_code(b, 3), 0);
  for (const int refused : {0, 6, -1}) {
    // The three refusals share one code, so the log is emptied before each; otherwise the record
    // of an earlier one could satisfy the check.
    log.take();
    EXPECT_EQ(vlim_engine_builder_set_area_code(b, refused), VlimEngineError_InvalidEnumOutOfRange)
        << refused;
    EXPECT_TRUE(logged(log, VlimEngineError_InvalidEnumOutOfRange)) << refused;
  }
  EXPECT_EQ(config_of(b).navi_servers, NaAreaProfile().get_navi_servers());
}

TEST(CBuilder, RefusedCallsChangeNothingAndLogTheirCode) {
  auto& log = DevLogRecorder::install();
  VlimEngineBuilder* b = new_c_builder();
  // Values that differ from the defaults come first, so a refused call that cleared or reset a
  // setting would show in the final configuration.
  ASSERT_EQ(vlim_engine_builder_set_store_path(b, "/kept"), 0);
  ASSERT_EQ(vlim_engine_builder_set_file_path(b, "/kept-files"), 0);
  ASSERT_EQ(vlim_engine_builder_set_statistic_server(b, "https://kept.example"), 0);
  const char* servers[] = {"https://kept-navi.example"};
  ASSERT_EQ(vlim_engine_builder_set_navi_server(b, servers, 1), 0);
  log.take();
  struct Case {
    const char* what;
    std::int32_t code;
    std::int32_t expected;
  };
  // The calls run in order while this table is filled, before the first comparison. All the
  // records are therefore in the log when it is read below.
  const Case cases[] = {
      {"store path null", vlim_engine_builder_set_store_path(b, nullptr), 34406},
      {"file path null", vlim_engine_builder_set_file_path(b, nullptr), 34406},
      {"navi null array", vlim_engine_builder_set_navi_server(b, nullptr, 1), 34286},
      {"navi count 0", vlim_engine_builder_set_navi_server(b, servers, 0), 34286},
      {"navi count -1", vlim_engine_builder_set_navi_server(b, servers, -1), 34286},
      {"statistic null", vlim_engine_builder_set_statistic_server(b, nullptr), 34427},
      {"roots null", vlim_engine_builder_add_trusted_roots_pem(b, nullptr), 34439},
      {"roots without certificate",
       vlim_engine_builder_add_trusted_roots_pem(b, "-----BEGIN NOTHING-----\nabc\n"), 34439},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;
  std::size_t records = 0;
  // The comparison adds 1 for a match and 0 otherwise. The prefix stops before any comma, so it
  // takes in all the longer names that begin with InvalidArgument; the total asks for one record
  // per refused call.
  for (const auto& r : log.take()) records += r.text.rfind("Error: InvalidArgument", 0) == 0;
  EXPECT_EQ(records, std::size(cases));
  const EngineConfig config = config_of(b);
  EXPECT_EQ(config.store_path, "/kept/Velaro");
  EXPECT_EQ(config.file_path, "/kept-files/Velaro/file");
  EXPECT_EQ(config.statistic_server, "https://kept.example");
  EXPECT_EQ(config.navi_servers, std::vector<std::string>{"https://kept-navi.example"});
  // The text without a certificate was refused before anything of it was stored.
  EXPECT_EQ(config.trusted_roots_pem, "");
}

TEST(CBuilder, TrustedRootsAddUp) {
  VlimEngineBuilder* b = new_c_builder();
  const std::string first = test_certificates().ca_pem;
  const std::string second = make_test_certificates().ca_pem;
  EXPECT_EQ(vlim_engine_builder_add_trusted_roots_pem(b, first.c_str()), 0);
  EXPECT_EQ(vlim_engine_builder_add_trusted_roots_pem(b, second.c_str()), 0);
  const std::string roots = config_of(b).trusted_roots_pem;
  // Searching for each certificate, not comparing the whole text, leaves the order and any
  // separator between them open.
  EXPECT_NE(roots.find(first), std::string::npos);
  EXPECT_NE(roots.find(second), std::string::npos);
}

TEST(CBuilder, ANullBuilderIsRefusedEverywhere) {
  auto& log = DevLogRecorder::install();
  const char* servers[] = {"https://navi.example"};
  VlimEngine* engine = nullptr;
  // Some calls carry a second bad argument, such as a null path, a count of 0 or area code 9. They
  // must still report the builder, which pins its check as the first one.
  const std::int32_t codes[] = {
      vlim_engine_builder_set_cloud_type(nullptr, 1),
      vlim_engine_builder_set_db_encrypted(nullptr, 1),
      vlim_engine_builder_set_enable_group_call(nullptr, 1),
      vlim_engine_builder_set_enable_reconnect_kick(nullptr, 1),
      vlim_engine_builder_set_store_path(nullptr, nullptr),
      vlim_engine_builder_set_file_path(nullptr, "x"),
      vlim_engine_builder_set_network_env(nullptr, "x"),
      vlim_engine_builder_set_navi_server(nullptr, nullptr, 0),
      vlim_engine_builder_set_navi_server(nullptr, servers, 1),
      vlim_engine_builder_set_statistic_server(nullptr, nullptr),
      vlim_engine_builder_set_area_code(nullptr, 9),
      vlim_engine_builder_add_trusted_roots_pem(nullptr, nullptr),
      vlim_engine_builder_build(nullptr, &engine),
      vlim_destroy_engine_builder(nullptr),
  };
  for (const auto code : codes) EXPECT_EQ(code, VlimEngineError_InvalidArgumentEngineBuilder);
  EXPECT_EQ(engine, nullptr);
  std::size_t records = 0;
  for (const auto& r : log.take()) {
    // With the comma the name must match in full, so a record about another argument is not
    // counted: 14 calls need 14 records.
    records += r.text.rfind("Error: InvalidArgumentEngineBuilder, ", 0) == 0;
  }
  EXPECT_EQ(records, std::size(codes));
}

TEST(CBuilder, CreationIsRefusedWithoutMakingABuilder) {
  auto& log = DevLogRecorder::install();
  // The pointers in record.param lead into the record's own arrays, so the record has to live
  // through the calls, and a field that was set to null can be pointed back at its array.
  CHostRecord record;
  VlimEngineBuilder* builder = nullptr;
  EXPECT_EQ(vlim_create_engine_builder(nullptr, &builder), 34415);
  EXPECT_TRUE(logged(log, 34415));
  record.param.app_key = nullptr;
  EXPECT_EQ(vlim_create_engine_builder(&record.param, &builder), 34105);
  EXPECT_TRUE(logged(log, 34105));
  EXPECT_EQ(builder, nullptr);
  // The record is checked before the out-pointer; ASan finds a builder made
  // for nobody.
  EXPECT_EQ(vlim_create_engine_builder(&record.param, nullptr), 34105);
  // With the app key back in place the missing out-pointer is the one fault left, and its own code
  // can appear.
  record.param.app_key = record.app_key;
  EXPECT_EQ(vlim_create_engine_builder(&record.param, nullptr), 34402);
  EXPECT_TRUE(logged(log, 34402));
}

class CBuilderEngine : public CBuiltEngine {
 protected:
  // Turns the callback form of connect into a returned result, so that a test can check it in
  // line.
  static Result<std::string> connect(VlimEngine* engine) {
    return result_of<Result<std::string>>([&](UniqueFunction<void(Result<std::string>)> done) {
      engine->sync.connect(kFixtureToken, 0, std::move(done));
    });
  }
};

TEST_F(CBuilderEngine, ConnectsOverTlsWithTheHostsRoot) {
  keep_secret(kFixtureToken);
  // The databases of a store keep their writers for the process: a first
  // engine opens them, so that what the second leaves can be told.
  VlimEngine* warm = build(builder_for_servers(true, "trusted"));
  ASSERT_TRUE(connect(warm).has_value());
  ffi::destroy_engine_handle(warm);
  // Taken after the first engine is destroyed, so threads that remain from it belong to the
  // baseline and are not blamed on the second engine.
  const auto before = thread_ids();
  // The same folder name as the first engine, so both use one store and the database writers are
  // already there.
  VlimEngine* engine = build(builder_for_servers(true, "trusted"));
  ASSERT_NE(engine, nullptr);
  const auto user = connect(engine);
  ASSERT_TRUE(user.has_value()) << user.error().name();
  EXPECT_EQ(*user, kFixtureUser);
  EXPECT_TRUE(vmsp.expect(frame_type::kConnect, Millis(10'000)).has_value());
  ffi::destroy_engine_handle(engine);
  // Threads may need a moment to end after the handle is destroyed, so this waits for them; an
  // empty set means that none started since the baseline is left.
  EXPECT_EQ(wait_threads_started_since_end(before), std::set<std::string>{});
}

// The navigation is tried again and again, each handshake refused by the
// engine's certificate check and each attempt recorded as a navigation
// failure; no link connection is made. The connect has no time-out: the
// test waits for what it checks, then ends the connect with a disconnect.
TEST_F(CBuilderEngine, WithoutTheRootTheNavigationFailsItsCertificateCheck) {
  keep_secret(kFixtureToken);
  navi_faulty();  // the refused handshakes are the server's records
  VlimEngine* engine = build(builder_for_servers(false, "untrusted"));
  ASSERT_NE(engine, nullptr);
  // Handed over at once: a failed ASSERT returns from the test body, and the teardown then still
  // destroys the engine.
  keep_engine(engine);
  auto logs = std::make_unique<LogListenerRecords>(engine->sync.context()->logger);
  // The callback holds its own share of the recorder, so a result that arrives after the test body
  // has returned still has a place to go.
  auto user = std::make_shared<CallRecorder<Result<std::string>>>();
  engine->sync.connect(kFixtureToken, 0, [user](Result<std::string> r) { user->callback()(r); });
  EXPECT_TRUE(testing::wait_until([&] { return !navi.errors().empty(); }));
  EXPECT_TRUE(logs->wait_for([](const logging::LogInfo& r) {
    return r.tag == "P-connect_navi-E" && r.content.find("NaviReqFailed") != std::string::npos;
  }));
  auto ended = std::make_shared<CallRecorder<EngineError>>();
  // The pending connect would otherwise go on retrying; the disconnect ends it, and its callback
  // then reports ConnectionCancel, not the certificate failure.
  engine->sync.disconnect(DisconnectMode::NoPush, [ended](EngineError e) { ended->callback()(e); });
  ASSERT_TRUE(ended->first());
  const auto result = user->first();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, Result<std::string>(std::unexpected(EngineError::ConnectionCancel)));
  EXPECT_EQ(vmsp.connection_count(), 0);
  // The errors are the server's view of the refusals: each must speak of the handshake, so a
  // failure at a later stage would not pass.
  for (const auto& error : navi.errors()) {
    EXPECT_NE(error.find("handshake"), std::string::npos) << error;
  }
}

TEST_F(CBuilderEngine, ABuildWithoutSettersWorksInTheWorkingDirectory) {
  // The engine's folders are relative: the working directory stays the
  // test's folder until the engine is gone.
  struct Cwd {
    // Saved when the object is made, which has to come before the change of folder below. The
    // destructor goes back even when an ASSERT leaves the test early.
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } cwd;
  std::filesystem::current_path(dir.path());
  VlimEngine* engine = nullptr;
  // The public build call, not the fixture's build(), so the engine runs without the fixture's
  // waits and clock.
  ASSERT_EQ(vlim_engine_builder_build(new_c_builder(), &engine), 0);
  ASSERT_NE(engine, nullptr);
  const EngineConfig& config = engine->sync.context()->engine_config();
  EXPECT_EQ(config.store_path, "./Velaro");
  EXPECT_EQ(config.file_path, "./Velaro/file");
  EXPECT_EQ(config.navi_servers, BjAreaProfile().get_navi_servers());
  EXPECT_EQ(config.cloud_type, 0);
  // The relative store path was resolved against the test's folder, and the build has already
  // created the directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Velaro"));
  // Destroyed inside the test body, before `cwd` goes out of scope and the relative paths would
  // point elsewhere.
  ffi::destroy_engine_handle(engine);
}

TEST_F(CBuilderEngine, AFailedBuildReleasesTheBuilderAndLeavesTheOutPointer) {
  const auto blocker = dir.path() / "plain-file";
  // A plain file in the middle of the path: no directory can be created below it, so the store
  // cannot be opened.
  std::ofstream(blocker) << "not a folder";
  const std::string store = (blocker / "store").string();

  // The code the engine gives for the same configuration.
  EngineBuilder same(EngineBuilderParam(kFixtureAppKey, Platform::Linux, "c-device",
                                        "com.example.c", "1.0", "model", "maker", "os",
                                        {{"im", "1"}}, "2.0"));
  same.set_store_path(store);
  // Taken from the C++ interface, so the test compares the two interfaces and does not fix a
  // particular number.
  auto expected = EngineAsync::try_new(std::move(same).build_config());
  ASSERT_FALSE(expected.has_value());

  VlimEngineBuilder* b = new_c_builder();
  ASSERT_EQ(vlim_engine_builder_set_store_path(b, store.c_str()), 0);
  // A marker that is never dereferenced. Being neither null nor a real handle, it reveals a failed
  // build that writes null as well as one that writes a handle.
  auto* const untouched = reinterpret_cast<VlimEngine*>(0x1);
  VlimEngine* engine = untouched;
  const auto before = thread_ids();
  // The builder is consumed by a failed build too, so the test does not destroy it afterwards.
  const std::int32_t code = vlim_engine_builder_build(b, &engine);
  EXPECT_NE(code, 0);
  EXPECT_EQ(code, ffi::to_c_error(expected.error()));
  EXPECT_EQ(engine, untouched);
  // A failed build must not leave threads behind either.
  EXPECT_EQ(threads_started_since(before), std::set<std::string>{});
}

TEST_F(CBuilderEngine, ABuildWithoutOutPointerBuildsNothing) {
  auto& log = DevLogRecorder::install();
  // A complete configuration, so the missing out-pointer is the sole reason for the refusal.
  VlimEngineBuilder* b = builder_for_servers(true, "nobody");
  const auto before = thread_ids();
  EXPECT_EQ(vlim_engine_builder_build(b, nullptr), VlimEngineError_InvalidArgumentEngineSync);
  EXPECT_TRUE(logged(log, VlimEngineError_InvalidArgumentEngineSync));
  EXPECT_EQ(threads_started_since(before), std::set<std::string>{});
  // A build would have created its store folder here; its absence shows that the call was refused
  // before any engine was set up.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nobody"));
}

TEST_F(CBuilderEngine, TwoEnginesAtOnce) {
  keep_secret(kFixtureToken);
  // The engines share the app key and the token but have separate store folders, "one" and "two".
  VlimEngine* first = build(builder_for_servers(true, "one"));
  VlimEngine* second = build(builder_for_servers(true, "two"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both connect before either is destroyed, so the two are live and connected at the same time.
  EXPECT_TRUE(connect(first).has_value());
  EXPECT_TRUE(connect(second).has_value());
  // The first engine goes while the second is still connected, so its end must not depend on being
  // the last one.
  ffi::destroy_engine_handle(first);
  ffi::destroy_engine_handle(second);
}

}  // namespace
}  // namespace vlim::test
