// The upload vocabulary: classifications, store URLs, object keys, transfer
// ids, part slicing, the token answer and the step record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/network/http/uploader/upload_option.h"
#include "engine/src/network/http/uploader/upload_token_result.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/message_def.h"
#include "logger/src/log/logger.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_upload_queries.h"

namespace vlim {
namespace {

// The object name counts only when the message is flagged as media: VL:ImgMsg gives 1 and 1 with
// the flag, but 0 and 3 without it. Names are compared with case, so "vl:imgmsg" gets the same 4
// and 3 as the unknown "App:Custom".
TEST(UploadKinds, FollowTheObjectNameOfMediaContentOnly) {
  struct Case {
    const char* name;
    bool media;
    std::uint8_t media_type;
    std::uint8_t mime_type;
  };
  const Case cases[] = {
      {"VL:ImgMsg", false, 0, 3},  {"VL:TxtMsg", false, 0, 3},    {"VL:ImgMsg", true, 1, 1},
      {"VL:GIFMsg", true, 1, 1},   {"VL:HQVCMsg", true, 2, 2},    {"VL:FileMsg", true, 4, 3},
      {"VL:SightMsg", true, 5, 4}, {"VL:CombineMsg", true, 6, 5}, {"VL:CombineV2Msg", true, 4, 3},
      {"vl:imgmsg", true, 4, 3},   {"App:Custom", true, 4, 3},
  };
  for (const auto& c : cases) {
    MessageType type;
    type.object_name = c.name;
    type.is_media_msg = c.media;
    EXPECT_EQ(MediaType::get_media_type(type).value, c.media_type) << c.name << " " << c.media;
    EXPECT_EQ(MimeType::get_mime_type(type).value, c.mime_type) << c.name << " " << c.media;
  }
}

TEST(UploadUrls, GetAnHttpsSchemeUnlessTheyCarryAnHttpOne) {
  const std::pair<std::string, std::string> urls[] = {
      {"HTTPS://x", "HTTPS://x"},
      {"http://h:9000/b", "http://h:9000/b"},
      {"htt", "https://htt"},
      {"", "https://"},
      {"httpbin.example", "https://httpbin.example"},
      {"ftp://h", "https://ftp://h"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(handle_url(in), out) << in;

  struct Case {
    const char* bucket;
    const char* host;
    const char* url;
  };
  // The bucket becomes the first label of the host, so it goes in after the scheme, not at the
  // front of the string. Port and path stay behind the host, and a host without a scheme gets
  // https first.
  const Case buckets[] = {
      {"b", "oss.example", "https://b.oss.example"},
      {"b", "https://oss.example", "https://b.oss.example"},
      {"b", "HTTP://oss.example:8080/up", "HTTP://b.oss.example:8080/up"},
      {"b", "httpstore.example", "https://b.httpstore.example"},
  };
  for (const auto& c : buckets) EXPECT_EQ(handle_url_with_bucket(c.bucket, c.host), c.url);
}

// The name ends up inside the host part of a URL, where "/" or "#" would end the host early and
// turn the store's own domain into a path or a fragment. 63 characters is the longest name
// accepted, and bytes outside ASCII are refused.
TEST(UploadUrls, BucketNamesAreCheckedBeforeTheyGoIntoAUrl) {
  EXPECT_TRUE(bucket_name_ok("media"));
  EXPECT_TRUE(bucket_name_ok("a.b_c-9"));
  EXPECT_TRUE(bucket_name_ok(std::string(63, 'b')));
  for (const std::string& bad :
       {std::string(), std::string(64, 'b'), std::string("a/b"), std::string("a b"),
        std::string("evil.example#"), std::string("a:b"), std::string("a\nb"),
        std::string("b\xc3\xa9")}) {
    EXPECT_FALSE(bucket_name_ok(bad)) << bad;
  }
}

TEST(UploadNames, TransferIdsAndObjectKeys) {
  EXPECT_EQ(get_unique_id_from_message_id(-5), "vl_message[-5]");
  EXPECT_EQ(get_unique_id_from_message_id(0), "vl_message[0]");
  EXPECT_EQ(get_unique_id_from_message_id(42), "vl_message[42]");

  // The key contains the current time in milliseconds, so the clock is fixed to make the expected
  // prefix computable.
  testing::ManualWallClock clock(1'700'000'000'123);
  // App key, user and time are joined without a separator and encoded together; the filtered file
  // name follows in plain text.
  const std::string prefix = common::base64::encode("appuser1700000000123");
  const std::pair<std::string, std::string> names[] = {
      {"a b.jpg", "aXb.jpg"},
      {"photo (1).png", "photoXX1X.png"},
      {"\xe5\x9b\xbe\xe7\x89\x87.png", "XX.png"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "rXsumX.pdf"},
      {"\xf0\x9f\x98\x80_-", "XXX"},
      {"bad\xe5\x9b.bin", "badX.bin"},  // a cut sequence is one character
      {"", ""},
  };
  // Letters, digits and dots survive, and each other character becomes one "X", counted by
  // character and not by byte: the two three-byte characters before ".png" give "XX". An empty
  // name leaves the prefix alone.
  for (const auto& [name, filtered] : names) {
    EXPECT_EQ(build_upload_file_name("app", "user", name, clock), prefix + filtered) << name;
  }
  // A time before the epoch counts as 0, so the encoded text is "ku0" and holds no minus sign.
  clock.set(-1);
  EXPECT_EQ(build_upload_file_name("k", "u", "f", clock), common::base64::encode("ku0") + "f");
}

// Each part lists the total count, its own number from 1, its size and its start offset. The parts
// cover the file without gaps, and the last one takes what is left: 26,214,400 bytes are two and a
// half chunks, so part 3 has 5,242,880 bytes and starts at 20,971,520.
TEST(UploadChunks, SliceAFileIntoNumberedParts) {
  using Parts = std::vector<UploadChunkInfo>;
  constexpr std::uint64_t kChunk = kUploadChunkSize;
  EXPECT_EQ(UploadChunkInfo::slice_file(26'214'400, kChunk),
            (Parts{{3, 1, kChunk, 0}, {3, 2, kChunk, kChunk}, {3, 3, 5'242'880, 2 * kChunk}}));
  // An exact multiple must not add an empty part at the end.
  EXPECT_EQ(UploadChunkInfo::slice_file(2 * kChunk, kChunk),
            (Parts{{2, 1, kChunk, 0}, {2, 2, kChunk, kChunk}}));
  EXPECT_EQ(UploadChunkInfo::slice_file(kChunk, kChunk), (Parts{{1, 1, kChunk, 0}}));
  // One byte over the chunk size is enough for a second part, which is then 1 byte long.
  EXPECT_EQ(UploadChunkInfo::slice_file(kChunk + 1, kChunk),
            (Parts{{2, 1, kChunk, 0}, {2, 2, 1, kChunk}}));
  EXPECT_EQ(UploadChunkInfo::slice_file(1, kChunk), (Parts{{1, 1, 1, 0}}));
  // An empty file has no parts at all, not one part of size 0.
  EXPECT_EQ(UploadChunkInfo::slice_file(0, kChunk), Parts{});
  // A chunk size of 0 cannot divide the file, so the whole file becomes a single part.
  EXPECT_EQ(UploadChunkInfo::slice_file(5, 0), (Parts{{1, 1, 5, 0}}));

  EXPECT_EQ((UploadChunkInfo{3, 1, kChunk, 0}).debug(),
            "UploadChunkInfo { total_count: 3, number: 1, size: 10485760, start: 0 }");
  // The chunk size is not among the arguments; a new option starts with the default.
  EXPECT_EQ(UploadOption::new_("/p", MediaType{1}, MimeType{1}, "h", "k", 7, 9).chunk_size, kChunk);
}

TEST(UploadTokenResult, TakesEveryFieldByItsNameAndDefaultsTheAbsent) {
  // Unset protobuf fields read as empty strings and zero, which must equal a default-constructed
  // result.
  EXPECT_EQ(UploadTokenResult::from(pb::PbGetUploadTokenResponse{}), UploadTokenResult{});

  // Each text holds its own field's name, so a field read from its neighbour
  // shows.
  pb::PbGetUploadTokenResponse answer;
  const auto* descriptor = answer.GetDescriptor();
  const auto* reflection = answer.GetReflection();
  // Walking the descriptor fills string fields without naming them, so one added to the message
  // later is filled too.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // SetString may only be used on string fields; the numeric time is set by hand below.
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      reflection->SetString(&answer, field, field->name());
    }
  }
  answer.set_time(77);
  const auto r = UploadTokenResult::from(answer);
  // The table points into r, so r has to stay alive and unmoved until the comparison loop is done.
  const std::pair<std::string, const std::string*> fields[] = {
      {"token", &r.token},
      {"alternative", &r.alternative},
      {"date", &r.date},
      {"path", &r.path},
      {"oss_token", &r.oss_token},
      {"oss_policy", &r.oss_policy},
      {"oss_signature", &r.oss_signature},
      {"oss_bucket_name", &r.oss_bucket_name},
      {"s3_credential", &r.s3_credential},
      {"s3_algorithm", &r.s3_algorithm},
      {"s3_date", &r.s3_date},
      {"s3_policy", &r.s3_policy},
      {"s3_signature", &r.s3_signature},
      {"s3_bucket_name", &r.s3_bucket_name},
      {"stc_authorization", &r.stc_authorization},
      {"stc_content_sha256", &r.stc_content_sha256},
      {"stc_date", &r.stc_date},
      {"stc_bucket_name", &r.stc_bucket_name},
      {"minio_authorization", &r.minio_authorization},
      {"minio_content_sha256", &r.minio_content_sha256},
      {"minio_date", &r.minio_date},
      {"minio_bucket_name", &r.minio_bucket_name},
      {"download_auth_info", &r.download_auth_info},
  };
  // The table's rows plus time must account for every field of the message. A field added to the
  // protocol without a row here stops the test instead of going unchecked.
  ASSERT_EQ(std::size(fields) + 1, static_cast<std::size_t>(descriptor->field_count()));
  for (const auto& [name, value] : fields) EXPECT_EQ(*value, name);
  EXPECT_EQ(r.time, 77);
}

// The message id is written as a signed JSON number without quotes, so -3 appears as it is.
TEST(UploadingLog, WritesOneDebugRecordWithoutTraceId) {
  test::LogListenerRecords records;
  uploading_log(*records.logger(), "will minio chunk upload", -3);
  const auto seen = records.settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tag, "P-file_uploading-S");
  EXPECT_EQ(seen[0].level, logging::kLevelDebug);
  EXPECT_EQ(seen[0].content, R"({"message_id":-3,"info":"will minio chunk upload"})");
  EXPECT_EQ(seen[0].trace_id, 0);
}

// What every back-end builds on: a query's callback owns the sending side of
// a one-shot, so a dropped query shows as a closed channel and a late answer
// finds the receiver gone.
TEST(UploadQueries, AnsweredDroppedOrHeldThroughTheCallback) {
  test::ScriptedUploadQueries queries;
  // The sender moves into the callback, which becomes its only owner; the lambda is mutable
  // because sending needs a non-const tx. The result of send is discarded, as a receiver that has
  // gone away is no error for the query.
  auto ask = [&](OneShotSender<Result<UploadTokenResult>> tx) {
    queries.send_upload_token(
        UploadTokenQuery{.file_type = 1, .file_name = "k", .size = 2048},
        [tx = std::move(tx)](Result<UploadTokenResult> r) mutable { (void)tx.send(std::move(r)); });
  };
  auto [tx1, rx1] = make_one_shot<Result<UploadTokenResult>>();
  ask(std::move(tx1));
  auto answered = rx1.try_receive();
  // Two layers are checked: the outer one says whether the channel delivered something, the inner
  // one whether the query itself succeeded.
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->minio_bucket_name, "bucket");

