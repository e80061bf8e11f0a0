#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/src/engine_builder/engine_builder.h"
#include "tests/network/http_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::HttpTestServer;
using testing::body_of;
using testing::record_texts;
using testing::Runtime;
using Mode = HttpReply::Mode;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::clear_proxies(); }

  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  HttpClient client(Millis timeout = 5s, Platform platform = Platform::Linux,
                    std::uint8_t cloud_type = 0) {
    return HttpClient::new_(platform, cloud_type, timeout);
  }

  // Serves `reply` to every request.
  void serve(HttpReply reply) {
    server.handle([reply](const HttpRequestRecord&) { return reply; });
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt.run(std::move(aw));
  }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  Runtime rt{2};
  HttpTestServer server;
};

// --- post ---------------------------------------------------------------

TEST_F(HttpClientTest, PostGivesStatusAndTextForEveryAnswer) {
  const std::string gbk = "\xC4\xE3\xBA\xC3";
  const std::string nihao = "\xE4\xBD\xA0\xE5\xA5\xBD";
  const std::string long_text(3000, 'y');
  struct Case {
    const char* name;
    HttpReply reply;
    std::string path;
    HttpAnswer expected;
    std::vector<std::string> records;
  };
  auto stalled = HttpReply::with(200, "abc").as(Mode::StallAfterHead);
  auto dropped = HttpReply::with(503, "abcdef").as(Mode::DropMidBody);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<Case> cases = {
      {"500 with x",
       HttpReply::with(500, "x"),
       "/p?token=s3cret#frag",
       {500, "x"},
       {"http response is not 200(OK), url: " + base +
        "/p?<redacted>, code = 500 Internal Server Error, text = x"}},
      {"200 empty", HttpReply::with(200), "/p", {200, ""}, {}},
      {"gbk",
       HttpReply::with(200, gbk, {{"Content-Type", "text/plain; charset=gbk"}}),
       "/p",
       {200, nihao},
       {}},
      {"json",
       HttpReply::with(200, nihao, {{"Content-Type", "application/json"}}),
       "/p",
       {200, nihao},
       {}},
      {"unknown label",
       HttpReply::with(200, "ok", {{"Content-Type", "text/plain; charset=no-such"}}),
       "/p",
       {200, "ok"},
       {}},
      {"utf-16 mark",
       HttpReply::with(200, std::string("\xFF\xFEo\0k\0", 6),
                       {{"Content-Type", "text/plain; charset=gbk"}}),
       "/p",
       {200, "ok"},
       {}},
      {"chunked",
       HttpReply::with(200, "hello world").as(Mode::Chunked),
       "/p",
       {200, "hello world"},
       {}},
      {"head then stall", stalled, "/p", {200, "no response!"}, {}},
      {"body breaks off",
       dropped,
       "/p",
       {503, "no response!"},
       {"http response is not 200(OK), url: " + base +
        "/p, code = 503 Service Unavailable, text = no response!"}},
      {"record text cut to 1 KiB",
       HttpReply::with(404, long_text),
       "/p",
       {404, long_text},
       {"http response is not 200(OK), url: " + base +
        "/p, code = 404 Not Found, text = " + std::string(1024, 'y')}},
      {"unknown status",
       HttpReply::with(599, "z"),
       "/p",
       {599, "z"},
       {"http response is not 200(OK), url: " + base +
        "/p, code = 599 <unknown status code>, text = z"}},
      {"over 4 MiB",
       HttpReply::with(200, std::string(kMaxAnswerText + 1, 'a')),
       "/p",
       {200, "no response!"},
       {}},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    log.take();
    const auto answer = run(client(500ms).post(server.url(c.path), {}, "body"));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
    EXPECT_EQ(record_texts(log), c.records) << c.name;
  }
}

