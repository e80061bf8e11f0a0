// The upload-token and download-URL requests over a live link to the strict
// test server: what each answer gives the callback, the topics of the store
// kinds, and the engine's query sender.
#include <gtest/gtest.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/uploader/engine_upload_queries.h"
#include "engine/src/vmsp/package/query.h"
#include "logger/src/log/logger.h"
#include "tests/request/request_test_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

// Each test uses one key as the query's name, the server script's lookup and the callback's label.
// That lets many queries run at once and still be matched to their answers.
class MediaRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link must be up before a test asks for anything: without one a query ends with
    // ConnectionClosed, as the last test shows.
    fx.connected_link();
    fx.engine->set_runtime(fx.runtime.executor());
  }

  // A token query whose file name is `key`, answered into `tokens`.
  void ask_token(const std::string& key) {
    fx.send_query(fx.engine->request_builder.build_get_upload_token(1, key, "", "", "", "", 10,
                                                                    tokens.callback(key)));
  }
  // The key goes in as both the mime key and the file name. `store` chooses the topic, and its
  // default 0 leads to "qnUrl".
  void ask_url(const std::string& key, std::uint8_t store = 0) {
    fx.send_query(fx.engine->request_builder.build_get_download_url(1, key, key, "", store,
                                                                    urls.callback(key)));
  }

  TransportFixture fx;
  Outcomes<UploadTokenResult> tokens;
  Outcomes<std::string> urls;
};

