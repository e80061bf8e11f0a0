/*
 * Checks how a connection status answers each requested change, and how an EngineError becomes the
 * reason for a disconnect. A change has three visible results, the returned value, the status
 * afterwards and the developer log records, and the table test checks them together for each pair.
 * The recorder is shared, so records are taken after each step to tie them to the call that wrote
 * them. The other tests follow a disconnect reason through several changes, compare the two text
 * forms, and match the error mapping with its records.
 */
#include "engine/src/engine_def/connection_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using CS = ConnectionStatus;
using DE = DisconnectError;

// Accept returns and stores the requested status. Keep also succeeds, but returns and stores the
// current one. The two refusals return an error and differ in whether a record is written.
// Impossible is a refusal too, with a record of another form that names both statuses; its error
// code is not compared.
enum class Outcome { Accept, Keep, RefuseLogged, RefuseQuiet, Impossible };

struct Cell {
  CS current;
  CS requested;
  Outcome outcome;
  // Only the two Refuse outcomes read this. Rows with Accept, Keep or Impossible leave the
  // default, which says nothing about the result they expect.
  EngineError error = EngineError::Success;  // for refusals
};

// Two different reasons are needed to show that a disconnected status refuses a second disconnect
// both for the same reason and for another one.
const CS kKicked = CS::disconnected(DE::UserKicked);
const CS kExpired = CS::disconnected(DE::TokenExpired);

// Five kinds give 25 ordered pairs. The pair from Disconnected to Disconnected appears twice, once
// with equal and once with different reasons, which makes 26 rows. A new kind needs a row against
// each existing kind, in both directions.
std::vector<Cell> table() {
  const auto A = Outcome::Accept;
  const auto I = Outcome::Impossible;
  const auto L = Outcome::RefuseLogged;
  return {
      {CS::idle(), CS::idle(), A},
      {CS::idle(), CS::connecting(), A},
      {CS::idle(), CS::connected(), I},
      {CS::idle(), CS::disconnecting(), L, EngineError::ConnectionClosed},
      {CS::idle(), kKicked, A},
      {CS::connecting(), CS::idle(), A},
      {CS::connecting(), CS::connecting(), I},
      {CS::connecting(), CS::connected(), A},
      {CS::connecting(), CS::disconnecting(), A},
      {CS::connecting(), kKicked, A},
      {CS::connected(), CS::idle(), A},
      {CS::connected(), CS::connecting(), Outcome::RefuseQuiet, EngineError::ConnectionExists},
      {CS::connected(), CS::connected(), I},
      {CS::connected(), CS::disconnecting(), A},
      {CS::connected(), kKicked, A},
      {CS::disconnecting(), CS::idle(), A},
      {CS::disconnecting(), CS::connecting(), A},
      {CS::disconnecting(), CS::connected(), I},
      {CS::disconnecting(), CS::disconnecting(), L, EngineError::ConnectionClosing},
      {CS::disconnecting(), kKicked, A},
      {kKicked, CS::idle(), Outcome::Keep},
      {kKicked, CS::connecting(), A},
      {kKicked, CS::connected(), L, EngineError::ConnectionClosed},
      {kKicked, CS::disconnecting(), L, EngineError::ConnectionClosed},
      {kExpired, kExpired, L, EngineError::ConnectionClosed},  // same reason
      {kExpired, kKicked, L, EngineError::ConnectionClosed},   // other reason
  };
}

TEST(ConnectionStatus, TransitionTableWithItsRecords) {
  auto& recorder = test::DevLogRecorder::install();
  for (const Cell& cell : table()) {
    SCOPED_TRACE(cell.current.debug() + " -> " + cell.requested.debug());
    // The change is made on a copy, so cell.current still holds the starting value for the
    // comparisons below.
    CS status = cell.current;
    const auto result = status.trans(cell.requested);
    // Taken in each pass and before the switch, so the count of one record below refers to this
    // change alone.
    const auto records = recorder.take();
    switch (cell.outcome) {
      case Outcome::Accept:
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, cell.requested);
        EXPECT_EQ(status, cell.requested);
        EXPECT_TRUE(records.empty());
        break;
      case Outcome::Keep:
        ASSERT_TRUE(result.has_value());
        // A disconnected status asked to become Idle reports success, so a caller must read the
        // returned value to learn that the reason is still held.
        EXPECT_EQ(*result, cell.current);  // the held status, not the requested one
        EXPECT_EQ(status, cell.current);
        EXPECT_TRUE(records.empty());
        break;
      case Outcome::RefuseQuiet:
      case Outcome::RefuseLogged: {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), cell.error);
        EXPECT_EQ(status, cell.current);
        // Asking a connected status to connect again is the one row that refuses without a record;
        // its error is still checked above.
        if (cell.outcome == Outcome::RefuseQuiet) {
          EXPECT_TRUE(records.empty());
          break;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 1);
        const std::string prefix = "Error: " + std::string(cell.error.name()) + ", ";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. For a refusal with ConnectionClosed the text must begin "Error: ConnectionClosed,
        // ".
        EXPECT_EQ(records[0].text.rfind(prefix, 0), 0u) << records[0].text;
        // Something must follow the prefix, but its content is left open.
        EXPECT_GT(records[0].text.size(), prefix.size());
        break;
      }
      case Outcome::Impossible: {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(status, cell.current);
        ASSERT_EQ(records.size(), 1u);
        // Built from debug(), which includes a disconnect reason. Connecting to Connecting gives
        // "trans_unreachable_test error , from: Connecting,to: Connecting, -- "; whatever follows
        // the dashes is not compared.
        const std::string prefix = "trans_unreachable_test error , from: " + cell.current.debug() +
                                   ",to: " + cell.requested.debug() + ", -- ";
        EXPECT_EQ(records[0].text.rfind(prefix, 0), 0u) << records[0].text;
        break;
      }
    }
  }
}

