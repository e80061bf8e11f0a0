/*
 * Checks how packages become payload bytes and how received payloads become packages, against byte
 * sequences written out by hand. Inbound tests go through the local decode(), which repeats each
 * decoding over several scramble modes and previously used packages before returning the plain
 * result. Outbound tests build a package, set its message id where it has one, and compare
 * payload(). The developer log is shared state that decode() clears on its way, so log checks must
 * follow the call they concern.
 */
#include "engine/src/vmsp/vmsp_package.h"

#include <gtest/gtest.h>

#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "engine/src/vmsp/vmsp_stream.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/vmsp/package_fields.h"
#include "tests/vmsp/vmsp_test_util.h"

namespace vlim {
namespace {

using test::Bytes;
using test::bytes_of;
using test::concat;

// Builds the length-prefixed form used throughout: two bytes, high byte first, then the text.
// "room-1" becomes 0x00 0x06 and six characters. Only lengths up to 65,535 fit the prefix.
Bytes wire_string(std::string_view s) {
  return concat(
      {Bytes{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())},
       bytes_of(s)});
}

// A package kept from frame to frame holds one of every kind in turn.
std::vector<VmspPackage> kept_packages() {
  // The bodies differ in size and fill, 40 ones, 50 twos and 3 threes, so leftovers from an
  // earlier package would be visible in the compared fields.
  std::vector<VmspPackage> kept(6);
  kept[0].value = VmspConnectAck{Bytes(40, 1)};
  kept[1].value.emplace<VmspPublish>().body = Bytes(50, 2);
  kept[2].value = VmspPublishAck{};
  kept[3].value = VmspQueryAck{Bytes(3, 3)};
  kept[4].value = VmspPingResp{};
  kept[5].value = VmspDisconnectAck{};
  return kept;
}

// The body a package keeps in storage of its own, if any.
const Bytes* body_of(const VmspPackage& p) {
  // The pointer leads into the package itself and is valid only until another kind of value
  // replaces the current one.
  if (const auto* ack = std::get_if<VmspConnectAck>(&p.value)) return &ack->payload;
  if (const auto* ack = std::get_if<VmspQueryAck>(&p.value)) return &ack->body;
  if (const auto* publish = std::get_if<VmspPublish>(&p.value)) {
    // A Publish may have no body at all, which is distinct from an empty one.
    return publish->body ? &*publish->body : nullptr;
  }
  return nullptr;
}

// The package of a payload; also checks that decoding it from the scrambled
// payload, into a package kept from an earlier frame of any kind, gives the
// same fields, and leaves the kept package alone where nothing comes out;
// both when the body is copied out and when it takes over the storage the
// payload was received in (behind other bytes), which then gets the storage
// the kept package held for a body of that type.
std::optional<VmspPackage> decode(std::uint8_t header, Bytes payload) {
  const VmspHeader h = VmspHeader::from_byte(header);
  // The reference result: the scrambled variants below must succeed or fail exactly as this one
  // does.
  const auto plain = VmspPackage::decode(h, payload);
  for (const std::uint8_t mode : {0, 1, 2}) {
    for (auto& kept : kept_packages()) {
      // Scrambled afresh for each kept package, so one decode cannot influence the input of the
      // next.
      Bytes scrambled(payload.size());
      scramble_copy(payload, scrambled.data(), mode);
      // Captured as text before decoding, both to prove that a refused payload changes nothing and
      // to label failures.
      const std::string before = test::package_fields(kept);
      const bool decoded = VmspPackage::decode_scrambled(h, scrambled, Scrambler(mode), kept);
      EXPECT_EQ(decoded, plain.has_value()) << before;
      EXPECT_EQ(test::package_fields(kept), plain ? test::package_fields(*plain) : before);
    }
    for (auto& kept : kept_packages()) {
      // Three filler bytes put the payload at offset 3. The scrambled form then overwrites the
      // plain copy behind them.
      Bytes storage = concat({Bytes(3, 0xEE), payload});
      scramble_copy({payload.data(), payload.size()}, storage.data() + 3, mode);
      const std::string before = test::package_fields(kept);
      const Bytes* held = body_of(kept);
      const auto kept_index = kept.value.index();
      // The address is saved as a plain value because decoding may destroy the body that held
      // points to.
      const std::uint8_t* held_data = held ? held->data() : nullptr;
      const std::uint8_t* received = storage.data();
      const bool decoded =
          VmspPackage::decode_scrambled_taking(h, storage, 3, Scrambler(mode), kept);
      EXPECT_EQ(decoded, plain.has_value()) << before;
      EXPECT_EQ(test::package_fields(kept), plain ? test::package_fields(*plain) : before);
      const Bytes* body = decoded ? body_of(kept) : nullptr;
      if (body) {
        // The body must start at the beginning of the received buffer although the payload began
        // three bytes in, so its bytes are moved forward within the same allocation instead of
        // being copied to a new one.
        EXPECT_EQ(body->data(), received) << before;
        // With the same kind on both sides the buffers change places. With a different kind there
        // is no matching body to hand back, and the caller's buffer ends up empty.
        if (kept.value.index() == kept_index) {
          EXPECT_EQ(storage.data(), held_data) << before;
        } else {
          EXPECT_TRUE(storage.empty()) << before;
        }
      } else {
        // If decoding fails or the package has no body, the caller keeps its buffer at the same
        // address and size.
        EXPECT_EQ(storage.data(), received) << before;
        EXPECT_EQ(storage.size(), payload.size() + 3) << before;
      }
    }
  }
  // What those decodes wrote to the developer log is dropped; the decode
  // returned writes it once more.
  (void)test::DevLogRecorder::install();
  return VmspPackage::decode(h, payload);
}

TEST(VmspHeader, ByteAndForms) {
  // Covers all 256 values, so even type and QoS numbers without a name must survive the round trip
  // unchanged.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(VmspHeader::from_byte(static_cast<std::uint8_t>(b)).to_byte(), b);
  }
  // 0x3B is 0011 1011 in binary: type 3, then the dup bit, two QoS bits holding 1, and the retain
  // bit.
  const auto h = VmspHeader::from_byte(0x3B);
  EXPECT_EQ(h.vmsp_type, VmspType::Publish);
  EXPECT_TRUE(h.dup);
  EXPECT_EQ(h.qos, VmspQos::QosAtLastOnce);
  EXPECT_TRUE(h.retain);
  EXPECT_EQ(h.debug(),
            "VmspHeader { vmsp_type: Publish(3), dup: true, qos: QosAtLastOnce, retain: true }");
  EXPECT_EQ(to_debug(VmspType::PingResp), "PingResp(13)");
  EXPECT_EQ(to_text(VmspType::QueryConfirm), "QueryConfirm");
  EXPECT_EQ(to_debug(VmspQos::QosDefault), "QosDefault");
}

