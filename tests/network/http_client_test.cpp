// Posts, connections and time-outs, redirects and TLS.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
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
using testing::HttpClientTest;
using testing::record_texts;
using Mode = HttpReply::Mode;

// --- post ---------------------------------------------------------------

TEST_F(HttpClientTest, PostGivesStatusAndTextForEveryAnswer) {
  // The server sends these four GBK bytes; the caller must get the six UTF-8 bytes below.
  const std::string gbk = "\xC4\xE3\xBA\xC3";
  const std::string nihao = "\xE4\xBD\xA0\xE5\xA5\xBD";
  // Longer than the 1024 characters a record keeps, so one row can show the answer whole and the
  // log cut.
  const std::string long_text(3000, 'y');
  struct Case {
    const char* name;
    HttpReply reply;
    std::string path;
    // The status outlives a lost body: once the head is in, a body that stalls, breaks off or is
    // too long still gives an answer, with "no response!" as its text, and not an error.
    HttpAnswer expected;
    // Only a status other than 200 leaves a record here. A 200 whose body was lost leaves none.
    std::vector<std::string> records;
  };
  auto stalled = HttpReply::with(200, "abc").as(Mode::StallAfterHead);
  auto dropped = HttpReply::with(503, "abcdef").as(Mode::DropMidBody);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // Expected records show the URL with its query replaced and its fragment gone:
  // /p?token=s3cret#frag becomes /p?<redacted>.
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
    // Drops earlier records, so that those compared below belong to this row alone.
    log.take();
    // Only the stalled body waits for the time-out; every other answer gets
    // all the time a loaded machine may need.
    const bool stalls = c.reply.mode == Mode::StallAfterHead;
    const auto answer = run(client(stalls ? 500ms : 30s).post(server.url(c.path), {}, "body"));
    // Must stop the test on failure, since the next line dereferences the answer.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
    EXPECT_EQ(record_texts(log), c.records) << c.name;
  }
}

// Libcurl by itself labels a POST as application/x-www-form-urlencoded, so the missing
// Content-Type on the first request shows that this default is taken back.
TEST_F(HttpClientTest, PostSendsTheBodyAndOnlyTheCallersHeaders) {
  // The explicit length keeps the zero byte: a, 0, b, FF, CR and LF make the 6 that Content-Length
  // must state.
  const std::string body("a\0b\xFF\r\n", 6);
  // The empty value needs its own handling, because libcurl drops a header line that has nothing
  // after the colon.
  run(client().post(server.url("/form"), {{"X-Empty", ""}, {"X-Sig", "v1"}}, body));
  run(client().post(server.url("/json"), {{"content-type", "application/json"}}, ""));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& form = requests[0];
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.body, body);
  EXPECT_EQ(form.header("Content-Length"), "6");
  // The lookup gives an optional, so equality with an empty string means the header is present and
  // empty, not missing.
  EXPECT_EQ(form.header("X-Empty"), "");
  EXPECT_EQ(form.header("X-Sig"), "v1");
  EXPECT_EQ(form.header("Accept"), "*/*");
  for (const char* absent : {"Content-Type", "Transfer-Encoding", "Expect", "User-Agent"}) {
    EXPECT_EQ(form.count(absent), 0u) << absent;
  }
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // The caller's name is in lower case; a count of one shows that no second header was added
  // beside it.
  EXPECT_EQ(requests[1].count("Content-Type"), 1u);
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

// One bad pair refuses the whole request, even next to a good one such as Ok. A line break let
// through would start a header line of its own, so the check has to come before anything is sent.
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
    // Each kind of request is tried with the same headers and reports the refusal in its own error
    // type: HttpError for the post and the uploads, EngineError for the length, StreamError around
    // an HttpError for the stream.
    EXPECT_EQ(run(client().post(url, headers, "b")), std::unexpected(HttpError::RequestFailed));
    EXPECT_EQ(run(client().upload_file_with_body("PUT", url, headers, body_of("b"))),
              std::unexpected(HttpError::RequestFailed));
    EXPECT_EQ(run(client().upload_part_file_with_body("PUT", url, headers, body_of("b"))),
              std::unexpected(HttpError::RequestFailed));
    // Built anew for each row, because the upload takes the form by move.
    MultipartForm form;
    form.file = body_of("b");
    EXPECT_EQ(run(client().upload_file_with_multipart("POST", url, headers, std::move(form))),
              std::unexpected(HttpError::RequestFailed));
    EXPECT_EQ(run(client().stated_file_length(url, headers)),
              std::unexpected(EngineError::HttpReqFailed));
    // The head callback can stay empty: the refusal comes before there is a head to hand it.
    const auto streamed = run(client().get_stream(url, headers, {}));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), StreamError(HttpError::RequestFailed));
    EXPECT_EQ(record_texts(log), std::vector<std::string>{});
  }
  // Covers seven rows of six requests each, so a connection opened by any of the 42 would show
  // here.
  EXPECT_EQ(server.connection_count(), 0);
  // The method is checked like the headers, since it too is written into the head of the request.
  EXPECT_EQ(run(client().upload_file_with_body("P\nUT", server.url("/p"), {}, body_of("b"))),
            std::unexpected(HttpError::RequestFailed));
  EXPECT_EQ(server.connection_count(), 0);
}

