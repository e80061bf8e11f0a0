// The request factory without a link: the packages it builds (topic, QoS,
// time-out, the bodies as protoc reads them), its cancel ids, and the
// lenient decoding of answer bodies.
#include <gtest/gtest.h>

#include <limits>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/request_builder.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

Timeouts request_timeout(Millis request) {
  Timeouts t;
  t.request = request;
  return t;
}

VmspQuery token_query(const RequestBuilder& builder, std::string_view file_name,
                      std::string_view ext, std::int64_t size) {
  return builder.build_get_upload_token(4, file_name, "PUT", "partNumber=1&uploadId=u", "", ext,
                                        size, [](Result<UploadTokenResult>) {});
}

TEST(RequestBuilder, CancelIdsCountUpAndSkipZero) {
  const Timeouts timeouts;
  RequestBuilder fresh(timeouts);
  EXPECT_EQ(fresh.next_cancel_id(), 1u);
  EXPECT_EQ(fresh.next_cancel_id(), 2u);

  RequestBuilder near_the_end(timeouts, kLargest - 1);
  EXPECT_EQ(near_the_end.next_cancel_id(), kLargest);
  EXPECT_EQ(near_the_end.next_cancel_id(), 1u);
  EXPECT_EQ(near_the_end.next_cancel_id(), 2u);

  // 0 names no request: it is never marked, never found.
  fresh.add_cancel_req(0);
  EXPECT_FALSE(fresh.take_cancel_req(0));
  fresh.add_cancel_req(2);
  EXPECT_TRUE(fresh.take_cancel_req(2));
  EXPECT_FALSE(fresh.take_cancel_req(2));
}