TEST(VmspOutbound, QueryAndPublishPayloads) {
  const Bytes body{0x08, 0x96, 0x01};
  VmspQuery query("pullMsg", "room-1", test::body_request(body), 1);
  query.message_id = 0x1234;
  VmspPublish publish("ppMsgP", "", test::body_request(body), 2);
  publish.message_id = 7;

  // Type 5 in the high half and QoS 1 shifted left by one give 0x52. The Publish below has type 3
  // and QoS 2, hence 0x34.
  EXPECT_EQ(query.header.to_byte(), 0x52);
  EXPECT_EQ(query.timeout, std::chrono::seconds(30));
  EXPECT_EQ(publish.header.to_byte(), 0x34);
  EXPECT_EQ(publish.timeout, std::chrono::seconds(30));
  // An outgoing Publish takes its bytes from the request; the body member is filled on decoding.
  EXPECT_FALSE(publish.body.has_value());

  const auto q = query.payload();
  ASSERT_TRUE(q.has_value());
  // The digest covers everything after it, including the message id, so changing the id alters the
  // leading bytes too.
  const Bytes q_rest = concat({wire_string("pullMsg"), wire_string("room-1"), {0x12, 0x34}, body});
  EXPECT_EQ(*q, concat({test::md5_middle(q_rest), q_rest}));

  const auto p = publish.payload();
  ASSERT_TRUE(p.has_value());
  const Bytes p_rest = concat({wire_string("ppMsgP"), wire_string(""), {0x00, 0x07}, body});
  EXPECT_EQ(*p, concat({test::md5_middle(p_rest), p_rest}));
}