TEST(ConnectionStatus, ReasonStaysUntilANewConnect) {
  test::DevLogRecorder::install();
  CS status = CS::connected();
  ASSERT_TRUE(status.trans(kExpired).has_value());
  // Idle is answered with the held status, so TokenExpired survives this step and the refused kick
  // after it. Only the change to Connecting replaces it.
  ASSERT_EQ(status.trans(CS::idle()), kExpired);
  EXPECT_FALSE(status.trans(kKicked).has_value());
  EXPECT_EQ(status.reason(), DE::TokenExpired);
  ASSERT_EQ(status.trans(CS::connecting()), CS::connecting());
  EXPECT_EQ(status.kind(), CS::Kind::Connecting);
}

TEST(ConnectionStatus, TextForms) {
  const CS logout = CS::disconnected(DE::UserLogout);
  // Formatting gives the kind alone, while debug() adds the reason in brackets. Code that must
  // tell two disconnects apart needs debug(), reason() or equality.
  EXPECT_EQ(fmt::format("{}", logout), "Disconnected");
  EXPECT_EQ(logout.debug(), "Disconnected(UserLogout)");
  EXPECT_EQ(CS::connecting().debug(), "Connecting");
  EXPECT_NE(CS::disconnected(DE::UserKicked), CS::disconnected(DE::UserBlocked));
}

// Several engine errors share one reason: SocketSendTimeout and ConnectionTimeout both give
// ConnectionTimeout. NotSupportedYet maps to itself without a warning, whereas ConnectRedirect and
// Success reach the same reason as unexpected input and are warned about.
TEST(DisconnectError, FromEngineErrorWithItsRecords) {
  auto& recorder = test::DevLogRecorder::install();
  const struct {
    EngineError error;
    DisconnectError expected;
    bool warned;
  } cases[] = {
      {EngineError::ConnectIllegalProtocolVersion, DE::IllegalProtocolVersion, false},
      {EngineError::ConnectIdReject, DE::IdReject, false},
      {EngineError::ConnectPlatformUnavailable, DE::PlatformUnavailable, false},
      {EngineError::NaviRespTokenIncorrect, DE::TokenIncorrect, false},
      {EngineError::ConnectTokenIncorrect, DE::TokenIncorrect, false},
      {EngineError::ConnectNotAuthorized, DE::NotAuthorized, false},
      {EngineError::ConnectPackageNameInvalid, DE::PackageNameInvalid, false},
      {EngineError::ConnectAppBlockOrDelete, DE::AppBlockOrDelete, false},
      {EngineError::ConnectDeviceError, DE::DeviceError, false},
      {EngineError::ConnectHostnameError, DE::HostnameError, false},
      {EngineError::ConnectOtherDeviceLogin, DE::OtherDeviceLogin, false},
      {EngineError::ConnectConcurrentLimitError, DE::ConcurrentLimitError, false},
      {EngineError::ConnectClusterError, DE::ClusterError, false},
      {EngineError::ConnectAppAuthFailed, DE::AppAuthFailed, false},
      {EngineError::ConnectOneTimePasswordUsed, DE::OneTimePasswordUsed, false},
      {EngineError::ConnectPlatformError, DE::PlatformError, false},
      {EngineError::DisconnectUserKicked, DE::UserKicked, false},
      {EngineError::ConnectUserBlocked, DE::UserBlocked, false},
      {EngineError::DisconnectUserBlocked, DE::UserBlocked, false},
      {EngineError::DisconnectUserLogout, DE::UserLogout, false},
      {EngineError::ConnectTokenExpired, DE::TokenExpired, false},
      {EngineError::ConnectUserDeleteAccount, DE::UserDeleteAccount, false},
      {EngineError::DatabaseOpenFailed, DE::DatabaseOpenFailed, false},
      {EngineError::SocketSendTimeout, DE::ConnectionTimeout, false},
      {EngineError::ConnectionTimeout, DE::ConnectionTimeout, false},
      {EngineError::NotSupportedYet, DE::NotSupportedYet, false},
      {EngineError::ConnectRedirect, DE::NotSupportedYet, true},
      {EngineError::Success, DE::NotSupportedYet, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.name());
    EXPECT_EQ(DisconnectError::from(c.error), c.expected);
    const std::string name(c.error.name());
    // Each conversion writes a level 1 record, and an unexpected error adds one at level 2 after
    // it. Whole records are compared in order, so the spelling of both texts counts.
    std::vector<test::DevLogRecord> expected = {{1, "form EngineError: " + name}};
    if (c.warned) expected.push_back({2, "from unexpect EngineError: " + name});
    EXPECT_EQ(recorder.take(), expected);
  }
}

}  // namespace
}  // namespace vlim
