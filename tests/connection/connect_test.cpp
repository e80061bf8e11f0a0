#include "engine/src/module/connection/connect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "tests/connection/connect_test_base.h"
#include "tests/support/full_disk.h"

namespace vlim::testing {
namespace {

using test::ConnectAnswer;
using test::NaviAnswer;
using test::NaviReply;
using test::ReceivedFrame;

const ConnectionStatus kTimedOut =
    ConnectionStatus::disconnected(DisconnectError::ConnectionTimeout);

// Longer than the one-second time-out of the tests, by a margin a loaded
// machine keeps.
constexpr Millis kPastTimeout{2'500};

TEST_F(ConnectTest, TokenLengthIsCheckedBeforeAnyTask) {
  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (const auto& test : {Case{0, false}, Case{257, false}, Case{256, true}}) {
    SCOPED_TRACE(test.length);
    rebuild_hooked();
    const std::string token(test.length, 't');
    if (!token.empty()) record_account(token);  // the secret scan looks for it
    cache_token("earlier");
    const ConnectionStatus before = status();
    const auto got = connect_now(token);
    if (!test.accepted) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), EngineError::InvalidArgumentToken);
      EXPECT_EQ(status(), before);
      EXPECT_EQ(cached_token(), "earlier");
      EXPECT_EQ(navi.calls().size(), 0u);
      continue;
    }
    ASSERT_TRUE(got) << got.error().name();
    EXPECT_EQ(*got, kUser);
    const auto connect = vmsp.expect(test::frame_type::kConnect, 60s);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->token, token);
    EXPECT_EQ(cached_token(), token);
  }
  const auto records = record_texts(log);
  const auto refusals = std::count_if(records.begin(), records.end(), [](const std::string& t) {
    return t.find("invalid 'token' length: ") != std::string::npos;
  });
  EXPECT_EQ(refusals, 2);
}

// The whole way from the host's connect over the navigation service (HTTPS)
// and the link (TLS) to the callback.
TEST_F(ConnectTest, ConnectsEndToEndAndReportsVersionsAfterThePulls) {
  const auto tls_port = vmsp.listen(test::VmspTestServer::Behavior::Tls);
  navi.answer_all(NaviReply::ok(NaviAnswer{}.server(tls_port, 2, 1)));
  // The protocol-send hook counts hand-overs to the link: the callback sees
  // the pulls and the report handed over.
  auto handed = std::make_shared<std::atomic<int>>(0);
  run_value(rt,
            [](std::shared_ptr<EngineContext> e,
               std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<bool> {
              co_await e->status_manager().set_cmp_send_listener([n](std::int32_t) { ++*n; });
              co_return true;
            }(engine, handed));
  auto calls = std::make_shared<Calls>();
  auto handed_at_callback = std::make_shared<int>(-1);
  ConnectCallback callback = [calls, handed, handed_at_callback](Result<std::string> r) {
    *handed_at_callback = handed->load();
    recording(calls)(std::move(r));
  };
  run_value(rt, start_connect(engine, kToken, 30, std::move(callback)));
  const auto user = result(calls);
  ASSERT_TRUE(user) << user.error().name();
  EXPECT_EQ(*user, kUser);
  EXPECT_EQ(*handed_at_callback, 3);

  const auto connect = vmsp.expect(test::frame_type::kConnect, 60s);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->token, kToken);
  EXPECT_TRUE(vmsp.wait_query_topics({"pullSeAtts", "pullMsg", "reportsdk"}, 60s));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  pb::PbKvRequest report;
  ASSERT_TRUE(report.ParseFromArray(sent[0].body.data(), static_cast<int>(sent[0].body.size())));
  EXPECT_EQ(report.key(), "{}");  // no SDK versions configured
  EXPECT_EQ(report.value(), "1.0");
  EXPECT_EQ(status(), kConnected);
  EXPECT_EQ(cached_token(), kToken);

  const auto kv = read_file(std::filesystem::path(store_path) / "global.kv");
  EXPECT_NE(kv.find(std::string("index.") + kAppKey + "." + kUser), std::string::npos);
  EXPECT_NE(kv.find(kUser), std::string::npos);

  // A push on the new link is acknowledged.
  pb::PbMessage message;
  message.set_sender_id("bob");
  message.set_conversation_type(1);
  message.set_object_name("VL:TxtMsg");
  message.set_content(R"({"content":"hi"})");
  message.set_send_time(kNow);
  message.set_attr_status(0);
  message.set_msg_uid("pushed-1");
  const std::string body = message.SerializeAsString();
  vmsp.push({.topic = "s_msg",
             .target_id = kUser,
             .message_id = 77,
             .body = test::Bytes(body.begin(), body.end())});
  const auto ack = vmsp.expect(test::frame_type::kPublishAck, 60s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message_id, 77);
}