TEST(VmspOutbound, RefusalsInsteadOfBrokenPayloads) {
  VmspQuery no_request("pullMsg", "", nullptr, 0);
  // A null request is accepted by the constructor and reported only when the payload is built.
  EXPECT_EQ(no_request.payload().error(), VmspError::MissingRequest);
  // One byte more than the two-byte length prefix can express.
  VmspPublish long_target("ppMsgP", std::string(65'536, 't'), test::body_request({}), 0);
  EXPECT_EQ(long_target.payload().error(), VmspError::StringTooLong);
  VmspConnect long_token("pkg", "key", std::string(70'000, 'x'), "dev", "info", "5.0", {}, 0,
                         nullptr, 3);
  EXPECT_EQ(long_token.payload().error(), VmspError::StringTooLong);
}

TEST(VmspOutbound, ConnectLayouts) {
  // The flags start from 0xC4. An empty device id adds 0x01 and a kick value of 1 adds 0x02, so
  // both together give 0xC7.
  const struct {
    std::uint8_t version;
    std::string device_id;
    std::uint8_t kick;
    std::uint8_t flags;
  } cases[] = {
      {3, "dev-1", 0, 0xC4}, {3, "", 0, 0xC5},      {3, "", 1, 0xC7},
      {4, "dev-1", 1, 0xC6}, {4, "dev-1", 0, 0xC4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.version) << " '" << c.device_id << "' " << int(c.kick));
    VmspConnect connect("com.example", "appkey", "tok", c.device_id, "PC-Lenovo|X1|11|Wifi||",
                        "5.2.0", {ServerAddr{"a:1", 1, 0}, ServerAddr{"b:2", 2, 0}}, c.kick,
                        nullptr, c.version);
    EXPECT_EQ(connect.header.to_byte(), 0x14);
    const auto payload = connect.payload();
    ASSERT_TRUE(payload.has_value());
    Bytes expected = concat({wire_string("Velnet"), {c.version, c.flags}});
    if (c.version == 4) expected.push_back(0x80);
    // The two server addresses given to the constructor leave no trace in these bytes.
    expected = concat({expected,
                       {0x00, 0x0A},
                       wire_string(c.device_id),
                       wire_string("com.example"),
                       wire_string("PC-Lenovo|X1|11|Wifi||-5.2.0"),
                       wire_string("appkey"),
                       wire_string("tok")});
    // Appended last because it covers all bytes before it, unlike Query and Publish, where the
    // digest comes first.
    if (c.version == 4) expected = concat({expected, test::md5_middle(expected)});
    EXPECT_EQ(*payload, expected);
  }
}

TEST(VmspOutbound, DisconnectPayload) {
  VmspDisconnect d{nullptr, DisconnectMode::KeepPush};
  EXPECT_EQ(d.header.to_byte(), 0xE0);
  EXPECT_EQ(d.payload(), (Bytes{0x00, 0x02}));
}

TEST(VmspInbound, Publish) {
  // An inbound Publish has twelve bytes ahead of the topic that the decoder steps over; the filler
  // shows that no field is taken from them.
  const Bytes skipped(12, 0xEE);
  auto p = decode(
      0x3A, concat({skipped, wire_string("s_msg"), wire_string("u1"), {0x01, 0x02}, {0x0A, 0x0B}}));
  ASSERT_TRUE(p);
  const auto& publish = std::get<VmspPublish>(p->value);
  EXPECT_EQ(p->text(), "Publish");
  EXPECT_EQ(publish.topic, "s_msg");
  EXPECT_EQ(publish.target_id, "u1");
  EXPECT_EQ(publish.message_id, 0x0102);
  EXPECT_EQ(publish.body, (Bytes{0x0A, 0x0B}));
  EXPECT_EQ(publish.header, VmspHeader::from_byte(0x3A));
  EXPECT_EQ(publish.timeout, std::chrono::milliseconds(0));
  EXPECT_FALSE(publish.request);

  auto empty_body = decode(0x30, concat({skipped, wire_string("s_ntf"), wire_string(""), {0, 9}}));
  ASSERT_TRUE(empty_body);
  // The optional must hold an empty body here; an absent one would compare unequal.
  EXPECT_EQ(std::get<VmspPublish>(empty_body->value).body, Bytes{});

  // In turn: one byte short of the skipped block, half a message id, and a target id that
  // announces five bytes but has one.
  EXPECT_FALSE(decode(0x30, Bytes(11, 0)));
  EXPECT_FALSE(decode(0x30, concat({skipped, wire_string("s_msg"), wire_string("u1"), {0x01}})));
  EXPECT_FALSE(decode(0x30, concat({skipped, wire_string("s_msg"), {0x00, 0x05, 'u'}})));
}

TEST(VmspInbound, PublishAck) {
  // 1,700,000,000 = 0x6553F100
  auto p = decode(0x40, concat({{0x00, 0x2A, 0x65, 0x53, 0xF1, 0x00, 0x00, 0x01, 0x00, 0xFA},
                                wire_string("UID-1")}));
  ASSERT_TRUE(p);
  const auto& ack = std::get<VmspPublishAck>(p->value);
  EXPECT_EQ(ack.message_id, 42);
  EXPECT_EQ(ack.time, 1'700'000'000'250);
  EXPECT_EQ(ack.status, 1);
  EXPECT_EQ(ack.msg_uid, "UID-1");

  auto empty_uid = decode(0x40, Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(empty_uid);
  EXPECT_EQ(std::get<VmspPublishAck>(empty_uid->value).msg_uid, "");
  // Ten bytes end just before the length of the uid, so even an empty uid needs twelve.
  EXPECT_FALSE(decode(0x40, Bytes(10, 0)));
  EXPECT_FALSE(decode(0x40, Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a'}));
}

TEST(VmspInbound, QueryAck) {
  auto p = decode(0x62, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02});
  ASSERT_TRUE(p);
  const auto& ack = std::get<VmspQueryAck>(p->value);
  EXPECT_EQ(ack.message_id, 0xFFFF);
  // The seconds are read as an unsigned 32-bit number and widened before the multiplication; a
  // signed reading would turn them into -1.
  EXPECT_EQ(ack.time, 4'294'967'295'000);
  EXPECT_EQ(ack.status, 0x0102);
  EXPECT_TRUE(ack.body.empty());
  EXPECT_EQ(ack.header.qos, VmspQos::QosAtLastOnce);
  // Any short payload, including one where a later field would still fit.
  for (std::size_t n = 0; n < 8; ++n) EXPECT_FALSE(decode(0x60, Bytes(n, 0))) << n;
}

TEST(VmspInbound, DisconnectCodes) {
  // The reference must remain usable across decode(), which calls install() again. That call also
  // discards the records of the repeated decodes, leaving exactly one.
  auto& log = test::DevLogRecorder::install();
  // Only the first two bytes form the code; the trailing 0x55 is ignored.
  auto p = decode(0xE0, Bytes{0x00, 0x03, 0x55});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), "DisconnectAck");
  EXPECT_EQ(std::get<VmspDisconnectAck>(p->value).code, DisconnectAckCode::NotSupportedYet);
  EXPECT_EQ(log.take(),
            (std::vector<test::DevLogRecord>{{1, "DisconnectAckCode: NotSupported code: 3"}}));

  p = decode(0xE0, Bytes{0xFF, 0xFF});
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<VmspDisconnectAck>(p->value).code, DisconnectAckCode::NotSupportedYet);
  EXPECT_TRUE(log.take().empty());

  p = decode(0xE0, Bytes{0x00, 0x01});
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<VmspDisconnectAck>(p->value).code, DisconnectAckCode::UserKicked);
  EXPECT_FALSE(decode(0xE0, Bytes{0x00}));
}

