// The length request and the streamed GET that downloads use.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/network/http_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::HttpTestServer;
using testing::body_of;
using testing::HttpClientTest;
using testing::record_texts;
using Mode = HttpReply::Mode;

// --- the file's length --------------------------------------------------------

// The length is asked with "Range: bytes=0-0", then with a HEAD when that
// answer states none; every request asks for the file's own bytes and reads
// no body. What states no length goes on to the HEAD; what cannot be read,
// fails or is coded proves nothing.
TEST_F(HttpClientTest, TheFilesLengthIsWhatTheServerStatesInOneOfItsForms) {
  // Heads only: the answers declare no body framing, so a client that waited
  // for a body would wait for the close.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const auto head = [](Headers headers, std::uint16_t status = 200) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    return HttpReply::bytes(raw + "\r\n", false);
  };
  const auto cl = [](std::string v) {
    return std::pair<std::string, std::string>{"Content-Length", std::move(v)};
  };
  const auto cr = [](std::string v) {
    return std::pair<std::string, std::string>{"Content-Range", std::move(v)};
  };
  const std::pair<std::string, std::string> gzip{"Content-Encoding", "gzip"};
  const auto dropped = [] { return HttpReply().as(Mode::Drop); };
  const auto stalled = [] { return HttpReply().as(Mode::Silent); };
  using Stated = Result<std::optional<std::uint64_t>>;
  const Stated failed = std::unexpected(EngineError::HttpReqFailed);
  struct Case {
    const char* name;
    HttpReply ranged;
    std::optional<HttpReply> head;  // asked only when the ranged answer states none
    Stated expected;
  };
  const std::vector<Case> cases = {
      {"206 total", head({cl("1"), cr("bytes 0-0/3000000")}, 206), {}, 3000000},
      {"206 total without Content-Length", head({cr("bytes 0-0/3000000")}, 206), {}, 3000000},
      {"416 of an empty file", head({cr("bytes */0")}, 416), {}, 0},
      {"200 of a server without ranges", head({cl("3000000")}), {}, 3000000},
      {"identity is no coding", head({cl("10"), {"Content-Encoding", "identity"}}), {}, 10},
      {"206 total *, HEAD", head({cr("bytes 0-0/*")}, 206), head({cl("3000000")}), 3000000},
      {"200 without length, HEAD", head({}), head({cl("42")}), 42},
      {"416 without Content-Range, HEAD", head({}, 416), head({cl("0")}), 0},
      {"no length in any form", head({}), head({}), std::nullopt},
      {"an error status", head({cl("10")}, 404), {}, failed},
      {"an error status to the HEAD", head({}), head({cl("10")}, 405), failed},
      {"coded", head({cl("22606"), gzip}), {}, failed},
      {"coded HEAD", head({}), head({cl("22606"), gzip}), failed},
      {"206 without Content-Range", head({cl("1")}, 206), {}, failed},
      {"Content-Range not a number", head({cr("bytes 0-0/3e6")}, 206), {}, failed},
      {"Content-Range of another unit", head({cr("items 0-0/3")}, 206), {}, failed},
      {"Content-Length with a sign", head({cl("+42")}), {}, failed},
      {"Content-Length negative", head({cl("-1")}), {}, failed},
      {"Content-Length of 21 digits", head({cl("123456789012345678901")}), {}, failed},
      {"dropped", dropped(), {}, failed},
      {"stalled", stalled(), {}, failed},
      {"HEAD dropped", head({}), dropped(), failed},
      {"HEAD stalled", head({}), stalled(), failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.requests().size();
    server.handle([&](const HttpRequestRecord& r) {
      return r.method == "HEAD" ? c.head.value_or(HttpReply::with(500)) : c.ranged;
    });
    log.take();
    const auto got = run(client().with_stall_limit(300ms).stated_file_length(
        server.url("/file"), {{"Authorization", "a"}, {"accept-encoding", "gzip"}}));
    EXPECT_EQ(got, c.expected);
    // Each failure says why in one record; an answer that states a length or
    // none writes none.
    EXPECT_EQ(record_texts(log).size(), got ? 0u : 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, c.head ? 2u : 1u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const bool ranged = i == before;
      EXPECT_EQ(r.method, ranged ? "GET" : "HEAD");
      EXPECT_EQ(r.header("Range"), ranged ? std::optional<std::string>("bytes=0-0") : std::nullopt);
      EXPECT_EQ(r.header("Authorization"), "a");
      EXPECT_EQ(r.count("Accept-Encoding"), 1u);
      EXPECT_EQ(r.header("Accept-Encoding"), "identity");
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
}

// A content coding other than identity, in any field and any place of its
// list, means the body is not the file's own bytes.
TEST(ContentCoding, AnyCodingButIdentityIsOne) {
  struct Case {
    std::vector<HeaderField> fields;
    bool coded;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"Content-Encoding", ""}}, false},
      {{{"Content-Encoding", "identity"}}, false},
      {{{"content-encoding", " Identity , identity "}}, false},
      {{{"Content-Encoding", "gzip"}}, true},
      {{{"Content-Encoding", "identity, br"}}, true},
      {{{"Content-Encoding", "identity"}, {"Content-Encoding", "deflate"}}, true},
      {{{"Transfer-Encoding", "chunked"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& field : c.fields) shown += field.name + ": " + field.value + "; ";
    EXPECT_EQ(carries_content_coding(AnswerHeaders{c.fields}), c.coded) << shown;
  }
}

// A strong tag is the answer's validator unless it is made only of the
// file's metadata, as static servers tag files in several spellings and
// units: that tag is the date in other letters, also when its time is off
// the date by seconds or hours. A tag of the bytes stays one, and so does a
// near miss of the date or the length.
TEST(FileValidator, ATagSpellingTheDateAndLengthIsNone) {
  constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";  // 0x2ebc98a1 s
  // 0x2ebc98a1 s and 123456 microseconds, in hex microseconds.
  constexpr const char* kMicros = "2c9253ff08c80";
  // 3,000,000 bytes (0x2dc6c0) in base 36.
  constexpr const char* kLength36 = "1satc";
  // 0x2ebc98a1 s and 123456789 ns, in base 36.
  constexpr const char* kNanos36 = "5ygofdkl5zbp";
  const std::string md5 = "0cc175b9c0f1b6a831c399e269772661";
  struct Case {
    const char* name;
    std::vector<HeaderField> fields;
    bool strong;
  };
  const auto tagged = [&](std::string tag, std::string date = kDate,
                          std::string length = "3000000") {
    std::vector<HeaderField> fields = {{"ETag", "\"" + tag + "\""}};
    if (!date.empty()) fields.push_back({"Last-Modified", std::move(date)});
    if (!length.empty()) fields.push_back({"Content-Length", std::move(length)});
    return fields;
  };
  const std::string us = kMicros;
  const std::vector<Case> cases = {
      {"date and length", tagged("2ebc98a1-2dc6c0"), false},
      {"upper-case hex", tagged("2EBC98A1-2DC6C0"), false},
      {"no length given", tagged("2ebc98a1-2dc6c0", kDate, ""), false},
      {"a leap day", tagged("65e11a7f-2dc6c0", "Thu, 29 Feb 2024 23:59:59 GMT"), false},
      {"range of the file",
       {{"ETag", "\"2ebc98a1-2dc6c0\""},
        {"Last-Modified", kDate},
        {"Content-Length", "2"},
        {"Content-Range", "bytes 0-1/3000000"}},
       false},
      {"length, then microseconds", tagged("2dc6c0-" + us), false},
      {"the second's last microsecond", tagged("2dc6c0-2c9253ffdec7f"), false},
      {"an inode, the length, microseconds", tagged("1a2b3c-2dc6c0-" + us), false},
      {"an inode after the length", tagged("2ebc98a1-2dc6c0-1"), false},
      {"nanoseconds and length in base 36, joined", tagged(std::string(kNanos36) + kLength36),
       false},
      {"decimal seconds", tagged("784111777-3000000"), false},
      {"decimal length and milliseconds", tagged("3000000_784111777123"), false},
      // With no date to compare with, a time between 2000 and 2100.
      {"no date, 2026", tagged("6b2ced20-2dc6c0", ""), false},
      {"no date, the first second of 2000", tagged("386d4380-2dc6c0", ""), false},
      {"no date, the last second before 2100", tagged("f48656ff-2dc6c0", ""), false},
      {"no date, microseconds", tagged("2dc6c0-6635e453d8805", ""), false},

      // A time off its date by seconds or hours is the date all the same.
      {"a second after the date", tagged("2ebc98a2-2dc6c0"), false},
      {"the microsecond before the date", tagged("2dc6c0-2c9253feeaa3f"), false},
      {"microseconds a second after the date", tagged("2dc6c0-2c9253ffdec85"), false},
      {"microseconds an hour after the date", tagged("2dc6c0-2c92616824e40"), false},
      {"2026 under a 1994 date", tagged("6b2ced20-2dc6c0"), false},
      // IIS: 100 ns ticks since 1601 in hex, and a change number.
      {"IIS", tagged("1b98d5354a3fd07:0"), false},
      {"IIS, upper case, a later change", tagged("1B98D5354A3FD07:12"), false},
      {"IIS, no date", tagged("1dd938d89a5d000:0", ""), false},
      {"IIS, no date nor length", tagged("1dd938d89a5d000:0", "", ""), false},

      {"microseconds two days after the date", tagged("2dc6c0-2c94d7b9d6a40"), true},
      {"another length", tagged("2ebc98a1-2dc6c1"), true},
      {"IIS's form, not a time", tagged("0cc175b9c0f1b6a8:5"), true},
      {"IIS's form, 1994, no date", tagged("1b98d5354a3fd07:0", ""), true},
      {"IIS's form, a letter in the number", tagged("1dd938d89a5d000:0a"), true},
      {"base 36, another length", tagged(std::string(kNanos36) + "1satd"), true},
      {"two numbers more", tagged("1-2ebc98a1-2dc6c0-1"), true},
      {"numbers in two bases", tagged("3000000-2ebc98a1"), true},
      {"no date, 1994", tagged("2ebc98a1-2dc6c0", ""), true},
      {"no date, the last second of 1999", tagged("386d437f-2dc6c0", ""), true},
      {"no date, 2100", tagged("f4865700-2dc6c0", ""), true},
      {"a date servers do not send, 1994",
       tagged("2ebc98a1-2dc6c0", "Sunday, 06-Nov-94 08:49:37 GMT"), true},
      // Tags of the bytes.
      {"MD5", tagged(md5), true},
      {"SHA-1", tagged("11f6ad8ec52a2984abaafd7c3b516503785c2072"), true},
      {"SHA-256", tagged("2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"), true},
      {"multipart", tagged(md5 + "-5"), true},
      {"MD5 split in two", tagged(md5.substr(0, 16) + "-" + md5.substr(16)), true},
      {"MD5 split in two, no length", tagged(md5.substr(0, 16) + "-" + md5.substr(16), kDate, ""),
       true},
      {"opaque", tagged("v3-aZ09-q"), true},
      {"Base64 MD5", tagged("rL0Y20zC+Fzt72VPzMSk2A=="), true},
      {"Base64 SHA-256", tagged("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="), true},
      {"a hash of the metadata", tagged("9c1f3a77e2b0d564"), true},
      // With neither a date nor a length there is nothing to check a tag
      // against; a short digest read in base 36 would pass for a time and
      // a length of some file.
      {"a 64-bit digest, no date nor length", tagged("0cc175b9c0f1b6a8", "", ""), true},
      {"MD5 split in two, no date nor length",
       tagged(md5.substr(0, 16) + "-" + md5.substr(16), "", ""), true},
      {"date and length, no date nor length", tagged("6b2ced20-2dc6c0", "", ""), true},
  };
  for (const auto& c : cases) {
    const std::string etag = c.fields.front().value;
    EXPECT_EQ(file_validator(AnswerHeaders{c.fields}), c.strong ? etag : "") << c.name;
  }
  EXPECT_EQ(file_validator(AnswerHeaders{{{"ETag", "W/\"" + md5 + "\""}}}), "") << "weak";
}

// Two answers are of one version unless both name it and differ: their
// ETags by the opaque text (weak comparison), their dates as written.
TEST(FileVersion, AnswersAgreeUnlessWhatBothNameDiffers) {
  constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  constexpr const char* kOther = "Mon, 07 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* name;
    FileVersion a;
    FileVersion b;
    bool agree;
  };
  const std::vector<Case> cases = {
      {"nothing named", {}, {}, true},
      {"one tag alone", {"\"a\"", std::nullopt}, {}, true},
      {"the same tag", {"\"a\"", kDate}, {"\"a\"", kDate}, true},
      {"weak and strong", {"W/\"a\"", kDate}, {"\"a\"", kDate}, true},
      {"both weak", {"W/\"a\"", std::nullopt}, {"W/\"a\"", std::nullopt}, true},
      {"a tag and a date", {"\"a\"", std::nullopt}, {std::nullopt, kDate}, true},
      {"other tags", {"W/\"old\"", kDate}, {"W/\"new\"", kDate}, false},
      {"other strong tags", {"\"a\"", std::nullopt}, {"\"b\"", std::nullopt}, false},
      {"other dates", {std::nullopt, kDate}, {std::nullopt, kOther}, false},
      {"same tag, other dates", {"\"a\"", kDate}, {"\"a\"", kOther}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.agrees_with(c.b), c.agree) << c.name;
    EXPECT_EQ(c.b.agrees_with(c.a), c.agree) << c.name << ", the other way";
  }
}

