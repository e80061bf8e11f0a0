// MinIO uploads against s3rver, a real S3-compatible server: the signed PUT
// and the multipart upload, read back with a plain GET.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/src/network/http/uploader/impls/minio.h"
#include "engine/src/network/http/uploader/impls/minio_split.h"
#include "tests/support/s3rver_peer.h"
#include "tests/upload/backend_fixture.h"

namespace vlim {
namespace {

using testing::ProgressLog;

class S3rverUploads : public testing::UploadBackendTest {
 protected:
  static void SetUpTestSuite() {
    testing::clear_proxies();
    peer_ = std::make_unique<test::S3rverPeer>("bucket");
  }
  static void TearDownTestSuite() { peer_.reset(); }

  // The file's option under `key` at the peer.
  UploadOption option_for(std::uint64_t size, const std::string& key) {
    auto option = option_with(size, peer_->host());
    option.file_name = key;
    return option;
  }
  static std::string object_url(const std::string& key) { return peer_->host() + "/bucket/" + key; }

  static inline std::unique_ptr<test::S3rverPeer> peer_;
};

TEST_F(S3rverUploads, SignedPutStoresTheFile) {
  struct Case {
    std::uint64_t size;
    std::string key;
  };
  // Keys hold "/" and "+", as the Base64 part of real keys can.
  const Case cases[] = {{1'048'576, "QXBw+dXNlcjE3/MA==a.bin"},
                        {10'485'760, "QXBw+dXNlcjE3/MB==whole.bin"}};
  for (const auto& c : cases) {
    const auto option = option_for(c.size, c.key);
    MinioImpl backend;
    ProgressLog progress;
    const auto result = upload(backend, option, progress);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(progress.rising_to_100());
    EXPECT_TRUE(testing::fetch(object_url(c.key)) == testing::pattern_bytes(c.size)) << c.key;
  }
}

TEST_F(S3rverUploads, MultipartUploadStoresTheFileFromItsParts) {
  struct Case {
    std::uint64_t size;
    std::string key;
    std::size_t parts;
  };
  const Case cases[] = {{10'485'761, "QXBw+dXNlcjE3/MC==two.bin", 2},
                        {25'000'000, "QXBw+dXNlcjE3/MD==three.bin", 3}};
  for (const auto& c : cases) {
    const auto option = option_for(c.size, c.key);
    const std::size_t asked_before = queries->token_queries().size();
    MinioSplitImpl backend;
    ProgressLog progress;
    const auto result = upload(backend, option, progress);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->text.ends_with("/bucket/" + c.key)) << result->text;
    EXPECT_TRUE(progress.rising_to_100());
    EXPECT_FALSE(progress.overlapped());
    // The start, each part and the completion asked for their signature.
    EXPECT_EQ(queries->token_queries().size() - asked_before, c.parts + 2);
    EXPECT_TRUE(testing::fetch(object_url(c.key)) == testing::pattern_bytes(c.size)) << c.key;
  }
}

}  // namespace
}  // namespace vlim