TEST(VmspInbound, KeptPackageLendsItsStorageToTheNextBodyOfItsType) {
  VmspPackage kept;
  Bytes body(300);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  const Bytes payload = concat({Bytes{0, 7, 0, 0, 0, 1, 0, 0}, body});
  Bytes scrambled(payload.size());
  scramble_copy(payload, scrambled.data(), 1);
  // Copied before the first decode, so the second starts from the same bytes whatever happens to
  // the first buffer.
  Bytes again = scrambled;
  ASSERT_TRUE(
      VmspPackage::decode_scrambled(VmspHeader::from_byte(0x60), scrambled, Scrambler(1), kept));
  // Taken after the first decode: the second must reuse this allocation for a body of equal size,
  // so the address has to match.
  const auto* storage = std::get<VmspQueryAck>(kept.value).body.data();
  ASSERT_TRUE(
      VmspPackage::decode_scrambled(VmspHeader::from_byte(0x60), again, Scrambler(1), kept));
  EXPECT_EQ(std::get<VmspQueryAck>(kept.value).body.data(), storage);
  EXPECT_EQ(std::get<VmspQueryAck>(kept.value).body, body);
}

TEST(VmspInbound, TypesTheClientReceives) {
  auto ack = decode(0x20, Bytes{0x00, 0x04, 0x01});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->text(), "ConnectAck");
  EXPECT_EQ(std::get<VmspConnectAck>(ack->value).payload, (Bytes{0x00, 0x04, 0x01}));
  auto pong = decode(0xD0, Bytes{1, 2, 3});
  // A PingResp accepts a payload although it keeps none of it.
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->text(), "PingResp");

  // The remaining numbers, 2, 3, 4, 6, 13 and 14, are the types decoded elsewhere in these tests.
  // With 64 bytes of payload, the refusal comes from the type and not from a short input.
  for (const int type : {0, 1, 5, 7, 8, 9, 10, 11, 12, 15}) {
    EXPECT_FALSE(decode(static_cast<std::uint8_t>(type << 4), Bytes(64, 0))) << type;
  }
}

}  // namespace
}  // namespace vlim
