// The call and settings packages as the factory builds them, without a link:
// topics, targets, time-outs, cancel ids, and the bodies as protoc reads them.
#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/io_context.hpp>

#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/package/digest.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/request_builder.h"
#include "engine/src/vmsp/request/rtc/send_rtc_signaling.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "tests/wire/wire_bytes.h"

namespace vlim {
namespace {

// Builds call, push and quiet-hours packages with a RequestBuilder and compares their fields and
// encoded bodies with fixed values. The fixture lends each builder its time-outs and an executor
// that is never run, so the callbacks passed in stay idle. Signalling and heartbeat packages draw
// cancel ids from one counter in the builder, so the order of calls within a test decides the ids
// it expects. The frame size check at the end needs no builder. This constant puts a builder's
// counter near its end.
constexpr std::uint64_t kLargestId = std::numeric_limits<std::uint64_t>::max();

class CallBuilder : public ::testing::Test {
 protected:
  // 4'321 ms is no whole number of seconds, so a package showing it took the general request
  // time-out and not one converted from a seconds argument.
  CallBuilder() { timeouts.request = Millis{4'321}; }

  // Each call draws the builder's next cancel id, so adding or moving one shifts the ids expected
  // after it. `seconds` becomes milliseconds in the package: 5 gives 5'000.
  VmspQuery signal_query(RequestBuilder& builder, std::uint32_t seconds = 5) {
    return builder.build_query_send_rtc_signaling(
        "room", "sig", {0xFF, 0x00}, seconds, [](Result<std::vector<std::uint8_t>>) {},
        io.get_executor());
  }
  VmspPublish signal_publish(RequestBuilder& builder, std::string topic) {
    return builder.build_publish_send_rtc_signaling(
        "room", std::move(topic), {1}, 5, [](Result<std::vector<std::uint8_t>>) {},
        io.get_executor());
  }

  // Only lends its executor. As a fixture member it outlives the packages, which are locals of the
  // test bodies.
  boost::asio::io_context io;
  Timeouts timeouts;
};

TEST_F(CallBuilder, SignallingPackages) {
  RequestBuilder builder(timeouts);
  const auto query = signal_query(builder);
  EXPECT_EQ(query.topic, "sig");
  EXPECT_EQ(query.target_id, "room");
  EXPECT_EQ(query.header.vmsp_type, VmspType::Query);
  EXPECT_EQ(query.header.qos, VmspQos::QosAtLastOnce);
  EXPECT_EQ(query.timeout, Millis{5'000});
  // The first id drawn is 1; 0 is what packages that draw none carry.
  EXPECT_EQ(query.cancel_id, 1u);
  EXPECT_EQ(query.message_id, 0);
  EXPECT_EQ(query.request->get_method(), "sig");
  EXPECT_EQ(query.request->get_qos(), 1);
  EXPECT_EQ(query.request->get_pb_data(), (std::vector<std::uint8_t>{0xFF, 0x00}));
  // The cast is unchecked: it holds only while the builder puts a SendRtcSignalingRequest in this
  // package. The request must carry the same id as the package around it.
  EXPECT_EQ(static_cast<const SendRtcSignalingRequest&>(*query.request).cancel_id(), 1u);

  // QoS 1 also where a message send's topic would make it 0.
  const auto publish = signal_publish(builder, "ppMsgS");
  EXPECT_EQ(publish.topic, "ppMsgS");
  EXPECT_EQ(publish.header.vmsp_type, VmspType::Publish);
  EXPECT_EQ(publish.header.qos, VmspQos::QosAtLastOnce);
  EXPECT_FALSE(publish.header.dup);
  EXPECT_FALSE(publish.header.retain);
  EXPECT_EQ(publish.cancel_id, 2u);
  EXPECT_EQ(static_cast<const SendRtcSignalingRequest&>(*publish.request).cancel_id(), 2u);

  // Heartbeats share the counter.
  const auto beat = builder.build_rtc_heartbeat("room-7", 9);
  EXPECT_EQ(beat.topic, "rtcPing");
  EXPECT_EQ(beat.target_id, "room-7");
  EXPECT_EQ(beat.timeout, Millis{9'000});
  EXPECT_EQ(beat.cancel_id, 3u);
  // Field 1 as a varint, tag (1 << 3) | 0 = 0x08, then the value 0, which is written out and not
  // dropped as a default.
  EXPECT_EQ(test::to_hex(beat.request->get_pb_data()), "08 00");

  // The host's largest time-out, in 64 bits.
  EXPECT_EQ(signal_query(builder, std::numeric_limits<std::uint32_t>::max()).timeout,
            Millis{4'294'967'295'000});
  // Zero stays zero and does not fall back to the general request time-out.
  EXPECT_EQ(signal_query(builder, 0).timeout, Millis{0});

  // The second argument is the id before the first one drawn. The counter gives the largest value,
  // then passes over 0, which would read as no cancel id, and goes on with 1 and 2.
  RequestBuilder near_the_end(timeouts, kLargestId - 1);
  EXPECT_EQ(signal_query(near_the_end).cancel_id, kLargestId);
  EXPECT_EQ(signal_publish(near_the_end, "sig").cancel_id, 1u);
  EXPECT_EQ(signal_query(near_the_end).cancel_id, 2u);
}

TEST_F(CallBuilder, KeyValueAndPullPackages) {
  RequestBuilder builder(timeouts);
  const auto set_kv =
      builder.build_rtc_set_kv_signaling("target", "key", "", [](Result<RtcKvInfo>) {});
  EXPECT_EQ(set_kv.topic, "reqCall");
  EXPECT_EQ(set_kv.target_id, "target");
  EXPECT_EQ(set_kv.timeout, Millis{4'321});
  EXPECT_EQ(set_kv.cancel_id, 0u);
  EXPECT_EQ(set_kv.header.qos, VmspQos::QosAtLastOnce);
  // An empty value is still written as field 2, so the body differs from one without a value.
  EXPECT_EQ(test::decode_raw(set_kv.request->get_pb_data()), "1: \"key\"\n2: \"\"\n");

  // The timestamp needs more than 32 bits, so a narrowing on the way to the body would show.
  const auto pull = builder.build_rtc_pull_message(1'700'000'000'123, "v5.1.0");
  EXPECT_EQ(pull.topic, "pullKvMsg");
  EXPECT_EQ(pull.target_id, "");
  EXPECT_EQ(pull.timeout, Millis{4'321});
  EXPECT_EQ(pull.cancel_id, 0u);
  EXPECT_EQ(test::decode_raw(pull.request->get_pb_data()), "1: 1700000000123\n2: \"v5.1.0\"\n");
  EXPECT_EQ(test::decode_raw(builder.build_rtc_pull_message(0, "").request->get_pb_data()),
            "1: 0\n2: \"\"\n");
  // None of them drew a cancel id.
  EXPECT_EQ(builder.next_cancel_id(), 1u);
}

TEST_F(CallBuilder, QuietHoursAndPushSettingPackages) {
  // Const, unlike the builders above: these packages draw no cancel id, so building them must not
  // need a mutable builder.
  const RequestBuilder builder(timeouts);
  const auto set = builder.build_set_no_disturbing("22:00:00", 480, -1, [](Result<void>) {});
  EXPECT_EQ(set.topic, "addUnpush");
  // -1 is sign-extended: ten bytes of varint.
  EXPECT_EQ(test::decode_raw(set.request->get_pb_data()),
            "1: \"22:00:00\"\n2: 480\n3: 18446744073709551615\n");
  // The start time goes out as given, without padding to two digits.
  EXPECT_EQ(test::decode_raw(builder.build_set_no_disturbing("1:2:3", 1, 5, [](Result<void>) {})
                                 .request->get_pb_data()),
            "1: \"1:2:3\"\n2: 1\n3: 5\n");
  const auto unset = builder.build_unset_no_disturbing([](Result<void>) {});
  const auto get = builder.build_get_no_disturbing([](Result<std::optional<QuietHours>>) {});
  EXPECT_EQ(unset.topic, "delUnpush");
  EXPECT_EQ(get.topic, "qryUnpush");
  for (const auto* package : {&set, &unset, &get}) {
    EXPECT_EQ(package->target_id, "");
    EXPECT_EQ(package->timeout, Millis{4'321});
    EXPECT_EQ(package->cancel_id, 0u);
    EXPECT_EQ(package->header.qos, VmspQos::QosAtLastOnce);
  }
  // Neither call takes a setting, yet the body is not empty: field 1 is sent with 0.
  EXPECT_EQ(test::decode_raw(unset.request->get_pb_data()), "1: 0\n");
  EXPECT_EQ(test::decode_raw(get.request->get_pb_data()), "1: 0\n");

  // The kind picks the topic alone; the body has the same form for all three, with the switch sent
  // as the text "0" or "1" and not as a number.
  const struct {
    PushSettingKind kind;
    bool on;
    const char* topic;
    const char* body;
  } pushes[] = {
      {PushSettingKind::ContentShow, false, "setPushSwit", "1: 7\n2: \"0\"\n"},
      {PushSettingKind::Receive, true, "setMobPushSwit", "1: 7\n2: \"1\"\n"},
      {PushSettingKind::Language, true, "setLan", "1: 7\n2: \"1\"\n"},
  };
  for (const auto& p : pushes) {
    SCOPED_TRACE(p.topic);
    // The 7 passed here comes back as field 1 of each expected body.
    const auto package = builder.build_push_setting(p.kind, p.on, 7, [](Result<void>) {});
    EXPECT_EQ(package.topic, p.topic);
    EXPECT_EQ(package.request->get_method(), p.topic);
    EXPECT_EQ(package.target_id, "");
    EXPECT_EQ(package.timeout, Millis{4'321});
    EXPECT_EQ(package.header.qos, VmspQos::QosAtLastOnce);
    EXPECT_EQ(test::decode_raw(package.request->get_pb_data()), p.body);
  }
}

// The payload is the digest, the two texts with their lengths, the message
// id and the body; it must fit a frame.
TEST(RtcSignalingFits, EachTextAWireStringAndThePayloadAFrame) {
  // 65'535 is the most a two-byte length can state; one character more cannot be written.
  const std::string longest(65'535, 'x');
  const std::string too_long(65'536, 'x');
  // What surrounds the body when method and room are one character each: the digest, 2 + 1 bytes
  // for each text, and 2 for the message id. A body of kMaxRemainingLength - fixed then fills the
  // frame exactly.
  const std::size_t fixed = kVmspDigestSize + 2 + 1 + 2 + 1 + 2;
  // The last row guards the arithmetic: adding the fixed part to the largest size_t would wrap
  // round to a small sum that seems to fit.
  const struct {
    const char* name;
    std::string_view method;
    std::string_view room;
    std::size_t body;
    bool fits;
  } cases[] = {
      {"empty", "", "", 0, true},
      {"longest texts", longest, longest, 0, true},
      {"method too long", too_long, "r", 0, false},
      {"room too long", "m", too_long, 0, false},
      {"largest body", "m", "r", kMaxRemainingLength - fixed, true},
      {"body one byte over", "m", "r", kMaxRemainingLength - fixed + 1, false},
      {"body beyond any frame", "m", "r", std::numeric_limits<std::size_t>::max(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtc_signaling_fits(c.method, c.room, c.body), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace vlim
