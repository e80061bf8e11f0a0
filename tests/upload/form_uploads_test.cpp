// The form uploads (Qiniu, Alibaba Cloud OSS, Amazon S3) against a strict
// in-process receiver, and the two server queries every back-end shares.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/network/http/uploader/impls/aliyun.h"
#include "engine/src/network/http/uploader/impls/awss3.h"
#include "engine/src/network/http/uploader/impls/minio.h"
#include "engine/src/network/http/uploader/impls/qiniu.h"
#include "tests/support/form_parts.h"
#include "tests/upload/backend_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::TokenAction;
using test::UrlAction;
using testing::ProgressLog;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every test starts with a usable token and a store that answers 200 "stored". A test that needs
// something else calls on_token or handle again and so replaces that default for its own run.
class FormUploads : public testing::UploadBackendTest {
 protected:
  void SetUp() override {
    queries->on_token(
        [](const UploadTokenQuery&) { return TokenAction::answer(testing::form_token()); });
    server.handle([](const test::HttpRequestRecord&) { return HttpReply::with(200, "stored"); });
  }

  // The form the receiver got: its fields in order (name, value), then the
  // file part, which must be last, be called "file" and have no file name
  // nor content type of its own.
  Fields received_fields(const test::HttpRequestRecord& r, const std::string& file) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns Fields. A failure is recorded and the code runs on,
    // so it must stay valid after one.
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(r.count("Expect"), 0u);
    // The parts come in wire order, and the order of the returned fields rests on that.
    const auto parts = test::form_parts(r);
    EXPECT_FALSE(parts.empty());
    // back() on an empty vector is undefined, so a body without parts ends here with no fields.
    if (parts.empty()) return {};
    // Comparing the whole head, not just the name, is what rules out a file name or a content
    // type.
    EXPECT_EQ(parts.back().first, R"(Content-Disposition: form-data; name="file")");
    EXPECT_TRUE(parts.back().second == file);
    Fields fields;
    const std::string lead = R"(Content-Disposition: form-data; name=")";
    // The bound i + 1 < size leaves out the last part, the file. With the file alone, 1 < 1 is
    // false and no field is returned.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto& head = parts[i].first;
      EXPECT_TRUE(head.starts_with(lead) && head.ends_with("\"")) << head;
      // The name is what stands between the lead and the closing quote: for name="key" the head is
      // 3 + 1 characters longer than the lead, and the 1 is taken off.
      fields.emplace_back(head.substr(lead.size(), head.size() - lead.size() - 1), parts[i].second);
    }
    return fields;
  }
};

