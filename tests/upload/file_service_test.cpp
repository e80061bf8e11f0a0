// The upload service: the store chosen by name and size, and the three
// steps run through it on every back-end, against the in-process receivers,
// the scripted server queries and s3rver.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "tests/support/form_parts.h"
#include "tests/support/s3rver_peer.h"
#include "tests/upload/backend_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::TokenAction;
using test::UrlAction;
using testing::kKey;
using testing::ProgressLog;

// The variant's index in FileService::Backend.
enum Variant : std::size_t { kQiNiu, kALiYun, kAwsS3, kMinio, kMinioSplit, kQiNiuSplit };

// One service of every variant, all empty.
std::vector<FileService> every_variant() {
  return {FileService(QiNiuImpl{}), FileService(ALiYunImpl{}),     FileService(AwsS3Impl{}),
          FileService(MinioImpl{}), FileService(MinioSplitImpl{}), FileService(QiNiuSplitImpl{})};
}

// A token answer with every store's values filled; the Qiniu token names the
// bucket "qb".
UploadTokenResult full_token() {
  auto t = testing::form_token();
  const auto signing = test::s3rver_token("bucket");
  t.minio_authorization = signing.minio_authorization;
  t.minio_content_sha256 = signing.minio_content_sha256;
  t.minio_date = signing.minio_date;
  t.minio_bucket_name = signing.minio_bucket_name;
  t.token = "ak:sig:" + common::base64::encode(R"({"scope":"qb:k","deadline":1})");
  return t;
}

