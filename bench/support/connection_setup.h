#pragma once
// What the connection benchmarks share: an engine of one account whose link
// goes to the TLS listener of the test server, that account's login cache as
// a later attempt finds it, and the bare TLS client of their baselines, which
// writes by hand the bytes a connect writes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "engine/src/platform/timeouts.h"

namespace vlim {
class EngineContext;
namespace test {
class VmspTestServer;
}
}  // namespace vlim

namespace vlim::bench {

inline constexpr const char* kConnectAppKey = "bench-app-key";
inline constexpr const char* kConnectToken = "bench-token";
inline constexpr const char* kConnectUser = "test-user";  // what the test server confirms

// An engine of the account, its files in `folder`, trusting the test CA.
std::shared_ptr<EngineContext> make_connect_engine(const std::filesystem::path& folder,
                                                   Timeouts times = {});

// Where the navigation data of the listener is cached: in memory, read by a
// single attempt, or in the login cache on disk, read by the host's connect.
enum class NaviCache : bool { Memory, Disk };

// The account's app key and token in memory, the navigation data of the
// listener at `port` cached now, the device report done. False where a
// store refused.
boost::asio::awaitable<bool> cache_account(std::shared_ptr<EngineContext> engine,
                                           std::uint16_t port, NaviCache where);

// Starts the TLS listener of `server`, which keeps no frames (a long run
// would pile them up); returns its port.
std::uint16_t listen_tls(test::VmspTestServer& server);

// A client context that verifies the test server's chain.
boost::asio::ssl::context tls_client_context();

// The Connect frame the engine writes for the account.
std::vector<std::uint8_t> connect_frame();

// Opens `stream` to the listener at `port` (TCP, verified TLS handshake),
// writes `connect` and reads the answer. False on any failure.
boost::asio::awaitable<bool> bare_connect(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, std::uint16_t port,
    const std::vector<std::uint8_t>& connect);

}  // namespace vlim::bench
