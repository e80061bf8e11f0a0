/*
 * Checks the request bodies, topics and JSON extension texts built for uploads, downloads, push
 * settings, public services and calls, and the reading of their answers. A body's exact bytes are
 * compared as hex where the presence or width of a field matters, and by getter elsewhere. Answers
 * are built with the generated classes, then serialized and put through pb_decode or handed
 * straight to the reading function. Where an answer lacks a required field it is serialized
 * partially, so that the refusal comes from the decoder and not from the serializer.
 */
#include <gtest/gtest.h>

#include "engine/src/vmsp/protobuf/call_bodies.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/wire/body_hex.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

using test::hex;

TEST(MediaBodies, SizeInKibibytes) {
  // A started kibibyte counts as a whole one: 2049 is 2 * 1024 + 1 and gives 3. Zero and negative
  // sizes come back unchanged, so -1 stays -1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {2049, 3}, {1024, 1}, {1023, 1}, {1, 1}, {0, 0}, {-1, -1}, {-5, -5}, {1025, 2}};
  for (const auto& [bytes, kib] : cases) EXPECT_EQ(upload_size_kib(bytes), kib) << bytes;
}

TEST(MediaBodies, MediaTypeOfObjectName) {
  // No name at all gives 0, while an empty name is treated like VL:TxtMsg, a name without a type
  // of its own here, and gives 4.
  EXPECT_EQ(upload_media_type(std::nullopt), 0);
  const std::pair<const char*, std::int32_t> cases[] = {
      {"VL:ImgMsg", 1},   {"VL:GIFMsg", 1},     {"VL:HQVCMsg", 2}, {"VL:FileMsg", 4},
      {"VL:SightMsg", 5}, {"VL:CombineMsg", 6}, {"VL:TxtMsg", 4},  {"", 4},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(upload_media_type(name), type) << name;
}

TEST(MediaBodies, UploadTokenPerStep) {
  // Single Qiniu upload: fields 1 to 5 and 7, the three step texts empty, no ext.
  EXPECT_EQ(hex(make_upload_token_body(1, "n", single_upload_step(), "", 2049)),
            "08 01 12 01 6E 1A 00 22 00 2A 00 38 03");

  EXPECT_EQ(minio_multipart_start_step(), (UploadTokenStep{"POST", "uploads"}));
  EXPECT_EQ(multipart_part_step(3, "abc"), (UploadTokenStep{"PUT", "partNumber=3&uploadId=abc"}));
  EXPECT_EQ(multipart_complete_step("abc"), (UploadTokenStep{"POST", "uploadId=abc"}));
  const auto part =
      make_upload_token_body(4, "f", multipart_part_step(3, "abc"), R"({"uploadDomain":"d"})", 0);
  EXPECT_EQ(part.http_method(), "PUT");
  EXPECT_EQ(part.ext(), R"({"uploadDomain":"d"})");
  EXPECT_EQ(part.size(), 0);

  // Download authorisation on the public deployment: no ext, size -1 in ten bytes.
  const auto auth = make_download_auth_token_body("u", environment_extension(0, "env"));
  EXPECT_EQ(hex(auth), "08 01 12 00 1A 00 22 00 2A 01 75 38 FF FF FF FF FF FF FF FF FF 01");
  // The raw reader has no schema, so the size of -1 shows as the unsigned 64-bit value 2^64 - 1.
  EXPECT_EQ(test::decode_raw(*pb_encode(auth)),
            "1: 1\n2: \"\"\n3: \"\"\n4: \"\"\n5: \"u\"\n7: 18446744073709551615\n");
  EXPECT_EQ(make_download_auth_token_body("u", environment_extension(2, "e")).ext(),
            R"({"env":"e"})");
}

TEST(MediaBodies, ExtensionTexts) {
  EXPECT_EQ(minio_extension(0, "d", "e"), "");
  // An empty environment leaves env out here, whereas environment_extension below writes it as an
  // empty text.
  EXPECT_EQ(minio_extension(1, "d", ""), R"({"uploadDomain":"d"})");
  EXPECT_EQ(minio_extension(3, "d\"x", "e"), R"({"env":"e","uploadDomain":"d\"x"})");
  EXPECT_EQ(environment_extension(0, "e"), "");
  EXPECT_EQ(environment_extension(1, ""), R"({"env":""})");
  EXPECT_EQ(uploaded_url_extension("http://h/a"), R"({"url":"http://h/a"})");
}

TEST(MediaBodies, DownloadUrlAndPushSettings) {
  EXPECT_EQ(hex(make_download_url_body(1, "n", "n", "")), "08 01 12 01 6E 1A 01 6E");
  EXPECT_EQ(make_download_url_body(1, "n", "n", R"({"url":"u"})").ext(), R"({"url":"u"})");
  const std::pair<std::uint8_t, const char*> topics[] = {
      {0, "qnUrl"}, {1, "aliUrl"}, {2, "s3Url"}, {3, "stcUrl"}, {4, "minioUrl"}, {7, "minioUrl"}};
  // The cast prints the store as a number; a std::uint8_t would be streamed as a character.
  for (const auto& [store, topic] : topics)
    EXPECT_EQ(download_url_topic(store), topic) << int(store);

  EXPECT_EQ(push_setting_topic(PushSettingKind::ContentShow), "setPushSwit");
  EXPECT_EQ(push_setting_topic(PushSettingKind::Receive), "setMobPushSwit");
  EXPECT_EQ(push_setting_topic(PushSettingKind::Language), "setLan");
  EXPECT_EQ(push_setting_key(PushSettingKind::ContentShow), "ShPushSwit");
  EXPECT_EQ(push_setting_key(PushSettingKind::Receive), "MobPushSwit");
  EXPECT_EQ(push_setting_key(PushSettingKind::Language), "Lan");
  // The switch travels as text: 12 01 30 is field 2 with the character '0', not a varint.
  EXPECT_EQ(hex(make_push_setting_body(0, false)), "08 00 12 01 30");
  EXPECT_EQ(make_push_setting_body(9, true).value(), "1");

  // "s_us": any body that decodes counts; one without is_polling does not.
  EXPECT_TRUE(pb_decode<pb::PbSetPushSettingResponse>(std::string_view("\x08\x00\x10\x00", 4)));
  // The length is passed because these bodies hold a zero byte, at which a view made from the bare
  // literal would end.
  EXPECT_FALSE(pb_decode<pb::PbSetPushSettingResponse>(std::string_view("\x08\x00", 2)));

  pb::PbGetUploadTokenResponse token;
  token.set_time(1);
  token.set_token("t");
  auto decoded = pb_decode<pb::PbGetUploadTokenResponse>(token.SerializeAsString());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->oss_token(), "");
  EXPECT_FALSE(decoded->has_minio_authorization());
}