TEST(FileServiceChoice, ByTheStoreNameAndTheFileSize) {
  struct Case {
    std::string vendor;
    std::uint64_t size;
    std::optional<std::size_t> variant;
  };
  const Case cases[] = {
      {"qiniu", 0, kQiNiu},
      {"qiniu", kUploadChunkSize + 1, kQiNiu},
      {"qiniu", std::uint64_t{1} << 40, kQiNiu},
      {"aliyun", 5, kALiYun},
      {"s3", 5, kAwsS3},
      {"minio", 0, kMinio},
      {"minio", kUploadChunkSize, kMinio},
      {"minio", kUploadChunkSize + 1, kMinioSplit},
      {"Qiniu", 5, std::nullopt},
      {"S3", 5, std::nullopt},
      {" minio", 5, std::nullopt},
      {"minio ", 5, std::nullopt},
      {"oss", 5, std::nullopt},
      {"", 5, std::nullopt},
      {std::string("minio\0", 6), 5, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto service = FileService::new_(c.vendor, c.size);
    ASSERT_EQ(service.has_value(), c.variant.has_value()) << c.vendor << " " << c.size;
    if (!service) continue;
    EXPECT_EQ(service->backend().index(), *c.variant) << c.vendor << " " << c.size;
    EXPECT_EQ(service->url(), "");
  }
}

class FileServiceSteps : public testing::UploadBackendTest {};

TEST_F(FileServiceSteps, TokenAndUrlStepsGiveTheBackEndsResultsUnchanged) {
  auto stale = full_token();
  stale.time = 0;
  struct Case {
    const char* name;
    TokenAction token;
    Result<void> expected;
    bool recorded;  // "Error: RequestUploadTokenError, <stack>"
  };
  const Case cases[] = {
      {"time 0 with every field", TokenAction::answer(stale),
       std::unexpected(EngineError::RequestUploadTokenError), true},
      {"dropped", TokenAction::drop(), std::unexpected(EngineError::RequestUploadTokenError), true},
      {"query error", TokenAction::answer(std::unexpected(EngineError::SocketRecvTimeout)),
       std::unexpected(EngineError::SocketRecvTimeout), false},
      {"accepted", TokenAction::answer(full_token()), Result<void>{}, false},
  };
  const auto option = option_with(1, localhost());
  for (const auto& c : cases) {
    queries->on_token([action = c.token](const UploadTokenQuery&) { return action; });
    for (auto& service : every_variant()) {
      const auto variant = service.backend().index();
      dev_records();
      EXPECT_EQ(run(service.get_info_before_http_request(ctx, option)), c.expected)
          << c.name << " " << variant;
      const auto texts = dev_records();
      if (c.recorded) {
        ASSERT_EQ(texts.size(), 1u) << c.name << " " << variant;
        EXPECT_TRUE(texts[0].starts_with("Error: RequestUploadTokenError, ")) << texts[0];
      } else {
        EXPECT_TRUE(texts.empty()) << c.name << " " << variant;
      }
      // The upload's address is there once the step succeeded, and only then.
      EXPECT_EQ(service.url().starts_with("http://"), c.expected.has_value())
          << c.name << " " << variant << " " << service.url();
    }
  }

  struct UrlCase {
    const char* name;
    UrlAction url;
    Result<std::string> expected;
  };
  const UrlCase url_cases[] = {
      {"answered", UrlAction::answer("https://cdn.example/x"), "https://cdn.example/x"},
      {"no url", UrlAction::answer(""), ""},
      {"dropped", UrlAction::drop(), std::unexpected(EngineError::GetUploadTokenError)},
      {"query error", UrlAction::answer(std::unexpected(EngineError::SocketRecvTimeout)),
       std::unexpected(EngineError::SocketRecvTimeout)},
  };
  for (const auto& c : url_cases) {
    queries->on_url([action = c.url](const DownloadUrlQuery&) { return action; });
    for (const auto& service : every_variant()) {
      dev_records();
      EXPECT_EQ(run(service.get_url_after_upload(ctx, option, "ignored")), c.expected)
          << c.name << " " << service.backend().index();
      EXPECT_TRUE(dev_records().empty()) << c.name;
    }
  }
}

// Every variant against the in-process receivers: forms, the signed PUT and
// the S3-form multipart peer, each checking the request head.
class FileServiceUploads : public testing::UploadBackendTest {
 protected:
  void SetUp() override {
    queries->on_token([](const UploadTokenQuery&) { return TokenAction::answer(full_token()); });
    server.handle([peer = std::make_shared<testing::MultipartPeer>()](const HttpRequestRecord& r) {
      const bool multipart = r.target.ends_with("uploads") ||
                             r.target.find("?partNumber=") != std::string::npos ||
                             r.target.find("?uploadId=") != std::string::npos;
      if (multipart) return peer->handler()(r);
      if (r.method == "PUT") return HttpReply::with(200, "");
      if (r.method == "POST") return HttpReply::with(200, "stored");
      return HttpReply::with(400, "unexpected request");
    });
  }

  // The file's bytes as the receivers got them, and the answer each would
  // give; Content-Length on every request that carries them.
  std::string received(const std::vector<HttpRequestRecord>& requests, std::size_t variant) {
    std::map<int, std::string> parts;
    for (const auto& r : requests) {
      EXPECT_EQ(r.count("Transfer-Encoding"), 0u) << r.target;
      EXPECT_EQ(r.count("Expect"), 0u) << r.target;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << r.target;
      if (variant <= kAwsS3) {
        const auto form = test::form_parts(r);
        EXPECT_FALSE(form.empty());
        if (!form.empty()) parts[0] = form.back().second;
      } else if (const auto at = r.target.find("?partNumber="); at != std::string::npos) {
        parts[std::stoi(r.target.substr(at + 12))] = r.body;
      } else if (variant == kMinio) {
        parts[0] = r.body;
      }
    }
    std::string bytes;
    for (const auto& [number, part] : parts) bytes += part;
    return bytes;
  }
};

TEST_F(FileServiceUploads, EveryVariantSendsTheFileAndKeepsTheProgressContract) {
  struct Case {
    std::size_t variant;
    std::uint64_t size;
    HttpAnswer answer;
    std::uint8_t store_kind;  // of the download-URL query
  };
  const HttpAnswer completed{200, "http://store/bucket/k"};
  const Case cases[] = {
      {kQiNiu, 10'000, {200, "stored"}, 0}, {kALiYun, 10'000, {200, "stored"}, 1},
      {kAwsS3, 10'000, {200, "stored"}, 2}, {kMinio, 10'000, {200, ""}, 4},
      {kMinioSplit, 12'000, completed, 4},  {kQiNiuSplit, 12'000, completed, 0},
      {kQiNiu, 0, {200, "stored"}, 0},      {kMinio, 0, {200, ""}, 4},
      {kQiNiuSplit, 0, completed, 0},
  };
  for (const auto& c : cases) {
    auto service = std::move(every_variant()[c.variant]);
    auto option = option_with(c.size, localhost());
    option.chunk_size = 5'000;  // three parts for the multipart stores
    const std::size_t asked = queries->token_queries().size();
    const std::size_t sent = server.requests().size();
    ProgressLog progress;
    const auto url = run(testing::service_upload(service, ctx, option, progress, 20s));
    EXPECT_EQ(url, "https://cdn.example/" + std::string(kKey)) << c.variant;

    const auto requests = server.requests();
    const std::vector<HttpRequestRecord> mine(requests.begin() + static_cast<long>(sent),
                                              requests.end());
    EXPECT_TRUE(received(mine, c.variant) == testing::pattern_bytes(c.size)) << c.variant;
    EXPECT_EQ(queries->url_queries().back(),
              (DownloadUrlQuery{4, kKey, kKey, queries->url_queries().back().ext, c.store_kind}));

    // Every token query names the file, its kind and its whole size in bytes.
    const auto tokens = queries->token_queries();
    ASSERT_GT(tokens.size(), asked);
    for (std::size_t i = asked; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].file_type, 4);
      EXPECT_EQ(tokens[i].file_name, kKey);
      EXPECT_EQ(tokens[i].size, static_cast<std::int64_t>(c.size));
    }
    if (c.variant < kMinioSplit) {
      EXPECT_EQ(tokens.size() - asked, 1u);
      EXPECT_EQ(tokens.back().http_method, "");
      EXPECT_EQ(tokens.back().query_info, "");
    } else {
      const std::size_t parts = c.size == 0 ? 0 : 3;
      // The start (signed for MinIO only), each part, the completion.
      EXPECT_EQ(tokens.size() - asked, parts + 2) << c.variant;
      EXPECT_EQ(tokens.back().http_method, "POST");
      EXPECT_EQ(tokens.back().query_info, "uploadId=u1");
    }

    // Rising from 1 to 99, then 100 once; nothing for an empty file; never
    // two at once; none after upload_file returned.
    std::this_thread::sleep_for(20ms);
    if (c.size == 0) {
      EXPECT_TRUE(progress.seen().empty()) << c.variant;
    } else {
      EXPECT_TRUE(progress.rising_to_100())
          << c.variant << ::testing::PrintToString(progress.seen());
    }
    EXPECT_FALSE(progress.overlapped());
    EXPECT_FALSE(progress.late()) << c.variant;
  }
}

