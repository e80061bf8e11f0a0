/*
 * Runs a scriptable HTTP/1.1 server on a loopback port, plain or over TLS, whose replies can
 * stall, break off or close the connection on purpose. One thread runs the io_context; on it the
 * accept loop starts a coroutine for each connection, which reads a request, records it, asks the
 * handler for a reply and sends that in the way its mode says. The test's threads read the
 * records, errors and counts through the public methods. A mutex guards what both sides touch, and
 * a condition variable wakes the waits. The constructor starts the thread, and the destructor
 * stops and joins it before the state goes away.
 */
#include "tests/support/http_test_server.h"

#include "tests/support/http_request_reader.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace vlim::test {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Millis = std::chrono::milliseconds;
// Makes each asynchronous call give its error code as part of a tuple instead of throwing, so a
// client that goes away is an ordinary result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Compares header names without regard to case. The casts matter: std::tolower is undefined for
// negative char values.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string head_of(const HttpReply& reply, bool chunked) {
  std::string reason = reply.reason;
  if (reason.empty()) {
    reason = std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  // Set when the reply's own headers already give the body's length or coding, so that a test can
  // state a Content-Length that differs from the body without a second one being added.
  bool framed = false;
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
    if (names_equal(name, "Content-Length") || names_equal(name, "Transfer-Encoding")) {
      framed = true;
    }
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!framed && !reply.close_delimited) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (reply.close || reply.close_delimited) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// What of `reply` a HEAD gets: its head as a GET has it, then nothing, or
// the end or the stall of the connection its mode has after that head.
void head_only_answer(HttpReply& reply) {
  using Mode = HttpReply::Mode;
  // A normal or chunked reply becomes Raw with just its head, built while the body is still there,
  // so the Content-Length remains the one a GET would see. A cut at 0 makes DropMidBody send the
  // head and no body byte before it closes.
  switch (reply.mode) {
    case Mode::Normal:
    case Mode::Chunked:
      reply.raw = head_of(reply, reply.mode == Mode::Chunked);
      reply.mode = Mode::Raw;
      break;
    case Mode::StallMidBody: reply.mode = Mode::StallAfterHead; break;
    case Mode::DropMidBody: reply.cut_at = 0; break;
    case Mode::Silent:
    case Mode::StallAfterHead:
    case Mode::Raw:
    case Mode::Drop: break;
  }
}

// How much of its body a reply that breaks off sends.
std::size_t cut_of(const HttpReply& reply) {
  // Half the body unless cut_at is set, and never past its end: for 10 bytes, no cut_at gives 5
  // and a cut_at of 50 gives 10.
  return std::min(reply.cut_at.value_or(reply.body.size() / 2), reply.body.size());
}

std::string chunked_body(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two chunks (when there is more than one byte), so the client must join them.
  const std::size_t cut = body.size() / 2;
  for (const auto piece : {body.substr(0, cut), body.substr(cut)}) {
    // A chunk of size 0 would end the body early. A one-byte body has its cut at 0, so its first
    // piece is empty and is skipped.
    if (piece.empty()) continue;
    std::string size;
    // Builds the size in hex from the lowest digit up, each put in front of the last: 26 gives
    // "a", then "1a".
    for (std::size_t n = piece.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 0xF]);
    out += size + "\r\n";
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace

// Gives the first line with that name, leading spaces of the value removed. A header that is
// present but empty gives an empty string, an absent one nullopt.
std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && names_equal(line.substr(0, colon), name)) {
      std::string_view value = std::string_view(line).substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Tells a repeated header from a single one, which header() cannot, as it stops at the first
// match.
std::size_t HttpRequestRecord::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && names_equal(line.substr(0, colon), name)) ++n;
  }
  return n;
}

struct HttpTestServer::Impl {
  Transport transport;
  asio::io_context io;
  // Keeps run() from returning while no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the members from `handler` to `errors`, which the io thread and the test's threads
  // share. `cv` is notified when records, closed or errors grow.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  Handler handler = [](const HttpRequestRecord&) { return HttpReply::with(200); };
  std::vector<HttpRequestRecord> records;
  bool keep_bodies = true;
  int accepted = 0;
  std::set<int> closed;
  int cut = 0;
  std::vector<std::string> errors;

  Impl(Transport t, const TestCertificates& certs) : transport(t) {
    if (t == Transport::Tls) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
      tls->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which port() reads back, so servers running side by
    // side do not collide.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    // Listening starts before the constructor returns, so a client may connect at once; its
    // connection waits in the backlog until the accept loop takes it.
    acceptor.listen();
  }

  void note_error(std::string text) {
    std::lock_guard lock(m);
    errors.push_back(std::move(text));
    cv.notify_all();
  }

  void note_closed(int id) {
    std::lock_guard lock(m);
    closed.insert(id);
    cv.notify_all();
  }

  void note_cut() {
    std::lock_guard lock(m);
    ++cut;
  }

