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
#include "engine/src/store/db_agent.h"
#include "tests/media_send/upload_fixture.h"
#include "tests/request/request_test_util.h"
#include "tests/upload/upload_test_util.h"

namespace vlim::test {
namespace {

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

  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> progress;
    std::vector<std::pair<EngineError, MessageBox>> results;
  };
  auto heard = std::make_shared<Heard>();
  SendCallbacks callbacks;
  callbacks.progress = [heard](MessageBox, std::uint8_t percent) {
    std::lock_guard lock(heard->mutex);
    heard->progress.push_back(percent);
  };
  callbacks.result = [heard](EngineError code, MessageBox m) {
    {
      std::lock_guard lock(heard->mutex);
      heard->results.emplace_back(code, std::move(m));
    }
    heard->changed.notify_all();
  };
  e.fx.runtime.run(
      message::send_message(e.fx.engine, std::move(message), std::nullopt, std::move(callbacks)));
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

}  // namespace
}  // namespace vlim::test