// Only an id handed out and not yet released can be cancelled: ids never
// handed out (also past the counter's wrap) and ids whose request completed
// leave the set as it was, however many come.
TEST(RequestBuilder, TheCancelSetHoldsOnlyOutstandingIds) {
  const Timeouts timeouts;
  RequestBuilder builder(timeouts, kLargest - 1);
  const auto last = builder.next_cancel_id();
  const auto wrapped = builder.next_cancel_id();
  ASSERT_EQ(last, kLargest);
  ASSERT_EQ(wrapped, 1u);
  for (std::uint64_t id = 2; id < 100'002; ++id) builder.add_cancel_req(id);
  builder.add_cancel_req(kLargest - 1);
  EXPECT_EQ(builder.cancelled_count(), 0u);

  builder.add_cancel_req(last);
  builder.add_cancel_req(wrapped);
  EXPECT_EQ(builder.cancelled_count(), 2u);
  builder.release_cancel_id(last);
  EXPECT_EQ(builder.cancelled_count(), 1u);
  EXPECT_FALSE(builder.take_cancel_req(last));
  builder.add_cancel_req(last);  // completed: nothing left to cancel
  EXPECT_EQ(builder.cancelled_count(), 1u);
  EXPECT_TRUE(builder.take_cancel_req(wrapped));
  EXPECT_EQ(builder.cancelled_count(), 0u);
}

// The package takes the request's own topic and QoS, and the engine's request
// time-out as it is when the package is built.
TEST(RequestBuilder, PackagesTakeTheRequestsTopicAndTheEngineTimeOut) {
  Timeouts timeouts = request_timeout(Millis{1'234});
  const RequestBuilder builder(timeouts);
  const auto token = token_query(builder, "k", "", 1);
  EXPECT_EQ(token.topic, "qnTkn");
  EXPECT_EQ(token.target_id, "");
  EXPECT_EQ(token.header.vmsp_type, VmspType::Query);
  EXPECT_EQ(token.header.qos, VmspQos::QosAtLastOnce);
  EXPECT_FALSE(token.header.dup);
  EXPECT_FALSE(token.header.retain);
  EXPECT_EQ(token.timeout, Millis{1'234});
  EXPECT_EQ(token.cancel_id, 0u);
  EXPECT_EQ(token.message_id, 0);
  ASSERT_TRUE(token.request);
  EXPECT_EQ(token.request->get_method(), "qnTkn");
  EXPECT_EQ(token.request->get_qos(), 1);

  timeouts.request = Millis{77};
  EXPECT_EQ(builder.build_report_sdk_versions({}, "1").timeout, Millis{77});
  EXPECT_EQ(builder.build_report_sdk_versions({}, "1").topic, "reportsdk");

  const struct {
    std::uint8_t store;
    const char* topic;
  } stores[] = {{0, "qnUrl"},    {1, "aliUrl"},   {2, "s3Url"},     {3, "stcUrl"},
                {4, "minioUrl"}, {5, "minioUrl"}, {255, "minioUrl"}};
  for (const auto& s : stores) {
    SCOPED_TRACE(int{s.store});
    const auto url =
        builder.build_get_download_url(1, "k", "f", "", s.store, [](Result<std::string>) {});
    EXPECT_EQ(url.topic, s.topic);
    EXPECT_EQ(url.request->get_method(), s.topic);
    EXPECT_EQ(url.header.qos, VmspQos::QosAtLastOnce);
    EXPECT_EQ(url.timeout, Millis{77});
    EXPECT_EQ(url.target_id, "");
  }
}

TEST(RequestBuilder, UploadTokenBodies) {
  const Timeouts timeouts;
  const RequestBuilder builder(timeouts);
  // Sizes go in whole KiB, a started one counting; 0 and -1 unchanged.
  const std::pair<std::int64_t, std::int64_t> sizes[] = {
      {0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {-1, -1}};
  for (const auto& [bytes, kib] : sizes) {
    auto sent = pb_decode<pb::PbGetUploadTokenRequest>(
        token_query(builder, "k", "", bytes).request->get_pb_data());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), kib) << bytes;
  }
  // An empty ext is left out; an empty file name is sent empty.
  EXPECT_EQ(test::decode_raw(token_query(builder, "", "", 2049).request->get_pb_data()),
            "1: 4\n2: \"\"\n3: \"PUT\"\n4: \"partNumber=1&uploadId=u\"\n5: \"\"\n7: 3\n");
  EXPECT_EQ(test::decode_raw(token_query(builder, "obj", "{}", 1).request->get_pb_data()),
            "1: 4\n2: \"obj\"\n3: \"PUT\"\n4: \"partNumber=1&uploadId=u\"\n5: \"\"\n6: \"{}\"\n"
            "7: 1\n");
  // The private cloud's download authorisation.
  const auto auth = builder.build_get_upload_token(1, "", "", "", "https://h/f", "", -1,
                                                   [](Result<UploadTokenResult>) {});
  EXPECT_EQ(test::decode_raw(auth.request->get_pb_data()),
            "1: 1\n2: \"\"\n3: \"\"\n4: \"\"\n5: \"https://h/f\"\n7: 18446744073709551615\n");
}

TEST(RequestBuilder, DownloadUrlBodiesCarryKeyAndFileNameApart) {
  const Timeouts timeouts;
  const RequestBuilder builder(timeouts);
  const auto with_ext = builder.build_get_download_url(
      5, "obj/key.mp4", "clip.mp4", R"({"url":"u"})", 4, [](Result<std::string>) {});
  EXPECT_EQ(test::decode_raw(with_ext.request->get_pb_data()),
            "1: 5\n2: \"obj/key.mp4\"\n3: \"clip.mp4\"\n4: \"{\\\"url\\\":\\\"u\\\"}\"\n");
  const auto bare = builder.build_get_download_url(1, "", "", "", 0, [](Result<std::string>) {});
  EXPECT_EQ(test::decode_raw(bare.request->get_pb_data()), "1: 1\n2: \"\"\n3: \"\"\n");
}

// Answers whose absent fields read as 0 or empty; every other fault of the
// bytes is still refused.
TEST(PbDecodeLenient, OnlyTheRequiredFieldCheckIsLeftOut) {
  using test::from_hex;
  // PbGetUploadTokenResponse: 1 time (required), 2 token (required).
  const auto missing = pb_decode_lenient<pb::PbGetUploadTokenResponse>(
      std::span<const std::uint8_t>(from_hex("12 01 74")));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_time());
  EXPECT_EQ(missing->token(), "t");
  EXPECT_FALSE(
      pb_decode<pb::PbGetUploadTokenResponse>(std::span<const std::uint8_t>(from_hex("12 01 74"))));
  // A nested message missing its required fields: PbMessage lacks all of them.
  const auto nested = pb_decode_lenient<pb::PbPullMessageResponse>(
      std::span<const std::uint8_t>(from_hex("0A 02 1A 00")));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->message_list_size(), 1);
  EXPECT_EQ(nested->message_list(0).target_id(), "");

  const struct {
    const char* name;
    const char* hex;
    PbDecodeFailure failure;
  } refused[] = {
      {"wrong wire type", "08 01 10 05", PbDecodeFailure::WrongWireType},
      {"invalid UTF-8", "08 01 12 01 FF", PbDecodeFailure::InvalidUtf8},
      {"field number 0", "00 01", PbDecodeFailure::MalformedTag},
      {"truncated", "08 01 12 05 74", PbDecodeFailure::Truncated},
      {"truncated varint", "08 81", PbDecodeFailure::Truncated},
  };
  for (const auto& c : refused) {
    const auto got = pb_decode_lenient<pb::PbGetUploadTokenResponse>(
        std::span<const std::uint8_t>(from_hex(c.hex)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.failure) << c.name;
  }

  // A singular message twice: the last one is kept whole, also when the
  // first held fields the last lacks.
  // PbRemoteConversation field 3 `message`: first with target "a" and
  // sender "s", then with target "b" only.
  const auto last = pb_decode_lenient<pb::PbRemoteConversation>(
      std::span<const std::uint8_t>(from_hex("1A 06 0A 01 73 1A 01 61 1A 03 1A 01 62")));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message().target_id(), "b");
  EXPECT_FALSE(last->message().has_sender_id());
}

}  // namespace
}  // namespace vlim