TEST_F(HttpClientTest, PostSendsTheBodyAndOnlyTheCallersHeaders) {
  const std::string body("a\0b\xFF\r\n", 6);
  run(client().post(server.url("/form"), {{"X-Empty", ""}, {"X-Sig", "v1"}}, body));
  run(client().post(server.url("/json"), {{"content-type", "application/json"}}, ""));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& form = requests[0];
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.body, body);
  EXPECT_EQ(form.header("Content-Length"), "6");
  EXPECT_EQ(form.header("X-Empty"), "");
  EXPECT_EQ(form.header("X-Sig"), "v1");
  EXPECT_EQ(form.header("Accept"), "*/*");
  for (const char* absent : {"Content-Type", "Transfer-Encoding", "Expect", "User-Agent"}) {
    EXPECT_EQ(form.count(absent), 0u) << absent;
  }
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].count("Content-Type"), 1u);
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, RefusedHeadersSendNothingAndWriteNoRecord) {
  const HeaderMap refused[] = {
      {{"X-Value", "a\nb"}},
      {{"X-Value", "a\rb"}},
      {{"X-Value", "a\x7f"}},
      {{"X-Va lue", "a"}},
      {{"X\r\nEvil", "a"}},
      {{"", "a"}},
      {{"Ok", "1"}, {"X-Bad", "\x01"}},
  };
  for (const auto& headers : refused) {
    log.take();
    const auto url = server.url("/p");
    EXPECT_EQ(run(client().post(url, headers, "b")), std::unexpected(HttpError::RequestFailed));
    EXPECT_EQ(run(client().upload_file_with_body("PUT", url, headers, body_of("b"))),
              std::unexpected(HttpError::RequestFailed));
    EXPECT_EQ(run(client().upload_part_file_with_body("PUT", url, headers, body_of("b"))),
              std::unexpected(HttpError::RequestFailed));
    MultipartForm form;
    form.file = body_of("b");
    EXPECT_EQ(run(client().upload_file_with_multipart("POST", url, headers, std::move(form))),
              std::unexpected(HttpError::RequestFailed));
    EXPECT_EQ(run(client().get_file_length_and_splittable(url, headers)),
              std::unexpected(EngineError::HttpReqFailed));
    const auto streamed = run(client().get_stream(url, headers, {}));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), StreamError(HttpError::RequestFailed));
    EXPECT_EQ(record_texts(log), std::vector<std::string>{});
  }
  EXPECT_EQ(server.connection_count(), 0);
  EXPECT_EQ(run(client().upload_file_with_body("P\nUT", server.url("/p"), {}, body_of("b"))),
            std::unexpected(HttpError::RequestFailed));
  EXPECT_EQ(server.connection_count(), 0);
}

TEST_F(HttpClientTest, NoAnswerIsLoggedAndClassified) {
  serve(HttpReply::with(200).as(Mode::Silent));
  const auto url = server.url("/slow?sig=1");
  log.take();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(client(200ms).post(url, {}, "")), std::unexpected(HttpError::RequestTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(record_texts(log), std::vector<std::string>{"http request timeout, url = " +
                                                        server.url("/slow") + "?<redacted>"});

  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  EXPECT_EQ(run(client().post(refused, {}, "")), std::unexpected(HttpError::RequestFailed));
  const auto records = record_texts(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("http request failed, url = " + refused + ", err = "))
      << records[0];
  EXPECT_GT(records[0].size(), ("http request failed, url = " + refused + ", err = ").size());
}

// --- connections and time-outs --------------------------------------------

TEST_F(HttpClientTest, ClientsOfOneProfileShareConnectionsAndKeepTheirOwnTimeOut) {
  auto quick = client(150ms);
  auto patient = client(10s);
  run(quick.post(server.url("/a"), {}, ""));
  run(patient.post(server.url("/b"), {}, ""));
  run(quick.post(server.url("/c"), {}, ""));
  EXPECT_EQ(server.connection_count(), 1);

  server.handle([](const HttpRequestRecord&) {
    auto late = HttpReply::with(200, "late");
    late.delay = 600ms;
    return late;
  });
  EXPECT_EQ(run(quick.post(server.url("/d"), {}, "")), std::unexpected(HttpError::RequestTimeout));
  EXPECT_EQ(run(patient.post(server.url("/e"), {}, "")), (HttpAnswer{200, "late"}));
}

// --- redirects ------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsAreFollowedAndAuthorizationStaysWithItsOrigin) {
  HttpTestServer other;
  const std::map<std::string, std::string> hops = {
      {"/same", server.url("/end")},
      {"/other-host", server.url("/end", "localhost")},
      {"/other-port", other.url("/end")},
  };
  server.handle([&](const HttpRequestRecord& r) {
    if (auto it = hops.find(r.target); it != hops.end())
      return HttpReply::redirect(302, it->second);
    return HttpReply::with(200, "arrived");
  });
  other.handle([](const HttpRequestRecord&) { return HttpReply::with(200, "arrived"); });
  for (const auto& [from, to] : hops) {
    const auto answer =
        run(client().post(server.url(from), {{"Authorization", "Bearer t0k3n"}}, "x"));
    EXPECT_EQ(answer, (HttpAnswer{200, "arrived"})) << from;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    const bool origin =
        r.target != "/end" || r.header("Host") == "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(r.count("Authorization"), origin ? 1u : 0u) << r.target << " " << *r.header("Host");
  }
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].count("authorization"), 0u);
  EXPECT_EQ(other.errors(), std::vector<std::string>{});
}

