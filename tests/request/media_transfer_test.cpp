// The upload service and the private-cloud download authorisation with the
// contexts the engine fills itself: their token and URL queries go over the
// engine's link to the strict test server, the upload itself to an
// in-process HTTP receiver.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_context.h"
#include "tests/request/request_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/upload/backend_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
namespace ft = frame_type;

// The plus and the slash both have a meaning in URLs. The upload test expects the key to arrive
// unchanged in the token query and in the URL query.
constexpr const char* kKey = "app+key/obj.bin";

// A token answer that also carries the authorisation text. The private-cloud test passes JSON here
// and expects its url and type back beside the token.
Answer auth_reply(const std::string& token, const std::string& download_auth_info) {
  auto answer = token_answer_body(1, token);
  answer.set_download_auth_info(download_auth_info);
  return Answer{.body = body_of(answer)};
}

Answer url_answer(const std::string& url) {
  pb::PbGetDownloadUrlResponse answer;
  answer.set_downloadurl(url);
  return Answer{.body = body_of(answer)};
}

// `out` is written only once the task has finished, so it stays empty if the task never gets that
// far. It is a plain pointer and must outlive the coroutine.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>* out) {
  *out = co_await std::move(task);
}

class MediaTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clear_proxies(); }

  void SetUp() override {
    // Two different values, set before a test builds its context: 21'000 must turn up as the
    // upload's part timeout and 22'000 as the download's HTTP timeout, so mixing up the two fails
    // a test.
    fx.engine->timeouts.http_upload_part = Millis{21'000};
    fx.engine->timeouts.http_download = Millis{22'000};
    fx.connected_link();
    fx.engine->set_runtime(fx.runtime.executor());
    http.handle([](const HttpRequestRecord&) { return HttpReply::with(200, "stored"); });
  }
  void TearDown() override { EXPECT_EQ(http.errors(), std::vector<std::string>{}); }

  // The optional tells whether the task finished; T, a Result in these tests, tells whether it
  // succeeded. Check the outer layer before looking inside.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    std::optional<T> out;
    fx.runtime.run(keep(std::move(task), &out));
    return out;
  }

  // Frames of other types are skipped, so positions differ from those in frames(): in the upload
  // test the token query is topics()[0] but frames()[1].
  [[nodiscard]] std::vector<std::string> topics() const {
    std::vector<std::string> out;
    for (const auto& frame : fx.server.frames()) {
      if (frame.type == ft::kQuery) out.push_back(frame.topic);
    }
    return out;
  }

  TransportFixture fx;
  HttpTestServer http;
  TempDir dir;
};

