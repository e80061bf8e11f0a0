// The protocol socket against the strict test server: connect outcomes of
// plain TCP and verified TLS, the reader's frame handling, write time-outs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/socket/socket_client.h"
#include "engine/src/network/socket/socket_def.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/support/test_cert.h"
#include "tests/transport/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
using Behavior = VmspTestServer::Behavior;

// The connect time-out of attempts that must run out of time; attempts that
// must connect keep a long one (a TLS handshake under sanitizers on a busy
// machine takes seconds).
constexpr Millis kShortConnect{1500};
constexpr Millis kLongConnect{8000};

// Starts from the shared test time-outs and changes two of them. The write time-out of 300 ms is
// the lower bound that the stopped-reader test measures against, so the two numbers must change
// together.
Timeouts socket_timeouts(Millis connect = kLongConnect) {
  auto t = test_timeouts();
  t.socket_connect = connect;
  t.socket_write = Millis{300};
  return t;
}

// What one attempt did, observed on the runtime.
struct Outcome {
  // Empty when the connect and all the writes succeeded. The end of the package channel is not an
  // error here; it shows up in `packages`.
  std::optional<SocketError> error;   // of the connect, or of the write
  std::string addr;                   // the connected client's get_addr()
  std::vector<std::string> packages;  // received, "<end>" when the channel ended
};

// Builds one complete Connect frame as raw bytes. The callers pass the test server's own mode, so
// both ends agree on the encoding. The value() calls expect the payload and the encoding to
// succeed, as there is no path for a failure.
Bytes connect_frame(std::uint8_t mode) {
  VmspConnect connect("com.example.app", "app-key", "token", "dev-1", "PC-Acme|Box|12|Wired||",
                      "5.6.0", {}, 0, nullptr, 3);
  return vmsp_encode(0x14, connect.payload().value(), mode).value();
}

// Connects, writes each of `writes`, then takes up to `expected` packages.
asio::awaitable<void> attempt(std::shared_ptr<EngineContext> engine, std::string addr,
                              std::int64_t protocol, Millis delay, std::vector<Bytes> writes,
                              std::size_t expected, Outcome* out) {
  // The delay is handed to the connect itself instead of being slept here, so the delay test
  // measures the client's own waiting.
  auto connected = co_await VLSocketClient::try_connect(
      engine, addr, delay, engine->timeouts.socket_connect, 7, protocol);
  if (!connected) {
    out->error = connected.error();
    co_return;
  }
  out->addr = connected->client.get_addr();
  // Writes run one after another, and the first that fails ends the attempt before any package is
  // read.
  for (const auto& bytes : writes) {
    auto written = co_await connected->client.send(*engine, bytes);
    if (!written) {
      out->error = written.error();
      co_return;
    }
  }
  // With `expected` at 0 nothing is received. The "<end>" entry counts as well: a test that wants
  // to see three packages and then the end passes 4. A channel that ends early leaves the loop
  // with fewer entries.
  while (out->packages.size() < expected) {
    auto package = co_await connected->packages.receive();
    // The text is copied into a string of its own, because the package is gone after this pass of
    // the loop.
    out->packages.emplace_back(package ? std::string(package->text()) : "<end>");
    if (!package) break;
  }
}

// Runs one attempt to its end and returns what it recorded. The coroutine writes through a pointer
// to the local `out`, so this relies on run() returning only once the attempt has finished.
Outcome run_attempt(TransportFixture& fx, std::string addr, std::int64_t protocol,
                    std::vector<Bytes> writes = {}, std::size_t expected = 0,
                    Millis delay = Millis{0}) {
  Outcome out;
  fx.runtime.run(
      attempt(fx.engine, std::move(addr), protocol, delay, std::move(writes), expected, &out));
  return out;
}

