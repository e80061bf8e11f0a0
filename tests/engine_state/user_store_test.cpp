#include "engine/src/store/user_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using testing::Runtime;

TEST(UserStore, EveryOperationOnAClosedStoreFailsWithARecord) {
  auto& log = test::DevLogRecorder::install();
  Runtime rt(1);
  UserStore store;
  using Getter = asio::awaitable<Result<std::int64_t>> (UserStore::*)();
  const std::vector<Getter> getters{
      &UserStore::get_pull_message_send_time,      &UserStore::get_pull_message_recv_time,
      &UserStore::get_pull_message_broadcast_time, &UserStore::get_conversation_status_sync_time,
      &UserStore::get_user_setting_sync_time,      &UserStore::get_connection_last_pong_time};
  for (const auto getter : getters) {
    EXPECT_EQ(rt.run((store.*getter)()), std::unexpected(EngineError::KvStoreNotOpened));
    const auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_TRUE(records[0].text.starts_with("Error: KvStoreNotOpened, ")) << records[0].text;
  }
  EXPECT_EQ(rt.run(store.set_pull_message_send_time(1)),
            std::unexpected(EngineError::KvStoreNotOpened));
  EXPECT_EQ(log.take().size(), 1u);
  rt.run(store.set_conversation_status_sync_time(5));
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(UserStore, CursorsReadZeroUntilWrittenAndSurviveReopening) {
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  ASSERT_TRUE(rt.run(store.try_open(dir.path() / "app" / "user")));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 0);
  ASSERT_TRUE(rt.run(store.set_pull_message_recv_time(42)));
  ASSERT_TRUE(rt.run(store.set_connection_last_pong_time(-3)));
  rt.run(store.close());
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()),
            std::unexpected(EngineError::KvStoreNotOpened));
  ASSERT_TRUE(rt.run(store.try_open(dir.path() / "app" / "user")));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 42);
  EXPECT_EQ(rt.run(store.get_connection_last_pong_time()), -3);
  EXPECT_EQ(rt.run(store.get_pull_message_send_time()), 0);
}

TEST(UserStore, WaitingCallbacksRunOnceWithTheNextSyncTime) {
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  ASSERT_TRUE(rt.run(store.try_open(dir.path())));
  rt.run(store.set_conversation_status_sync_time(100));

  std::vector<std::pair<char, std::int64_t>> calls;
  // Behind the stored time: called at once with the stored time.
  rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'a', t});
      },
      50));
  EXPECT_EQ(calls, (std::vector<std::pair<char, std::int64_t>>{{'a', 100}}));

  // Equal to it: waits for the next stored time, in registration order.
  rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'b', t});
      },
      100));
  rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'c', t});
      },
      100));
  EXPECT_EQ(calls.size(), 1u);
  rt.run(store.set_conversation_status_sync_time(130));
  rt.run(store.set_conversation_status_sync_time(170));
  EXPECT_EQ(calls,
            (std::vector<std::pair<char, std::int64_t>>{{'a', 100}, {'b', 130}, {'c', 130}}));
  EXPECT_EQ(rt.run(store.get_conversation_status_sync_time()), 170);

  // A sync time that cannot be stored releases nobody.
  rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'e', t});
      },
      170));
  std::filesystem::remove(dir.path() / "user.kv");
  std::filesystem::create_directories(dir.path() / "user.kv" / "x");
  rt.run(store.set_conversation_status_sync_time(180));
  EXPECT_EQ(calls.size(), 3u);
  std::filesystem::remove_all(dir.path() / "user.kv");
  rt.run(store.set_conversation_status_sync_time(190));
  EXPECT_EQ(calls.back(), (std::pair<char, std::int64_t>{'e', 190}));

  // Registered while closed: kept for the next user's stored time.
  rt.run(store.close());
  rt.run(store.register_conv_status_sync_cb([&](std::int64_t t) { calls.push_back({'d', t}); }, 0));
  test::TempDir next_user;
  ASSERT_TRUE(rt.run(store.try_open(next_user.path())));
  rt.run(store.set_conversation_status_sync_time(7));
  EXPECT_EQ(calls.back(), (std::pair<char, std::int64_t>{'d', 7}));
}

}  // namespace
}  // namespace vlim
