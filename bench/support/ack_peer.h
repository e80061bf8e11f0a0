#pragma once
// The bare peer of the send benchmarks' raw baselines: a thread that accepts
// one loopback connection, reads each publish frame whole and writes its
// acknowledgement frame, in order.

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vlim::bench {

// `acceptor` listens on loopback; the frames outlive the thread, which ends
// after the last acknowledgement or at the first socket error.
inline std::thread serve_acks(boost::asio::ip::tcp::acceptor& acceptor,
                              const std::vector<std::vector<std::uint8_t>>& publishes,
                              const std::vector<std::vector<std::uint8_t>>& acks) {
  return std::thread([&acceptor, &publishes, &acks] {
    namespace asio = boost::asio;
    asio::ip::tcp::socket peer(acceptor.get_executor());
    acceptor.accept(peer);
    peer.set_option(asio::ip::tcp::no_delay(true));
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < publishes.size(); ++i) {
      got.resize(publishes[i].size());
      boost::system::error_code e;
      asio::read(peer, asio::buffer(got), e);
      if (!e) asio::write(peer, asio::buffer(acks[i]), e);
      if (e) return;
    }
  });
}

}  // namespace vlim::bench