// Joins the parts without checking or bracketing them, so malformed addresses can be built on
// purpose: an empty host and port 443 give ":443".
std::string at(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// The accepted rows cover an IPv4 literal, a name and a bracketed IPv6 literal, whose brackets are
// dropped from the host. The refused rows include an unbracketed "::1:80" and ports outside 1 to
// 65535.
TEST(SocketAddress, ParsesHostAndPort) {
  const struct {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
    bool ip;
  } cases[] = {
      {"127.0.0.1:8443", true, "127.0.0.1", 8443, true},
      {"im.example.com:443", true, "im.example.com", 443, false},
      {"[::1]:80", true, "::1", 80, true},
      {"127.0.0.1", false, "", 0, false},
      {"::1:80", false, "", 0, false},
      {":443", false, "", 0, false},
      {"host:", false, "", 0, false},
      {"host:0", false, "", 0, false},
      {"host:65536", false, "", 0, false},
      {"host:12x", false, "", 0, false},
      {"[nope]:80", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text);
    // An ASSERT, because the lines below read through `parsed` and must not run when it holds no
    // value.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->ip_literal, c.ip);
  }
}

// The rows pin the length limit of a label: 63 letters pass and 64 fail. One trailing dot is
// accepted, while an empty label in the middle is not.
TEST(SocketAddress, ServerNames) {
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"im.example.com", true},
      {"im.example.com.", true},
      {"a-b_c.example", true},
      {"127.0.0.1", true},
      {"bad name", false},
      {"-lead.example", false},
      {"trail-.example", false},
      {"a..b", false},
      {std::string(64, 'a'), false},
      {"ws://h", false},
      {std::string(63, 'a') + ".x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The address is put together by hand, without the parser, so names that the parser might
    // refuse still reach the check. The literal flag is therefore set here, for the one row that
    // is an IP address.
    SocketAddress address{c.host, 443, c.host == "127.0.0.1"};
    EXPECT_EQ(is_valid_server_name(address), c.valid);
  }
}

