// A media message sent end to end: stored, its 12 MiB file uploaded to the
// first store of the navigation data (s3rver, in parts), its URL asked for,
// then published; the row holds the URL and SENT.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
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
    *out = (co_await engine->db_agent().get_message_by_id(id)).value();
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

// The engine's own upload of a large file, under way when its login logs
// out: the send is told 30001 at once and its row is FAILED, the upload
// stops (the store never completes the object), nothing is published, and
// the login's sends are over at once, so the close of its files, which the
// next login's open waits for, is not held.
TEST_F(SendMedia, ALogoutStopsTheUploadUnderWay) {
  e.fx.server.on_query("qnTkn", [](const ReceivedFrame&) { return store_token(); });
  e.fx.server.on_query("minioUrl", url_answer("https://cdn.example/big.bin"));
  e.fx.server.on_publish("ppMsgP", Answer{});
  e.set_stores({{"minio", s3rver().host(), 1}});
  const std::size_t size = 24 * 1024 * 1024;
  const std::string path = e.dir.file("big.bin");
  write_file(path, testing::pattern_bytes(size));
  auto message = file_message(path, "big.bin");
  message.message_id = 0;

  std::shared_ptr<UserLogin> login;
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine,
                      std::shared_ptr<UserLogin>* out) -> asio::awaitable<void> {
    *out = co_await engine->db_agent().login();
  }(e.fx.engine, &login));
  ASSERT_TRUE(login);

  auto heard = std::make_shared<Heard>();
  e.fx.runtime.run(
      message::send_message(e.fx.engine, std::move(message), std::nullopt, heard->callbacks()));
  {
    std::unique_lock lock(heard->mutex);
    ASSERT_TRUE(heard->changed.wait_for(
        lock, kWait, [&] { return !heard->progress.empty() || !heard->results.empty(); }));
    ASSERT_TRUE(heard->results.empty()) << "the upload ended before the logout";
  }
  // The logout, as the send meets it: its login ends.
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine) -> asio::awaitable<void> {
    (void)co_await engine->db_agent().leave();
  }(e.fx.engine));
  {
    std::unique_lock lock(heard->mutex);
    ASSERT_TRUE(heard->changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return !heard->results.empty(); }));
    ASSERT_EQ(heard->results.size(), 1u);
    EXPECT_EQ(heard->results[0].first, EngineError::ConnectionClosed)
        << heard->results[0].first.name();
    ASSERT_FALSE(heard->progress.empty());
    EXPECT_LT(heard->progress.back(), 100);
  }
  // Nothing of the login's sends is left for the close of its files.
  bool idle = false;
  e.fx.runtime.run([](std::shared_ptr<UserLogin> login, bool* out) -> asio::awaitable<void> {
    *out = co_await login->wait_sends(Millis{2'000});
  }(login, &idle));
  EXPECT_TRUE(idle);

  const std::int64_t id = heard->results[0].second.message_id;
  ASSERT_GE(id, 1);
  std::optional<MessageBox> row;
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login,
                      std::int64_t id, std::optional<MessageBox>* out) -> asio::awaitable<void> {
    DbAgent::Statement<std::optional<MessageBox>> read = [id](const DbSqlite& db) {
      return db.get_message_by_id(id);
    };
    *out = (co_await engine->db_agent().run_for(std::move(login), std::move(read))).value();
  }(e.fx.engine, login, id, &row));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sent_status, SentStatus::FAILED);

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
  e.fx.runtime.run([](std::shared_ptr<EngineContext> engine,
                      std::shared_ptr<UserLogin> login) -> asio::awaitable<void> {
    co_await engine->db_agent().close_left(std::move(login));
  }(e.fx.engine, std::move(login)));
}

}  // namespace
}  // namespace vlim::test
