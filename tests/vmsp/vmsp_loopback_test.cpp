// The engine's codec against the test server's independent frame code, over
// loopback sockets and on generated frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <random>

#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/package_reader.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/support/vmsp_test_server.h"
#include "tests/vmsp/vmsp_codec_client.h"
#include "tests/vmsp/vmsp_test_util.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;

// Plays a whole session once per scramble mode. Steps depend on their order: the client's receive
// calls take packages in the order the server wrote them, so an answer left unread would be taken
// for the next one.
TEST(VmspLoopback, EveryPackageTypeBothWays) {
  for (const std::uint8_t mode : {0, 1, 9}) {
    SCOPED_TRACE(int(mode));
    // Server and client get the same mode, because the two ends can read each other only with a
    // matching scramble key.
    VmspTestServer server(mode);
    const auto port = server.listen(VmspTestServer::Behavior::Accept);
    // 41 comes back as the last two bytes of the ConnectAck, 0x00 0x29.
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
    // The device id is filled in here; an empty one turns this byte into 0xC5, as the version 3
    // connect in the next test shows.
    EXPECT_EQ(connect->flags, 0xC4);
    EXPECT_EQ(connect->second_flags, 0x80);
    EXPECT_EQ(connect->keep_alive, 10);
    // The trailing "-5.6.0" is the version, joined to the device description with a hyphen when
    // the payload is built.
    EXPECT_EQ(connect->device_info, "PC-Acme|Box|12|Wired||-5.6.0");
    EXPECT_EQ(connect->token, "secret-token");
    const auto ack = client.receive_as<VmspConnectAck>();
    EXPECT_EQ(ack.header.to_byte(), 0x20);
    // The second byte is the result code, 0 for success. 0x0F appears only in this layout, then
    // 0x0009 is the length of "test-user". The eight-byte number 0x018BCFE56800 is
    // 1,700,000,000,000, a time in milliseconds, and the closing 0x0029 is the scripted last
    // message id.
    const Bytes expected_ack = concat({{0x00, 0x00, 0x0F, 0x00, 0x09},
                                       bytes_of("test-user"),
                                       {0x00, 0x00},
                                       {0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00},
                                       {0x00, 0x29}});
    EXPECT_EQ(ack.payload, expected_ack);

    // Query → QueryAck asking for a confirmation.
    VmspQuery query("pullMsg", "target", body_request({0x08, 0x01}), 0);
    // The id has to be set before payload() runs, since it is serialized into the bytes and
    // covered by the digest.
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
    // The ack carries whole seconds, so the scripted 1,700,000,123 is multiplied by 1000.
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
    // Read now, or the PingResp would be the next package when the PublishAck is expected below.
    client.receive_as<VmspPingResp>();

    // Publish with QoS 1 → PublishAck.
    VmspPublish publish("ppMsgP", "peer", body_request({0x0A}), 1);
    publish.message_id = 301;
    client.send(publish.header.to_byte(), publish.payload().value());
    auto p = server.expect(ft::kPublish, kWait);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->digest_ok);
    EXPECT_EQ(p->qos, 1);
    const auto pack = client.receive_as<VmspPublishAck>();
    EXPECT_EQ(pack.message_id, 301);
    EXPECT_EQ(pack.status, 5);
    // Seconds and milliseconds travel separately and are joined on decoding: 1,700,000,000 * 1000
    // + 250.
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
    // KeepPush travels as the number 2.
    EXPECT_EQ(d->disconnect_mode, 2);
    EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::UserLogout);
    // Code 1 is pushed over the same connection, which therefore has to stay open after the answer
    // to the client's own Disconnect.
    server.send_disconnect(1);
    EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::UserKicked);
    EXPECT_TRUE(server.no_errors());
  }
}

