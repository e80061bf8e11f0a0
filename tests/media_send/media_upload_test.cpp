// The media upload of a send through the stores of the navigation data: the
// token and URL queries go over the engine's link to the strict test server,
// the file to a form receiver ("qiniu") or to s3rver ("minio").

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/network/http/uploader/upload_option.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "tests/media_send/upload_fixture.h"
#include "tests/request/request_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/upload/upload_test_util.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

// The query part is a marker: the log checks search every record for sig=secret, and the upload
// record must show the redacted form below, which is the same URL up to the question mark.
constexpr const char* kCdn = "https://cdn.example/obj?sig=secret";
constexpr const char* kCdnRedacted = "https://cdn.example/obj?<redacted>";

// The content is dereferenced unchecked, so the box must hold a FileMessage.
const FileMessage& file_of(const MessageBox& box) {
  return *box.content.content_as<FileMessage>();
}

// True when the values from index `from` on start at 1 or more, rise strictly and end at 100. With
// from = 1, {0, 40, 100} passes, while {0, 40, 40, 100} fails on the repeat and {0, 0, 100} on the
// second 0. The size check comes first, so neither back() nor values[from] reads outside the
// vector.
bool rising_to_100_after(const std::vector<int>& values, std::size_t from) {
  if (values.size() <= from || values.back() != 100) return false;
  for (std::size_t i = from + 1; i < values.size(); ++i) {
    if (values[i] <= values[i - 1]) return false;
  }
  return values[from] >= 1;
}

// One s3rver serves the whole suite, so stored objects outlast a single test, while each test gets
// its own UploadEngine with its own link server and form receiver.
class MediaUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_s3rver(); }
  static void TearDownTestSuite() { stop_s3rver(); }

  // Runs while the engine member is still alive, so an error noted by the link server at any point
  // fails the test that caused it.
  void TearDown() override { EXPECT_TRUE(e.fx.server.no_errors()); }

  // The content follows from the size alone, so a test can compare a stored object with
  // pattern_bytes of the same size without reading the file back.
  std::string file(const std::string& name, std::size_t size) {
    const std::string path = e.dir.file(name);
    write_file(path, testing::pattern_bytes(size));
    return path;
  }
  // The box is changed in place: tests read remote_url and media_name from it afterwards.
  Result<void> upload(MessageBox& box, ProgressSeen& seen) {
    return run_upload(e.fx.runtime, e.fx.engine, box, seen.callback());
  }
  // The object key the upload used, from its token query.
  std::string key_of_first_token() const {
    // Frames are searched in the order received; without a token query the key is empty.
    for (const auto& frame : e.fx.server.frames()) {
      if (frame.topic == "qnTkn") return read_body<pb::PbGetUploadTokenRequest>(frame).file_name();
    }
    return {};
  }

  DevLogRecorder& log = DevLogRecorder::install();
  UploadEngine e;
};