  // Records the request before the handler runs, so wait_requests() can return while the reply is
  // still to come. The handler is copied under the lock and called outside it: it may then call
  // methods that take the lock, such as requests(), without a deadlock.
  HttpReply answer(HttpRequestRecord record) {
    Handler h;
    {
      std::lock_guard lock(m);
      h = handler;
      if (keep_bodies) {
        records.push_back(record);
      } else {
        // Only the stored copy loses its body; the handler still gets the whole request.
        records.push_back(
            {record.connection, record.method, record.target, record.header_lines, {}});
      }
      cv.notify_all();
    }
    return h(record);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // An error, such as the one from the destructor closing the acceptor, ends the loop.
      if (ec) co_return;
      int id = 0;
      {
        std::lock_guard lock(m);
        // Ids start at 1, in the order of acceptance, and are the connection numbers in the
        // records and in wait_closed().
        id = ++accepted;
      }
      asio::co_spawn(io, session(this, std::move(socket), id), asio::detached);
    }
  }

  // `self` outlives every session: their frames go with the io_context.
  static asio::awaitable<void> session(Impl* self, tcp::socket socket, int id) {
    if (self->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *self->tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        self->note_error("tls handshake failed: " + ec.message());
      } else {
        // Conn only points at the stream, which lives in this coroutine's frame until serve() has
        // finished.
        Conn conn{&stream.next_layer(), &stream};
        co_await self->serve(conn, id);
      }
    } else {
      Conn conn{&socket, nullptr};
      co_await self->serve(conn, id);
    }
    // Reached after a failed handshake too, so wait_closed() works for such a connection as well.
    self->note_closed(id);
  }

  // One connection, plain or TLS, behind two calls: the request code below
  // is compiled once.
  struct Conn {
    // Set for TLS as well, where it is the layer below the stream: shutdown and close act on it
    // directly. `tls` is null on a plain connection.
    tcp::socket* socket;
    asio::ssl::stream<tcp::socket>* tls;

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer into,
                                           boost::system::error_code& ec) {
      std::size_t n = 0;
      if (tls != nullptr) {
        std::tie(ec, n) = co_await tls->async_read_some(into, kTuple);
      } else {
        std::tie(ec, n) = co_await socket->async_read_some(into, kTuple);
      }
      co_return n;
    }

    // Writes `bytes`, then `more`: a large body goes out as it is, without
    // first being copied behind its head.
    asio::awaitable<bool> write(std::string_view bytes, std::string_view more = {}) {
      // Nothing to send counts as success, so a Raw reply with empty bytes leaves the connection
      // open.
      if (bytes.empty() && more.empty()) co_return true;
      const std::array<asio::const_buffer, 2> buffer = {asio::buffer(bytes.data(), bytes.size()),
                                                        asio::buffer(more.data(), more.size())};
      boost::system::error_code ec;
      if (tls != nullptr) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*tls, buffer, kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(*socket, buffer, kTuple);
      }
      co_return !ec;
    }

    // Waits until the client closes the connection.
    asio::awaitable<void> drain() {
      // What arrives is thrown away; any read error ends the wait, not just a clean end.
      char sink[4096];
      boost::system::error_code ec;
      while (!ec) co_await read_some(asio::buffer(sink), ec);
    }
  };

  // Reads the next request. `pending` holds bytes read past the previous one.
  static asio::awaitable<HttpRequestReader::Status> read_request(Conn& conn,
                                                                 HttpRequestReader& reader,
                                                                 std::string& pending) {
    using Status = HttpRequestReader::Status;
    char chunk[16 * 1024];
    bool closed = false;
    for (;;) {
      // Bytes left from the previous read go first: a client may send several requests without
      // waiting, and reading the socket before using them could block for good.
      if (!pending.empty()) {
        std::size_t used = 0;
        const auto status = reader.feed(pending, used);
        pending.erase(0, used);
        if (status != Status::NeedMore) co_return status;
      }
      // Comes after the feed above, so a request that is complete when the close arrives is still
      // answered.
      if (closed) co_return reader.end();
      boost::system::error_code ec;
      const std::size_t n = co_await conn.read_some(asio::buffer(chunk), ec);
      pending.append(chunk, n);
      if (ec == asio::error::eof) {
        // Does not return yet: the next round feeds what is pending, then lets reader.end() tell a
        // close between requests from one within a request.
        closed = true;
      } else if (ec) {
        co_return Status::Broken;
      }
    }
  }

  // The idle close of HttpReply::idle_close: waits for the next request's
  // first bytes, stops sending without an answer, then takes in whatever the
  // client still sends until it closes.
  asio::awaitable<void> close_when_used(Conn& conn, const std::string& pending) {
    if (pending.empty()) {
      char first[4096];
      boost::system::error_code ec;
      if (co_await conn.read_some(asio::buffer(first), ec) == 0) co_return;  // closed first
    }
    // Counted before the shutdown, so a client that sees the connection end finds the count
    // already raised.
    note_cut();
    boost::system::error_code ignored;
    // Ends just the sending side. Closing with unread input could make TCP reset the connection,
    // and the client would see another failure than a plain close.
    conn.socket->shutdown(tcp::socket::shutdown_send, ignored);
    co_await conn.drain();
  }

  // Answers requests in turn until the connection must end; each way out of the loop but an early
  // stop of the server reaches the close at the bottom.
  asio::awaitable<void> serve(Conn& conn, int id) {
    HttpRequestReader reader;
    std::string pending;
    for (;;) {
      const auto status = co_await read_request(conn, reader, pending);
      // Notes the error and answers 400; as the status is not Done, the next check then leaves the
      // loop.
      if (status == HttpRequestReader::Status::Bad) {
        note_error("bad request on connection " + std::to_string(id) + ": " + reader.error());
        co_await conn.write(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      if (status != HttpRequestReader::Status::Done) break;
      bool keep_alive = true;
      HttpRequestRecord record = reader.take(id, keep_alive);
      // Read before the record is moved into answer().
      const bool head_only = record.method == "HEAD";
      HttpReply reply = answer(std::move(record));
      // The timer suspends this coroutine alone, so other connections are served meanwhile.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(kTuple);
      }
      bool open = true;
      if (head_only) head_only_answer(reply);
      switch (reply.mode) {
        case HttpReply::Mode::Normal:
          // The temporary head lives until the co_await is over, so the views write() holds stay
          // valid.
          open = co_await conn.write(head_of(reply, false), reply.body);
          break;
        case HttpReply::Mode::Chunked:
          open = co_await conn.write(head_of(reply, true) + chunked_body(reply.body));
          break;
        case HttpReply::Mode::Silent:
          co_await conn.drain();
          open = false;
          break;
        case HttpReply::Mode::StallAfterHead:
          // The head still announces the full body, so the client waits for bytes that do not come
          // until it gives up.
          if (co_await conn.write(head_of(reply, false))) co_await conn.drain();
          open = false;
          break;
        case HttpReply::Mode::StallMidBody:
          // With a body of 10 bytes and no cut_at, the head says 10, 5 are sent, and the
          // connection stays open. DropMidBody sends the same but closes straight after.
          if (co_await conn.write(head_of(reply, false) + reply.body.substr(0, cut_of(reply)))) {
            co_await conn.drain();
          }
          open = false;
          break;
        case HttpReply::Mode::DropMidBody:
          co_await conn.write(head_of(reply, false) + reply.body.substr(0, cut_of(reply)));
          open = false;
          break;
        case HttpReply::Mode::Raw: open = co_await conn.write(reply.raw); break;
        case HttpReply::Mode::Drop: open = false; break;
      }
      // Also applies to Raw replies: the flags, not the bytes sent, decide whether the connection
      // ends.
      if (!open || reply.close || reply.close_delimited || !keep_alive) break;
      if (reply.idle_close) {
        co_await close_when_used(conn, pending);
        break;
      }
    }
    // Errors are ignored because the client may have closed already.
    boost::system::error_code ignored;
    conn.socket->shutdown(tcp::socket::shutdown_both, ignored);
    conn.socket->close(ignored);
  }
};

