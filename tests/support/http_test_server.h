#pragma once
// An in-process HTTP/1.1 server for tests: one thread, an ephemeral port on
// 127.0.0.1, plain or TLS with a certificate of test_certificates() (SAN
// localhost and 127.0.0.1, so "localhost" reaches the same server under
// another host name). Boost.Beast reads the requests; answers are written as
// bytes, so a test can script faults a library would not produce.
//
// It records every request (method, target, header lines, body, connection)
// and answers each from the test's handler, which runs on the server thread.
// A HEAD gets the head the handler's answer has, as for a GET (its
// Content-Length that of the body), and no body.
// Like a strict peer it refuses (400) and records requests it cannot parse
// and TLS handshakes that fail; a client that closes its connection is no
// error. Like a real server it keeps connections alive unless told to close,
// and announces a close after an answer ("Connection: close"): a client may
// reuse a connection whose answer did not, so closing it unannounced only
// happens where a test asks for that race (HttpReply::idle_close). It never
// links engine code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_cert.h"

namespace vlim::test {

struct HttpRequestRecord {
  int connection = 0;  // 1 for the first accepted connection, in accept order
  std::string method;
  std::string target;
  std::vector<std::string> header_lines;  // "Name: value" as received, in order
  std::string body;

  // The first value of header `name` (compared without case); none when
  // absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // How many lines carry header `name`.
  [[nodiscard]] std::size_t count(std::string_view name) const;
};

struct HttpReply {
  enum class Mode : std::uint8_t {
    Normal,          // head (Content-Length added unless a header names it), then the body
    Chunked,         // head with Transfer-Encoding: chunked, the body in chunks
    Silent,          // never answers; the connection stays open
    StallAfterHead,  // the head with the body's length, then nothing more
    DropMidBody,     // the head, part of the body (cut_at), then the connection closes
    StallMidBody,    // the head, part of the body (cut_at), then nothing more
    Raw,             // `raw` exactly as it stands; a close after it must be announced there
    Drop,            // no answer: the connection closes at once
  };

  std::uint16_t status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
  std::string raw;
  std::chrono::milliseconds delay{0};  // before anything is written
  // Bytes of the body DropMidBody and StallMidBody send (at most the whole
  // body); none: half of it.
  std::optional<std::size_t> cut_at;
  bool close = false;  // close the connection after the answer
  // No Content-Length (nor chunks): the body ends where the server closes
  // the connection, which it announces ("Connection: close"). With
  // DropMidBody, a whole answer that a server or proxy breaks off, which
  // the client cannot tell from a complete one by its framing.
  bool close_delimited = false;
  // Keep the connection after the answer without announcing a close, then
  // close it as the next request starts to arrive, without answering it: a
  // server's idle close crossing the client's next request on the connection.
  // The client must send that request again on a new connection. The server
  // stops sending at once, takes in the rest of the request (so the client
  // sees the end of the connection, not a reset) and counts it as cut.
  bool idle_close = false;

  static HttpReply with(std::uint16_t status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
  static HttpReply redirect(std::uint16_t status, std::string location) {
    return with(status, {}, {{"Location", std::move(location)}});
  }
  static HttpReply bytes(std::string raw, bool close = false) {
    HttpReply r;
    r.mode = Mode::Raw;
    r.raw = std::move(raw);
    r.close = close;
    return r;
  }
  HttpReply& as(Mode m) {
    mode = m;
    return *this;
  }
};

class HttpTestServer {
 public:
  enum class Transport : std::uint8_t { Plain, Tls };
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  explicit HttpTestServer(Transport transport = Transport::Plain,
                          const TestCertificates& certs = test_certificates());
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://<host>:<port><target>" ("https" with TLS).
  [[nodiscard]] std::string url(std::string_view target = "/",
                                std::string_view host = "127.0.0.1") const;

  // Answers every request from now on (default: 200 with an empty body).
  void handle(Handler handler);

  // From now on the records keep no request body (the handler still sees
  // it): for long runs of large uploads.
  void drop_bodies();

  [[nodiscard]] std::vector<HttpRequestRecord> requests() const;
  bool wait_requests(std::size_t count, std::chrono::milliseconds within) const;
  [[nodiscard]] int connection_count() const;
  // True once connection `connection` (1-based) has closed.
  bool wait_closed(int connection, std::chrono::milliseconds within) const;
  [[nodiscard]] std::vector<std::string> errors() const;
  // True once at least `count` errors are recorded: a refusal is recorded on
  // the server's thread, possibly after the client has given up.
  bool wait_errors(std::size_t count, std::chrono::milliseconds within) const;
  // Requests cut off by an idle close, answered never.
  [[nodiscard]] int cut_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlim::test