TEST_F(MediaUpload, ARefusedTokenMovesOnToTheNextStore) {
  // The counter is shared with the handler, which the server keeps. fetch_add returns the old
  // value, so the first query sees 0 and gets status 20607, and the second sees 1 and gets a
  // token.
  auto asked = std::make_shared<std::atomic<int>>(0);
  e.fx.server.on_query("qnTkn", [asked](const ReceivedFrame&) {
    return asked->fetch_add(1) == 0 ? Answer{.status = 20607} : store_token();
  });
  e.fx.server.on_query("minioUrl", url_answer(kCdn));
  e.set_stores({{"qiniu", e.qiniu_host(), 1}, {"minio", s3rver().host(), 2}});
  const std::string path = file("report.pdf", 300'000);
  auto box = file_message(path);

  ProgressSeen seen;
  ASSERT_EQ(upload(box, seen), Result<void>{});
  EXPECT_EQ(file_of(box).remote_url, kCdn);
  EXPECT_EQ(file_of(box).media_name, "report.pdf");
  EXPECT_EQ(e.step_infos(3),
            (std::vector<std::string>{"will upload file service:qiniu, path: " + path,
                                      "upload fail service:qiniu, path: " + path,
                                      "will upload file service:minio, path: " + path}));
  const auto values = seen.values();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 0);
  // Together with the front value this allows exactly one 0: the store whose token was refused
  // adds no second start to the progress.
  EXPECT_TRUE(rising_to_100_after(values, 1));
  EXPECT_FALSE(seen.overlapped());
  EXPECT_FALSE(seen.saw_url());
  EXPECT_EQ(seen.names().front(), "report.pdf");
  // The key comes from the refused query, yet the object is found under it in s3rver, so both
  // stores were given the same key.
  const std::string key = key_of_first_token();
  EXPECT_TRUE(key.ends_with("report.pdf")) << key;
  EXPECT_TRUE(s3rver_object(key) == testing::pattern_bytes(300'000));
  EXPECT_EQ(e.topics(), (std::vector<std::string>{"qnTkn", "qnTkn", "minioUrl"}));
  // The refusal came before any file data was sent, so the form receiver saw no request.
  EXPECT_TRUE(e.http.requests().empty());
  const auto uploads = e.upload_infos(3);
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads.back(), std::string("upload success: url: ") + kCdnRedacted);
  for (const auto& r : e.fx.logs->all()) {
    EXPECT_EQ(r.content.find("sig=secret"), std::string::npos) << r.tag;
    EXPECT_EQ(r.content.find("qiniu-token"), std::string::npos) << r.tag;
    EXPECT_EQ(r.content.find("Signature="), std::string::npos) << r.tag;
  }

  // The same message once more: its progress starts again at 0.
  e.set_stores({{"minio", s3rver().host(), 1}});
  // A name given with the message is kept and ends the object key, in place of the path's
  // report.pdf.
  auto again = file_message(path, "kept.bin");
  ProgressSeen second;
  ASSERT_EQ(upload(again, second), Result<void>{});
  const auto again_values = second.values();
  ASSERT_FALSE(again_values.empty());
  EXPECT_EQ(again_values.front(), 0);
  EXPECT_EQ(std::count(again_values.begin(), again_values.end(), 0), 1);
  EXPECT_EQ(file_of(again).media_name, "kept.bin");
  const auto frames = e.fx.server.frames();
  std::string last_key;
  // The server still holds the frames of the first upload, so the last match is the one that
  // belongs to this message.
  for (const auto& frame : frames) {
    if (frame.topic == "qnTkn")
      last_key = read_body<pb::PbGetUploadTokenRequest>(frame).file_name();
  }
  EXPECT_TRUE(last_key.ends_with("kept.bin")) << last_key;
}

// A form store answering 403, then a file of more than one part to s3rver.
TEST_F(MediaUpload, AForbiddenFormStoreThenAMultipartStore) {
  // Here the token is granted and the store itself refuses the file. The single request expected
  // below shows that a 403 is not retried on the same store.
  e.http.handle([](const HttpRequestRecord&) { return HttpReply::with(403, "denied"); });
  e.fx.server.on_query("qnTkn", [](const ReceivedFrame&) { return store_token(); });
  e.fx.server.on_query("minioUrl", url_answer("https://cdn.example/big.bin"));
  e.set_stores({{"qiniu", e.qiniu_host(), 1}, {"minio", s3rver().host(), 2}});
  const std::size_t size = 12 * 1024 * 1024;
  // Stops the build if the chunk size grows to 12 MiB or more, since the file would then fit in
  // one part and the multipart path would go untested.
  static_assert(12 * 1024 * 1024 > kUploadChunkSize);
  const std::string path = file("big.bin", size);
  auto box = file_message(path, "big.bin");

  ProgressSeen seen;
  ASSERT_EQ(upload(box, seen), Result<void>{});
  EXPECT_EQ(file_of(box).remote_url, "https://cdn.example/big.bin");
  EXPECT_EQ(e.http.requests().size(), 1u);
  const auto topics = e.topics();
  // Only the first and last topics are fixed; the number of token queries in between is left open.
  ASSERT_GE(topics.size(), 3u);
  EXPECT_EQ(topics.front(), "qnTkn");
  EXPECT_EQ(topics.back(), "minioUrl");
  const auto frames = e.fx.server.frames();
  // Index 1 counts on exactly one frame arriving before the first token query.
  const auto token = read_body<pb::PbGetUploadTokenRequest>(frames[1]);
  EXPECT_EQ(token.file_type(), 4);
  const std::string key = token.file_name();
  EXPECT_TRUE(key.ends_with("big.bin")) << key;
  const auto url = read_body<pb::PbGetDownloadUrlRequest>(frames.back());
  // The URL must be asked for under the key that the token query named, or it would point to
  // another object.
  EXPECT_EQ(url.mime_key(), key);
  EXPECT_EQ(url.file_type(), 4);
  EXPECT_TRUE(s3rver_object(key) == testing::pattern_bytes(size));
  EXPECT_EQ(seen.values().back(), 100);
}

// A URL query that fails or answers nothing: the next store gets the whole
// file again.
TEST_F(MediaUpload, AStoreWithoutAUrlMovesOnWithTheWholeFile) {
  const Answer first_answers[] = {Answer{.status = 20607}, url_answer("")};
  for (const Answer& first : first_answers) {
    SCOPED_TRACE(first.status);
    // A new counter for each pass, so the first URL query fails in both.
    auto asked = std::make_shared<std::atomic<int>>(0);
    e.fx.server.on_query("qnTkn", [](const ReceivedFrame&) { return store_token(); });
    e.fx.server.on_query("minioUrl", [asked, first](const ReceivedFrame&) {
      return asked->fetch_add(1) == 0 ? first : url_answer(kCdn);
    });
    e.set_stores({{"minio", s3rver().host(), 1}, {"minio", s3rver().host(), 2}});
    auto box = file_message(file("twice.bin", 5'000));
    ProgressSeen seen;
    ASSERT_EQ(upload(box, seen), Result<void>{});
    EXPECT_EQ(file_of(box).remote_url, kCdn);
    const auto values = seen.values();
    // Each attempt reports a full run from 0 to 100: the first had already sent the whole file
    // when its URL query failed.
    EXPECT_EQ(std::count(values.begin(), values.end(), 0), 2);
    EXPECT_EQ(std::count(values.begin(), values.end(), 100), 2);
  }
}

TEST_F(MediaUpload, WhatEndsTheUploadBeforeAnyStore) {
  const std::string path = file("a.bin", 10);
  // Checked before the navigation data is read.
  for (const std::string& bad : {std::string(), e.dir.path().string(), path + ".missing"}) {
    auto box = file_message(bad);
    ProgressSeen seen;
    EXPECT_EQ(upload(box, seen),
              Result<void>(std::unexpected(EngineError::InvalidArgumentMediaLocalPath)));
  }
  auto box = file_message(path);
  ProgressSeen seen;
  // No navigation data, data without stores and an empty store list all give the same error.
  EXPECT_EQ(upload(box, seen), Result<void>(std::unexpected(EngineError::NaviReqFailed)));
  e.set_navi(NaviData{});
  EXPECT_EQ(upload(box, seen), Result<void>(std::unexpected(EngineError::NaviReqFailed)));
  e.set_stores({});
  EXPECT_EQ(upload(box, seen), Result<void>(std::unexpected(EngineError::NaviReqFailed)));

  // Stores the engine cannot speak to: one step record each, no query.
  e.set_stores({{"oss", "oss.example", 1}, {"ftp", "ftp.example", 2}});
  // A list with only unsupported stores counts as a failed upload, not as missing navigation data.
  EXPECT_EQ(upload(box, seen), Result<void>(std::unexpected(EngineError::UploadMediaFailed)));
  EXPECT_EQ(e.step_infos(2), (std::vector<std::string>{"upload file service:oss not support",
                                                       "upload file service:ftp not support"}));
  std::vector<std::string> contents;
  for (const auto& r : e.fx.logs->all()) {
    if (r.tag == "P-sending_message-S") contents.push_back(r.content);
  }
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.front(),
            R"({"message_id":41,"uid":"","cuid":0,"obj_name":"VL:FileMsg","sentStatus":"SENT",)"
            R"("info":"upload file service:oss not support"})");
  // The name taken from the path stays in the message although no upload succeeded.
  EXPECT_EQ(file_of(box).media_name, "a.bin");
  EXPECT_TRUE(e.topics().empty());
  EXPECT_TRUE(seen.values().empty());

  // The stores are unchanged, so the new error shows that the database is checked before they are
  // tried. This comes last because the database stays closed.
  e.close_db();
  EXPECT_EQ(upload(box, seen), Result<void>(std::unexpected(EngineError::DatabaseNotOpened)));
}

TEST_F(MediaUpload, ACancelWhileTheTokenIsAwaitedEndsAtOnce) {
  e.fx.server.on_query("qnTkn", [](const ReceivedFrame&) {
    Answer late = store_token();
    // Longer than the 2,000 ms the test waits for the outcome, so an upload that sat out the
    // answer after the cancel would fail the test.
    late.delay = Millis{3'000};
    return late;
  });
  e.set_stores({{"minio", s3rver().host(), 1}});
  auto box = std::make_shared<MessageBox>(file_message(file("cancelled.bin", 1'000)));
  (void)log.take();
  auto [cancel, cancelled] = make_one_shot<std::monostate>();
  ProgressSeen seen;
  auto done = start_upload(e.fx.runtime, e.fx.engine, box, seen.callback(), std::move(cancelled));
  // The cancel must not be sent before the query has reached the server, or the upload could end
  // without having asked for a token.
  ASSERT_TRUE(e.fx.server.expect(frame_type::kQuery, kWait));
  ASSERT_TRUE(cancel.send(std::monostate{}));
  ASSERT_EQ(done.wait_for(2'000ms), std::future_status::ready);
  // A cancelled upload yields no result at all, which sets it apart from one that failed with an
  // error.
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_TRUE(file_of(*box).remote_url.empty());
  EXPECT_EQ(file_of(*box).media_name, "cancelled.bin");
  // The late answer finds nobody waiting and is dropped once, with its
  // record; nothing else failed, and the store received nothing.
  std::vector<DevLogRecord> records;
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Polls only while nothing has been taken, so a record once fetched is never overwritten.
  while (records.empty() && std::chrono::steady_clock::now() < until) {
    records = log.take();
    std::this_thread::sleep_for(10ms);
  }
  // Leaves time for a second record to show up, which would break the count of one.
  std::this_thread::sleep_for(200ms);
  for (auto& r : log.take()) records.push_back(std::move(r));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "oneshot channel closed before send");
  EXPECT_TRUE(seen.values().empty());
  EXPECT_EQ(e.topics(), std::vector<std::string>{"qnTkn"});
  EXPECT_TRUE(s3rver_object(key_of_first_token()).starts_with("<GET failed"));
  // Only the start step is expected: a cancel writes no "upload fail" step, unlike a refused
  // token.
  EXPECT_EQ(e.step_infos(1), std::vector<std::string>{"will upload file service:minio, path: " +
                                                      file_of(*box).local_path});
}

}  // namespace
}  // namespace vlim::test