TEST_F(FileServiceUploads, StoreFailuresComeBackUnchanged) {
  struct Case {
    std::size_t variant;
    HttpReply reply;
    EngineError expected;
  };
  const Case cases[] = {
      {kQiNiu, HttpReply::with(403, "denied"), EngineError::HttpReqFailed},
      {kAwsS3, HttpReply::with(500), EngineError::HttpReqFailed},
      {kMinio, HttpReply::with(200).as(HttpReply::Mode::Silent), EngineError::HttpReqTimeout},
      {kMinioSplit, HttpReply::with(404), EngineError::HttpReqFailed},
  };
  for (const auto& c : cases) {
    server.handle([reply = c.reply](const HttpRequestRecord&) { return reply; });
    auto service = std::move(every_variant()[c.variant]);
    ProgressLog progress;
    // Only the store that never answers waits for the time-out.
    const auto timeout = c.reply.mode == HttpReply::Mode::Silent ? 300ms : 30s;
    EXPECT_EQ(run(testing::service_upload(service, ctx, option_with(100, localhost()), progress,
                                          timeout)),
              std::unexpected(c.expected))
        << c.variant;
  }
  // An open file whose metadata cannot be read: nothing is sent.
  const std::size_t sent = server.requests().size();
  auto service = std::move(every_variant()[kMinio]);
  const auto option = option_with(10, localhost());
  ASSERT_TRUE(run(service.get_info_before_http_request(ctx, option)));
  dev_records();
  EXPECT_EQ(run(service.upload_file([](std::uint8_t) {}, client(), ctx, option, {})),
            std::unexpected(EngineError::UploadMediaFailed));
  EXPECT_EQ(dev_records().size(), 2u);
  EXPECT_EQ(server.requests().size(), sent);
}