TEST_F(ConnectTest, TimeOutBeforeConnectedEndsTheConnect) {
  struct Case {
    std::string name;
    Millis first_backoff;
    Millis connect_answer_delay;
    bool link_opened;
  };
  const std::vector<Case> cases = {
      {"during the back-off", kPastTimeout, Millis{0}, false},
      {"while the server holds the Connect answer", Millis{1}, kPastTimeout, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto times = short_times();
    times.connect_backoff = {test.first_backoff};
    rebuild_hooked({}, times);
    cache_navi(kNow);  // no navigation request: the attempt reaches the link at once
    vmsp.on_connect(ConnectAnswer{.delay = test.connect_answer_delay});
    const int connections = vmsp.connection_count();
    cache_token("earlier");
    const auto got = connect_now(kToken, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::ConnectionTimeout) << got.error().name();
    EXPECT_EQ(heard_until(kTimedOut).back(), kTimedOut);
    EXPECT_EQ(status(), kTimedOut);
    EXPECT_EQ(cached_token(), std::nullopt);
    if (test.link_opened) {
      // The connect released the link it had opened (a machine too busy to
      // open it within the second leaves nothing to release).
      if (vmsp.connection_count() > connections) {
        EXPECT_TRUE(vmsp.wait_closed(connections + 1, 60s));
      }
    } else {
      EXPECT_EQ(vmsp.connection_count(), connections);
    }
    vmsp.on_connect(ConnectAnswer{});
    forget();
  }
}

TEST_F(ConnectTest, TimeOutOfZeroNeverExpires) {
  vmsp.on_connect(ConnectAnswer{.delay = kPastTimeout});
  const auto got = connect_now(kToken, 0);
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, kUser);
}

TEST_F(ConnectTest, TimeOutAfterConnectedHasNoEffect) {
  // Cached navigation data keeps the way to Connected well inside the time-out.
  cache_navi(kNow);
  auto stalled = stall_rejoin();
  auto calls = start(kToken, 3);
  EXPECT_EQ(heard_until(kConnected).back(), kConnected);
  std::this_thread::sleep_for(Millis{4'000});
  stalled.reset();
  const auto got = result(calls);
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, kUser);
  EXPECT_EQ(status(), kConnected);
  EXPECT_EQ(cached_token(), kToken);
  EXPECT_TRUE(vmsp.wait_query_topics({"pullSeAtts", "pullMsg", "reportsdk"}, 60s));
}

TEST_F(ConnectTest, TimeSpentWaitingForTheLockIsNotCounted) {
  auto held = hold_lock();
  // The connect that follows needs no navigation request, so it fits in
  // its time-out even on a busy machine; the wait for the lock does not.
  cache_navi(kNow);
  auto calls = start(kToken, 3);
  std::this_thread::sleep_for(Millis{4'000});
  EXPECT_EQ(connects().size(), 0u);
  held->reset();
  const auto got = result(calls);
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, kUser);
}

TEST_F(ConnectTest, ConnectWhileConnectedKeepsTheLink) {
  ASSERT_TRUE(connect_now());
  ASSERT_TRUE(vmsp.wait_query_topics({"pullSeAtts", "pullMsg", "reportsdk"}, 60s));
  const auto again = connect_now();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EngineError::ConnectionExists);
  EXPECT_EQ(status(), kConnected);
  EXPECT_EQ(cached_token(), kToken);
  EXPECT_EQ(vmsp.connection_count(), 1);
  EXPECT_FALSE(vmsp.wait_closed(1, Millis{200}));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ConnectTest, SecondConnectWaitsForTheFirst) {
  vmsp.on_connect(ConnectAnswer{.delay = Millis{300}});
  auto order = std::make_shared<Calls>();
  auto first = start();
  auto second = start();
  const auto a = result(first);
  const auto b = result(second);
  ASSERT_TRUE(a) << a.error().name();
  ASSERT_FALSE(b);
  // The second ran once the first had ended: it found the link up.
  EXPECT_EQ(b.error(), EngineError::ConnectionExists);
  EXPECT_TRUE(tagged("P-connect_cancelled-S").empty());
  EXPECT_EQ(connects().size(), 1u);
}

TEST_F(ConnectTest, CancelEndsTheConnect) {
  {
    SCOPED_TRACE("during navigation: the token is cleared");
    navi.answer_all(NaviReply::silent());
    navi_faulty_ = true;  // the held request is abandoned by the client
    cache_token("earlier");
    auto calls = start();
    ASSERT_TRUE(navi.wait_calls(1, 60s));
    cancel();
    const auto got = result(calls);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::ConnectionCancel);
    EXPECT_EQ(contents("P-connect_cancelled-S"),
              std::vector<std::string>{R"({"code":"ConnectionCancel"})"});
    EXPECT_EQ(cached_token(), std::nullopt);
    EXPECT_EQ(vmsp.connection_count(), 0);
  }
  {
    SCOPED_TRACE("once Connected: the token is kept");
    rebuild_hooked();
    navi.answer_all(NaviReply::ok(NaviAnswer{}.server(vmsp_port, 1, 1)));
    forget();
    cache_token("earlier");
    auto stalled = stall_rejoin();
    auto calls = start();
    EXPECT_EQ(heard_until(kConnected).back(), kConnected);
    cancel();
    const auto got = result(calls);
    stalled.reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::ConnectionCancel);
    EXPECT_EQ(status(), kConnected);
    EXPECT_EQ(cached_token(), "earlier");
  }
}