// Compares the version 3 answer with a refusal. The version 3 layout lacks both the 0x0F byte and
// the trailing last message id that version 4 carries.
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
            concat({{0x00, 0x00, 0x00, 0x09},
                    bytes_of("test-user"),
                    {0x00, 0x00},
                    {0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}}));

  // Scripted only after the first client has its answer, so that one still succeeds and the new
  // connection is refused.
  server.on_connect({.code = 4});
  CodecClient refused(port, 0);
  refused.send(0x14, connect_payload(4));
  // A refusal stops after the code: no user id and no time follow, even though this connect asks
  // for version 4.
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
  // Takes the ConnectAck off the stream so that the receives below meet nothing but query answers.
  client.receive_as<VmspConnectAck>();
  // Sends without waiting for an answer, which lets three queries be outstanding at once and their
  // answers arrive out of order.
  auto query = [&](const char* topic, std::uint16_t id) {
    VmspQuery q(topic, "", body_request({}), 0);
    q.message_id = id;
    client.send(q.header.to_byte(), q.payload().value());
  };
  query("ignored", 1);
  query("late", 2);
  query("twice", 3);
  const auto start = std::chrono::steady_clock::now();
  // "twice" overtakes "late"; "ignored" never answers.
  EXPECT_EQ(client.receive_as<VmspQueryAck>().message_id, 3);
  // The second copy comes from times = 2 and repeats the same message id.
  EXPECT_EQ(client.receive_as<VmspQueryAck>().message_id, 3);
  const auto late = client.receive_as<VmspQueryAck>();
  EXPECT_EQ(late.message_id, 2);
  EXPECT_EQ(late.status, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(150));
  // One Connect plus three queries: the query left unanswered is still recorded.
  EXPECT_EQ(server.frames().size(), 4u);
  EXPECT_TRUE(server.no_errors());
}

// Answers computed from the frame they answer: here from the query's body,
// and different for its first and later occurrences.
TEST(VmspLoopback, ScriptedAnswers) {
  VmspTestServer server;
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  // Lives outside the callback, so the count carries over from one query to the next.
  int asked = 0;
  server.on_query("echo", [&asked](const ReceivedFrame& f) {
    // The post-increment gives status 0 to the first query and 1 to the second. The cast is needed
    // because brace initialization refuses to narrow a run-time int.
    return Answer{.status = static_cast<std::uint16_t>(asked++), .body = f.body, .qos = 1};
  });
  server.on_connect([](const ReceivedFrame& f) {
    // Both arms are spelled as 16-bit values for the same reason: with plain literals the
    // conditional would be an int chosen at run time.
    return ConnectAnswer{.code = f.device_id == "refused" ? std::uint16_t{2} : std::uint16_t{0}};
  });
  CodecClient refused(port, 0);
  refused.send(0x14, connect_payload(4, "refused"));
  EXPECT_EQ(refused.receive_as<VmspConnectAck>().payload, (Bytes{0x00, 0x02}));

  CodecClient client(port, 0);
  client.send(0x14, connect_payload(4));
  client.receive_as<VmspConnectAck>();
  for (std::uint16_t id : {5, 6}) {
    VmspQuery q("echo", "", body_request({0x08, static_cast<std::uint8_t>(id)}), 1);
    q.message_id = id;
    client.send(q.header.to_byte(), q.payload().value());
    const auto ack = client.receive_as<VmspQueryAck>();
    // Ids 5 and 6 line up with the counter, giving 0 and 1.
    EXPECT_EQ(ack.status, id - 5);
    EXPECT_EQ(ack.body, (Bytes{0x08, static_cast<std::uint8_t>(id)}));
    // The scripted answer has QoS 1, so the client confirms it with the same id.
    client.send(0x70, {0x00, static_cast<std::uint8_t>(id)});
  }
  EXPECT_TRUE(server.no_errors());
}