TEST_F(HttpClientTest, RedirectsToOtherSchemesFail) {
  for (const char* target : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    serve(HttpReply::redirect(302, target));
    EXPECT_EQ(run(client().post(server.url("/go"), {}, "")),
              std::unexpected(HttpError::RequestFailed))
        << target;
  }
  EXPECT_EQ(run(client().post("file:///etc/passwd", {}, "")),
            std::unexpected(HttpError::RequestFailed));
}

// --- TLS ------------------------------------------------------------------

TEST_F(HttpClientTest, HttpsVerifiesAgainstTheSystemAndTheHostsRoots) {
  HttpTestServer tls(HttpTestServer::Transport::Tls);
  tls.handle([](const HttpRequestRecord&) { return HttpReply::with(200, "secure"); });
  const auto url = tls.url("/t");

  EngineBuilder builder(EngineBuilderParam{});
  EXPECT_FALSE(builder.add_trusted_roots_pem("no certificate here"));
  ASSERT_TRUE(builder.add_trusted_roots_pem(test::test_certificates().ca_pem));
  const EngineConfig config = std::move(builder).build_config();
  const auto trusting = HttpClient::for_engine(config, 5s);

  EXPECT_EQ(run(client().post(url, {}, "")), std::unexpected(HttpError::RequestFailed));
  EXPECT_EQ(run(trusting.post(url, {}, "")), (HttpAnswer{200, "secure"}));
  // A connection verified under the host's roots is not lent to a client
  // without them.
  EXPECT_EQ(run(client().post(url, {}, "")), std::unexpected(HttpError::RequestFailed));
  // A private deployment does not switch verification off.
  EXPECT_EQ(run(client(5s, Platform::Linux, 1).post(url, {}, "")),
            std::unexpected(HttpError::RequestFailed));
  EXPECT_EQ(run(trusting.post(tls.url("/t", "localhost"), {}, "")), (HttpAnswer{200, "secure"}));
  // Each refused handshake is the fault this test injects.
  EXPECT_EQ(tls.errors().size(), 3u);
}

// --- uploads --------------------------------------------------------------