TEST_F(ConnectTest, CancelWhileWaitingForTheLockEndsTheConnect) {
  auto held = hold_lock();
  auto calls = start();
  cancel();  // no run has stored its cancel signal yet
  held->reset();
  const auto got = result(calls);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::ConnectionCancel);
  EXPECT_EQ(navi.calls().size(), 0u);
  EXPECT_EQ(vmsp.connection_count(), 0);
  // A connect asked for after the cancel runs.
  const auto next = connect_now();
  ASSERT_TRUE(next) << next.error().name();
}

TEST_F(ConnectTest, LoginCacheThatCannotBeWrittenAfterConnected) {
  vmsp.on_connect([this](const ReceivedFrame&) {
    const auto file = std::filesystem::path(store_path) / "global.kv";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "in-the-way");
    return ConnectAnswer{};
  });
  const auto got = connect_now();
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, kUser);
  EXPECT_EQ(cached_token(), kToken);
  EXPECT_TRUE(vmsp.wait_query_topics({"pullSeAtts", "pullMsg", "reportsdk"}, 60s));
}

// The store folder's disk is full: neither the caches a connect writes (the
// navigation answer, the login cache) nor a new user database can be
// written. A link lost while the user's database is open comes back up; a
// connect that has to open the database ends at once, after one Connect,
// with the store's own code.
TEST_F(ConnectTest, StoreFolderWithAFullDisk) {
  const auto fill = [this] { return std::make_unique<test::FullDisk>(store_path); };
  {
    SCOPED_TRACE("the user's database is open: the lost link comes back up");
    const int first = vmsp.connection_count() + 1;
    ASSERT_TRUE(result(start()));
    EXPECT_EQ(heard_until(kConnected).back(), kConnected);
    ASSERT_TRUE(vmsp.wait_query_topics({"pullSeAtts", "pullMsg", "reportsdk"}, 60s, first));
    const auto disk = fill();
    vmsp.close(first);
    EXPECT_EQ(heard_until(kConnected),
              (std::vector<ConnectionStatus>{kIdle, kConnecting, kConnected}));
    EXPECT_EQ(connects().size(), 2u);
    EXPECT_EQ(open_user(), kUser);
  }
  {
    SCOPED_TRACE("the user's database has to be opened: the connect ends at once");
    rebuild_hooked();
    const auto disk = fill();
    const auto before = connects().size();
    const auto got = connect_now(kToken, 5);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == EngineError::DatabaseOpenFailed ||
                got.error() == EngineError::DatabaseIOError)
        << got.error().name();
    EXPECT_EQ(connects().size(), before + 1);
    EXPECT_EQ(status(), ConnectionStatus::disconnected(DisconnectError::DatabaseOpenFailed));
    EXPECT_EQ(open_user(), std::nullopt);
    EXPECT_GE(disk->refused(), 1u);
  }
}

TEST_F(ConnectTest, EngineDroppedDuringBackOffCallsBackOnce) {
  auto times = short_times();
  times.connect_backoff = {Millis{600'000}};
  rebuild_hooked({}, times);
  auto calls = std::make_shared<Calls>();
  {
    Runtime own(2);
    run_value(own, start_connect(engine, kToken, 0, recording(calls)));
    // The task waits in its first back-off once the loop set Connecting.
    EXPECT_EQ(heard_until(kConnecting).back(), kConnecting);
    own.stop();
  }
  std::lock_guard lock(calls->mutex);
  ASSERT_EQ(calls->results.size(), 1u);
  ASSERT_FALSE(calls->results[0]);
  EXPECT_EQ(calls->results[0].error(), EngineError::EngineDropped);
}

}  // namespace
}  // namespace vlim::testing