// Every way a connect ends, with the record that says why. Cases where the
// client refuses the server's certificate leave a failed handshake in the
// server's record; every other case leaves none.
TEST(SocketClient, ConnectOutcomes) {
  const auto& certs = test_certificates();
  // Both certificate sets are created before the table, whose rows keep pointers to them, and must
  // live until the loop ends.
  const auto expired = make_test_certificates(true);
  const struct {
    const char* name;
    Behavior behavior;
    const char* listen_on;
    // A function and not a string, because the port is known only after the row's listener has
    // opened. Rows that test a missing port ignore the argument.
    std::string (*address)(std::uint16_t);
    std::int64_t protocol;
    const TestCertificates* trusted;  // whose root the client trusts; none: no test root
    // No value means that the row must connect; the loop then also exchanges a Connect and its
    // answer.
    std::optional<SocketError> error;
    const char* record;
    const char* text;  // part of the record's content
    bool server_refuses;
    const TestCertificates* server_certs = nullptr;  // test_certificates() when null
  } cases[] = {
      {"refused", Behavior::Refuse, "127.0.0.1", [](auto p) { return at("127.0.0.1", p); }, 1,
       nullptr, SocketError::ConnectionRefused, "P-connect_tcp_failed-S", "", false},
      {"refused under TLS", Behavior::Refuse, "127.0.0.1",
       [](auto p) { return at("127.0.0.1", p); }, 2, &certs, SocketError::ConnectionRefused,
       "P-connect_tls_failed-S", "", false},
      {"no port", Behavior::Accept, "127.0.0.1", [](auto) { return std::string("127.0.0.1"); }, 1,
       nullptr, SocketError::SocketConnectionFailed, "P-connect_tcp_failed-S", "", false},
      {"scheme in front", Behavior::Accept, "127.0.0.1",
       [](auto p) { return at("ws://127.0.0.1", p); }, 1, nullptr,
       SocketError::SocketConnectionFailed, "P-connect_tcp_failed-S", "", false},
      // The host part names the server; the address still cannot be
      // connected to.
      {"TLS without a port", Behavior::Tls, "127.0.0.1",
       [](auto) { return std::string("127.0.0.1"); }, 2, &certs,
       SocketError::SocketConnectionFailed, "P-connect_tls_failed-S", "invalid socket address",
       false},
      {"TLS with a scheme in front", Behavior::Tls, "127.0.0.1",
       [](auto p) { return at("tls://localhost", p); }, 2, &certs,
       SocketError::SocketConnectionFailed, "P-connect_tls_failed-S", "invalid socket address",
       false},
      {"TLS without a host", Behavior::Tls, "127.0.0.1", [](auto p) { return at("", p); }, 2,
       &certs, SocketError::SocketConnectionFailed, "P-connect_tls_host_error-S", "", false},
      {"TLS with a bad server name", Behavior::Tls, "127.0.0.1",
       [](auto p) { return at("bad name", p); }, 2, &certs, SocketError::SocketConnectionFailed,
       "P-connect_tls_servername_error-S", "", false},
      {"connect that never completes", Behavior::Stall, "127.0.0.1",
       [](auto p) { return at("127.0.0.1", p); }, 1, nullptr, SocketError::SocketConnectionTimeout,
       "P-connect_socket-E", "", false},
      {"TLS handshake that stalls", Behavior::TlsNoHandshake, "127.0.0.1",
       [](auto p) { return at("localhost", p); }, 2, &certs, SocketError::SocketConnectionTimeout,
       "P-connect_socket-E", "", false},
      // Each refused certificate with its reason.
      {"certificate of an unknown authority", Behavior::Tls, "127.0.0.1",
       [](auto p) { return at("localhost", p); }, 2, nullptr, SocketError::SocketConnectionFailed,
       "P-connect_tls_failed-S", ": unable to get local issuer certificate", true},
      {"certificate of another host", Behavior::Tls, "127.0.0.2",
       [](auto p) { return at("127.0.0.2", p); }, 2, &certs, SocketError::SocketConnectionFailed,
       "P-connect_tls_failed-S", ": IP address mismatch", true},
      {"expired certificate", Behavior::Tls, "127.0.0.1", [](auto p) { return at("localhost", p); },
       2, &expired, SocketError::SocketConnectionFailed, "P-connect_tls_failed-S",
       ": certificate has expired", true, &expired},
      {"TCP", Behavior::Accept, "127.0.0.1", [](auto p) { return at("127.0.0.1", p); }, 1, nullptr,
       std::nullopt, "P-connect_socket-R", "", false},
      {"TLS by host name", Behavior::Tls, "127.0.0.1", [](auto p) { return at("localhost", p); }, 2,
       &certs, std::nullopt, "P-connect_socket-R", "", false},
      {"TLS by IP address", Behavior::Tls, "127.0.0.1", [](auto p) { return at("127.0.0.1", p); },
       2, &certs, std::nullopt, "P-connect_socket-R", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool runs_out = c.error == SocketError::SocketConnectionTimeout;
    // A new fixture for each row keeps the log records and server errors of one row from
    // satisfying or failing the checks of the next.
    TransportFixture fx(socket_timeouts(runs_out ? kShortConnect : kLongConnect),
                        c.trusted != nullptr ? c.trusted->ca_pem : "", 1);
    // Chosen before the listener opens, so no handshake can start with the default certificates.
    if (c.server_certs != nullptr) fx.server.use_certificates(*c.server_certs);
    const auto port = fx.server.listen(c.behavior, c.listen_on);
    const std::string addr = c.address(port);
    // A connected client exchanges a Connect for the server's answer.
    const bool ok = !c.error;
    // A row that must connect writes one frame and waits for one package. The others pass neither,
    // since their attempt ends at the failed connect.
    const auto out =
        run_attempt(fx, addr, c.protocol,
                    ok ? std::vector<Bytes>{connect_frame(fx.server.mode())} : std::vector<Bytes>{},
                    ok ? 1 : 0);
    EXPECT_EQ(out.error, c.error);
    EXPECT_TRUE(fx.logs->wait_for(c.record, c.text));
    if (ok) {
      EXPECT_EQ(out.packages, std::vector<std::string>{"ConnectAck"});
      if (c.protocol == 1) {
        EXPECT_EQ(out.addr, addr);
      }
    }
    // The client can give up before the server has noted the failed handshake, so the refused rows
    // wait for the error to appear.
    if (c.server_refuses) {
      EXPECT_TRUE(fx.server.wait_errors(1, kWait));
    } else {
      EXPECT_TRUE(fx.server.no_errors());
    }
  }
}

// Nothing is written or awaited, so the attempt returns once connected. The check is a lower bound
// on the time, which a slow machine cannot break.
TEST(SocketClient, ADelayedAttemptStartsLater) {
  TransportFixture fx(socket_timeouts(), "", 1);
  const auto port = fx.server.listen(Behavior::Accept);
  const auto start = std::chrono::steady_clock::now();
  const auto out = run_attempt(fx, at("127.0.0.1", port), 1, {}, 0, Millis{300});
  EXPECT_FALSE(out.error);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis{300});
  EXPECT_TRUE(fx.server.wait_connections(1, kWait));
  EXPECT_TRUE(fx.server.no_errors());
}

