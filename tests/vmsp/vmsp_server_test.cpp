// The test server behaves like a strict real server: what it refuses, how its
// listeners behave, TLS. Checked with the engine's codec over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"
#include "tests/vmsp/vmsp_codec_client.h"
#include "tests/vmsp/vmsp_test_util.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

// A Connect written field by field, for the faults the engine never makes.
struct ConnectFields {
  // The defaults together make a Connect the server accepts, as the last part of
  // ServerRefusesWhatARealServerRefuses shows. A case that overrides one member is therefore
  // refused because of that member.
  std::uint8_t header = 0x14;
  std::string name = "Velnet";
  std::uint8_t version = 4;
  std::uint8_t flags = 0xC4;
  std::uint8_t second_flags = 0x80;
  std::uint16_t keep_alive = 10;
  std::string device_id = "dev-1";
  bool good_digest = true;
  Bytes trailing;

  // Writes the fields in wire order and computes the digest last, over the altered values. A wrong
  // name or keep-alive thus still carries a matching digest, and the server must object to the
  // field itself.
  [[nodiscard]] Bytes payload() const {
    wire::Writer w;
    w.str(name).u8(version).u8(flags);
    // The second flags and the digest belong to version 4. The version 5 case leaves both out, so
    // its payload is also shorter.
    if (version == 4) w.u8(second_flags);
    w.u16(keep_alive).str(device_id).str("com.example.app").str("PC-x-5.6.0").str("key").str("t");
    if (version == 4) {
      Bytes digest = md5_middle(w.out);
      // Flipping one bit is sure to make the digest differ, while its length stays right, so the
      // payload still parses.
      if (!good_digest) digest[0] ^= 1;
      w.raw(digest);
    }
    // Goes in after the digest, which therefore stays correct; the surplus byte is the sole fault
    // of the "trailing" case.
    w.raw(trailing);
    return w.out;
  }
};

// What a real server refuses is recorded, with the reason, and ends the
// connection; the server goes on serving other connections.
TEST(VmspServer, ServerRefusesWhatARealServerRefuses) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  // Returns the payload without its header byte. The table supplies the header separately, which
  // lets "query qos 3" pair an ordinary payload with 0x56, whose QoS bits (1 and 2) hold 3, where
  // 0x52 holds 1.
  const auto query_payload = [](std::uint16_t id, std::uint8_t qos = 1) {
    VmspQuery q("pullMsg", "", body_request({0x08, 0x01}), qos);
    q.message_id = id;
    return q.payload().value();
  };
  const auto publish_payload = [] {
    VmspPublish p("ppMsgP", "peer", body_request({0x0A}), 1);
    p.message_id = 3;
    return p.payload().value();
  };
  struct Case {
    const char* name;
    // True for faults that can only show after a good Connect; without it the server would answer
    // with a "before Connect" reason instead.
    bool connect_first;
    std::uint8_t header;
    Bytes payload;
    // Matched as a substring, so a row may give just the start of the server's message.
    std::string reason;
  };
  Bytes bad_digest = query_payload(4);
  bad_digest[3] ^= 0x40;
  Bytes cut_query = query_payload(4);
  // Cut before it is framed: the frame around the 12 bytes is whole, and the fault lies in the
  // Query inside it.
  cut_query.resize(12);
  // Message ids and modes are two bytes, high byte first, so {0x00, 0x09} is id 9. An empty device
  // id is reported as a flags fault: 0xC4 is accepted with "dev-1" and refused without a device
  // id.
  const Case cases[] = {
      {"query first", false, 0x52, query_payload(4), "Query before Connect"},
      {"publish first", false, 0x32, publish_payload(), "Publish before Connect"},
      {"query digest", true, 0x52, bad_digest, "Query with a bad digest"},
      {"cut query", true, 0x52, cut_query, "malformed Query"},
      {"query id 0", true, 0x52, query_payload(0), "Query with message id 0"},
      {"query qos 3", true, 0x56, query_payload(4), "Query with header 0x56"},
      {"connect header", false, 0x10, ConnectFields{}.payload(), "Connect with header 0x10"},
      {"protocol", false, 0x14, ConnectFields{.name = "Velnot"}.payload(),
       "Connect of protocol Velnot"},
      {"version", false, 0x14, ConnectFields{.version = 5}.payload(), "Connect of version 5"},
      {"flags", false, 0x14, ConnectFields{.flags = 0xC5}.payload(), "Connect with flags 0xC5"},
      {"empty device", false, 0x14, ConnectFields{.device_id = ""}.payload(),
       "Connect with flags 0xC4"},
      {"second flags", false, 0x14, ConnectFields{.second_flags = 0}.payload(),
       "Connect with second flags 0x00"},
      {"keep alive", false, 0x14, ConnectFields{.keep_alive = 30}.payload(),
       "Connect with keep-alive 30"},
      {"connect digest", false, 0x14, ConnectFields{.good_digest = false}.payload(),
       "Connect with a bad digest"},
      {"trailing", false, 0x14, ConnectFields{.trailing = {0}}.payload(), "malformed Connect"},
      {"second connect", true, 0x14, ConnectFields{}.payload(), "a second Connect"},
      {"stray confirm", true, 0x70, {0x00, 0x09}, "QueryConfirm of message id 9 that no QueryAck"},
      {"disconnect mode", true, 0xE0, {0x00, 0x03}, "Disconnect of mode 3"},
      {"client query ack", true, 0x60, {0, 1, 0, 0, 0, 0, 0, 0}, "QueryAck from a client"},
  };
  // Errors pile up on the one server, so the wait is for the running total. Waiting for 1 would
  // return at once from the second case on, and back() could still be the previous case's error.
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since a refusal ends the old one.
    CodecClient client(port, 0);
    if (c.connect_first) {
      client.send(0x14, connect_payload(4));
      // Taking the answer off the socket first proves the Connect was accepted before the faulty
      // frame goes out.
      client.receive_as<VmspConnectAck>();
    }
    client.send(c.header, c.payload);
    ASSERT_TRUE(server.wait_errors(++refused, kWait));
    EXPECT_THAT(server.errors().back(), testing::HasSubstr(c.reason));
    EXPECT_TRUE(client.closed_by_server());
  }
  // Refusals stay on record, so this server can't report a good run any more; the check below
  // needs a new one.
  EXPECT_FALSE(server.no_errors(Millis(0)));

  // The same frames, well formed and in order, are taken without a word.
  VmspTestServer fresh;
  const auto fresh_port = fresh.listen(VmspTestServer::Behavior::Accept);
  CodecClient client(fresh_port, 0);
  client.send(0x14, ConnectFields{}.payload());
  client.receive_as<VmspConnectAck>();
  client.send(0x52, query_payload(4));
  client.receive_as<VmspQueryAck>();
  client.send(0x32, publish_payload());
  client.receive_as<VmspPublishAck>();
  // Mode 4 is accepted here, where mode 3 was refused above.
  client.send(0xE0, {0x00, 0x04});
  client.receive_as<VmspDisconnectAck>();
  EXPECT_TRUE(fresh.no_errors());
}