// Separates a server that accepts and stays silent, which is a time-out, from a port that nobody
// listens on, which is a plain failure. Each writes one record.
TEST_F(HttpClientTest, NoAnswerIsLoggedAndClassified) {
  serve(HttpReply::with(200).as(Mode::Silent));
  const auto url = server.url("/slow?sig=1");
  log.take();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(client(200ms).post(url, {}, "")), std::unexpected(HttpError::RequestTimeout));
  // The lower bound shows that the limit really ran out and that the error is not a quick failure
  // under the wrong name. With no upper bound, a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(record_texts(log), std::vector<std::string>{"http request timeout, url = " +
                                                        server.url("/slow") + "?<redacted>"});

  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  EXPECT_EQ(run(client().post(refused, {}, "")), std::unexpected(HttpError::RequestFailed));
  const auto records = record_texts(log);
  // One record is left only because reading the records of the time-out above also emptied the
  // log.
  ASSERT_EQ(records.size(), 1u);
  // The reason after "err = " is not fixed, so the test compares the part in front of it and then,
  // by length, that some reason follows.
  EXPECT_TRUE(records[0].starts_with("http request failed, url = " + refused + ", err = "))
      << records[0];
  EXPECT_GT(records[0].size(), ("http request failed, url = " + refused + ", err = ").size());
}

// --- connections and time-outs --------------------------------------------

TEST_F(HttpClientTest, ClientsOfOneProfileShareConnectionsAndKeepTheirOwnTimeOut) {
  // Time-outs far apart, and all far above what an answer takes.
  auto one = client(20s);
  auto other = client(30s);
  EXPECT_EQ(run(one.post(server.url("/a"), {}, "")), (HttpAnswer{200, ""}));
  EXPECT_EQ(run(other.post(server.url("/b"), {}, "")), (HttpAnswer{200, ""}));
  EXPECT_EQ(run(one.post(server.url("/c"), {}, "")), (HttpAnswer{200, ""}));
  // Two clients took turns over three posts, and neither the separate objects nor their different
  // limits opened a second connection.
  EXPECT_EQ(server.connection_count(), 1);

  // The server's delay of 600 ms lies between the two limits: the 150 ms client gives up and the
  // 30 s client gets the answer. A limit kept with the shared connections would make both end
  // alike.
  auto quick = client(150ms);
  auto patient = client(30s);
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
  // One target keeps the origin, one changes only the host name while reaching the same server,
  // and one changes only the port.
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
  // Three first hops and two arrivals at /end; the third arrival is at the other server.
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
  // The refusal is not limited to redirects: a file URL fails as the caller's own address too.
  EXPECT_EQ(run(client().post("file:///etc/passwd", {}, "")),
            std::unexpected(HttpError::RequestFailed));
}

