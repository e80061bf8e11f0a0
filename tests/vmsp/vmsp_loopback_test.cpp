// The engine's codec against the test server's independent frame code, over
// loopback sockets and on generated frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <random>

#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"
#include "tests/vmsp/vmsp_test_util.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::Bytes;
using test::Millis;
using test::VmspTestServer;
namespace ft = test::frame_type;

constexpr Millis kWait{5000};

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

Bytes connect_payload(std::uint8_t version, std::string device_id = "dev-1") {
  VmspConnect connect("com.example.app", "app-key", "secret-token", std::move(device_id),
                      "PC-Acme|Box|12|Wired||", "5.6.0", {}, 0, nullptr, version);
  return connect.payload().value();
}

TEST(VmspLoopback, EveryPackageTypeBothWays) {
  for (const std::uint8_t mode : {0, 1, 9}) {
    SCOPED_TRACE(int(mode));
    VmspTestServer server(mode);
    const auto port = server.listen(VmspTestServer::Behavior::Accept);
    server.on_connect({.version = std::nullopt, .last_message_id = 41});
    server.on_query("pullMsg",
                    {.status = 0, .seconds = 1'700'000'123, .body = {1, 2, 3}, .qos = 1});
    server.on_publish("", {.status = 5, .seconds = 1'700'000'000, .millis = 250, .msg_uid = "M-1"});
    CodecClient client(port, mode);

    // Connect, version 4 → ConnectAck of layout 4.
    client.send(0x14, connect_payload(4));
    auto connect = server.expect(ft::kConnect, kWait);
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->well_formed);
    EXPECT_TRUE(connect->digest_ok);
    EXPECT_EQ(connect->qos, 2);
    EXPECT_EQ(connect->protocol_name, "Velnet");
    EXPECT_EQ(connect->flags, 0xC4);
    EXPECT_EQ(connect->second_flags, 0x80);
    EXPECT_EQ(connect->keep_alive, 10);
    EXPECT_EQ(connect->device_info, "PC-Acme|Box|12|Wired||-5.6.0");
    EXPECT_EQ(connect->token, "secret-token");
    const auto ack = client.receive_as<VmspConnectAck>();
    EXPECT_EQ(ack.header.to_byte(), 0x20);
    const Bytes expected_ack = test::concat({{0x00, 0x00, 0x0F, 0x00, 0x09},
                                             test::bytes_of("test-user"),
                                             {0x00, 0x00},
                                             {0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00},
                                             {0x00, 0x29}});
    EXPECT_EQ(ack.payload, expected_ack);

    // Query → QueryAck asking for a confirmation.
    VmspQuery query("pullMsg", "target", test::body_request({0x08, 0x01}), 0);
    query.message_id = 300;
    client.send(query.header.to_byte(), query.payload().value());
    auto q = server.expect(ft::kQuery, kWait);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->digest_ok);
    EXPECT_EQ(q->topic, "pullMsg");
    EXPECT_EQ(q->target_id, "target");
    EXPECT_EQ(q->message_id, 300);
    EXPECT_EQ(q->body, (Bytes{0x08, 0x01}));
    const auto qack = client.receive_as<VmspQueryAck>();
    EXPECT_EQ(qack.message_id, 300);
    EXPECT_EQ(qack.time, 1'700'000'123'000);
    EXPECT_EQ(qack.body, (Bytes{1, 2, 3}));
    EXPECT_EQ(qack.header.qos, VmspQos::QosAtLastOnce);

    // QueryConfirm, PublishAck, PingReq: recorded with their message ids.
    client.send(0x70, {0x01, 0x2C});
    client.send(0x40, {0x00, 0x07});
    client.send(0xC0, {});
    auto confirm = server.expect(ft::kQueryConfirm, kWait);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->message_id, 300);
    auto puback = server.expect(ft::kPublishAck, kWait);
    ASSERT_TRUE(puback);
    EXPECT_EQ(puback->message_id, 7);
    EXPECT_TRUE(server.expect(ft::kPingReq, kWait));
    client.receive_as<VmspPingResp>();

    // Publish with QoS 1 → PublishAck.
    VmspPublish publish("ppMsgP", "peer", test::body_request({0x0A}), 1);
    publish.message_id = 301;
    client.send(publish.header.to_byte(), publish.payload().value());
    auto p = server.expect(ft::kPublish, kWait);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->digest_ok);
    EXPECT_EQ(p->qos, 1);
    const auto pack = client.receive_as<VmspPublishAck>();
    EXPECT_EQ(pack.message_id, 301);
    EXPECT_EQ(pack.status, 5);
    EXPECT_EQ(pack.time, 1'700'000'000'250);
    EXPECT_EQ(pack.msg_uid, "M-1");

    // A pushed Publish.
    server.push({.topic = "s_msg",
                 .target_id = "u9",
                 .message_id = 77,
                 .body = {9, 9},
                 .dup = true,
                 .qos = 1});
    const auto pushed = client.receive_as<VmspPublish>();
    EXPECT_EQ(pushed.topic, "s_msg");
    EXPECT_EQ(pushed.target_id, "u9");
    EXPECT_EQ(pushed.message_id, 77);
    EXPECT_EQ(pushed.body, (Bytes{9, 9}));
    EXPECT_TRUE(pushed.header.dup);

    // The client's Disconnect, answered with user logout; then a server one.
    VmspDisconnect disconnect{nullptr, DisconnectMode::KeepPush};
    client.send(disconnect.header.to_byte(), disconnect.payload());
    auto d = server.expect(ft::kDisconnect, kWait);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->disconnect_mode, 2);
    EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::UserLogout);
    server.send_disconnect(1);
    EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::UserKicked);
    EXPECT_TRUE(server.no_errors());
  }
}

