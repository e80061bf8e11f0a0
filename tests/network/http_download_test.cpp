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

// A strong tag is the answer's validator unless its text is only the
// answer's date and the file's length in hex, as static servers tag files:
// that tag is the date in other letters.
TEST(FileValidator, ATagSpellingTheDateAndLengthIsNone) {
  constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";  // 0x2ebc98a1 s
  struct Case {
    const char* name;
    std::vector<HeaderField> fields;
    std::string validator;
  };
  const auto tagged = [&](std::string tag, std::string date = kDate,
                          std::string length = "3000000") {
    std::vector<HeaderField> fields = {{"ETag", std::move(tag)}};
    if (!date.empty()) fields.push_back({"Last-Modified", std::move(date)});
    if (!length.empty()) fields.push_back({"Content-Length", std::move(length)});
    return fields;
  };
  const std::vector<Case> cases = {
      {"date and length", tagged("\"2ebc98a1-2dc6c0\""), ""},
      {"upper-case hex", tagged("\"2EBC98A1-2DC6C0\""), ""},
      {"no length given", tagged("\"2ebc98a1-2dc6c0\"", kDate, ""), ""},
      {"a leap day", tagged("\"65e11a7f-2dc6c0\"", "Thu, 29 Feb 2024 23:59:59 GMT"), ""},
      {"range of the file",
       {{"ETag", "\"2ebc98a1-2dc6c0\""},
        {"Last-Modified", kDate},
        {"Content-Length", "2"},
        {"Content-Range", "bytes 0-1/3000000"}},
       ""},
      {"another second", tagged("\"2ebc98a2-2dc6c0\""), "\"2ebc98a2-2dc6c0\""},
      {"another length", tagged("\"2ebc98a1-2dc6c1\""), "\"2ebc98a1-2dc6c1\""},
      {"no date", tagged("\"2ebc98a1-2dc6c0\"", ""), "\"2ebc98a1-2dc6c0\""},
      {"a date servers do not send",
       tagged("\"2ebc98a1-2dc6c0\"", "Sunday, 06-Nov-94 08:49:37 GMT"), "\"2ebc98a1-2dc6c0\""},
      {"more after the length", tagged("\"2ebc98a1-2dc6c0-1\""), "\"2ebc98a1-2dc6c0-1\""},
      {"content digest", tagged("\"d41d8cd98f00b204e9800998ecf8427e\""),
       "\"d41d8cd98f00b204e9800998ecf8427e\""},
      {"weak", tagged("W/\"d41d8cd98f00b204e9800998ecf8427e\""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_validator(AnswerHeaders{c.fields}), c.validator) << c.name;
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
