// A media message sent end to end: stored, its 12 MiB file uploaded to the
// first store of the navigation data (s3rver, in parts), its URL asked for,
// then published; the row holds the URL and SENT. And a larger one under
// way when its user logs out, by the login's end alone and by the host's
// disconnect itself: cut by the logout, 30001, its row FAILED.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sql/connection.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/media_send/upload_fixture.h"
#include "tests/request/request_test_util.h"
#include "tests/upload/upload_test_util.h"

namespace vlim::test {
namespace {

// What a send told: its progress and its results, in order.
struct Heard : std::enable_shared_from_this<Heard> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> progress;
  std::vector<std::pair<EngineError, MessageBox>> results;

  SendCallbacks callbacks() {
    SendCallbacks out;
    out.progress = [self = shared_from_this()](MessageBox, std::uint8_t percent) {
      {
        std::lock_guard lock(self->mutex);
        self->progress.push_back(percent);
      }
      self->changed.notify_all();
    };
    out.result = [self = shared_from_this()](EngineError code, MessageBox m) {
      {
        std::lock_guard lock(self->mutex);
        self->results.emplace_back(code, std::move(m));
      }
      self->changed.notify_all();
    };
    return out;
  }
};

class SendMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_s3rver(); }
  static void TearDownTestSuite() { stop_s3rver(); }
  void TearDown() override { EXPECT_TRUE(e.fx.server.no_errors()); }

  UploadEngine e;
};

TEST_F(SendMedia, FileGoesToTheStoreThenToThePeer) {
  e.fx.server.on_query("qnTkn", [](const ReceivedFrame&) { return store_token(); });
  e.fx.server.on_query("minioUrl", url_answer("https://cdn.example/big.bin"));
  e.fx.server.on_publish("ppMsgP", Answer{});
  e.set_stores({{"minio", s3rver().host(), 1}});
  const std::size_t size = 12 * 1024 * 1024;
  const std::string path = e.dir.file("big.bin");
  write_file(path, testing::pattern_bytes(size));
  auto message = file_message(path, "big.bin");
  message.message_id = 0;

  auto heard = std::make_shared<Heard>();
  e.fx.runtime.run(
      message::send_message(e.fx.engine, std::move(message), std::nullopt, heard->callbacks()));
  {
    std::unique_lock lock(heard->mutex);
    ASSERT_TRUE(heard->changed.wait_for(lock, kWait, [&] { return !heard->results.empty(); }));
    EXPECT_EQ(heard->results[0].first, EngineError::Success);
  }
  const std::int64_t id = heard->results[0].second.message_id;
  ASSERT_GE(id, 1);

  std::vector<std::string> topics;
  std::string key;
  for (const auto& frame : e.fx.server.frames()) {
    if (frame.topic.empty()) continue;
    topics.push_back(frame.topic);
    if (frame.topic == "qnTkn" && key.empty()) {
      key = read_body<pb::PbGetUploadTokenRequest>(frame).file_name();
    }
  }
  // Tokens (one for the upload, one per part), the URL, then the publish.
  ASSERT_GE(topics.size(), 3u);
  EXPECT_EQ(topics[topics.size() - 2], "minioUrl");
  EXPECT_EQ(topics.back(), "ppMsgP");
  for (std::size_t i = 0; i + 2 < topics.size(); ++i) EXPECT_EQ(topics[i], "qnTkn");
  EXPECT_TRUE(s3rver_object(key) == testing::pattern_bytes(size));

  std::optional<MessageBox> row;
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine, std::int64_t id,
                      std::optional<MessageBox>* out) -> asio::awaitable<void> {
    *out = (co_await engine->db_agent().for_host_call().get_message_by_id(id)).value();
  }(e.fx.engine, id, &row));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sent_status, SentStatus::SENT);
  EXPECT_EQ(row->content.content().get_media_url(), "https://cdn.example/big.bin");

  std::lock_guard lock(heard->mutex);
  ASSERT_FALSE(heard->progress.empty());
  EXPECT_EQ(heard->progress.back(), 100);
  for (std::size_t i = 1; i < heard->progress.size(); ++i) {
    EXPECT_GT(heard->progress[i], heard->progress[i - 1]);
  }
}

// The engine's own upload of a large file to s3rver, under way: the login
// it belongs to, and what its send tells.
struct UploadUnderWay {
  std::shared_ptr<UserLogin> login;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

UploadUnderWay start_large_upload(UploadEngine& e) {
  e.fx.server.on_query("qnTkn", [](const ReceivedFrame&) { return store_token(); });
  e.fx.server.on_query("minioUrl", url_answer("https://cdn.example/big.bin"));
  e.fx.server.on_publish("ppMsgP", Answer{});
  e.set_stores({{"minio", s3rver().host(), 1}});
  const std::size_t size = 24 * 1024 * 1024;
  const std::string path = e.dir.file("big.bin");
  write_file(path, testing::pattern_bytes(size));
  auto message = file_message(path, "big.bin");
  message.message_id = 0;

  UploadUnderWay upload;
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine,
                      std::shared_ptr<UserLogin>* out) -> asio::awaitable<void> {
    *out = co_await engine->db_agent().login();
  }(e.fx.engine, &upload.login));
  EXPECT_TRUE(upload.login);
  e.fx.runtime.run(message::send_message(e.fx.engine, std::move(message), std::nullopt,
                                         upload.heard->callbacks()));
  std::unique_lock lock(upload.heard->mutex);
  EXPECT_TRUE(upload.heard->changed.wait_for(lock, kWait, [&] {
    return !upload.heard->progress.empty() || !upload.heard->results.empty();
  }));
  EXPECT_TRUE(upload.heard->results.empty()) << "the upload ended before the logout";
  return upload;
}

