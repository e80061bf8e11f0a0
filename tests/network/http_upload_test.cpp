// Form, body and part uploads.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/network/http_test_util.h"
#include "tests/support/form_parts.h"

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

// --- uploads --------------------------------------------------------------

TEST_F(HttpClientTest, UploadsSucceedOnlyFor2xx) {
  // Built before the table because the expected records quote the full url.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/up";
  struct Case {
    HttpReply reply;
    std::expected<HttpAnswer, HttpError> expected;
    std::vector<std::string> records;
  };
  // 299 and 300 are the two sides of the limit. The answer cut off in its body still succeeds,
  // since its status is 200, but its text is replaced by "no response!" and nothing is recorded. A
  // status without a known name is recorded as "<unknown status code>".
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
    // Plain body uploads and forms share one table: both must give the same result and the same
    // records for a reply.
    for (int kind = 0; kind < 2; ++kind) {
      serve(c.reply);
      // Empties the recorder, so that the comparison below sees this upload's records only.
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
  // The largest product, 7,699,993, fits an int, and the cast keeps its low byte. As 7 is odd, the
  // data runs through all 256 byte values, zero included, so nothing may treat it as text.
  for (int i = 0; i < 1'100'000; ++i) data.push_back(static_cast<char>(i * 7));
  for (const std::string method : {"PUT", "POST", "PATCH"}) {
    auto body = body_of(data, 16384);
    std::uint64_t reported = 0;
    int reports = 0;
    // Captures locals by reference, which holds because run blocks until the upload has its
    // result.
    body.on_sent = [&](std::uint64_t n) {
      reported += n;
      ++reports;
    };
    const auto got = run(client().upload_file_with_body(method, server.url("/obj"),
                                                        {{"X-Sig", "s"}}, std::move(body)));
    EXPECT_EQ(got, (HttpAnswer{200, ""})) << method;
    // Every report arrived before the result.
    EXPECT_EQ(reported, data.size()) << method;
    // Pieces of at most 16384 bytes mean at least 68 reads for 1,100,000 bytes. The bound of 20
    // leaves room for reports that cover several reads, yet fails if progress comes in one lump at
    // the end.
    EXPECT_GE(reports, 20) << method;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const char* const methods[] = {"PUT", "POST", "PATCH"};
  // The uploads ran one after another, so the server's list is in the order of the methods.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, methods[i]);
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(r.header("X-Sig"), "s");
    // A known length must be sent as such and not as chunks. libcurl would by itself add a form
    // Content-Type to a POST, so its absence shows that the client suppresses it.
    for (const char* absent : {"Transfer-Encoding", "Expect", "Content-Type"}) {
      EXPECT_EQ(r.count(absent), 0u) << r.method << " " << absent;
    }
  }
}

// Four ways a source can break its promise, each of which must end in the same error and one
// record.
TEST_F(HttpClientTest, ASourceThatFailsOrEndsEarlyFailsTheUpload) {
  UploadBody short_body = body_of("abc");
  // The source has 3 bytes but states 10: after "abc" its read returns 0, which is an early end.
  short_body.length = 10;
  UploadBody failing;
  failing.length = 5;
  failing.read = [](std::span<char>) -> std::optional<std::size_t> { return std::nullopt; };
  UploadBody overfilling;
  overfilling.length = 4;
  // Claims one byte more than the buffer holds, without writing anything; such a count must not be
  // taken as data.
  overfilling.read = [](std::span<char> buf) -> std::optional<std::size_t> {
    return buf.size() + 1;
  };
  UploadBody throwing;
  throwing.length = 3;
  // The exception must turn into a failed request rather than escape from the thread that calls
  // the source.
  throwing.read = [](std::span<char>) -> std::optional<std::size_t> {
    throw std::runtime_error("disk gone");
  };
  // Pointers, because the elements of an initializer list are const and could not be moved from.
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

TEST_F(HttpClientTest, MultipartFormCarriesTheFieldsThenTheFile) {
  std::string file(1'100'000, '\0');
  // 251 does not divide the piece size: 4096 leaves 80, so the second piece starts with 80 where
  // the first starts with 0. Neighbouring pieces that were swapped or sent twice would therefore
  // show in the comparison.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i % 251);
  MultipartForm form;
  form.fields = {{"token", "t:1/2"}, {"key", "app/obj.jpg"}, {"empty", ""}};
  form.file = body_of(file, 4096);
  std::uint64_t reported = 0;
  // Counts the file's bytes alone; the fields, part headers and boundaries must not appear in the
  // total.
  form.file.on_sent = [&](std::uint64_t n) { reported += n; };
  EXPECT_EQ(
      run(client().upload_file_with_multipart("POST", server.url("/form"), {}, std::move(form))),
      (HttpAnswer{200, ""}));
  EXPECT_EQ(reported, file.size());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // The length covers the whole encoded form, boundaries included, so it has to be known before
  // the first byte is sent.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(r.count("Expect"), 0u);
  const auto parts = test::form_parts(r);
  ASSERT_EQ(parts.size(), 4u);
  // Fields keep their order, an empty value still makes a part, and the file comes last under the
  // name "file", with no file name given.
  const std::pair<std::string, std::string> expected[] = {
      {"Content-Disposition: form-data; name=\"token\"", "t:1/2"},
      {"Content-Disposition: form-data; name=\"key\"", "app/obj.jpg"},
      {"Content-Disposition: form-data; name=\"empty\"", ""},
      {"Content-Disposition: form-data; name=\"file\"", file},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i].first, expected[i].first) << i;
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(parts[i].second == expected[i].second) << i;
  }
}

