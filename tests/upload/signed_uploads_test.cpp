// The MinIO signed PUT and the two multipart uploads against in-process
// peers that check every request head and script their answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/base64.h"
#include "engine/src/network/http/uploader/impls/minio.h"
#include "engine/src/network/http/uploader/impls/minio_split.h"
#include "engine/src/network/http/uploader/impls/qiniu_split.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/one_shot.h"
#include "tests/upload/backend_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::TokenAction;
using testing::kKey;
using testing::MultipartPeer;
using testing::ProgressLog;

// A part's bytes on the wire: Content-Length says how many, nothing chunked,
// no "100 Continue" round trip.
void expect_plain_length(const HttpRequestRecord& r) {
  // Content-Length is compared with the bytes that arrived, so a length that was announced but not
  // sent in full fails too.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << r.target;
  EXPECT_EQ(r.count("Transfer-Encoding"), 0u) << r.target;
  EXPECT_EQ(r.count("Expect"), 0u) << r.target;
}

// Returns the info text of each record that has one, in log order, and checks the tag of all of
// them. The text is not unescaped, so expected strings must be given as they stand in the record.
std::vector<std::string> infos(const std::vector<logging::LogInfo>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    EXPECT_EQ(r.tag, "P-file_uploading-S");
    const auto at = r.content.find("\"info\":\"");
    if (at == std::string::npos) continue;
    // The 8 is the length of "info":" and the 10 adds the closing quote and brace, so info must be
    // the last member. In {"info":"abc"} the match is at 1 and the size is 14: the text starts at
    // 9 and is 14 - 1 - 10 = 3 long.
    out.push_back(r.content.substr(at + 8, r.content.size() - at - 10));
  }
  return out;
}

// Adds nothing to the base fixture but a suite name. The tests script both sides: queries answers
// the token queries, while server takes the store requests, with a MultipartPeer behind it where
// an upload has parts.
class SignedUploads : public testing::UploadBackendTest {};