TEST(VmspLoopback, ConnectAnswersOfBothLayouts) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  CodecClient client(port, 0);
  client.send(0x14, connect_payload(3, ""));
  auto connect = server.expect(ft::kConnect, kWait);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->flags, 0xC5);
  EXPECT_FALSE(connect->digest_ok);
  EXPECT_TRUE(connect->well_formed);  // no second flags, no digest
  EXPECT_EQ(client.receive_as<VmspConnectAck>().payload,
            test::concat({{0x00, 0x00, 0x00, 0x09},
                          test::bytes_of("test-user"),
                          {0x00, 0x00},
                          {0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}}));

  server.on_connect({.code = 4});
  CodecClient refused(port, 0);
  refused.send(0x14, connect_payload(4));
  EXPECT_EQ(refused.receive_as<VmspConnectAck>().payload, (Bytes{0x00, 0x04}));
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspLoopback, ScriptedTiming) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  server.on_query("", {.silent = true});
  server.on_query("twice", {.status = 1, .times = 2});
  server.on_query("late", {.status = 2, .delay = Millis(150)});
  CodecClient client(port, 0);
  client.send(0x14, connect_payload(3));
  client.receive_as<VmspConnectAck>();
  auto query = [&](const char* topic, std::uint16_t id) {
    VmspQuery q(topic, "", test::body_request({}), 0);
    q.message_id = id;
    client.send(q.header.to_byte(), q.payload().value());
  };
  query("ignored", 1);
  query("late", 2);
  query("twice", 3);
  const auto start = std::chrono::steady_clock::now();
  // "twice" overtakes "late"; "ignored" never answers.
  EXPECT_EQ(client.receive_as<VmspQueryAck>().message_id, 3);
  EXPECT_EQ(client.receive_as<VmspQueryAck>().message_id, 3);
  const auto late = client.receive_as<VmspQueryAck>();
  EXPECT_EQ(late.message_id, 2);
  EXPECT_EQ(late.status, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(150));
  EXPECT_EQ(server.frames().size(), 4u);
  EXPECT_TRUE(server.no_errors());
}

