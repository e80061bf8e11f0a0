#pragma once
// A blocking client that speaks through the engine's codec, for the tests of
// the link protocol against the test server over loopback sockets.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a test waits for anything the peer should do at once.
inline constexpr Millis kWait{5000};

// A blocking client speaking through the engine's codec.
class CodecClient {
 public:
  CodecClient(std::uint16_t port, std::uint8_t mode) : reader_(mode), mode_(mode) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  void send(std::uint8_t header, Bytes payload) {
    auto frame = vmsp_encode(header, std::move(payload), mode_);
    ASSERT_TRUE(frame.has_value());
    asio::write(socket_, asio::buffer(*frame));
  }

  void send_raw(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // The next package; the reader's error or a read failure ends the test.
  VmspResult<VmspPackage> receive() {
    while (true) {
      auto r = reader_.next();
      if (!r) return std::unexpected(r.error());
      if (*r) return std::move(**r);
      if (reader_.more_pending()) continue;
      // Read with a deadline, so that a failing test ends instead of hanging.
      auto room = reader_.prepare();
      boost::system::error_code ec = asio::error::timed_out;
      std::size_t n = 0;
      socket_.async_read_some(asio::buffer(room.data(), room.size()),
                              [&](const boost::system::error_code& e, std::size_t got) {
                                ec = e;
                                n = got;
                              });
      io_.restart();
      io_.run_for(kWait);
      if (ec) {
        socket_.cancel();
        io_.restart();
        io_.run();
        ADD_FAILURE() << "read: " << ec.message();
        return std::unexpected(VmspError::ChecksumFailed);
      }
      reader_.commit(n);
    }
  }

  template <class P>
  P receive_as() {
    auto p = receive();
    EXPECT_TRUE(p.has_value());
    if (!p || !std::holds_alternative<P>(p->value)) {
      ADD_FAILURE() << "unexpected package " << (p ? p->text() : "error");
      return P{};
    }
    return std::get<P>(std::move(p->value));
  }

  // True when the server ends the connection within the wait: reading, and
  // dropping whatever arrives, sees the end of the stream.
  bool closed_by_server() {
    std::array<std::uint8_t, 4096> buf{};
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec = asio::error::timed_out;
      socket_.async_read_some(asio::buffer(buf),
                              [&](const boost::system::error_code& e, std::size_t) { ec = e; });
      io_.restart();
      io_.run_for(kWait);
      if (ec == asio::error::timed_out) {
        socket_.cancel();
        io_.restart();
        io_.run();
        return false;
      }
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    return false;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  PackageReader reader_;
  std::uint8_t mode_;
};

inline Bytes connect_payload(std::uint8_t version, std::string device_id = "dev-1") {
  VmspConnect connect("com.example.app", "app-key", "secret-token", std::move(device_id),
                      "PC-Acme|Box|12|Wired||", "5.6.0", {}, 0, nullptr, version);
  return connect.payload().value();
}

}  // namespace vlim::test