TEST_F(HttpClientTest, UploadsSucceedOnlyFor2xx) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/up";
  struct Case {
    HttpReply reply;
    std::expected<HttpAnswer, HttpError> expected;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {HttpReply::with(201, "made"), HttpAnswer{201, "made"}, {}},
      {HttpReply::with(204), HttpAnswer{204, ""}, {}},
      {HttpReply::with(299, "edge"), HttpAnswer{299, "edge"}, {}},
      {HttpReply::with(200, "abcdef").as(Mode::DropMidBody), HttpAnswer{200, "no response!"}, {}},
      {HttpReply::with(300, "many"),
       std::unexpected(HttpError::RequestFailed),
       {"http response is not 200(OK), url: " + base +
        ", code = 300 Multiple Choices, text = many"}},
      {HttpReply::with(599, "odd"),
       std::unexpected(HttpError::RequestFailed),
       {"http response is not 200(OK), url: " + base +
        ", code = 599 <unknown status code>, text = odd"}},
      // 1xx answers are interim: the final one decides.
      {HttpReply::bytes("HTTP/1.1 199 Interim\r\n\r\nHTTP/1.1 300 Multiple Choices\r\n"
                        "Content-Length: 1\r\n\r\nx"),
       std::unexpected(HttpError::RequestFailed),
       {"http response is not 200(OK), url: " + base + ", code = 300 Multiple Choices, text = x"}},
  };
  for (const auto& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      serve(c.reply);
      log.take();
      std::expected<HttpAnswer, HttpError> got;
      if (kind == 0) {
        got = run(client().upload_file_with_body("PUT", base, {}, body_of("data")));
      } else {
        MultipartForm form;
        form.file = body_of("data");
        got = run(client().upload_file_with_multipart("POST", base, {}, std::move(form)));
      }
      EXPECT_EQ(got, c.expected) << c.reply.status << " kind " << kind;
      EXPECT_EQ(record_texts(log), c.records) << c.reply.status << " kind " << kind;
    }
  }
}

TEST_F(HttpClientTest, BodyUploadsStreamTheSourceWithItsLength) {
  // Above 1 MiB, where libcurl would otherwise ask for "100 Continue".
  std::string data;
  for (int i = 0; i < 1'100'000; ++i) data.push_back(static_cast<char>(i * 7));
  for (const std::string method : {"PUT", "POST", "PATCH"}) {
    auto body = body_of(data, 16384);
    std::uint64_t reported = 0;
    int reports = 0;
    body.on_sent = [&](std::uint64_t n) {
      reported += n;
      ++reports;
    };
    const auto got = run(client().upload_file_with_body(method, server.url("/obj"),
                                                        {{"X-Sig", "s"}}, std::move(body)));
    EXPECT_EQ(got, (HttpAnswer{200, ""})) << method;
    // Every report arrived before the result.
    EXPECT_EQ(reported, data.size()) << method;
    EXPECT_GE(reports, 20) << method;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const char* const methods[] = {"PUT", "POST", "PATCH"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, methods[i]);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(r.header("X-Sig"), "s");
    for (const char* absent : {"Transfer-Encoding", "Expect", "Content-Type"}) {
      EXPECT_EQ(r.count(absent), 0u) << r.method << " " << absent;
    }
  }
}

TEST_F(HttpClientTest, ASourceThatFailsOrEndsEarlyFailsTheUpload) {
  UploadBody short_body = body_of("abc");
  short_body.length = 10;
  UploadBody failing;
  failing.length = 5;
  failing.read = [](std::span<char>) -> std::optional<std::size_t> { return std::nullopt; };
  UploadBody overfilling;
  overfilling.length = 4;
  overfilling.read = [](std::span<char> buf) -> std::optional<std::size_t> {
    return buf.size() + 1;
  };
  UploadBody throwing;
  throwing.length = 3;
  throwing.read = [](std::span<char>) -> std::optional<std::size_t> {
    throw std::runtime_error("disk gone");
  };
  for (UploadBody* body : {&short_body, &failing, &overfilling, &throwing}) {
    log.take();
    EXPECT_EQ(run(client().upload_file_with_body("PUT", server.url("/x"), {}, std::move(*body))),
              std::unexpected(HttpError::RequestFailed));
    const auto records = record_texts(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("http request failed, url = ")) << records[0];
  }
  // The server never saw a complete request.
  EXPECT_EQ(server.requests().size(), 0u);
}