TEST_F(SignedUploads, MinioPutCarriesTheSigningHeadersAndTheFileWithItsLength) {
  auto token = test::s3rver_token("bucket");
  token.minio_content_sha256.clear();  // an empty value still arrives, empty
  queries->on_token([token](const UploadTokenQuery&) { return TokenAction::answer(token); });
  // The two types differ only in the Content-Disposition expected below.
  for (const std::uint8_t mime : {3, 5}) {
    const auto option = option_with(10'000, {}, MimeType{mime});
    MinioImpl backend;
    ProgressLog progress;
    EXPECT_EQ(upload(backend, option, progress), (HttpAnswer{200, ""}));
    // The same steps as for a form upload of this size: the percentage counts the file's bytes.
    EXPECT_EQ(progress.seen(), (std::vector<int>{40, 81, 100}));
    const auto r = server.requests().back();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, std::string("/bucket/") + kKey);
    expect_plain_length(r);
    EXPECT_TRUE(r.body == testing::pattern_bytes(10'000));
    // The signing values must arrive exactly as the token gave them, since the store checks the
    // request against them.
    EXPECT_EQ(r.header("Authorization"), token.minio_authorization);
    EXPECT_EQ(r.header("x-amz-date"), token.minio_date);
    EXPECT_EQ(r.header("x-amz-content-sha256"), "");
    // Type 5 is sent as an attachment named after the key, although the S3 form gives the same
    // type inline.
    EXPECT_EQ(r.header("Content-Disposition"),
              mime == 5 ? std::string("attachment;filename=") + kKey : "inline");
  }
}

TEST_F(SignedUploads, MinioTokenQueriesCarryThePrivateCloudExtension) {
  const auto option = option_with(1, "up.example");
  struct Case {
    std::uint8_t cloud;
    std::string env;
    std::string ext;
  };
  // The cloud type decides whether there is an extension at all: with 0 it is empty even though an
  // environment is set. Otherwise the upload domain is always in it, and the environment only when
  // it is not empty. The domain is the option's host as given, without the https that the URL
  // gets.
  const Case cases[] = {
      {0, "prod", ""},
      {1, "", R"({"uploadDomain":"up.example"})"},
      {2, "prod", R"({"env":"prod","uploadDomain":"up.example"})"},
  };
  for (const auto& c : cases) {
    // The configuration is changed between the cases, so it must be read anew for each query.
    config->cloud_type = c.cloud;
    config->network_env = c.env;
    MinioImpl single;
    ASSERT_TRUE(run(single.get_info_before_http_request(ctx, option)));
    EXPECT_EQ(queries->token_queries().back(), (UploadTokenQuery{4, kKey, "", "", "", c.ext, 1}));
    EXPECT_EQ(single.url, std::string("https://up.example/bucket/") + kKey);
    MinioSplitImpl split;
    // The multipart upload has its start signed instead of a PUT, so the query names the method
    // POST and the query string "uploads", the same one that ends the URL.
    ASSERT_TRUE(run(split.get_info_before_http_request(ctx, option)));
    EXPECT_EQ(queries->token_queries().back(),
              (UploadTokenQuery{4, kKey, "POST", "uploads", "", c.ext, 1}));
    EXPECT_EQ(split.url, std::string("https://up.example/bucket/") + kKey + "?uploads");
    // The download query carries the same extension as the token queries.
    ASSERT_TRUE(run(split.get_url_after_upload(ctx, option, "")));
    EXPECT_EQ(queries->url_queries().back().ext, c.ext);
  }
}

TEST_F(SignedUploads, RefusedTokensAndHeadersSendNothing) {
  const auto option = option_with(10);
  // A time of 0 ends the token step; nothing reaches the store.
  auto stale = test::s3rver_token("bucket");
  // Nothing else in the token is changed, so the refusal is due to the time alone.
  stale.time = 0;
  queries->on_token([stale](const UploadTokenQuery&) { return TokenAction::answer(stale); });
  MinioImpl backend;
  ProgressLog progress;
  EXPECT_EQ(upload(backend, option, progress),
            std::unexpected(EngineError::RequestUploadTokenError));
  // A credential with a line break is refused by the client before sending.
  auto broken = test::s3rver_token("bucket");
  // Sent as it is, the line break would end the Authorization header and turn the rest into a
  // header of its own.
  broken.minio_authorization += "\r\nX-Injected: 1";
  queries->on_token([broken](const UploadTokenQuery&) { return TokenAction::answer(broken); });
  // The error is HttpReqFailed here, not the token error: the token step accepts this value and
  // the HTTP client refuses it.
  EXPECT_EQ(upload(backend, option, progress), std::unexpected(EngineError::HttpReqFailed));
  // Covers both uploads: neither the refused token nor the refused header led to a request or a
  // progress call.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress.seen().empty());
}

// Keeps the order of arrival. The text may stand anywhere in the target, so callers include the
// "?" to tell a completion, "?uploadId=", from a part, which has "&uploadId=".
std::vector<HttpRequestRecord> of_method(const std::vector<HttpRequestRecord>& all,
                                         const std::string& method, const std::string& has) {
  std::vector<HttpRequestRecord> out;
  for (const auto& r : all) {
    if (r.method == method && r.target.find(has) != std::string::npos) out.push_back(r);
  }
  return out;
}

TEST_F(SignedUploads, MinioMultipartSignsEachRequestAndCompletesInPartOrder) {
  MultipartPeer peer;
  // Part 1 answers last.
  peer.part_reply = [](int part) {
    auto reply = HttpReply::with(200, "", {{"ETag", "\"e" + std::to_string(part) + "\""}});
    // The delay makes the order of the answers differ from that of the parts, so a completion
    // built in order of arrival would fail the check of its body.
    if (part == 1) reply.delay = 150ms;
    return reply;
  };
  server.handle(peer.handler());
  auto option = option_with(12'000);
  // 12,000 bytes in chunks of 5,000 make three parts: 5,000, 5,000 and 2,000.
  option.chunk_size = 5'000;
  MinioSplitImpl backend;
  ProgressLog progress;
  EXPECT_EQ(upload(backend, option, progress), (HttpAnswer{200, "http://store/bucket/k"}));
  // The parts run side by side, so the exact percentages vary from run to run. What holds is that
  // they rise to 100 and that no two callbacks run at once.
  EXPECT_TRUE(progress.rising_to_100()) << ::testing::PrintToString(progress.seen());
  EXPECT_FALSE(progress.overlapped());

  // Token queries: the start, three parts, the completion; each with the
  // whole file's size.
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& q : queries->token_queries()) {
    EXPECT_EQ(q.size, 12'000);
    EXPECT_EQ(q.file_name, kKey);
    asked.emplace_back(q.http_method, q.query_info);
  }
  // The start must be asked first and the completion last, so both ends stay in place. The part
  // queries between them may come in any order and are sorted for the comparison.
  std::sort(asked.begin() + 1, asked.end() - 1);
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, std::string>>{{"POST", "uploads"},
                                                              {"PUT", "partNumber=1&uploadId=u1"},
                                                              {"PUT", "partNumber=2&uploadId=u1"},
                                                              {"PUT", "partNumber=3&uploadId=u1"},
                                                              {"POST", "uploadId=u1"}}));

  const auto requests = server.requests();
  const auto parts = of_method(requests, "PUT", "?partNumber=");
  // Three requests also mean that no part was sent twice.
  ASSERT_EQ(parts.size(), 3u);
  const std::string file = testing::pattern_bytes(12'000);
  for (const auto& p : parts) {
    // Takes the number after the first "=", so the key must not contain one; stoi stops at the
    // "&".
    const int n = std::stoi(p.target.substr(p.target.find("=") + 1));
    EXPECT_EQ(p.target,
              std::string("/bucket/") + kKey + "?partNumber=" + std::to_string(n) + "&uploadId=u1");
    expect_plain_length(p);
    // Part n starts at (n - 1) * 5,000. For part 3 that is 10,000, and substr stops at the end of
    // the file, which leaves 2,000 bytes.
    EXPECT_TRUE(p.body == file.substr((n - 1) * 5'000, 5'000)) << n;
    EXPECT_EQ(p.header("Authorization"), test::s3rver_token("bucket").minio_authorization);
  }
  const auto completion = of_method(requests, "POST", "?uploadId=u1");
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_EQ(completion[0].count("Content-Type"), 0u);
  // S3 wants the parts in ascending order. Each ETag goes back with the quotes the store sent,
  // written as &quot; in the XML.
  EXPECT_EQ(completion[0].body,
            R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            "<Part><ETag>&quot;e1&quot;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&quot;e2&quot;</ETag><PartNumber>2</PartNumber></Part>"
            "<Part><ETag>&quot;e3&quot;</ETag><PartNumber>3</PartNumber></Part>"
            "</CompleteMultipartUpload>");

  // The engine log: the start's record after "will minio chunk upload", one
  // record per part, and the success only once every part is in.
  auto steps = infos(records.settle());
  // One record before the start, one for its answer, three for the parts and one for the success.
  // The indexes below rely on this count.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0], "will minio chunk upload");
  EXPECT_EQ(steps[1], "request upload request id code:200 ,info:" + peer.start_body);
  // Sorts only the entries 2 to 4, the part records, whose order depends on timing. The others
  // keep their places, so the success must really be the last one.
  std::sort(steps.begin() + 2, steps.begin() + 5);
  EXPECT_EQ(steps[2],
            "minio chunk upload part info:UploadChunkInfo { total_count: 3, number: 1, size: "
            "5000, start: 0 }");
  EXPECT_EQ(steps[4],
            "minio chunk upload part info:UploadChunkInfo { total_count: 3, number: 3, size: "
            "2000, start: 10000 }");
  EXPECT_EQ(steps[5], "minio chunk all part upload success");
}

TEST_F(SignedUploads, MultipartStartAnswersWithoutAUsableIdSendNoPart) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool accepted;
  };
  // Accepted is a 2xx status with exactly one UploadId that is not empty and can stand in a query
  // string. The id with &amp; reads "u1&partNumber=9" once decoded, which would give a part's URL
  // a second part number.
  const Case cases[] = {
      {201, "<R><Bucket>b</Bucket><UploadId>u1</UploadId></R>", true},
      {300, "<R><UploadId>u1</UploadId></R>", false},
      {403, "<R><UploadId>u1</UploadId></R>", false},
      {200, "<R><Bucket>b</Bucket></R>", false},
      {200, "<R><UploadId>u1</UploadId><UploadId>u2</UploadId></R>", false},
      {200, "<R><UploadId></UploadId></R>", false},
      {200, "<R><UploadId>u1&amp;partNumber=9</UploadId></R>", false},
      {200, "no xml", false},
  };
  for (const auto& c : cases) {
    MultipartPeer peer;
    peer.start_status = c.status;
    peer.start_body = c.body;
    server.handle(peer.handler());
    auto option = option_with(6'000);
    option.chunk_size = 5'000;
    // The receiver keeps the requests of earlier cases, so only the difference counts.
    const std::size_t before = server.requests().size();
    // Takes out the records of the case before, so that the count of successes below is this
    // case's own.
    records.settle();
    MinioSplitImpl backend;
    ProgressLog progress;
    const auto result = upload(backend, option, progress);
    EXPECT_EQ(result.has_value(), c.accepted) << c.body;
    if (!c.accepted) {
      EXPECT_EQ(result, std::unexpected(EngineError::HttpReqFailed)) << c.body;
    }
    const auto requests = server.requests();
    // 6,000 bytes in chunks of 5,000 are two parts, so an accepted start leads to 1 + 2 + 1 = 4
    // requests. A refused one leaves only itself.
    EXPECT_EQ(requests.size() - before, c.accepted ? 4u : 1u) << c.body;
    const auto steps = infos(records.settle());
    // The start's answer is recorded with status and body before it is judged, so refused answers
    // show up in the log too.
    EXPECT_NE(std::find(steps.begin(), steps.end(),
                        "request upload request id code:" + std::to_string(c.status) +
                            " ,info:" + c.body),
              steps.end())
        << c.body;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "minio chunk all part upload success"),
              c.accepted ? 1 : 0);
  }
}