HttpTestServer::HttpTestServer(Transport transport, const TestCertificates& certs)
    : impl_(std::make_unique<Impl>(transport, certs)) {
  // Queued before the thread exists, so the loop first runs inside run(). The raw pointers to Impl
  // stay good because the destructor joins the thread before impl_ is freed.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The acceptor is closed on the io thread, which is the one using it. stop() leaves suspended
// sessions where they are, and their frames are destroyed with the io_context. A handler still
// running delays the join.
HttpTestServer::~HttpTestServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t HttpTestServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpTestServer::url(std::string_view target, std::string_view host) const {
  const std::string port_text = std::to_string(port());
  std::string u(impl_->transport == Transport::Tls ? "https://" : "http://");
  u.append(host).append(":").append(port_text).append(target);
  return u;
}

// Takes effect from the next request; a call already under way goes on with its own copy of the
// old handler.
void HttpTestServer::handle(Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->handler = std::move(handler);
}

// Records made earlier keep their bodies.
void HttpTestServer::drop_bodies() {
  std::lock_guard lock(impl_->m);
  impl_->keep_bodies = false;
}

std::vector<HttpRequestRecord> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->records;
}

// Counts from the server's start, not from this call, so it returns at once when enough requests
// are recorded. False means the time ran out.
bool HttpTestServer::wait_requests(std::size_t count, Millis within) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->records.size() >= count; });
}

// Counted at acceptance, so connections whose TLS handshake fails are included.
int HttpTestServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->accepted;
}

// Closed ids stay in the set, so a close before this call is seen too; an id not yet given out
// waits until it closes or the time runs out.
bool HttpTestServer::wait_closed(int connection, Millis within) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->closed.contains(connection); });
}

// Failed TLS handshakes and unparsable requests both count.
bool HttpTestServer::wait_errors(std::size_t count, Millis within) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->errors.size() >= count; });
}

std::vector<std::string> HttpTestServer::errors() const {
  std::lock_guard lock(impl_->m);
  return impl_->errors;
}

// Grows when an idle_close connection is shut as its next request arrives, but not when the client
// closes first.
int HttpTestServer::cut_requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->cut;
}

}  // namespace vlim::test