// --- streamed GET ------------------------------------------------------------

// Keeps what it is given; fails on demand.
class MemorySink final : public BodySink {
 public:
  explicit MemorySink(std::string* into, std::optional<EngineError> fail_write = {},
                      std::optional<EngineError> fail_finish = {})
      : into_(into), fail_write_(fail_write), fail_finish_(fail_finish) {}
  Result<void> write(std::span<const char> block) override {
    if (fail_write_) return std::unexpected(*fail_write_);
    into_->append(block.data(), block.size());
    return {};
  }
  Result<void> finish() override {
    if (fail_finish_) return std::unexpected(*fail_finish_);
    finished_ = true;
    return {};
  }
  bool finished_ = false;

 private:
  std::string* into_;
  std::optional<EngineError> fail_write_, fail_finish_;
};

TEST_F(HttpClientTest, StreamedGetHandsTheBodyToTheSinkItsHeadChose) {
  const std::string file(300000, 'f');
  struct Seen {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> declared;
    std::string type;
  };
  struct Case {
    const char* name;
    HttpReply reply;
    std::function<HeadChoice(std::string*)> choose;
    std::expected<std::uint16_t, StreamError> expected;  // the status on success
    std::string kept;                                    // what the sink holds
    std::string text;
    bool complete;
  };
  const auto into = [](std::optional<EngineError> w = {}, std::optional<EngineError> f = {}) {
    return [w, f](std::string* kept) {
      return HeadChoice::into(std::make_unique<MemorySink>(kept, w, f));
    };
  };
  const std::vector<Case> cases = {
      {"file", HttpReply::with(200, file, {{"Content-Type", "image/jpeg"}}), into(), 200, file, "",
       true},
      {"chunked file", HttpReply::with(200, "abc").as(Mode::Chunked), into(), 200, "abc", "", true},
      {"write fails", HttpReply::with(200, file), into(EngineError::InvalidArgumentFileStoragePath),
       std::unexpected(StreamError(EngineError::InvalidArgumentFileStoragePath)), "", "", false},
      {"finish fails", HttpReply::with(200, "abc"),
       into({}, EngineError::InvalidArgumentFileStoragePath),
       std::unexpected(StreamError(EngineError::InvalidArgumentFileStoragePath)), "abc", "", false},
      {"body breaks off", HttpReply::with(200, file).as(Mode::DropMidBody), into(),
       std::unexpected(StreamError(HttpError::RequestFailed)), "", "", false},
      {"text of a refusal", HttpReply::with(404, "gone"),
       [](std::string*) { return HeadChoice::text(); }, 404, "", "gone", true},
      {"refused at the head", HttpReply::with(404, "gone"),
       [](std::string*) { return HeadChoice::fail(EngineError::HttpReqFailed); },
       std::unexpected(StreamError(EngineError::HttpReqFailed)), "", "", false},
      {"head choice throws", HttpReply::with(200, "abc"),
       [](std::string*) -> HeadChoice { throw std::runtime_error("no room"); },
       std::unexpected(StreamError(EngineError::HttpReqFailed)), "", "", false},
      {"stopped at the head", HttpReply::with(200, file).as(Mode::StallAfterHead),
       [](std::string*) { return HeadChoice::stop(); }, 200, "", "", false},
  };
  for (const auto& c : cases) {
    std::string kept;
    Seen seen;
    std::uint64_t blocks = 0;
    serve(c.reply);
    log.take();
    OnHead on_head = [&](std::uint16_t status, const AnswerHeaders& headers,
                         std::optional<std::uint64_t> declared) {
      seen = {status, declared,
              headers.first("content-type") ? *headers.first("content-type") : ""};
      return c.choose(&kept);
    };
    const auto got = run(client().get_stream(server.url("/media"), {}, std::move(on_head),
                                             [&](std::uint64_t n) { blocks += n; }));
    EXPECT_EQ(seen.status, c.reply.status) << c.name;
    if (c.reply.mode == Mode::Chunked) {
      EXPECT_EQ(seen.declared, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(seen.declared, c.reply.body.size()) << c.name;
    }
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->status, *c.expected) << c.name;
      EXPECT_EQ(got->text, c.text) << c.name;
      EXPECT_EQ(got->body_complete, c.complete) << c.name;
      EXPECT_TRUE(kept == c.kept) << c.name;
      EXPECT_EQ(blocks, kept.size()) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
    }
    EXPECT_EQ(record_texts(log), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace vlim