// The send the logout cut is told 30001 at once and its row is FAILED, the
// upload stops (the store never completes the object), nothing is
// published, and the login's sends are over at once, so the close of its
// files, which the next login's open waits for, is not held.
void expect_cut_by_the_logout(UploadEngine& e, UploadUnderWay& upload) {
  {
    std::unique_lock lock(upload.heard->mutex);
    ASSERT_TRUE(upload.heard->changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return !upload.heard->results.empty(); }));
    ASSERT_EQ(upload.heard->results.size(), 1u);
    EXPECT_EQ(upload.heard->results[0].first, EngineError::ConnectionClosed)
        << upload.heard->results[0].first.name();
    ASSERT_FALSE(upload.heard->progress.empty());
    EXPECT_LT(upload.heard->progress.back(), 100);
  }
  bool idle = false;
  e.fx.runtime.run([](std::shared_ptr<UserLogin> login, bool* out) -> asio::awaitable<void> {
    *out = co_await login->wait_sends(Millis{2'000});
  }(upload.login, &idle));
  EXPECT_TRUE(idle);

  // The row as the next open finds it, before its repair: the login's
  // files close first.
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine,
                      std::shared_ptr<UserLogin> login) -> asio::awaitable<void> {
    co_await engine->db_agent().close_left(std::move(login));
  }(e.fx.engine, upload.login));
  const std::int64_t id = upload.heard->results[0].second.message_id;
  ASSERT_GE(id, 1);
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(e.fx.store.path())) {
    if (entry.path().filename() == kPlainDbFileName) file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  auto db = common::sql::Connection::open(file.string(), {});
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  auto status =
      db->query_one<std::int32_t>("SELECT `send_status` FROM `vlt_message` WHERE `id` = ?", id);
  ASSERT_TRUE(status.has_value()) << status.error().debug();
  EXPECT_EQ(*status, static_cast<std::int32_t>(SentStatus::FAILED));

  // Given time to go on, the upload does not: the store holds no object of
  // it, and nothing was published.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string key;
  for (const auto& frame : e.fx.server.frames()) {
    EXPECT_NE(frame.type, frame_type::kPublish) << frame.topic;
    if (frame.topic == "qnTkn" && key.empty()) {
      key = read_body<pb::PbGetUploadTokenRequest>(frame).file_name();
    }
  }
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(s3rver_object(key), "<GET failed: 404>");
}

// The logout, as the send meets it: its login ends.
TEST_F(SendMedia, ALogoutStopsTheUploadUnderWay) {
  auto upload = start_large_upload(e);
  ASSERT_TRUE(upload.login);
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine) -> asio::awaitable<void> {
    (void)co_await engine->db_agent().leave();
  }(e.fx.engine));
  expect_cut_by_the_logout(e, upload);
}

// Holds the user's database for `hold` (a long statement): a logout's end of
// its login, which takes the database from under every reader, waits for it.
asio::awaitable<void> hold_database(std::shared_ptr<EngineContext> engine, Millis hold,
                                    std::shared_ptr<std::promise<void>> holding) {
  DbAgent::Statement<void> statement =
      [hold, holding](const DbSqlite&) -> asio::awaitable<DbResult<void>> {
    holding->set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
    co_return DbResult<void>{};
  };
  (void)co_await engine->db_agent().for_host_call().run(std::move(statement));
}

class SendMediaDisconnect : public SendMedia, public ::testing::WithParamInterface<int> {};

// The host's disconnect itself: the status goes to Disconnecting at once,
// which the link refuses every later query for (an upload's signing among
// them), and the login ends a while later, once the database is free. The
// upload is cut by the logout, 30001, however long that while lasts.
TEST_P(SendMediaDisconnect, TheUploadUnderWayIsCutByTheLogout) {
  const Millis before_login_end{GetParam()};
  auto upload = start_large_upload(e);
  ASSERT_TRUE(upload.login);
  if (before_login_end.count() > 0) {
    auto holding = std::make_shared<std::promise<void>>();
    auto held = holding->get_future();
    e.fx.runtime.spawn(hold_database(e.fx.engine, before_login_end, holding));
    ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
  }
  bool answered = false;
  e.fx.runtime.run(
      [](std::shared_ptr<EngineContext> engine, bool* answered) -> asio::awaitable<void> {
        co_await EngineAsync(std::move(engine)).disconnect(DisconnectMode::NoPush, [answered] {
          *answered = true;
        });
      }(e.fx.engine, &answered));
  expect_cut_by_the_logout(e, upload);
  EXPECT_EQ(e.fx.status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
}

INSTANTIATE_TEST_SUITE_P(StatusChangeBeforeTheLoginsEnd, SendMediaDisconnect,
                         ::testing::Values(0, 5, 20, 50, 200, 500, 1'000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace vlim::test