TEST(VmspServer, ServerRefusesBadClientFrames) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  CodecClient client(port, 0);
  // Sent raw because send() frames its payload correctly, and here the framing itself has to be
  // wrong.
  client.send_raw({0xC0, 0xC1, 0x00});
  ASSERT_TRUE(server.wait_errors(1, kWait));
  const auto errors = server.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("checksum"), std::string::npos);
  EXPECT_TRUE(client.closed_by_server());
}

// A QueryAck that asks for a confirmation must get one.
TEST(VmspServer, ServerWantsEveryQueryAckOfQos1Confirmed) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  // One query gets two answers, both with the query's own message id 40, so the id alone doesn't
  // tell whether everything was confirmed.
  server.on_query("", {.qos = 1, .times = 2});
  CodecClient client(port, 0);
  client.send(0x14, connect_payload(4));
  client.receive_as<VmspConnectAck>();
  VmspQuery q("pullMsg", "", body_request({}), 1);
  q.message_id = 40;
  client.send(q.header.to_byte(), q.payload().value());
  client.receive_as<VmspQueryAck>();
  client.receive_as<VmspQueryAck>();
  // Each of the two answers needs its confirmation.
  client.send(0x70, {0x00, 40});
  // One confirmation settles one of the two answers. The other stays open because nothing more is
  // sent, so a short limit is enough.
  const auto missing = server.no_errors(Millis(100));
  EXPECT_FALSE(missing);
  EXPECT_THAT(missing.message(), testing::HasSubstr("message id 40 never confirmed"));
  EXPECT_EQ(server.unconfirmed(), (std::vector<std::pair<int, std::uint16_t>>{{1, 40}}));
  // Unlike a refusal, a missing confirmation is not held against the server for good: once the
  // second one arrives, no_errors() succeeds.
  client.send(0x70, {0x00, 40});
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspServer, ListenerBehaviours) {
  VmspTestServer server;
  asio::io_context io;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto at = [&](std::uint16_t port) { return tcp::endpoint(loopback.address(), port); };

  {  // Refuse
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(at(server.listen(VmspTestServer::Behavior::Refuse)), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
  }
  {  // Stall: the attempt is still pending after a while.
    tcp::socket s(io);
    bool done = false;
    // The handler refers to the local `done`, so it has to run before this block ends.
    s.async_connect(at(server.listen(VmspTestServer::Behavior::Stall)),
                    [&](const boost::system::error_code&) { done = true; });
    io.run_for(Millis(300));
    EXPECT_FALSE(done);
    // Closing cancels the pending connect, and run() then delivers its handler while `done` still
    // exists. The context stops when it runs out of work, so it needs restart() before it can be
    // used again.
    s.close();
    io.run();
    io.restart();
  }
  {  // CloseAfterAccept: the first read sees the end.
    tcp::socket s(io);
    s.connect(at(server.listen(VmspTestServer::Behavior::CloseAfterAccept)));
    std::array<char, 8> buf{};
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  {  // Half-close: the client reads the end, and can still write.
    const auto port = server.listen(VmspTestServer::Behavior::Accept);
    const int before = server.connection_count();
    CodecClient client(port, 0);
    // half_close() takes no connection number, so the server must have accepted this client first.
    // The count is relative because earlier blocks may have added connections.
    ASSERT_TRUE(server.wait_connections(before + 1, kWait));
    server.half_close();
    std::array<char, 8> buf{};
    boost::system::error_code ec;
    client.socket().read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // The end seen above closes one direction; the ping has to arrive through the other.
    client.send(0xC0, {});
    EXPECT_TRUE(server.expect(ft::kPingReq, kWait));
  }
  {  // StopReading: after the Connect is answered, writes soon block.
    const auto port = server.listen(VmspTestServer::Behavior::StopReading);
    CodecClient client(port, 0);
    client.send(0x14, connect_payload(3));
    client.receive_as<VmspConnectAck>();
    // In non-blocking mode a full send buffer shows up as would_block; a blocking write would hang
    // the test here.
    client.socket().non_blocking(true);
    const Bytes chunk(64 * 1024, 0);
    std::size_t written = 0;
    boost::system::error_code ec;
    // The 256 MiB cap ends the loop even if the server keeps reading. Buffers on both ends absorb
    // some data before writes block, so the check below asks for less than 64 MiB and not for an
    // exact amount.
    while (!ec && written < 256u * 1024 * 1024) {
      written += client.socket().write_some(asio::buffer(chunk), ec);
    }
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_LT(written, 64u * 1024 * 1024);
  }
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspServer, ClosingEitherSide) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  {
    // Leaving the block destroys the client and closes its socket, which is what the server must
    // notice.
    CodecClient leaving(port, 0);
    ASSERT_TRUE(server.wait_connections(1, kWait));
  }
  EXPECT_TRUE(server.wait_closed(1, kWait));

  CodecClient client(port, 0);
  ASSERT_TRUE(server.wait_connections(2, kWait));
  // The end of the first connection must not count as the end of the second.
  EXPECT_FALSE(server.wait_closed(2, Millis(50)));
  server.close(2);
  std::array<char, 8> buf{};
  boost::system::error_code ec;
  client.socket().read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspServer, TlsListeners) {
  VmspTestServer server;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // The test authority is what the server's certificate must chain to; with verify_peer set, the
  // handshake fails otherwise.
  ctx.add_certificate_authority(asio::buffer(test_certificates().ca_pem));
  const auto endpoint = [](std::uint16_t port) {
    return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  };

  {  // A verified handshake for "localhost", then frames inside TLS.
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    // Checking the host name doesn't send it, so the name for the server is set separately.
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    tls.next_layer().connect(endpoint(server.listen(VmspTestServer::Behavior::Tls)));
    tls.handshake(asio::ssl::stream_base::client);
    auto frame = vmsp_encode(0x14, connect_payload(4), 0).value();
    asio::write(tls, asio::buffer(frame));
    auto connect = server.expect(ft::kConnect, kWait);
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->digest_ok);
    PackageReader reader(0);
    std::optional<VmspPackage> got;
    // One read may hold part of a frame. next() stays empty until a whole package has been
    // committed, and a read error throws, so the loop can't spin on a dead connection.
    while (!got) {
      auto room = reader.prepare();
      reader.commit(tls.read_some(asio::buffer(room.data(), room.size())));
      got = reader.next().value();
    }
    EXPECT_EQ(got->text(), "ConnectAck");
  }
  {  // The handshake never completes.
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.next_layer().connect(endpoint(server.listen(VmspTestServer::Behavior::TlsNoHandshake)));
    bool done = false;
    tls.async_handshake(asio::ssl::stream_base::client,
                        [&](const boost::system::error_code&) { done = true; });
    io.run_for(Millis(300));
    EXPECT_FALSE(done);
    // As in the Stall block, closing makes the pending handshake finish while `done` is alive. No
    // restart is needed, since run_for() stopped on time with work left.
    tls.next_layer().close();
    io.run();
  }
  EXPECT_TRUE(server.no_errors());
}

}  // namespace
}  // namespace vlim::test
