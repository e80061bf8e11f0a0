// The test server's socket work: accepting, TLS, reading and writing, as
// coroutines on the server's own thread. What it does with the frames it
// reads is in vmsp_test_server.cpp.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server_impl.h"

namespace vlim::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Makes each awaited operation hand back its error code as a value instead of throwing, so a
// dropped connection is an ordinary branch in the loops below.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Receive buffer of StopReading listeners: small, so that a client's writes
// soon block.
constexpr int kSmallReceiveBuffer = 4096;

}  // namespace

// Drains the connection's queue, which enqueue() may extend while a write is suspended. The
// by-value shared_ptr keeps the connection alive across suspensions, and each item is moved out
// first so its bytes outlive the write that refers to them.
awaitable<void> VmspTestServer::Impl::write_loop(std::shared_ptr<Conn> c) {
  while (!c->queue.empty()) {
    auto item = std::move(c->queue.front());
    c->queue.pop_front();
    // Each chunk is written and awaited on its own, which is what keeps the single bytes of
    // send_raw() in separate writes.
    for (const auto& chunk : item) {
      boost::system::error_code ec;
      if (c->tls) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(*c->tls, asio::buffer(chunk), kTuple);
      } else {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(*c->plain, asio::buffer(chunk), kTuple);
      }
      // After a failed write the rest of the queue is dropped too, since later bytes would reach
      // the peer with a gap before them.
      if (ec) {
        c->queue.clear();
        c->writing = false;
        co_return;
      }
    }
  }
  // Nothing suspends between the empty check and this line, so on the one server thread no item
  // can slip in that neither this loop nor a new one would send.
  c->writing = false;
}

awaitable<void> VmspTestServer::Impl::serve(std::shared_ptr<Conn> c) {
  if (c->tls) {
    auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      note_error("connection " + std::to_string(c->id) + ": TLS handshake: " + ec.message());
      boost::system::error_code ignored;
      // A failed handshake is recorded as an error, not in closed_by_peer; the closed flag makes
      // enqueue() ignore later writes.
      c->lowest().close(ignored);
      c->closed = true;
      co_return;
    }
  }
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (c->tls) {
      std::tie(ec, n) = co_await c->tls->async_read_some(asio::buffer(buf), kTuple);
    } else {
      std::tie(ec, n) = co_await c->plain->async_read_some(asio::buffer(buf), kTuple);
    }
    if (ec) {
      // A local close, as in close() or the destructor, cancels the pending read with
      // operation_aborted, and that must not count as the peer closing.
      if (ec != asio::error::operation_aborted) {
        // Answers still scripted for this connection have nobody to reach.
        // The server's side closes too, as a real server's does: a socket
        // kept open here would hide the client's own descriptor leaks.
        boost::system::error_code ignored;
        c->lowest().close(ignored);
        c->closed = true;
        std::lock_guard lock(m);
        closed_by_peer.insert(c->id);
        cv.notify_all();
      }
      co_return;
    }
    c->reader.feed({buf.data(), n});
    bool stop = false;
    // One read may bring several frames or only part of one. All complete frames are handled
    // before the next read, and the reader keeps the remainder.
    while (auto frame = c->reader.next()) {
      if (!take(c, *frame)) co_return;
      if (c->behavior == Behavior::StopReading && (frame->header >> 4) == frame_type::kConnect) {
        stop = true;
      }
    }
    // next() returns nothing both for an unfinished frame and for a malformed one; only error()
    // tells them apart.
    if (const auto& e = c->reader.error()) {
      refuse(c, *e);
      co_return;
    }
    if (stop) co_return;  // the socket stays open and unread
  }
}

// Runs until accepting fails, for instance when the destructor closes the acceptor. The acceptor
// is held by reference, so it must stay in acceptors as long as this coroutine can run.
awaitable<void> VmspTestServer::Impl::accept_loop(tcp::acceptor& acceptor, Behavior behavior) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    int id = 0;
    {
      // Ids start at 1, which leaves 0 free to mean the latest connection. The test thread may
      // wake here, but work it posts to the server thread runs only after conns holds the id, as
      // nothing suspends in between.
      std::lock_guard lock(m);
      id = ++accepted;
      cv.notify_all();
    }
    auto c = std::make_shared<Conn>(id, behavior, mode);
    if (behavior == Behavior::Tls) {
      c->tls.emplace(std::move(socket), ssl_context());
    } else {
      c->plain.emplace(std::move(socket));
    }
    conns[id] = c;
    switch (behavior) {
      case Behavior::CloseAfterAccept: {
        boost::system::error_code ignored;
        c->lowest().close(ignored);
        c->closed = true;
        break;
      }
      case Behavior::TlsNoHandshake: break;  // held open, never read nor answered
      default: asio::co_spawn(io, serve(c), asio::detached);
    }
  }
}

VmspTestServer::Impl::Impl(std::uint8_t mode) : mode(mode) {
  // Started in the body, once every member is initialised. The work guard keeps run() from
  // returning while there is nothing to do.
  thread = std::thread([this] { io.run(); });
}