// Splits a multipart/form-data body into (part head, part content).
std::vector<std::pair<std::string, std::string>> parts_of(const HttpRequestRecord& r) {
  const auto type = r.header("Content-Type").value_or("");
  const std::string marker = "boundary=";
  const auto at = type.find(marker);
  if (!type.starts_with("multipart/form-data;") || at == std::string::npos) return {};
  const std::string boundary = "--" + type.substr(at + marker.size());
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t pos = 0;
  const std::string& b = r.body;
  if (b.compare(0, boundary.size() + 2, boundary + "\r\n") != 0) return {};
  pos = boundary.size() + 2;
  for (;;) {
    const auto head_end = b.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    const auto next = b.find("\r\n" + boundary, head_end + 4);
    if (next == std::string::npos) return {};
    parts.emplace_back(b.substr(pos, head_end - pos), b.substr(head_end + 4, next - head_end - 4));
    pos = next + 2 + boundary.size();
    if (b.compare(pos, 4, "--\r\n") == 0 && pos + 4 == b.size()) return parts;
    if (b.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
}

TEST_F(HttpClientTest, MultipartFormCarriesTheFieldsThenTheFile) {
  std::string file(1'100'000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i % 251);
  MultipartForm form;
  form.fields = {{"token", "t:1/2"}, {"key", "app/obj.jpg"}, {"empty", ""}};
  form.file = body_of(file, 4096);
  std::uint64_t reported = 0;
  form.file.on_sent = [&](std::uint64_t n) { reported += n; };
  EXPECT_EQ(
      run(client().upload_file_with_multipart("POST", server.url("/form"), {}, std::move(form))),
      (HttpAnswer{200, ""}));
  EXPECT_EQ(reported, file.size());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(r.count("Expect"), 0u);
  const auto parts = parts_of(r);
  ASSERT_EQ(parts.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"Content-Disposition: form-data; name=\"token\"", "t:1/2"},
      {"Content-Disposition: form-data; name=\"key\"", "app/obj.jpg"},
      {"Content-Disposition: form-data; name=\"empty\"", ""},
      {"Content-Disposition: form-data; name=\"file\"", file},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i].first, expected[i].first) << i;
    EXPECT_TRUE(parts[i].second == expected[i].second) << i;
  }
}

TEST_F(HttpClientTest, PartUploadsNeedAUsableETag) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/part";
  struct Case {
    const char* name;
    HttpReply reply;
    std::expected<PartAnswer, HttpError> expected;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"quoted etag",
       HttpReply::with(200, "", {{"ETag", "\"abc\""}}),
       PartAnswer{200, "\"abc\""},
       {}},
      {"first of two, blanks kept",
       HttpReply::with(200, "", {{"etag", "\" a \" "}, {"ETag", "b"}}),
       PartAnswer{200, "\" a \" "},
       {}},
      {"200 without etag",
       HttpReply::with(200, "fine"),
       std::unexpected(HttpError::RequestFailed),
       {}},
      {"500 without etag",
       HttpReply::with(500, "bad"),
       std::unexpected(HttpError::RequestFailed),
       {}},
      {"500 with etag",
       HttpReply::with(500, "bad", {{"ETag", "\"e\""}}),
       std::unexpected(HttpError::RequestFailed),
       {"http response is not 200(OK), url: " + base +
        ", code = 500 Internal Server Error, text = bad"}},
      {"etag with a control character",
       HttpReply::bytes("HTTP/1.1 200 OK\r\nETag: \"a\x7f\"\r\nContent-Length: 0\r\n\r\n", false),
       std::unexpected(HttpError::RequestFailed),
       {}},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    log.take();
    EXPECT_EQ(run(client().upload_part_file_with_body("PUT", base, {}, body_of("part"))),
              c.expected)
        << c.name;
    EXPECT_EQ(record_texts(log), c.records) << c.name;
  }
}

TEST_F(HttpClientTest, UploadsTimeOut) {
  serve(HttpReply::with(200).as(Mode::Silent));
  log.take();
  EXPECT_EQ(run(client(200ms).upload_file_with_body("PUT", server.url("/t"), {}, body_of("x"))),
            std::unexpected(HttpError::RequestTimeout));
  EXPECT_EQ(record_texts(log),
            std::vector<std::string>{"http request timeout, url = " + server.url("/t")});
  EXPECT_EQ(run(client(200ms).get_file_length_and_splittable(server.url("/t"), {})),
            (LengthAndSplittable{0, false}));
  EXPECT_EQ(record_texts(log), std::vector<std::string>{});
}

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
      {"negative", head({cl("-1"), bytes}), {}, {0, false}},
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
