// The length probe and the streamed GET that downloads use.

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

// --- length probe -----------------------------------------------------------

TEST_F(HttpClientTest, ProbeReadsLengthAndRangeSupportFromTheHeadsOnly) {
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
  const std::pair<std::string, std::string> bytes{"Accept-Ranges", "bytes"};
  const std::pair<std::string, std::string> range{"Content-Range", "bytes 0-1/1048576"};
  struct Case {
    const char* name;
    HttpReply first;
    std::optional<HttpReply> second;
    LengthAndSplittable expected;
  };
  const std::vector<Case> cases = {
      {"length and ranges", head({cl("1048576"), bytes}), {}, {1048576, true}},
      {"second answer 206 with Content-Range",
       head({cl("1048576")}),
       head({cl("2"), range}, 206),
       {1048576, true}},
      {"second answer 206 without Content-Range",
       head({cl("1048576")}),
       head({cl("2")}, 206),
       {1048576, false}},
      {"second answer 200", head({cl("1048576")}), head({cl("1048576")}), {1048576, false}},
      {"neither", head({}), {}, {0, false}},
      {"ranges without length", head({bytes}), {}, {0, true}},
      {"plus sign", head({cl("+42"), bytes}), {}, {42, true}},
      {"trailing blank", head({cl("42 "), bytes}), {}, {0, true}},
      {"letters", head({cl("4x2"), bytes}), {}, {0, true}},
      {"21 digits", head({cl("123456789012345678901"), bytes}), {}, {0, true}},
      {"negative", head({cl("-1"), bytes}), {}, {0, true}},
      {"negative without ranges", head({cl("-1")}), {}, {0, false}},
      {"Bytes is not bytes",
       head({cl("10"), {"Accept-Ranges", "Bytes"}}),
       head({cl("10")}),
       {10, false}},
      {"404", head({cl("10"), bytes}, 404), {}, {0, false}},
  };
  for (const auto& c : cases) {
    const auto before = server.requests().size();
    int seen = 0;
    server.handle([&](const HttpRequestRecord&) {
      return seen++ == 0 ? c.first : c.second.value_or(c.first);
    });
    log.take();
    const auto got = run(client().get_file_length_and_splittable(
        server.url("/file"), {{"Authorization", "a"}, {"Accept-Encoding", "gzip"}}));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
    EXPECT_EQ(record_texts(log), std::vector<std::string>{}) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, c.second ? 2u : 1u) << c.name;
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header("Authorization"), "a");
      EXPECT_EQ(r.count("Accept-Encoding"), 2u);
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_EQ(r.header("Range"),
                i == before ? std::nullopt : std::optional<std::string>("bytes=0-1"));
      const auto lines = r.header_lines;
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Accept-Encoding: identity"), lines.end());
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
