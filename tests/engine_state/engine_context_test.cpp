#include "engine/src/engine_context/engine_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include <unistd.h>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/db_log.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

EngineConfig config_at(const fs::path& store, std::string app_key, Platform platform) {
  EngineConfig config;
  config.builder_param.app_key = std::move(app_key);
  config.builder_param.platform = platform;
  config.builder_param.device_manufacturer = "Maker";
  config.builder_param.device_model = "Model-1";
  config.builder_param.os_version = "14.2";
  config.store_path = store.string();
  return config;
}

std::size_t entries_of(const char* dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(EngineContext, BuildsEveryPartAndDescribesTheDevice) {
  TempDir dir;
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(2);
  auto made = EngineContext::try_new(config_at(dir.path() / "Velaro", "ctx-app", Platform::MacOS));
  ASSERT_TRUE(made);
  auto& ctx = **made;
  EXPECT_TRUE(fs::is_directory(dir.path() / "Velaro"));  // global.kv and the log database
  EXPECT_TRUE(ctx.message_context.is_inner_message("VL:TxtMsg"));
  EXPECT_EQ(ctx.get_device_info_for_log(), "Maker|Model-1|14.2");
  // No network reported yet: an empty network text.
  EXPECT_EQ(rt.run(ctx.get_device_info()), "PC-Maker|Model-1|14.2|||");
  rt.run(ctx.env().set_network_type(NetworkType::Wifi));
  EXPECT_EQ(rt.run(ctx.get_device_info()), "PC-Maker|Model-1|14.2|Wifi||");

  // "<pid>_<13-digit ms>_<0..9999>"
  const auto stamp = EngineContext::make_session_stamp();
  const auto first = stamp.find('_');
  const auto second = stamp.find('_', first + 1);
  ASSERT_NE(second, std::string::npos) << stamp;
  EXPECT_EQ(stamp.substr(0, first), std::to_string(::getpid()));
  EXPECT_EQ(second - first - 1, 13u) << stamp;
  const auto random = stamp.substr(second + 1);
  EXPECT_TRUE(!random.empty() && random.size() <= 4 && (random == "0" || random[0] != '0'))
      << stamp;
  EXPECT_EQ(random.find_first_not_of("0123456789"), std::string::npos) << stamp;
}

TEST(EngineContext, AndroidDeviceInfoNamesThePlatform) {
  TempDir dir;
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(1);
  auto made = EngineContext::try_new(config_at(dir.path(), "ctx-app", Platform::Android));
  ASSERT_TRUE(made);
  EXPECT_EQ(rt.run((*made)->get_device_info()), "Android-Maker|Model-1|14.2|||");
}

// A failed build starts no thread and keeps no file open: with the global
// key/value file failing (the log database of the app key is shared by the
// process: opened first so that what the build leaves can be told apart),
// and with the log database itself failing, before anything else is made.
TEST(EngineContext, FailedBuildLeavesNoThreadOrFileBehind) {
  struct Case {
    const char* app_key;
    bool log_db_open_before;
    EngineError expected;
  };
  for (const Case& c : {Case{"ctx-fail-app", true, EngineError::KvStoreOpenFailed},
                        Case{"ctx-logdb-fail-app", false, EngineError::DatabaseOpenFailed}}) {
    SCOPED_TRACE(c.app_key);
    TempDir dir;
    if (c.log_db_open_before) {
      ASSERT_TRUE(logging::DBLog::try_open(c.app_key, dir.path().string(), false, ""));
    }
    std::ofstream(dir.path() / "blocker") << "a file where the store folder should go";
    const auto threads = test::thread_ids();
    const std::size_t files = entries_of("/proc/self/fd");
    auto made = EngineContext::try_new(
        config_at(dir.path() / "blocker" / "Velaro", c.app_key, Platform::Linux));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.expected);
    EXPECT_TRUE(test::threads_started_since(threads).empty());
    EXPECT_EQ(entries_of("/proc/self/fd"), files);
  }
}

// The last reference to an engine held by a job of the engine's own blocking
// pool (as statements that rebuild messages hold it), and let go inside the
// job itself: the pool cannot wait for the job that destroys it, yet nothing
// hangs and every thread the engine started ends.
TEST(EngineContext, LastReferenceDroppedInsideItsOwnBlockingPool) {
  TempDir dir;
  // The log database of the app key stays for the process: opened first.
  ASSERT_TRUE(logging::DBLog::try_open("ctx-drop-app", dir.path().string(), false, ""));
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "let go inside the job" : "held by the job");
    testing::Runtime rt(1);
    const auto threads = test::thread_ids();
    auto made = EngineContext::try_new(config_at(dir.path(), "ctx-drop-app", Platform::Linux));
    ASSERT_TRUE(made);
    BlockingPool& pool = (*made)->blocking();
    auto done = rt.start(run_blocking(pool, [inside, engine = std::move(*made)]() mutable {
      if (inside) engine.reset();
      return true;
    }));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // Before the runtime goes: a pool thread may still be waking it.
    EXPECT_EQ(test::wait_threads_started_since_end(threads), std::set<std::string>{});
  }
}

TEST(EngineContext, StorableMessagesOfPullAnswers) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(2);
  test::TestUserDb t;
  auto& ctx = *t.engine;
  EXPECT_TRUE(rt.run(ctx.check_msg_storable(test::text_message("peer", "hi"), nullptr)));
  auto command = test::text_message("peer", "hi");
  command.content.msg_type().flag = MessageFlag::None;
  EXPECT_FALSE(rt.run(ctx.check_msg_storable(command, nullptr)));

  auto service = test::text_message("svc", "hi");
  service.conv_type = ConversationType::AppPublicService;
  // Not before the accounts have been synchronised; then only with the
  // account stored (no open database counts as not stored).
  EXPECT_FALSE(rt.run(ctx.check_msg_storable(service, nullptr)));
  ctx.env().set_public_service_synced(true);
  EXPECT_FALSE(rt.run(ctx.check_msg_storable(service, nullptr)));
  ASSERT_TRUE(rt.run(ctx.db_agent().try_open(t.engine, t.app_folder().string(), "u")));
  TableUser account;
  account.target_id = "svc";
  account.conv_type = 7;
  ASSERT_TRUE(rt.run(ctx.db_agent().for_host_call().insert_public_services({account})));
  EXPECT_TRUE(rt.run(ctx.check_msg_storable(service, nullptr)));
  rt.run(ctx.db_agent().close());
}

}  // namespace
}  // namespace vlim