TEST(MediaBodies, PublicServicePull) {
  EXPECT_EQ(hex(make_pull_public_service_body(std::nullopt)), "08 00 12 00");
  const auto body = make_pull_public_service_body(LatestPublicService{"abc", 42});
  EXPECT_EQ(body.time(), 42);
  // This is the MD5 of "abc", so the digest of the text is sent and not the text. With no latest
  // service the field is present but empty, which differs from the digest of an empty text.
  EXPECT_EQ(body.md5(), "900150983cd24fb0d6963f7d28e17f72");

  // The match is exact: upper case or a trailing space already turns 7 into 8.
  const std::pair<const char*, std::int32_t> types[] = {
      {"mc", 7}, {"MC", 8}, {"mc ", 8}, {"", 8}, {"mp", 8}};
  for (const auto& [text, type] : types) {
    EXPECT_EQ(public_service_conversation_type(text).to_i32(), type) << text;
  }

  pb::PbPullPublicServiceResponse answer;
  answer.set_is_changed(1);
  auto* info = answer.add_info_vec();
  info->set_id("a");
  info->set_name("A");
  info->set_conv_type("mc");
  info->set_time(5);
  EXPECT_EQ(read_public_services(answer),
            (std::vector<PublicServiceAccount>{
                {"a", "A", ConversationType::AppPublicService, 5, "", ""}}));
  // info points into answer, so clearing the time here changes the answer that was read above.
  info->clear_time();
  EXPECT_FALSE(pb_decode<pb::PbPullPublicServiceResponse>(answer.SerializePartialAsString()));
}

TEST(CallBodies, HeartbeatPullAndTimeMark) {
  EXPECT_EQ(hex(make_rtc_heartbeat_body()), "08 00");
  EXPECT_EQ(hex(make_rtc_pull_message_body(0, "1.2")), "08 00 12 03 31 2E 32");
  EXPECT_EQ(hex(make_rtc_set_kv_body("k", "")), "0A 01 6B 12 00");

  // The mark moves forward alone: 500 raises it from 0, and the later 300 leaves it at 500.
  std::int64_t mark = 0;
  mark = raise_call_time_mark(mark, 500);
  mark = raise_call_time_mark(mark, 300);
  EXPECT_EQ(mark, 500);

  auto heartbeat = pb_decode<pb::PbRtcHeartbeatResponse>(std::string_view());
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->version(), 0);

  pb::PbRtcPubCall push;
  // An empty key counts as present, so this push decodes; dropping max_time further down is what
  // makes it fail.
  push.set_key("");
  push.set_value("v");
  push.set_max_time(1);
  auto decoded_push = pb_decode<pb::PbRtcPubCall>(push.SerializeAsString());
  ASSERT_TRUE(decoded_push);
  EXPECT_EQ(rtc_pub_call_entry(*decoded_push), (RtcKvInfo{"", "v"}));
  push.clear_max_time();
  EXPECT_FALSE(pb_decode<pb::PbRtcPubCall>(push.SerializePartialAsString()));

  pb::PbRtcPullMessageResponse pull;
  pull.set_max_time(300);
  EXPECT_TRUE(rtc_pull_entries(pull).empty());
  auto* first = pull.add_values();
  first->set_key("a");
  first->set_value("1");
  // The second entry has no value yet, and that one gap refuses the whole answer, the complete
  // first entry included.
  pull.add_values()->set_key("b");
  auto failed = pb_decode<pb::PbRtcPullMessageResponse>(pull.SerializePartialAsString());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PbDecodeFailure::MissingRequired);
  pull.mutable_values(1)->set_value("2");
  EXPECT_EQ(rtc_pull_entries(pull), (std::vector<RtcKvInfo>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace vlim