  queries.on_token([](const UploadTokenQuery&) { return test::TokenAction::drop(); });
  auto [tx2, rx2] = make_one_shot<Result<UploadTokenResult>>();
  ask(std::move(tx2));
  // Dropping the query destroys its callback and the sender inside it, so the receiver sees Closed
  // without any answer having been sent.
  EXPECT_EQ(rx2.try_receive().error(), WaitError::Closed);

  queries.on_token([](const UploadTokenQuery&) { return test::TokenAction::hold(); });
  auto [tx3, rx3] = make_one_shot<Result<UploadTokenResult>>();
  ask(std::move(tx3));
  // A held callback keeps its sender alive, hence Empty and not Closed: an answer may still come.
  EXPECT_EQ(rx3.try_receive().error(), WaitError::Empty);
  EXPECT_TRUE(queries.answer_held_token(std::unexpected(EngineError::SocketRecvTimeout)));
  // The failure travels as a delivered value, so the receive itself succeeds and the error is read
  // from the inner result.
  EXPECT_EQ(rx3.try_receive()->error(), EngineError::SocketRecvTimeout);

  // Queries are recorded whatever becomes of them, so the dropped and the held one count too.
  ASSERT_EQ(queries.token_queries().size(), 3u);
  EXPECT_EQ(queries.token_queries()[2].size, 2048);
}

}  // namespace
}  // namespace vlim