// Servers close idle kept-alive connections whenever they like, also just as
// the client sends its next request on one; libcurl then sends the request
// again on a new connection, which needs the body from its start.
TEST_F(HttpClientTest, UploadsAreSentAgainWhenTheServerClosedTheKeptConnection) {
  std::string data(300'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  // Only the answer to "/warm" sets idle_close, so the upload's own second send meets a normal
  // connection.
  server.handle([](const HttpRequestRecord& r) {
    if (r.target != "/warm") return HttpReply::with(201, "made");
    auto reply = HttpReply::with(200);
    reply.idle_close = true;
    return reply;
  });
  const std::string url = server.url("/up");
  // "form" is no method but selects the multipart path below; the other two are passed on as the
  // method.
  for (const std::string kind : {"PUT", "POST", "form"}) {
    for (const std::string source : {"rewinds", "forward only", "rewind fails"}) {
      SCOPED_TRACE(kind + " " + source);
      // Leaves a kept-alive connection that the server closes once it is used.
      ASSERT_EQ(run(client().post(server.url("/warm"), {}, "")), (HttpAnswer{200, ""}));
      // The server's counters run on through all nine combinations, so each round compares with
      // the values taken just before its upload.
      const int cut_before = server.cut_requests();
      const std::size_t seen_before = server.requests().size();
      auto body = body_of(data, 16384);
      // Two sources that cannot start again: one offers no rewind at all, the other has one that
      // reports failure. Both must fail the upload instead of sending the rest of a half-read
      // body.
      if (source == "forward only") body.rewind = nullptr;
      if (source == "rewind fails") body.rewind = [] { return false; };
      std::uint64_t reported = 0;
      body.on_sent = [&](std::uint64_t n) { reported += n; };
      log.take();
      std::expected<HttpAnswer, HttpError> got;
      if (kind == "form") {
        MultipartForm form;
        form.fields = {{"key", "k"}};
        form.file = std::move(body);
        got = run(client().upload_file_with_multipart("POST", url, {}, std::move(form)));
      } else {
        got = run(client().upload_file_with_body(kind, url, {}, std::move(body)));
      }
      // The first send went to the closed connection.
      EXPECT_EQ(server.cut_requests(), cut_before + 1);
      const auto requests = server.requests();
      if (source != "rewinds") {
        EXPECT_EQ(got, std::unexpected(HttpError::RequestFailed));
        const auto records = record_texts(log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].starts_with("http request failed, url = " + url + ", err = "))
            << records[0];
        // The record must name the rewind as the cause, so that this failure can be told from an
        // ordinary broken connection.
        EXPECT_NE(records[0].find("rewind"), std::string::npos) << records[0];
        EXPECT_EQ(requests.size(), seen_before);
        // How much went out before the cut is not fixed, so there is only an upper bound.
        EXPECT_LE(reported, data.size());
        continue;
      }
      EXPECT_EQ(got, (HttpAnswer{201, "made"}));
      EXPECT_EQ(record_texts(log), std::vector<std::string>{});
      // Answered once, on a new connection, with the whole body once.
      ASSERT_EQ(requests.size(), seen_before + 1);
      const auto& r = requests.back();
      EXPECT_EQ(r.target, "/up");
      // The newest connection carried the request, which shows that the closed one was not used
      // again.
      EXPECT_EQ(r.connection, server.connection_count());
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      if (kind == "form") {
        const auto at = r.body.find(data);
        ASSERT_NE(at, std::string::npos);
        // The form must hold the data once. A second full copy after the first would make the body
        // at least 600,000 bytes longer than the offset where the data starts, which this bound
        // rules out.
        EXPECT_LT(r.body.size(), at + 2 * data.size());
      } else {
        EXPECT_TRUE(r.body == data);
      }
      // Each byte counted once, though sent twice.
      EXPECT_EQ(reported, data.size());
    }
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
  // The header name matches in any case, the first of two wins, and its value is kept with quotes
  // and blanks. The ETag is looked at before the status: a 500 without one fails with no record,
  // while a 500 with one gets the usual record of its status. A DEL character (0x7f) makes the
  // ETag unusable even in a 200.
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
    // Checked for failures too, since a missing or unusable ETag must fail without leaving a
    // record.
    EXPECT_EQ(record_texts(log), c.records) << c.name;
  }
}

TEST_F(HttpClientTest, UploadsTimeOut) {
  // With no answer ever coming, the client's short time-out of 200 ms is what ends both requests
  // below.
  serve(HttpReply::with(200).as(Mode::Silent));
  log.take();
  EXPECT_EQ(run(client(200ms).upload_file_with_body("PUT", server.url("/t"), {}, body_of("x"))),
            std::unexpected(HttpError::RequestTimeout));
  EXPECT_EQ(record_texts(log),
            std::vector<std::string>{"http request timeout, url = " + server.url("/t")});
  // The length query reports a time-out as the general HttpReqFailed, so only the record tells
  // that it was one. The check above already took the upload's record, which leaves this request's
  // alone to compare.
  EXPECT_EQ(run(client(200ms).stated_file_length(server.url("/t"), {})),
            std::unexpected(EngineError::HttpReqFailed));
  EXPECT_EQ(record_texts(log),
            std::vector<std::string>{"http request timeout, url = " + server.url("/t")});
}

}  // namespace
}  // namespace vlim