TEST(VmspLoopback, FaultInjectionReachesTheReader) {
  VmspTestServer server(2);
  const auto port = server.listen(VmspTestServer::Behavior::Accept);
  CodecClient client(port, 255);  // modes 2 and 255 share a key
  // The server speaks first in this test, so there is no request whose arrival would prove that
  // the connection has been accepted.
  ASSERT_TRUE(server.wait_connections(1, kWait));
  namespace w = wire;
  const auto disconnect = [](std::uint16_t code) { return w::Writer{}.u16(code).out; };

  // One byte per write, then two frames in one write, then a frame larger
  // than one socket read.
  server.send_raw(w::frame(0xE0, disconnect(6), 2), 0, true);
  server.send_raw(concat({w::frame(0xE0, disconnect(7), 2), w::frame(0xD0, {}, 2)}));
  Bytes big(50'000);
  // The pattern wraps at 256, for example big[9] = 279 - 256 = 23. As neighbouring bytes differ, a
  // chunk lost or shifted inside the large frame shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  // Sent as a ConnectAck because that package keeps its payload whole, allowing all 50,000 bytes
  // to be compared.
  server.send_frame(0x20, big);
  EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::Redirect);
  EXPECT_EQ(client.receive_as<VmspDisconnectAck>().code, DisconnectAckCode::TokenExpired);
  client.receive_as<VmspPingResp>();
  EXPECT_EQ(client.receive_as<VmspConnectAck>().payload, big);

  // Counts connections over the server's lifetime, not open ones: the loop waits for 2, 3 and 4
  // although earlier clients have already gone.
  int connections = 1;
  for (const auto fault :
       {w::FrameFault::BadChecksum, w::FrameFault::LongLength, w::FrameFault::FiveByteLength}) {
    // A new client for each fault keeps one broken stream from affecting the next case.
    CodecClient bad(port, 2);
    ASSERT_TRUE(server.wait_connections(++connections, kWait));
    server.send_raw(w::frame(0xD0, {}, 2, fault));
    // The two malformed length fields surface as the same error as a wrong checksum.
    EXPECT_EQ(bad.receive().error(), VmspError::ChecksumFailed);
  }
  EXPECT_TRUE(server.no_errors());
}

// The server's frame reader and writer agree with the engine's codec on
// generated frames: every length at and around the length-field boundaries,
// random headers, payloads and scramble modes, cut into random chunks.
TEST(VmspLoopback, IndependentFrameCodeAgrees) {
  // A fixed seed keeps the sizes, contents and cuts the same from run to run, so a failure can be
  // reproduced.
  std::mt19937 rng(99);
  std::vector<std::size_t> boundaries;
  // These are the largest values that fit in one, two and three groups of seven bits. Edge 127,
  // for instance, adds 127, 126, 125 and 128, 129, 130, covering both sides of the step to a
  // longer length field.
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
    // Shuffling puts frames of a few bytes next to ones of about two megabytes, so a chunk may
    // hold many frames or only a slice of one.
    std::shuffle(sizes.begin(), sizes.end(), rng);

    wire::FrameReader server_side(mode);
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
      frame = wire::frame(header, payload, mode);
      server_stream.insert(server_stream.end(), frame.begin(), frame.end());
      // The payload may be moved away only now, after both encoders have read it.
      sent.emplace_back(header, std::move(payload));
    }
    // The loop below walks both streams with one offset bounded by the engine stream, which relies
    // on them being equally long.
    EXPECT_EQ(engine_stream, server_stream);

    std::size_t at_server = 0;
    std::size_t at_client = 0;
    for (std::size_t offset = 0; offset < engine_stream.size();) {
      const std::size_t n =
          std::min<std::size_t>(1 + rng() % 40'000, engine_stream.size() - offset);
      // The streams are crossed: the server's reader gets what the engine wrote, and the engine's
      // reader gets what the server wrote.
      server_side.feed({engine_stream.data() + offset, n});
      client_side.append({server_stream.data() + offset, n});
      offset += n;
      while (auto f = server_side.next()) {
        ASSERT_LT(at_server, sent.size());
        ASSERT_EQ(f->header, sent[at_server].first);
        ASSERT_EQ(f->payload, sent[at_server].second);
        ++at_server;
      }
      // An empty result from next() can mean an unfinished frame or a broken one; this check tells
      // them apart.
      ASSERT_FALSE(server_side.error());
      do {
        auto r = client_side.next();
        ASSERT_TRUE(r.has_value());
        // In a do-while loop, continue jumps to the condition, so an empty result ends the loop
        // unless the reader reports more pending.
        if (!*r) continue;
        ASSERT_LT(at_client, sent.size());
        const auto& ack = std::get<VmspConnectAck>((*r)->value);
        ASSERT_EQ(ack.header.to_byte(), sent[at_client].first);
        ASSERT_EQ(ack.payload, sent[at_client].second);
        ++at_client;
      } while (client_side.more_pending());
    }
    // The bounds checks inside the loop catch surplus frames; these totals catch missing ones.
    EXPECT_EQ(at_server, sent.size());
    EXPECT_EQ(at_client, sent.size());
  }
}

}  // namespace
}  // namespace vlim::test