VmspTestServer::Impl::~Impl() {
  // Sockets are closed on the server thread because its coroutines use them without a lock. stop()
  // is needed as well, since the work guard would otherwise keep run() going and join() would
  // never return.
  asio::post(io, [this] {
    for (auto& a : acceptors) a->close();
    for (auto& s : held) s->close();
    for (auto& [id, c] : conns) {
      boost::system::error_code ec;
      c->lowest().close(ec);
    }
    io.stop();
  });
  thread.join();
  conns.clear();
  acceptors.clear();
  held.clear();
}

asio::ssl::context& VmspTestServer::Impl::ssl_context() {
  if (!tls_context) {
    // The certificates are shared with the test thread, so they are copied under the lock, which
    // is released before the PEM text is parsed.
    std::unique_lock lock(m);
    const TestCertificates certs = certificates ? *certificates : test_certificates();
    lock.unlock();
    tls_context.emplace(asio::ssl::context::tls_server);
    tls_context->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    tls_context->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  }
  return *tls_context;
}

void VmspTestServer::Impl::enqueue(const std::shared_ptr<Conn>& c, std::vector<Bytes> chunks) {
  if (c->closed) return;
  c->queue.push_back(std::move(chunks));
  if (c->writing) return;
  // Set before the spawn, since the loop need not have started when the next enqueue() arrives.
  // Two loops on one socket could mix their bytes. The flag and queue have no lock, so this must
  // run on the server thread.
  c->writing = true;
  asio::co_spawn(io, write_loop(c), asio::detached);
}

// Binds to port 0 so that the system picks a free port, then posts the socket to the server
// thread, which owns the containers. The port is ready for use on return.
std::uint16_t VmspTestServer::listen(Behavior behavior, const std::string& address) {
  auto& io = impl_->io;
  const tcp::endpoint any_port(asio::ip::make_address_v4(address), 0);
  if (behavior == Behavior::Refuse) {
    // A bound socket that does not listen: connection attempts are reset.
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(any_port);
    const auto port = s->local_endpoint().port();
    asio::post(io, [impl = impl_.get(), s = std::move(s)]() mutable {
      impl->held.push_back(std::move(s));
    });
    return port;
  }
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(tcp::v4());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  // Set before listen(), because accepted sockets inherit the buffer size from the listening one.
  if (behavior == Behavior::StopReading) {
    acceptor->set_option(asio::socket_base::receive_buffer_size(kSmallReceiveBuffer));
  }
  acceptor->bind(any_port);
  const auto port = acceptor->local_endpoint().port();
  if (behavior == Behavior::Stall) {
    // A backlog of 0 that one never-accepted connection fills: the kernel
    // then drops every further connection request.
    acceptor->listen(0);
    auto filler = std::make_unique<tcp::socket>(io);
    // Blocks until the kernel has completed the connection, which needs no accept, so the backlog
    // is already filled when the port is returned.
    filler->connect(acceptor->local_endpoint());
    asio::post(io, [impl = impl_.get(), a = std::move(acceptor), f = std::move(filler)]() mutable {
      impl->acceptors.push_back(std::move(a));
      impl->held.push_back(std::move(f));
    });
    return port;
  }
  acceptor->listen();
  // Built here, before the accept loop that uses it is spawned, so the server thread finds it
  // ready.
  if (behavior == Behavior::Tls) impl_->ssl_context();
  asio::post(io, [impl = impl_.get(), a = std::move(acceptor), behavior]() mutable {
    // Taken before the move. The vector stores pointers, so the reference stays valid when more
    // acceptors are added.
    auto& ref = *a;
    impl->acceptors.push_back(std::move(a));
    asio::co_spawn(impl->io, impl->accept_loop(ref, behavior), asio::detached);
  });
  return port;
}

// Sends the bytes unframed and unchecked. With byte_per_write, three bytes become three chunks of
// one queue item, so no other queued write can get between them.
void VmspTestServer::send_raw(Bytes bytes, int connection, bool byte_per_write) {
  std::vector<Bytes> chunks;
  if (byte_per_write) {
    for (auto b : bytes) chunks.push_back({b});
  } else {
    chunks.push_back(std::move(bytes));
  }
  impl_->with_conn(connection, [impl = impl_.get(), chunks = std::move(chunks)](const auto& c) {
    impl->enqueue(c, chunks);
  });
}

void VmspTestServer::close(int connection) {
  impl_->with_conn(connection, [](const auto& c) {
    boost::system::error_code ignored;
    c->lowest().close(ignored);
    c->closed = true;
  });
}

// Ends only the sending direction: the client sees end of stream while serve() goes on reading. It
// acts on the TCP socket, so a TLS client gets no close_notify.
void VmspTestServer::half_close(int connection) {
  impl_->with_conn(connection, [](const auto& c) {
    boost::system::error_code ignored;
    c->lowest().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace vlim::test