// A redirect never leads from https to http, however many hops it takes: the
// request would go on in clear text. From http to https is allowed.
TEST_F(HttpClientTest, RedirectsNeverLeaveHttps) {
  HttpTestServer secure(HttpTestServer::Transport::Tls);
  // Each handler redirects to the other server, so both servers must exist before either handler
  // is set. The path is matched by its beginning because one row adds a query to it.
  secure.handle([&](const HttpRequestRecord& r) {
    if (r.target.starts_with("/to-plain"))
      return HttpReply::redirect(307, server.url("/end?sig=1"));
    return HttpReply::with(200, "secure", {{"Content-Length", "6"}, {"Accept-Ranges", "bytes"}});
  });
  server.handle([&](const HttpRequestRecord& r) {
    if (r.target == "/to-secure") return HttpReply::redirect(307, secure.url("/end"));
    if (r.target == "/chain") return HttpReply::redirect(302, secure.url("/to-plain"));
    return HttpReply::with(200, "plain");
  });
  // Needs the test root: without it the handshake would fail with the same RequestFailed and hide
  // what the redirect rule does.
  const auto trusting = HttpClient::new_(Platform::Linux, 0, 30s, test::test_certificates().ca_pem);
  // The record names the URL the caller asked for, not the hop that was refused, and adds the
  // refused target at the end, both without their queries. Taking the error text from libcurl
  // keeps the test free of its wording.
  const auto refused = [&](const std::string& url) {
    return "http request failed, url = " + url +
           ", err = " + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL) +
           " (redirect from https to " + server.url("/end") + "?<redacted> refused)";
  };
  struct Case {
    const char* name;
    std::string url;
    std::expected<HttpAnswer, HttpError> expected;
    std::vector<std::string> records;
  };
  // In the last row the caller starts on http, moves to https by /chain and is sent back by
  // /to-plain. Comparing only the first URL with the final target would see http to http and let
  // it pass.
  const std::vector<Case> cases = {
      {"https to http",
       secure.url("/to-plain?token=t0k3n"),
       std::unexpected(HttpError::RequestFailed),
       {refused(secure.url("/to-plain") + "?<redacted>")}},
      {"http to https", server.url("/to-secure"), HttpAnswer{200, "secure"}, {}},
      {"http to https to http",
       server.url("/chain"),
       std::unexpected(HttpError::RequestFailed),
       {refused(server.url("/chain"))}},
  };
  for (const auto& c : cases) {
    log.take();
    EXPECT_EQ(run(trusting.post(c.url, {}, "form")), c.expected) << c.name;
    EXPECT_EQ(record_texts(log), c.records) << c.name;
  }
  // Every other request of the client follows the same rule.
  EXPECT_EQ(run(trusting.upload_file_with_body("PUT", secure.url("/to-plain"), {}, body_of("b"))),
            std::unexpected(HttpError::RequestFailed));
  EXPECT_EQ(run(trusting.stated_file_length(secure.url("/to-plain"), {})),
            std::unexpected(EngineError::HttpReqFailed));
  // Looks at the effect and not only at the error: the plain server must never have seen the
  // redirected request.
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/end?sig=1");
  // With no handshake errors, the failures above come from the redirect rule and not from TLS.
  EXPECT_EQ(secure.errors(), std::vector<std::string>{});
}

// --- TLS ------------------------------------------------------------------

TEST_F(HttpClientTest, HttpsVerifiesAgainstTheSystemAndTheHostsRoots) {
  HttpTestServer tls(HttpTestServer::Transport::Tls);
  tls.handle([](const HttpRequestRecord&) { return HttpReply::with(200, "secure"); });
  const auto url = tls.url("/t");

  EngineBuilder builder(EngineBuilderParam{});
  // Text without a certificate is reported as false and leaves the builder usable, as the next
  // call shows.
  EXPECT_FALSE(builder.add_trusted_roots_pem("no certificate here"));
  ASSERT_TRUE(builder.add_trusted_roots_pem(test::test_certificates().ca_pem));
  // Building consumes the builder, so the roots must be added before this step.
  const EngineConfig config = std::move(builder).build_config();
  const auto trusting = HttpClient::for_engine(config, 30s);

  // Fails because the system's roots do not include the one that signed the test certificate.
  EXPECT_EQ(run(client().post(url, {}, "")), std::unexpected(HttpError::RequestFailed));
  EXPECT_EQ(run(trusting.post(url, {}, "")), (HttpAnswer{200, "secure"}));
  // A connection verified under the host's roots is not lent to a client
  // without them.
  EXPECT_EQ(run(client().post(url, {}, "")), std::unexpected(HttpError::RequestFailed));
  // A private deployment does not switch verification off.
  EXPECT_EQ(run(client(30s, Platform::Linux, 1).post(url, {}, "")),
            std::unexpected(HttpError::RequestFailed));
  // The same certificate must hold for the name localhost as well as for the address used above.
  EXPECT_EQ(run(trusting.post(tls.url("/t", "localhost"), {}, "")), (HttpAnswer{200, "secure"}));
  // Each refused handshake is the fault this test injects.
  EXPECT_EQ(tls.errors().size(), 3u);
}

}  // namespace
}  // namespace vlim