// Each case is answered by the file name its query carries.
TEST_F(MediaRequests, UploadTokenAnswers) {
  pb::PbGetUploadTokenResponse every_field = token_answer_body(9, "tok");
  every_field.set_oss_policy("policy");
  every_field.set_s3_signature("sig");
  every_field.set_minio_bucket_name("mb");
  every_field.set_download_auth_info(R"({"type":1})");
  UploadTokenResult every_result;
  every_result.time = 9;
  every_result.token = "tok";
  every_result.oss_policy = "policy";
  every_result.s3_signature = "sig";
  every_result.minio_bucket_name = "mb";
  every_result.download_auth_info = R"({"type":1})";
  // Results are compared whole, so the fields not set here must also stay at their defaults in the
  // answer's result.
  UploadTokenResult two_fields;
  two_fields.time = 5;
  two_fields.token = "t";
  // A time without a token is not a usable answer and must fail just as an empty body does.
  pb::PbGetUploadTokenResponse no_token;
  no_token.set_time(5);

  // The refused case carries a complete body, which shows that the status is looked at first. The
  // last body announces five bytes for field 2 and brings one, so it cannot be parsed.
  const struct {
    std::string key;
    Answer answer;
    Result<UploadTokenResult> expected;
  } cases[] = {
      {"time and token only", Answer{.body = body_of(token_answer_body(5, "t"))}, two_fields},
      {"more fields", Answer{.body = body_of(every_field), .qos = 1}, every_result},
      {"refused with a body", Answer{.status = 20607, .body = body_of(every_field)},
       std::unexpected(EngineError::RequestOverFrequency)},
      {"unknown status", Answer{.status = 65000}, std::unexpected(EngineError::NotSupportedYet)},
      {"no token", Answer{.body = body_of(no_token)},
       std::unexpected(EngineError::NetDataParserFailed)},
      {"empty body", Answer{}, std::unexpected(EngineError::NetDataParserFailed)},
      {"not protobuf", Answer{.body = {0x12, 0x05, 0x74}},
       std::unexpected(EngineError::NetDataParserFailed)},
  };
  fx.server.on_query("qnTkn", [&cases](const ReceivedFrame& frame) {
    const auto key = read_body<pb::PbGetUploadTokenRequest>(frame).file_name();
    for (const auto& c : cases) {
      if (c.key == key) return c.answer;
    }
    return Answer{.status = 1};
  });
  // Everything is asked before anything is awaited, so a mix-up between answers under way would
  // show.
  for (const auto& c : cases) ask_token(c.key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto got = tokens.wait_for(c.key);
    ASSERT_TRUE(got);
    // Compared field by field: the result has no printable form.
    EXPECT_TRUE(*got == c.expected);
    EXPECT_EQ(tokens.count(c.key), 1u);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(MediaRequests, DownloadUrlAnswers) {
  pb::PbGetDownloadUrlResponse url;
  // The spaces at both ends and inside must come back untouched: the URL is neither trimmed nor
  // encoded.
  url.set_downloadurl(" https://cdn.example/a b?x=1 ");
  pb::PbGetDownloadUrlResponse empty;
  // Set but empty differs from not set: this one succeeds with "", while the "no url" case fails
  // to parse.
  empty.set_downloadurl("");
  const struct {
    std::string key;
    Answer answer;
    Result<std::string> expected;
  } cases[] = {
      {"as given", Answer{.body = body_of(url)}, " https://cdn.example/a b?x=1 "},
      {"empty url", Answer{.body = body_of(empty)}, ""},
      {"refused with a body", Answer{.status = 20607, .body = body_of(url)},
       std::unexpected(EngineError::RequestOverFrequency)},
      {"no url", Answer{}, std::unexpected(EngineError::NetDataParserFailed)},
  };
  fx.server.on_query("qnUrl", [&cases](const ReceivedFrame& frame) {
    const auto key = read_body<pb::PbGetDownloadUrlRequest>(frame).mime_key();
    for (const auto& c : cases) {
      if (c.key == key) return c.answer;
    }
    return Answer{.status = 1};
  });
  for (const auto& c : cases) ask_url(c.key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto got = urls.wait_for(c.key);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(urls.count(c.key), 1u);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(MediaRequests, EachStoreKindAsksOnItsTopic) {
  // 0 to 3 have topics of their own. 4 and the values above it share "minioUrl", checked at 5 and
  // at 255, the largest the type holds.
  const std::pair<std::uint8_t, const char*> stores[] = {
      {0, "qnUrl"},    {1, "aliUrl"},   {2, "s3Url"},     {3, "stcUrl"},
      {4, "minioUrl"}, {5, "minioUrl"}, {255, "minioUrl"}};
  for (const auto& [store, topic] : stores) {
    pb::PbGetDownloadUrlResponse answer;
    // The answer's URL is the topic's name, so the result itself tells which topic was asked.
    answer.set_downloadurl(topic);
    fx.server.on_query(topic, Answer{.body = body_of(answer)});
  }
  // Labelled by the store number, because three of the stores share a topic.
  for (const auto& [store, topic] : stores) ask_url(std::to_string(store), store);
  for (const auto& [store, topic] : stores) {
    SCOPED_TRACE(int{store});
    const auto got = urls.wait_for(std::to_string(store));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Result<std::string>(topic));
  }
  for (const auto& frame : fx.server.frames()) {
    if (frame.type != ft::kQuery) continue;
    EXPECT_EQ(frame.qos, 1);
    EXPECT_EQ(frame.target_id, "");
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// The engine's sender builds the two queries from what the upload service
// asks, and answers every query exactly once.
TEST_F(MediaRequests, TheEnginesSenderAnswersEveryQueryOnce) {
  fx.server.on_query("qnTkn", Answer{.body = body_of(token_answer_body(3, "tok-secret-1"))});
  pb::PbGetDownloadUrlResponse url;
  url.set_downloadurl("https://cdn.example/k");
  fx.server.on_query("minioUrl", Answer{.body = body_of(url)});
  // Installed before the first query, so that what is logged on the way of the token is recorded
  // too.
  auto& dev_log = DevLogRecorder::install();
  const auto queries = std::make_shared<EngineUploadQueries>(fx.engine);

  queries->send_upload_token(
      UploadTokenQuery{4, "k", "POST", "uploadId=u", "", R"({"env":"e"})", 3000},
      tokens.callback("token"));
  // Store 4 leads to "minioUrl". The empty fourth value must be left out of the body, not sent as
  // an empty text.
  queries->send_download_url(DownloadUrlQuery{4, "app/k", "k.bin", "", 4}, urls.callback("url"));
  const auto token = tokens.wait_for("token");
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->has_value());
  EXPECT_EQ((*token)->time, 3);
  // Compared inside EXPECT_TRUE, so a failure does not print the token.
  EXPECT_TRUE((*token)->token == "tok-secret-1");
  const auto got_url = urls.wait_for("url");
  ASSERT_TRUE(got_url);
  EXPECT_EQ(*got_url, Result<std::string>("https://cdn.example/k"));

  // The two queries may arrive in either order, so both frames are taken first and then told apart
  // by topic.
  const auto sent_token = fx.server.expect(ft::kQuery, kWait);
  const auto sent_url = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(sent_token && sent_url);
  const auto token_body = read_body<pb::PbGetUploadTokenRequest>(
      sent_token->topic == "qnTkn" ? *sent_token : *sent_url);
  EXPECT_EQ(token_body.file_type(), 4);
  EXPECT_EQ(token_body.http_method(), "POST");
  EXPECT_EQ(token_body.query_info(), "uploadId=u");
  EXPECT_EQ(token_body.ext(), R"({"env":"e"})");
  // The query was given 3000 and the body carries a thousandth of it.
  EXPECT_EQ(token_body.size(), 3);
  const auto url_body = read_body<pb::PbGetDownloadUrlRequest>(
      sent_url->topic == "minioUrl" ? *sent_url : *sent_token);
  EXPECT_EQ(url_body.mime_key(), "app/k");
  EXPECT_EQ(url_body.file_name(), "k.bin");
  EXPECT_FALSE(url_body.has_ext());

  // Without a link.
  fx.release_link();
  // A query that cannot be sent must still answer its callback, with an error, and not leave the
  // caller waiting.
  queries->send_upload_token(UploadTokenQuery{1, "k"}, tokens.callback("no link"));
  const auto no_link = tokens.wait_for("no link");
  ASSERT_TRUE(no_link);
  ASSERT_FALSE(no_link->has_value());
  EXPECT_EQ(no_link->error(), EngineError::ConnectionClosed);
  // Once the engine is gone.
  auto engine = std::make_shared<EngineContext>(
      std::make_shared<logging::Logger>("test-session", nullptr), SupportedMessageTypes{});
  EngineUploadQueries orphan(engine);
  // The sender must not keep the engine alive. If it did, this reset would not end the engine and
  // the result could not be EngineDropped.
  engine.reset();
  orphan.send_download_url(DownloadUrlQuery{1, "k", "k"}, urls.callback("gone"));
  // No waiting time is given: the callback must already have run when the send returns.
  const auto gone = urls.wait_for("gone", Millis{0});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, Result<std::string>(std::unexpected(EngineError::EngineDropped)));
  // Two token queries and two URL queries, each answered once.
  EXPECT_EQ(tokens.total() + urls.total(), 4u);

  // The token went nowhere but to its callback.
  for (const auto& record : fx.logs->all()) {
    // The tag is printed on a failure, not the content, which would hold the token.
    EXPECT_EQ(record.content.find("tok-secret-1"), std::string::npos) << record.tag;
  }
  for (const auto& record : dev_log.take()) {
    EXPECT_EQ(record.text.find("tok-secret-1"), std::string::npos);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