TEST_F(FormUploads, EachStoreGetsItsFieldsInOrderThenTheFile) {
  // The "+" and "/" show that a key goes into the form as it is: the expected fields hold it
  // without percent-encoding.
  const std::string key = "app+key/obj.bin";
  struct Case {
    const char* name;
    int kind;  // 0 Qiniu, 1 OSS, 2 S3
    MimeType mime;
    const char* host_header;  // "" for 127.0.0.1
    Fields fields;
  };
  // The two S3 cases differ only in what the type decides: type 1 gives an attachment named after
  // the key and image/jpeg, type 5 gives inline and text/html. The OSS and S3 hosts start with the
  // bucket, the Qiniu one does not.
  const Case cases[] = {
      {"qiniu", 0, MimeType{3}, "", {{"token", "qiniu-token"}, {"key", key}}},
      {"oss",
       1,
       MimeType{1},
       "ossb.localhost",
       {{"OSSAccessKeyId", "oss-id"},
        {"key", key},
        {"policy", "oss-policy"},
        {"Signature", "oss-sig"}}},
      {"s3 image",
       2,
       MimeType{1},
       "s3b.localhost",
       {{"key", key},
        {"Content-Disposition", "attachment; filename=" + key},
        {"policy", "s3-policy"},
        {"x-amz-credential", "s3-cred"},
        {"x-amz-algorithm", "AWS4-HMAC-SHA256"},
        {"x-amz-date", "20240101T000000Z"},
        {"x-amz-signature", "s3-sig"},
        {"Content-Type", "image/jpeg"}}},
      {"s3 combined",
       2,
       MimeType{5},
       "s3b.localhost",
       {{"key", key},
        {"Content-Disposition", "inline"},
        {"policy", "s3-policy"},
        {"x-amz-credential", "s3-cred"},
        {"x-amz-algorithm", "AWS4-HMAC-SHA256"},
        {"x-amz-date", "20240101T000000Z"},
        {"x-amz-signature", "s3-sig"},
        {"Content-Type", "text/html"}}},
  };
  // The receiver keeps its requests over the whole loop, so this count rises by one per case; a
  // retry or a second request would make the sizes differ.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // Qiniu uploads to the fixture's default host. The other two need a host name, since the
    // bucket is put in front of it as a label, which an IP address cannot take.
    const auto option =
        c.kind == 0 ? option_with(10'000) : option_with(10'000, localhost(), c.mime);
    ProgressLog progress;
    // Declared before the branches because each back-end is a type of its own and lives only
    // inside its branch.
    Result<HttpAnswer> result;
    if (c.kind == 0) {
      QiNiuImpl backend;
      result = upload(backend, option, progress);
    } else if (c.kind == 1) {
      ALiYunImpl backend;
      result = upload(backend, option, progress);
    } else {
      AwsS3Impl backend;
      result = upload(backend, option, progress);
    }
    EXPECT_EQ(result, (HttpAnswer{200, "stored"})) << c.name;
    // Whole percents, rounded down. The values fit steps of 4,096 bytes: 4,096 of 10,000 is 40.96,
    // seen as 40, then 8,192 gives 81, and the end gives 100.
    EXPECT_EQ(progress.seen(), (std::vector<int>{40, 81, 100})) << c.name;
    const auto requests = server.requests();
    // This must be an ASSERT: back() below needs at least one request.
    ASSERT_EQ(requests.size(), ++seen) << c.name;
    const auto& r = requests.back();
    EXPECT_EQ(r.target, "/") << c.name;
    const std::string port = ":" + std::to_string(server.port());
    EXPECT_EQ(r.header("Host"), (*c.host_header ? std::string(c.host_header) : "127.0.0.1") + port);
    // Vectors compare element by element, so a missing, extra or misplaced field fails as well as
    // a wrong value.
    EXPECT_EQ(received_fields(r, testing::pattern_bytes(10'000)), c.fields) << c.name;
    // The token query names the object, its type and its size in bytes.
    const auto query = queries->token_queries().back();
    EXPECT_EQ(query, (UploadTokenQuery{4, key, "", "", "", "", 10'000})) << c.name;
  }
}

TEST_F(FormUploads, StoreAnswersBecomeResultsOrErrors) {
  struct Case {
    HttpReply reply;
    Result<HttpAnswer> expected;
    std::string record;  // the conversion's record, when there is one
  };
  // Any of the 2xx answers here is a result that keeps its status and body, even an empty one. 403
  // and 503 become the same error, so the caller learns neither the status nor the body "denied".
  const std::vector<Case> cases = {
      {HttpReply::with(204), HttpAnswer{204, ""}, ""},
      {HttpReply::with(201, "{\"hash\":\"x\"}"), HttpAnswer{201, "{\"hash\":\"x\"}"}, ""},
      {HttpReply::with(403, "denied"), std::unexpected(EngineError::HttpReqFailed),
       "HttpError: RequestFailed"},
      {HttpReply::with(503), std::unexpected(EngineError::HttpReqFailed),
       "HttpError: RequestFailed"},
      {HttpReply::with(200).as(HttpReply::Mode::Silent),
       std::unexpected(EngineError::HttpReqTimeout), "HttpError: RequestTimeout"},
  };
  for (const auto& c : cases) {
    // The reply is copied into the handler, which therefore does not depend on the loop variable.
    server.handle([reply = c.reply](const test::HttpRequestRecord&) { return reply; });
    QiNiuImpl backend;
    ProgressLog progress;
    // Takes out the records written so far, so that the call after the upload returns only this
    // case's.
    dev_records();
    // Only the store that never answers waits for the time-out.
    const auto timeout = c.reply.mode == test::HttpReply::Mode::Silent ? 300ms : 30s;
    EXPECT_EQ(upload(backend, option_with(100), progress, timeout), c.expected) << c.reply.status;
    const auto texts = dev_records();
    // An empty record means that nothing is checked, not that no record may exist. The text is
    // searched for among the others, so further records do no harm.
    if (!c.record.empty()) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), c.record), texts.end()) << c.reply.status;
    }
  }
}

TEST_F(FormUploads, AnEmptyFileIsAnEmptyPartWithoutProgress) {
  ALiYunImpl backend;
  ProgressLog progress;
  // The form is still sent for 0 bytes; only the progress calls are absent, as there are no bytes
  // to count.
  EXPECT_EQ(upload(backend, option_with(0, localhost()), progress), (HttpAnswer{200, "stored"}));
  EXPECT_TRUE(progress.seen().empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // received_fields checks that the file part is there and empty, and returns the fields before
  // it: the four of OSS.
  EXPECT_EQ(received_fields(requests[0], "").size(), 4u);
}

TEST_F(FormUploads, UnreadableFileMetadataSendsNothing) {
  QiNiuImpl backend;
  const auto option = option_with(10);
  // The token step must succeed first, so that the error below can only come from upload_file.
  ASSERT_TRUE(run(backend.get_info_before_http_request(ctx, option)));
  dev_records();
  EXPECT_EQ(run(backend.upload_file([](std::uint8_t) {}, client(), ctx, option, {})),
            std::unexpected(EngineError::UploadMediaFailed));
  const auto texts = dev_records();
  // Two records in a fixed order: first the cause, then the error it was turned into.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("get upload file metadata error: ")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("Error: UploadMediaFailed, ")) << texts[1];
  EXPECT_TRUE(server.requests().empty());
}

// The token step of every back-end: refusals, dropped queries and answers
// that come too late.
TEST_F(FormUploads, TokenStepRefusesWhatCannotBeUsedBeforeAnyStoreRequest) {
  struct Case {
    const char* name;
    TokenAction action;
    EngineError expected;
    bool recorded;  // "Error: RequestUploadTokenError, …"
  };
  // Each case changes one thing in a fresh, usable token, so a refusal can only come from that
  // change. The parameter is auto because every lambda passed in has its own type.
  auto with = [](auto change) {
    auto t = testing::form_token();
    change(t);
    return TokenAction::answer(t);
  };
  // The bucket becomes the front of the host name, hence the slash case: "evil.example/x" before
  // ".up.example" would make a URL whose host is evil.example. An error sent by the server passes
  // unchanged and unrecorded; the refusals made here share one error and leave a record.
  const Case cases[] = {
      {"time 0", with([](UploadTokenResult& t) { t.time = 0; }),
       EngineError::RequestUploadTokenError, true},
      {"time -1", with([](UploadTokenResult& t) { t.time = -1; }),
       EngineError::RequestUploadTokenError, true},
      {"empty bucket", with([](UploadTokenResult& t) { t.oss_bucket_name.clear(); }),
       EngineError::RequestUploadTokenError, true},
      {"bucket with a slash",
       with([](UploadTokenResult& t) { t.oss_bucket_name = "evil.example/x"; }),
       EngineError::RequestUploadTokenError, true},
      {"dropped", TokenAction::drop(), EngineError::RequestUploadTokenError, true},
      {"server error", TokenAction::answer(std::unexpected(EngineError::SocketRecvTimeout)),
       EngineError::SocketRecvTimeout, false},
  };
  for (const auto& c : cases) {
    queries->on_token([action = c.action](const UploadTokenQuery&) { return action; });
    ALiYunImpl backend;
    // A marker: if it is still there afterwards, the refused step has not touched the URL.
    backend.url = "kept";
    dev_records();
    EXPECT_EQ(run(backend.get_info_before_http_request(ctx, option_with(5, localhost()))),
              std::unexpected(c.expected))
        << c.name;
    EXPECT_EQ(backend.url, "kept") << c.name;
    const auto texts = dev_records();
    if (c.recorded) {
      ASSERT_EQ(texts.size(), 1u) << c.name;
      EXPECT_TRUE(texts[0].starts_with("Error: RequestUploadTokenError, ")) << texts[0];
    } else {
      EXPECT_TRUE(texts.empty()) << c.name;
    }
  }
  // Checked once after the loop, it covers all the cases.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FormUploads, HostsKeepTheirSchemeAndBareOnesGetHttps) {
  struct Case {
    std::string host;
    std::string qiniu;
    std::string oss;
  };
  const Case cases[] = {
      {"HTTP://h:8080/up", "HTTP://h:8080/up", "HTTP://ossb.h:8080/up"},
      {"up.example", "https://up.example", "https://ossb.up.example"},
  };
  for (const auto& c : cases) {
    // Only the token step runs here, and it builds the URL without needing a file at the path.
    const auto option =
        UploadOption::new_("/nowhere", MediaType{1}, MimeType{1}, c.host, "k", 1, 1);
    QiNiuImpl qiniu;
    ALiYunImpl oss;
    ASSERT_TRUE(run(qiniu.get_info_before_http_request(ctx, option)));
    ASSERT_TRUE(run(oss.get_info_before_http_request(ctx, option)));
    EXPECT_EQ(qiniu.url, c.qiniu);
    EXPECT_EQ(oss.url, c.oss);
  }
}

// The user cancels while the token query is out: the step ends at once, and
// the late answer only leaves its record.
TEST_F(FormUploads, CancelWhileTheTokenQueryIsOut) {
  // A held query stays unanswered until answer_held_token is called, which keeps the step waiting
  // for as long as the test needs.
  queries->on_token([](const UploadTokenQuery&) { return TokenAction::hold(); });
  QiNiuImpl backend;
  const auto option = option_with(5);
  auto [cancel_tx, cancel_rx] = make_one_shot<int>();
  auto cancelled = testing::start_cancellable(rt, backend.get_info_before_http_request(ctx, option),
                                              std::move(cancel_rx));
  // Without this wait the cancel could come before the query is out, and the test would no longer
  // cover a query in flight.
  testing::wait_until([&] { return queries->held() == 1; });
  ASSERT_TRUE(cancel_tx.send(1));
  EXPECT_TRUE(cancelled.get());
  EXPECT_TRUE(backend.token.empty());
  // Emptied here so that the next call shows only what the late answer causes.
  dev_records();
  ASSERT_TRUE(queries->answer_held_token(testing::form_token()));
  EXPECT_EQ(dev_records(), std::vector<std::string>{"oneshot channel closed before send"});
  // The late answer found its channel closed and did not reach the back-end's token.
  EXPECT_TRUE(backend.token.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FormUploads, DownloadUrlQueriesOfEachStore) {
  const auto option = option_with(5, "up.example");
  struct Case {
    const char* name;
    std::uint8_t store;
    std::string ext;
  };
  // Only MinIO sends an extension: the host as a URL, with https added to the bare "up.example".
  // The number is the store's code in the query.
  const Case cases[] = {{"qiniu", 0, ""},
                        {"oss", 1, ""},
                        {"s3", 2, ""},
                        {"minio", 4, R"({"url":"https://up.example"})"}};
  for (const auto& c : cases) {
    const std::uint8_t store = c.store;
    Result<std::string> got;
    // Each back-end is a temporary that lives until run() has returned the result. The text
    // "ignored" has no effect: the URL comes from the query's answer.
    if (store == 0) got = run(QiNiuImpl{}.get_url_after_upload(ctx, option, "ignored"));
    if (store == 1) got = run(ALiYunImpl{}.get_url_after_upload(ctx, option, "ignored"));
    if (store == 2) got = run(AwsS3Impl{}.get_url_after_upload(ctx, option, "ignored"));
    if (store == 4) got = run(MinioImpl{}.get_url_after_upload(ctx, option, "ignored"));
    EXPECT_EQ(got, "https://cdn.example/app+key/obj.bin") << c.name;
    EXPECT_EQ(queries->url_queries().back(),
              (DownloadUrlQuery{4, "app+key/obj.bin", "app+key/obj.bin", c.ext, store}))
        << c.name;
  }
  // An empty URL is an answer; a dropped query is GetUploadTokenError, without
  // a record; the server's error passes unchanged.
  const std::pair<UrlAction, Result<std::string>> answers[] = {
      {UrlAction::answer(std::string()), std::string()},
      {UrlAction::drop(), std::unexpected(EngineError::GetUploadTokenError)},
      {UrlAction::answer(std::unexpected(EngineError::SocketRecvTimeout)),
       std::unexpected(EngineError::SocketRecvTimeout)},
  };
  for (const auto& [action, expected] : answers) {
    // The action is captured by value, so the script keeps its own copy.
    queries->on_url([action](const DownloadUrlQuery&) { return action; });
    dev_records();
    EXPECT_EQ(run(QiNiuImpl{}.get_url_after_upload(ctx, option, "")), expected);
    EXPECT_TRUE(dev_records().empty());
  }
}

}  // namespace
}  // namespace vlim