// The caller races the whole upload against its cancel and drops it at any
// await: nothing more reaches a store or the progress callback, every file
// and client is released, and a late server answer is dropped with its one
// record. No abort request is sent.
TEST_F(FileServiceUploads, CancelAtAnyStepReleasesEverything) {
  struct Case {
    const char* name;
    std::size_t variant;
    std::uint64_t size;
    bool hold_token;
    bool hold_url;
    std::size_t store_requests;  // reached the store before the cancel
    bool in_flight;              // and are still open then
  };
  const Case cases[] = {
      {"token step", kMinioSplit, 40'000, true, false, 0, false},
      {"single upload", kMinio, 40'000, false, false, 1, true},
      {"multipart upload", kQiNiuSplit, 40'000, false, false, 1 + 4, true},
      {"url step", kQiNiu, 40'000, false, true, 1, false},
  };
  // One upload first, so that the client's own descriptors are open before
  // any count.
  {
    auto service = std::move(every_variant()[kQiNiu]);
    ProgressLog progress;
    ASSERT_TRUE(
        run(testing::service_upload(service, ctx, option_with(1, localhost()), progress, 20s)));
  }
  for (const auto& c : cases) {
    queries->on_token([hold = c.hold_token](const UploadTokenQuery&) {
      return hold ? TokenAction::hold() : TokenAction::answer(full_token());
    });
    queries->on_url([hold = c.hold_url](const DownloadUrlQuery&) {
      return hold ? UrlAction::hold() : UrlAction::answer("https://cdn.example/x");
    });
    // The store takes every request and never answers a part or a PUT.
    server.handle([peer = std::make_shared<testing::MultipartPeer>()](const HttpRequestRecord& r) {
      if (r.method == "PUT") return HttpReply::with(200).as(HttpReply::Mode::Silent);
      if (r.target.ends_with("uploads")) return peer->handler()(r);
      return HttpReply::with(200, "stored");
    });
    auto service = std::move(every_variant()[c.variant]);
    auto option = option_with(c.size, localhost());
    option.chunk_size = 5'000;
    const std::size_t sent = server.requests().size();
    const int descriptors = testing::open_descriptors();
    ProgressLog progress;
    auto [cancel_tx, cancel_rx] = make_one_shot<int>();
    auto raced = testing::start_cancellable(
        rt, testing::service_upload(service, ctx, option, progress, 20s), std::move(cancel_rx));
    if (c.hold_token || c.hold_url) {
      testing::wait_until([&] { return queries->held() == 1; });
    } else {
      ASSERT_TRUE(server.wait_requests(sent + c.store_requests, 10s)) << c.name;
    }
    dev_records();
    ASSERT_TRUE(cancel_tx.send(1));
    EXPECT_TRUE(raced.get()) << c.name;
    const auto seen = progress.seen();
    // Every file is closed; the connections of requests still in flight too
    // (a finished one may stay in the client's pool).
    testing::wait_until([&] { return testing::open_files_in(dir.path().string()) == 0; });
    if (c.in_flight) {
      testing::wait_until([&] { return testing::open_descriptors() <= descriptors; });
    }
    // A late answer finds nobody waiting.
    if (c.hold_token) {
      ASSERT_TRUE(queries->answer_held_token(full_token()));
    }
    if (c.hold_url) {
      ASSERT_TRUE(queries->answer_held_url("https://cdn.example/late"));
    }
    std::this_thread::sleep_for(100ms);
    const auto texts = dev_records();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "oneshot channel closed before send"),
              c.hold_token || c.hold_url ? 1 : 0)
        << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size() - sent, c.store_requests) << c.name;
    for (const auto& r : requests) EXPECT_NE(r.method, "DELETE");
    EXPECT_EQ(progress.seen(), seen) << c.name;
  }
}

// Against s3rver: "minio" picks the signed PUT or the multipart upload by
// size, and the stored object is the file; the caller of the service walks
// the stores of the navigation data until one succeeds.
class FileServiceS3rver : public testing::UploadBackendTest {
 protected:
  static void SetUpTestSuite() {
    testing::clear_proxies();
    peer_ = std::make_unique<test::S3rverPeer>("bucket");
  }
  static void TearDownTestSuite() { peer_.reset(); }

  static std::string object(const std::string& key) {
    return testing::fetch(peer_->host() + "/bucket/" + key);
  }

  static inline std::unique_ptr<test::S3rverPeer> peer_;
};

TEST_F(FileServiceS3rver, MinioByItsSizeStoresTheFile) {
  struct Case {
    std::uint64_t size;
    std::size_t variant;
    std::string key;
  };
  const Case cases[] = {{1'048'576, kMinio, "QXBw+dXNlcjE3/MA==one.bin"},
                        {kUploadChunkSize + 1, kMinioSplit, "QXBw+dXNlcjE3/MB==two.bin"}};
  for (const auto& c : cases) {
    auto option = option_with(c.size, peer_->host());
    option.file_name = c.key;
    auto service = FileService::new_("minio", c.size);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->backend().index(), c.variant);
    ProgressLog progress;
    EXPECT_EQ(run(testing::service_upload(*service, ctx, option, progress, 60s)),
              "https://cdn.example/" + c.key);
    EXPECT_TRUE(service->url().starts_with(peer_->host() + "/bucket/")) << service->url();
    EXPECT_TRUE(progress.rising_to_100());
    EXPECT_FALSE(progress.late());
    EXPECT_TRUE(object(c.key) == testing::pattern_bytes(c.size)) << c.key;
  }
}