TEST_F(MediaTransfer, AnUploadAsksForItsTokenThenForItsUrl) {
  fx.server.on_query("qnTkn", token_reply("qiniu-token"));
  fx.server.on_query("qnUrl", url_answer("https://cdn.example/obj.bin"));
  const std::string path = dir.file("obj.bin");
  write_file(path, std::string(3'000, 'x'));
  const auto option =
      UploadOption::new_(path, MediaType{4}, MimeType{3},
                         "http://127.0.0.1:" + std::to_string(http.port()), kKey, 3'000, 77);
  auto service = FileService::new_("qiniu", 3'000);
  ASSERT_TRUE(service);
  const UploadContext ctx = make_upload_context(fx.engine);
  EXPECT_EQ(ctx.part_timeout, Millis{21'000});
  // Compares addresses: the context must point at the engine's own configuration, not at an equal
  // copy.
  EXPECT_EQ(ctx.config.get(), &fx.engine->engine_config());

  const auto url = run(testing::service_upload(*service, ctx, option, testing::ProgressLog{},
                                               std::chrono::seconds(20)));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, Result<std::string>("https://cdn.example/obj.bin"));
  EXPECT_EQ(topics(), (std::vector<std::string>{"qnTkn", "qnUrl"}));
  const auto frames = fx.server.frames();
  const auto token_body = read_body<pb::PbGetUploadTokenRequest>(frames[1]);
  EXPECT_EQ(token_body.file_type(), 4);
  EXPECT_EQ(token_body.file_name(), kKey);
  // The size is not sent in bytes: 3'000 goes out as 3. Both 3'000 / 1000 and 3'000 / 1024 rounded
  // up give 3, so this value does not pin the divisor.
  EXPECT_EQ(token_body.size(), 3);
  const auto url_body = read_body<pb::PbGetDownloadUrlRequest>(frames[2]);
  EXPECT_EQ(url_body.mime_key(), kKey);
  EXPECT_EQ(url_body.file_name(), kKey);
  // A single POST means the 3'000 bytes went out in one request.
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].method, "POST");
  EXPECT_TRUE(fx.server.no_errors());
}

// A token query the server refuses fails that store's attempt with the
// refusal; the walk goes on with the next store.
TEST_F(MediaTransfer, ARefusedTokenMovesTheUploadToTheNextStore) {
  // Shared and atomic because the handler keeps its own reference and may run on another thread.
  // fetch_add returns the old count: the first query sees 0 and is refused, the second sees 1 and
  // gets the token.
  auto asked = std::make_shared<std::atomic<int>>(0);
  fx.server.on_query("qnTkn", [asked](const ReceivedFrame&) {
    return asked->fetch_add(1) == 0 ? Answer{.status = 20607} : token_reply("qiniu-token");
  });
  fx.server.on_query("qnUrl", url_answer("https://cdn.example/obj.bin"));
  const std::string path = dir.file("obj.bin");
  write_file(path, std::string(10, 'x'));
  const std::string host = "http://127.0.0.1:" + std::to_string(http.port());
  auto tried = std::make_shared<std::vector<std::string>>();

  // Both entries name the same store and host, so the second attempt repeats the same token topic
  // and differs from the first only in the server's answer.
  const auto url = run(testing::media_upload({{"qiniu", host, 1}, {"qiniu", host, 2}},
                                             make_upload_context(fx.engine), path, kKey,
                                             testing::ProgressLog{}, fx.engine->timeouts, tried));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, Result<std::string>("https://cdn.example/obj.bin"));
  EXPECT_EQ(*tried,
            (std::vector<std::string>{"qiniu failed: RequestOverFrequency", "qiniu uploaded"}));
  // The refused attempt leaves one token query and no URL query; the URL is asked for once, after
  // the attempt that got its token.
  EXPECT_EQ(topics(), (std::vector<std::string>{"qnTkn", "qnTkn", "qnUrl"}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(MediaTransfer, APrivateCloudAuthorisationAsksForTheUrlsToken) {
  fx.server.on_query("qnTkn", auth_reply("auth-token", R"({"url":"https://h/b","type":1})"));
  const DownloadContext ctx = make_download_context(fx.engine);
  EXPECT_EQ(ctx.http_timeout, Millis{22'000});
  EXPECT_EQ(ctx.blocking, &fx.engine->blocking());

  const auto auth =
      run(DownloadUtils::get_private_cloud_url(ctx, "https://files.example/a.jpg?sig=1"));
  ASSERT_TRUE(auth && auth->has_value());
  EXPECT_TRUE((*auth)->token == "auth-token");
  EXPECT_EQ((*auth)->url, "https://h/b");
  EXPECT_EQ((*auth)->type, 1);
  const auto sent = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->topic, "qnTkn");
  const auto body = read_body<pb::PbGetUploadTokenRequest>(*sent);
  EXPECT_EQ(body.file_type(), 1);
  // The file name must be present on the wire although it is empty, which is why presence and
  // value are both checked.
  EXPECT_TRUE(body.has_file_name() && body.file_name().empty());
  EXPECT_EQ(body.url(), "https://files.example/a.jpg?sig=1");
  EXPECT_FALSE(body.has_ext());  // cloud type 0
  EXPECT_EQ(body.size(), -1);

  // A refusal is passed on as it is.
  fx.server.on_query("qnTkn", Answer{.status = 20607});
  // The second answer registered for the topic now applies. The outer optional must still be
  // filled, since a refusal is a finished task whose Result holds the error.
  const auto refused = run(DownloadUtils::get_private_cloud_url(ctx, "https://files.example/b"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(), EngineError::RequestOverFrequency);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