// What the reader delivers when the server sends `then` right after its
// ConnectAck: packages before a frame that cannot be trusted still arrive,
// and nothing after it.
TEST(SocketClient, ReaderStopsAtAFrameItCannotTrust) {
  const auto ping = [](std::uint8_t mode) { return wire::frame(0xD0, {}, mode); };
  const auto oversized = [](std::uint8_t) {
    // A PingResp announcing 65 MiB: refused before anything is buffered.
    Bytes b{0xD0, 0};
    // The length goes out in groups of seven bits, lowest first, with the top bit set while more
    // follow. 65 MiB is 68157440, which gives the bytes 0x80, 0x80, 0xC0, 0x20.
    std::size_t n = kMaxLinkPayload + 1024 * 1024;
    while (n > 0) {
      std::uint8_t group = n % 128;
      n /= 128;
      if (n > 0) group |= 0x80;
      b.push_back(group);
    }
    // The checksum is the XOR of all the other bytes; here 0x80 ^ 0x80 ^ 0xC0 ^ 0x20 ^ 0xD0 =
    // 0x30. It has to be right, or the frame would be refused for its checksum and the size limit
    // would go untested.
    for (std::size_t i = 2; i < b.size(); ++i) b[1] ^= b[i];
    b[1] ^= 0xD0;
    return b;
  };
  const struct {
    const char* name;
    std::function<Bytes(std::uint8_t)> bad;
    // The overlong length field is reported with the same text as a wrong checksum; the size limit
    // has a text of its own.
    const char* record;
  } cases[] = {
      {"bad checksum",
       [](std::uint8_t mode) { return wire::frame(0xD0, {}, mode, wire::FrameFault::BadChecksum); },
       "loop_tcp_recv checksum failed!"},
      {"long length field",
       [](std::uint8_t mode) { return wire::frame(0xD0, {}, mode, wire::FrameFault::LongLength); },
       "loop_tcp_recv checksum failed!"},
      {"oversized frame", oversized, "loop_tcp_recv frame too large!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportFixture fx(socket_timeouts(), "", 1);
    const auto port = fx.server.listen(Behavior::Accept);
    const auto mode = fx.server.mode();
    // The bytes sent are a good ping, the bad frame and another good ping. The last one is valid,
    // so its absence from the packages shows that the reader stopped instead of skipping the bad
    // frame.
    Bytes then = ping(mode);
    // A frame split over many writes still arrives whole.
    const Bytes split = wire::frame(0x60, wire::Writer{}.u16(1).u32(7).u16(0).out, mode);
    for (const auto& part : {c.bad(mode), ping(mode)})
      then.insert(then.end(), part.begin(), part.end());
    VmspTestServer* server = &fx.server;
    // The raw frames are handed over before the answer is returned, yet the client must see
    // ConnectAck first. The test relies on the server sending them behind its answer.
    fx.server.on_connect([server, then, split](const ReceivedFrame&) {
      server->send_raw(split, 0, true);
      server->send_raw(then);
      return ConnectAnswer{};
    });
    // The four entries are three packages and "<end>". A reader that went on past the bad frame
    // would deliver a second PingResp in fourth place.
    const auto out = run_attempt(fx, at("127.0.0.1", port), 1, {connect_frame(mode)}, 4);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.packages,
              (std::vector<std::string>{"ConnectAck", "QueryAck", "PingResp", "<end>"}));
    EXPECT_TRUE(fx.logs->wait_for("P-connect_reader_invalid-S", c.record));
    EXPECT_TRUE(fx.logs->wait_for("P-connect_tcp_recv_end-S", "break loop_tcp_recv"));
    EXPECT_TRUE(fx.server.no_errors());
  }
}

// A peer that stops reading: the write gives up after the write time-out.
TEST(SocketClient, WriteToAPeerThatStoppedReadingTimesOut) {
  TransportFixture fx(socket_timeouts(), "", 1);
  const auto port = fx.server.listen(Behavior::StopReading);
  Bytes pings;
  // Each ping is three bytes: type, checksum and a zero length. One buffer holds 6,000,000 bytes
  // and it is sent three times, about 18 MB, to fill the socket buffers on both sides so that a
  // write has to wait.
  for (int i = 0; i < 2'000'000; ++i) pings.insert(pings.end(), {0xC0, 0xC0, 0x00});
  const auto start = std::chrono::steady_clock::now();
  // The Connect goes first, then the pings. No package is expected, so if all the writes went
  // through, the attempt would return without an error and fail the check below instead of
  // hanging.
  const auto out = run_attempt(fx, at("127.0.0.1", port), 1,
                               {connect_frame(fx.server.mode()), pings, pings, pings});
  EXPECT_EQ(out.error, SocketError::SocketSendTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis{300});
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