// Answers computed from the frame they answer: here from the query's body,
// and different for its first and later occurrences.
TEST(VmspLoopback, ScriptedAnswers) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  int asked = 0;
  server.on_query("echo", [&asked](const test::ReceivedFrame& f) {
    return test::Answer{.status = static_cast<std::uint16_t>(asked++), .body = f.body, .qos = 1};
  });
  server.on_connect([](const test::ReceivedFrame& f) {
    return test::ConnectAnswer{.code =
                                   f.device_id == "refused" ? std::uint16_t{2} : std::uint16_t{0}};
  });
  CodecClient refused(port, 0);
  refused.send(0x14, connect_payload(4, "refused"));
  EXPECT_EQ(refused.receive_as<VmspConnectAck>().payload, (Bytes{0x00, 0x02}));

  CodecClient client(port, 0);
  client.send(0x14, connect_payload(4));
  client.receive_as<VmspConnectAck>();
  for (std::uint16_t id : {5, 6}) {
    VmspQuery q("echo", "", test::body_request({0x08, static_cast<std::uint8_t>(id)}), 1);
    q.message_id = id;
    client.send(q.header.to_byte(), q.payload().value());
    const auto ack = client.receive_as<VmspQueryAck>();
    EXPECT_EQ(ack.status, id - 5);
    EXPECT_EQ(ack.body, (Bytes{0x08, static_cast<std::uint8_t>(id)}));
    client.send(0x70, {0x00, static_cast<std::uint8_t>(id)});
  }
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspLoopback, FaultInjectionReachesTheReader) {
  VmspTestServer server(2);
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  CodecClient client(port, 255);  // modes 2 and 255 share a key
  ASSERT_TRUE(server.wait_connections(1, kWait));
  namespace w = test::wire;
  const auto disconnect = [](std::uint16_t code) { return w::Writer{}.u16(code).out; };

  // One byte per write, then two frames in one write, then a frame larger
  // than one socket read.
  server.send_raw(w::frame(0xE0, disconnect(6), 2), 0, true);
  server.send_raw(test::concat({w::frame(0xE0, disconnect(7), 2), w::frame(0xD0, {}, 2)}));
  Bytes big(50'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  server.send_frame(0x20, big);
  EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::Redirect);
  EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::TokenExpired);
  client.receive_as<VmspPingResp>();
  EXPECT_EQ(client.receive_as<VmspConnectAck>().payload, big);

  int connections = 1;
  for (const auto fault :
       {w::FrameFault::BadChecksum, w::FrameFault::LongLength, w::FrameFault::FiveByteLength}) {
    CodecClient bad(port, 2);
    ASSERT_TRUE(server.wait_connections(++connections, kWait));
    server.send_raw(w::frame(0xD0, {}, 2, fault));
    EXPECT_EQ(bad.receive().error(), VmspError::ChecksumFailed);
  }
  EXPECT_TRUE(server.no_errors());
}

// A Connect written field by field, for the faults the engine never makes.
struct ConnectFields {
  std::uint8_t header = 0x14;
  std::string name = "Velnet";
  std::uint8_t version = 4;
  std::uint8_t flags = 0xC4;
  std::uint8_t second_flags = 0x80;
  std::uint16_t keep_alive = 10;
  std::string device_id = "dev-1";
  bool good_digest = true;
  Bytes trailing;

  [[nodiscard]] Bytes payload() const {
    test::wire::Writer w;
    w.str(name).u8(version).u8(flags);
    if (version == 4) w.u8(second_flags);
    w.u16(keep_alive).str(device_id).str("com.example.app").str("PC-x-5.6.0").str("key").str("t");
    if (version == 4) {
      Bytes digest = test::md5_middle(w.out);
      if (!good_digest) digest[0] ^= 1;
      w.raw(digest);
    }
    w.raw(trailing);
    return w.out;
  }
};