TEST_F(FileServiceS3rver, TheMediaUploadTriesTheStoresInOrderUntilOneSucceeds) {
  server.handle([](const HttpRequestRecord&) { return HttpReply::with(403, "denied"); });
  const auto option = option_with(300'000);
  const std::string key = "QXBw+dXNlcjE3/MC==media.jpg";
  const std::vector<OssInfo> stores = {
      {"oss", "oss.example", 1},
      {"qiniu", "http://127.0.0.1:" + std::to_string(server.port()), 2},
      {"minio", peer_->host(), 3},
      {"aliyun", "never.example", 4},
  };
  Timeouts timeouts;
  timeouts.http_upload = 20s;
  auto tried = std::make_shared<std::vector<std::string>>();
  ProgressLog progress;
  EXPECT_EQ(
      run(testing::media_upload(stores, ctx, option.local_path, key, progress, timeouts, tried)),
      "https://cdn.example/" + key);
  EXPECT_EQ(*tried, (std::vector<std::string>{"oss skipped", "qiniu failed: HttpReqFailed",
                                              "minio uploaded"}));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(object(key) == testing::pattern_bytes(300'000));
  EXPECT_EQ(progress.seen().back(), 100);
  // The URL query of the store that took the file.
  EXPECT_EQ(queries->url_queries().size(), 1u);
  EXPECT_EQ(queries->url_queries().back().store_kind, 4);
}

}  // namespace
}  // namespace vlim