// An upload token naming the bucket `bucket` in its policy.
std::string qiniu_token(const std::string& bucket) {
  // Three fields joined by colons, the last one the policy in Base64. For "qb" the policy is
  // {"scope":"qb:k","deadline":1}, and the bucket is what stands before the colon in the scope.
  return "ak:sig:" + common::base64::encode(R"({"scope":")" + bucket + R"(:k","deadline":1})");
}

// Every token answers as s3rver wants it (and names the Qiniu bucket "qb"),
// but part 2's, which gets `part2`.
void script_tokens(test::ScriptedUploadQueries& queries, TokenAction part2) {
  queries.on_token([part2](const UploadTokenQuery& q) {
    // The "&" ends the number: without it, part 20 would match as well.
    if (q.http_method == "PUT" && q.query_info.starts_with("partNumber=2&")) return part2;
    // One token serves both back-ends: the MinIO values sign requests, and the token field holds
    // what the Qiniu start needs.
    auto t = test::s3rver_token("bucket");
    t.token = qiniu_token("qb");
    return TokenAction::answer(t);
  });
}

TEST_F(SignedUploads, AFailedPartEndsTheUploadWithoutCompletion) {
  // A good part answer. The cases use it for all parts but the second, so that just one part
  // fails.
  const auto etag = [](int part) {
    return HttpReply::with(200, "", {{"ETag", "\"e" + std::to_string(part) + "\""}});
  };
  auto stale = test::s3rver_token("bucket");
  stale.time = 0;
  struct Case {
    const char* name;
    std::function<HttpReply(int)> part_reply;
    TokenAction part2_token;
    EngineError expected;
  };
  // An answer of 200 without an ETag counts as a failure, because the completion has to name each
  // part's ETag. The stale case fails before part 2 is sent; in the other two the store's
  // behaviour is at fault.
  const Case cases[] = {
      {"no etag", [&](int part) { return part == 2 ? HttpReply::with(200) : etag(part); },
       TokenAction::answer(test::s3rver_token("bucket")), EngineError::HttpReqFailed},
      {"time-out",
       [&](int part) {
         return part == 2 ? HttpReply::with(200).as(HttpReply::Mode::Silent) : etag(part);
       },
       TokenAction::answer(test::s3rver_token("bucket")), EngineError::HttpReqTimeout},
      {"stale part token", etag, TokenAction::answer(stale), EngineError::RequestUploadTokenError},
  };
  for (const auto& c : cases) {
    // Only the part that never answers waits for the time-out.
    ctx.part_timeout = c.expected == EngineError::HttpReqTimeout ? 300ms : 30s;
    // Both multipart back-ends must treat a failed part alike, so each case runs once for each.
    for (const bool qiniu : {false, true}) {
      MultipartPeer peer;
      peer.part_reply = c.part_reply;
      server.handle(peer.handler());
      script_tokens(*queries, c.part2_token);
      auto option = option_with(12'000);
      option.chunk_size = 5'000;
      // The list of queries grows over all the runs; the loop below starts at this run's first
      // one.
      const std::size_t asked_before = queries->token_queries().size();
      ProgressLog progress;
      QiNiuSplitImpl qiniu_backend;
      MinioSplitImpl minio_backend;
      const auto result =
          qiniu ? upload(qiniu_backend, option, progress) : upload(minio_backend, option, progress);
      EXPECT_EQ(result, std::unexpected(c.expected)) << c.name << " qiniu " << qiniu;
      // No completion was asked for or sent.
      const auto asked = queries->token_queries();
      for (std::size_t i = asked_before; i < asked.size(); ++i) {
        // A completion's query string begins with "uploadId=", while a part's begins with
        // "partNumber=".
        EXPECT_FALSE(asked[i].query_info.starts_with("uploadId=")) << c.name;
      }
      EXPECT_TRUE(of_method(server.requests(), "POST", "?uploadId=").empty()) << c.name;
      // Nothing is reported once the upload has ended.
      const auto seen = progress.seen();
      // Gives a part that is still running the time to report, which would make the two lists
      // differ.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(progress.seen(), seen) << c.name;
    }
  }
}

TEST_F(SignedUploads, QiniuMultipartStartsWithTheUploadToken) {
  MultipartPeer peer;
  server.handle(peer.handler());
  // Part 2's token comes without the Qiniu value that script_tokens sets, and the upload still
  // succeeds: parts are signed with the MinIO values.
  script_tokens(*queries, TokenAction::answer(test::s3rver_token("bucket")));
  auto option = option_with(12'000);
  option.chunk_size = 5'000;
  QiNiuSplitImpl backend;
  ProgressLog progress;
  EXPECT_EQ(upload(backend, option, progress), (HttpAnswer{200, "http://store/bucket/k"}));
  // Read from the scope in the upload token, not from the bucket named for the MinIO requests.
  EXPECT_EQ(backend.bucket, "qb");
  EXPECT_TRUE(progress.rising_to_100());
  const auto requests = server.requests();
  // The start, three parts and the completion.
  ASSERT_EQ(requests.size(), 5u);
  const auto& start = requests[0];
  EXPECT_EQ(start.method, "POST");
  // Only the start uses Qiniu's own path and the bucket "qb", with the upload token as its
  // authorization. The completion below goes to the S3 path under "/bucket/".
  EXPECT_EQ(start.target, std::string("/buckets/qb/objects/") + kKey + "/uploads");
  EXPECT_EQ(start.header("Authorization"), qiniu_token("qb"));
  EXPECT_EQ(start.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(of_method(requests, "PUT", "?partNumber=").size(), 3u);
  const auto completion = of_method(requests, "POST", "?uploadId=u1");
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_EQ(completion[0].target, std::string("/bucket/") + kKey + "?uploadId=u1");
  EXPECT_EQ(completion[0].count("Content-Type"), 0u);
  // The Qiniu upload writes only the start's record.
  const auto steps = infos(records.settle());
  // No step and no success records here, unlike the six of the MinIO upload.
  EXPECT_EQ(steps, std::vector<std::string>{"request upload request id code:200 ,info:" +
                                            peer.start_body});
  // Its token queries carry no extension, even on a private cloud.
  for (const auto& q : queries->token_queries()) EXPECT_EQ(q.ext, "");
}

TEST_F(SignedUploads, AnEmptyFileCompletesWithNoPart) {
  MultipartPeer peer;
  server.handle(peer.handler());
  // A dropped answer for part 2 does not matter, as no part may ask for a token at all.
  script_tokens(*queries, TokenAction::drop());
  QiNiuSplitImpl backend;
  ProgressLog progress;
  EXPECT_EQ(upload(backend, option_with(0), progress), (HttpAnswer{200, "http://store/bucket/k"}));
  EXPECT_TRUE(progress.seen().empty());
  const auto requests = server.requests();
  // Just the start and the completion, whose part list is empty.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body,
            R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            "</CompleteMultipartUpload>");
  for (const auto& q : queries->token_queries()) EXPECT_NE(q.http_method, "PUT");
}

TEST_F(SignedUploads, QiniuTokensWhoseBucketCannotBeRead) {
  // In order: a token with too few fields, an empty bucket, a bucket with a slash, and a policy
  // that yields no bucket. The slash would add a segment to the path "/buckets/a/b/objects/".
  for (const std::string& token :
       {std::string("ak:sig"), qiniu_token(""), qiniu_token("a/b"), std::string("ak:sig:e30")}) {
    queries->on_token([token](const UploadTokenQuery&) {
      auto t = test::s3rver_token("bucket");
      t.token = token;
      return TokenAction::answer(t);
    });
    QiNiuSplitImpl backend;
    dev_records();
    EXPECT_EQ(run(backend.get_info_before_http_request(ctx, option_with(1))),
              std::unexpected(EngineError::RequestUploadTokenError))
        << token;
    // The token is stored before its bucket is read, so it is there after the error, while the URL
    // is still unset.
    EXPECT_EQ(backend.token, token);  // kept, as the server gave it
    EXPECT_TRUE(backend.url.empty());
    const auto texts = dev_records();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("Error: RequestUploadTokenError, "));
  }
}

// At most four parts, each with its token query, are in flight at once.
TEST_F(SignedUploads, PartsInFlightAreBounded) {
  MultipartPeer peer;
  server.handle(peer.handler());
  queries->on_token([](const UploadTokenQuery& q) {
    // Holding the part tokens stops every part at its first step, which makes the number in flight
    // countable.
    if (q.http_method == "PUT") return TokenAction::hold();
    return TokenAction::answer(test::s3rver_token("bucket"));
  });
  auto option = option_with(0);
  option.chunk_size = 5'000;
  // 45,000 bytes in chunks of 5,000 are nine parts, more than may run at once, so a limit can
  // show. The number of parts follows from this size, not from the empty file.
  option.file_size = 9 * 5'000;  // the parts never get to read the file
  MinioSplitImpl backend;
  ASSERT_TRUE(run(backend.get_info_before_http_request(ctx, option)));
  ProgressLog progress;
  auto done =
      testing::start_step(rt, backend.upload_file(progress.callback(), client(), ctx, option, {}));
  testing::wait_until([&] { return queries->held() == 4; });
  // Time for a fifth query to appear, if one were allowed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queries->held(), 4u);
  dev_records();
  // One failed part is enough to end the whole upload with that part's error.
  ASSERT_TRUE(queries->answer_held_token(std::unexpected(EngineError::SocketRecvTimeout)));
  EXPECT_EQ(done.get(), std::unexpected(EngineError::SocketRecvTimeout));
  // The other three were abandoned: their late answers are dropped.
  while (queries->answer_held_token(test::s3rver_token("bucket"))) {
  }
  EXPECT_EQ(dev_records(), std::vector<std::string>(3, "oneshot channel closed before send"));
  EXPECT_EQ(of_method(server.requests(), "PUT", "?partNumber=").size(), 0u);
}

// Cancelling a multipart upload in the middle: nothing more reaches the
// store, every part's file is closed, and no progress follows.
TEST_F(SignedUploads, CancelInTheMiddleClosesEveryPartAndReportsNothingMore) {
  MultipartPeer peer;
  // The parts reach the store but never get an answer, so they are all still open when the cancel
  // comes.
  peer.part_reply = [](int) { return HttpReply::with(200).as(HttpReply::Mode::Silent); };
  server.handle(peer.handler());
  auto option = option_with(40'000);
  // 40,000 bytes make eight parts, so four are still waiting to start when the first four are
  // cancelled.
  option.chunk_size = 5'000;
  MinioSplitImpl backend;
  ASSERT_TRUE(run(backend.get_info_before_http_request(ctx, option)));
  // Counted after the token step and before the upload, so that whatever is opened above this
  // number belongs to the upload.
  const int descriptors = testing::open_descriptors();
  ProgressLog progress;
  auto [cancel_tx, cancel_rx] = make_one_shot<int>();
  auto raced = testing::start_cancellable(
      rt, backend.upload_file(progress.callback(), client(), ctx, option, {}),
      std::move(cancel_rx));
  ASSERT_TRUE(server.wait_requests(1 + 4, 10s));            // the start and four parts
  EXPECT_GE(testing::open_descriptors(), descriptors + 4);  // a file and a socket each
  ASSERT_TRUE(cancel_tx.send(1));
  EXPECT_TRUE(raced.get());
  // Both values are taken once the cancel has taken effect; anything that follows would change
  // them.
  const auto seen = progress.seen();
  const std::size_t sent = server.requests().size();
  // Waits instead of checking at once, as the files and sockets may be closed shortly after the
  // cancel is reported.
  testing::wait_until([&] { return testing::open_descriptors() <= descriptors; });
  // Time for one of the waiting parts to send its request, which the count below would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_EQ(progress.seen(), seen);
}

}  // namespace
}  // namespace vlim