// What a real server refuses is recorded, with the reason, and ends the
// connection; the server goes on serving other connections.
TEST(VmspLoopback, ServerRefusesWhatARealServerRefuses) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  const auto query_payload = [](std::uint16_t id, std::uint8_t qos = 1) {
    VmspQuery q("pullMsg", "", test::body_request({0x08, 0x01}), qos);
    q.message_id = id;
    return q.payload().value();
  };
  const auto publish_payload = [] {
    VmspPublish p("ppMsgP", "peer", test::body_request({0x0A}), 1);
    p.message_id = 3;
    return p.payload().value();
  };
  struct Case {
    const char* name;
    bool connect_first;
    std::uint8_t header;
    Bytes payload;
    std::string reason;
  };
  Bytes bad_digest = query_payload(4);
  bad_digest[3] ^= 0x40;
  Bytes cut_query = query_payload(4);
  cut_query.resize(12);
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
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecClient client(port, 0);
    if (c.connect_first) {
      client.send(0x14, connect_payload(4));
      client.receive_as<VmspConnectAck>();
    }
    client.send(c.header, c.payload);
    ASSERT_TRUE(server.wait_errors(++refused, kWait));
    EXPECT_THAT(server.errors().back(), testing::HasSubstr(c.reason));
    EXPECT_TRUE(client.closed_by_server());
  }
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
  client.send(0xE0, {0x00, 0x04});
  client.receive_as<VmspDisconnectAck>();
  EXPECT_TRUE(fresh.no_errors());
}

TEST(VmspLoopback, ServerRefusesBadClientFrames) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  CodecClient client(port, 0);
  client.send_raw({0xC0, 0xC1, 0x00});
  ASSERT_TRUE(server.wait_errors(1, kWait));
  const auto errors = server.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("checksum"), std::string::npos);
  EXPECT_TRUE(client.closed_by_server());
}

// A QueryAck that asks for a confirmation must get one.
TEST(VmspLoopback, ServerWantsEveryQueryAckOfQos1Confirmed) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  server.on_query("", {.qos = 1, .times = 2});
  CodecClient client(port, 0);
  client.send(0x14, connect_payload(4));
  client.receive_as<VmspConnectAck>();
  VmspQuery q("pullMsg", "", test::body_request({}), 1);
  q.message_id = 40;
  client.send(q.header.to_byte(), q.payload().value());
  client.receive_as<VmspQueryAck>();
  client.receive_as<VmspQueryAck>();
  // Each of the two answers needs its confirmation.
  client.send(0x70, {0x00, 40});
  const auto missing = server.no_errors(Millis(100));
  EXPECT_FALSE(missing);
  EXPECT_THAT(missing.message(), testing::HasSubstr("message id 40 never confirmed"));
  EXPECT_EQ(server.unconfirmed(), (std::vector<std::pair<int, std::uint16_t>>{{1, 40}}));
  client.send(0x70, {0x00, 40});
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspLoopback, ListenerBehaviours) {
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
    s.async_connect(at(server.listen(VmspTestServer::Behavior::Stall)),
                    [&](const boost::system::error_code&) { done = true; });
    io.run_for(Millis(300));
    EXPECT_FALSE(done);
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
    ASSERT_TRUE(server.wait_connections(before + 1, kWait));
    server.half_close();
    std::array<char, 8> buf{};
    boost::system::error_code ec;
    client.socket().read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
    client.send(0xC0, {});
    EXPECT_TRUE(server.expect(ft::kPingReq, kWait));
  }
  {  // StopReading: after the Connect is answered, writes soon block.
    const auto port = server.listen(VmspTestServer::Behavior::StopReading);
    CodecClient client(port, 0);
    client.send(0x14, connect_payload(3));
    client.receive_as<VmspConnectAck>();
    client.socket().non_blocking(true);
    const Bytes chunk(64 * 1024, 0);
    std::size_t written = 0;
    boost::system::error_code ec;
    while (!ec && written < 256u * 1024 * 1024) {
      written += client.socket().write_some(asio::buffer(chunk), ec);
    }
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_LT(written, 64u * 1024 * 1024);
  }
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspLoopback, ClosingEitherSide) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  {
    CodecClient leaving(port, 0);
    ASSERT_TRUE(server.wait_connections(1, kWait));
  }
  EXPECT_TRUE(server.wait_closed(1, kWait));

  CodecClient client(port, 0);
  ASSERT_TRUE(server.wait_connections(2, kWait));
  EXPECT_FALSE(server.wait_closed(2, Millis(50)));
  server.close(2);
  std::array<char, 8> buf{};
  boost::system::error_code ec;
  client.socket().read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspLoopback, TlsListeners) {
  VmspTestServer server;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.add_certificate_authority(asio::buffer(test::test_certificates().ca_pem));
  const auto endpoint = [](std::uint16_t port) {
    return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  };

  {  // A verified handshake for "localhost", then frames inside TLS.
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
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
    tls.next_layer().close();
    io.run();
  }
  EXPECT_TRUE(server.no_errors());
}

