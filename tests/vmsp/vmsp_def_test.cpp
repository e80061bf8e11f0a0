/*
 * Converts raw 16-bit acknowledgement codes and mode numbers into enums and checks both the
 * resulting names and what the conversion logs. The two table tests take a log mark, convert one
 * code and read back the records added since, so a case sees only its own output. The last test
 * feeds the text functions values cast straight to the enum, bypassing the conversions.
 */
#include "engine/src/vmsp/vmsp_def.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/vmsp/dev_log_recorder.h"

namespace vlim {
namespace {

// The name member views a string literal, so a case can be copied freely without owning its text.
struct WireCase {
  std::uint16_t wire;
  std::string_view name;
  std::optional<std::string> record;  // expected error record, if any
};

TEST(VmspDef, ConnectAckCodeFromWire) {
  const WireCase cases[] = {
      {0, "Success", std::nullopt},
      {9, "UserBlocked", std::nullopt},
      {10, "TokenExpire", std::nullopt},
      {19, "UserDeleteAccount", std::nullopt},
      {20, "NotSupportedYet", "meet unsupported ConnectAckCode: 20"},
      {25, "NotSupportedYet", "meet unsupported ConnectAckCode: 25"},
      {0xFFFE, "NotSupportedYet", "meet unsupported ConnectAckCode: 65534"},
      {0xFFFF, "NotSupportedYet", std::nullopt},
  };
  // The recorder is shared by the whole process, which is why the loop compares against a mark
  // instead of expecting an empty log.
  auto& log = test::DevLogRecorder::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto mark = log.mark();
    const auto code = connect_ack_code_from_wire(c.wire);
    EXPECT_EQ(to_text(code), c.name);
    EXPECT_EQ(to_debug(code), c.name);
    const auto records = log.since(mark);
    if (c.record) {
      // Must be fatal: the lines below index records[0], which would be out of bounds if nothing
      // had been logged.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].first, 1);
      EXPECT_EQ(records[0].second, *c.record);
    } else {
      // 65535 lands here although it maps to NotSupportedYet, while 65534 gives the same name and
      // one record.
      EXPECT_TRUE(records.empty());
    }
  }
  // Known codes keep their wire number as the enum value.
  EXPECT_EQ(static_cast<int>(connect_ack_code_from_wire(13)), 13);
}

TEST(VmspDef, DisconnectAckCodeFromWire) {
  const WireCase cases[] = {
      {1, "UserKicked", std::nullopt},
      {2, "UserBlocked", std::nullopt},
      {4, "UserLogout", std::nullopt},
      {6, "Redirect", std::nullopt},
      {7, "TokenExpired", std::nullopt},
      {8, "IllegalProtocolVersion", std::nullopt},
      {9, "UserDeleteAccount", std::nullopt},
      {0, "NotSupportedYet", "DisconnectAckCode: NotSupported code: 0"},
      {3, "NotSupportedYet", "DisconnectAckCode: NotSupported code: 3"},
      {5, "NotSupportedYet", "DisconnectAckCode: NotSupported code: 5"},
      {10, "NotSupportedYet", "DisconnectAckCode: NotSupported code: 10"},
      {65534, "NotSupportedYet", "DisconnectAckCode: NotSupported code: 65534"},
      {65535, "NotSupportedYet", std::nullopt},
  };
  auto& log = test::DevLogRecorder::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto mark = log.mark();
    const auto code = disconnect_ack_code_from_wire(c.wire);
    EXPECT_EQ(to_debug(code), c.name);
    const auto records = log.since(mark);
    if (c.record) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].first, 1);
      EXPECT_EQ(records[0].second, *c.record);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(VmspDef, TextFormsOfUnnamedValues) {
  EXPECT_EQ(to_text(static_cast<ConnectAckCode>(42)), "NotSupportedYet");
  EXPECT_EQ(to_text(static_cast<DisconnectAckCode>(3)), "NotSupportedYet");
  EXPECT_EQ(to_text(DisconnectMode::KeepPush), "KeepPush");
  EXPECT_EQ(to_text(DisconnectMode::NoPush), "NoPush");
  EXPECT_EQ(to_text(static_cast<DisconnectMode>(0)), "NoPush");
  EXPECT_EQ(disconnect_mode_from(2), DisconnectMode::KeepPush);
  EXPECT_EQ(disconnect_mode_from(4), DisconnectMode::NoPush);
  // 258 is 0x0102, whose low byte is 2. Narrowing to eight bits before the comparison would turn
  // it into KeepPush.
  EXPECT_EQ(disconnect_mode_from(258), DisconnectMode::NoPush);
}

}  // namespace
}  // namespace vlim