// The server's frame reader and writer agree with the engine's codec on
// generated frames: every length at and around the length-field boundaries,
// random headers, payloads and scramble modes, cut into random chunks.
TEST(VmspLoopback, IndependentFrameCodeAgrees) {
  std::mt19937 rng(99);
  std::vector<std::size_t> boundaries;
  for (const std::size_t edge : {127u, 16'383u, 2'097'151u}) {
    for (std::size_t d = 0; d < 3; ++d) {
      boundaries.push_back(edge - d);
      boundaries.push_back(edge + 1 + d);
    }
  }
  boundaries.push_back(0);

  for (const std::uint8_t mode : {0, 1, 2, 200}) {
    std::vector<std::size_t> sizes = boundaries;
    for (int i = 0; i < 750; ++i) sizes.push_back(rng() % 3000);
    std::shuffle(sizes.begin(), sizes.end(), rng);

    test::wire::FrameReader server_side(mode);
    PackageReader client_side(mode);
    std::vector<std::pair<std::uint8_t, Bytes>> sent;
    Bytes engine_stream;
    Bytes server_stream;
    for (const std::size_t n : sizes) {
      Bytes payload(n);
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      // ConnectAck keeps its payload whole, so every header flag can ride.
      const auto header = static_cast<std::uint8_t>(0x20 | (rng() & 0x0F));
      auto frame = vmsp_encode(header, payload, mode).value();
      engine_stream.insert(engine_stream.end(), frame.begin(), frame.end());
      frame = test::wire::frame(header, payload, mode);
      server_stream.insert(server_stream.end(), frame.begin(), frame.end());
      sent.emplace_back(header, std::move(payload));
    }
    EXPECT_EQ(engine_stream, server_stream);

    std::size_t at_server = 0;
    std::size_t at_client = 0;
    for (std::size_t offset = 0; offset < engine_stream.size();) {
      const std::size_t n =
          std::min<std::size_t>(1 + rng() % 40'000, engine_stream.size() - offset);
      server_side.feed({engine_stream.data() + offset, n});
      client_side.append({server_stream.data() + offset, n});
      offset += n;
      while (auto f = server_side.next()) {
        ASSERT_LT(at_server, sent.size());
        ASSERT_EQ(f->header, sent[at_server].first);
        ASSERT_EQ(f->payload, sent[at_server].second);
        ++at_server;
      }
      ASSERT_FALSE(server_side.error());
      do {
        auto r = client_side.next();
        ASSERT_TRUE(r.has_value());
        if (!*r) continue;
        ASSERT_LT(at_client, sent.size());
        const auto& ack = std::get<VmspConnectAck>((*r)->value);
        ASSERT_EQ(ack.header.to_byte(), sent[at_client].first);
        ASSERT_EQ(ack.payload, sent[at_client].second);
        ++at_client;
      } while (client_side.more_pending());
    }
    EXPECT_EQ(at_server, sent.size());
    EXPECT_EQ(at_client, sent.size());
  }
}

}  // namespace
}  // namespace vlim
