/*
 * Drives the chatroom state machine through trans_to and compares each answer with a table written
 * out by hand. The 64 pairs start from fresh sample values, so no pair depends on the one before
 * it. The other tests cover what the table leaves out: a repeated Joined brings a new payload, the
 * text form drops a payload that equality counts, and the numbers in a join answer unpack into
 * separate flags.
 */
#include "engine/src/engine_def/chatroom_status.h"

#include <gtest/gtest.h>

#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using CR = ChatroomStatus;
using K = CR::Kind;

CR sample(K kind) {
  switch (kind) {
    case K::Idle: return CR::idle();
    case K::Joining: return CR::joining();
    case K::Joined: return CR::joined({.create_time = 5, .member_count = 2});
    case K::JoinFailed: return CR::join_failed(EngineError::ChatroomIsFull);
    case K::Leaving: return CR::leaving();
    case K::Left: return CR::left();
    case K::LeaveFailed: return CR::leave_failed(EngineError::ConnectionClosed);
    case K::Destroy: return CR::destroy(3);
  }
  // The switch has no default, so only a value outside the eight kinds gets here; the loops below
  // cast 0 to 7.
  return CR::idle();
}

TEST(ChatroomStatus, TransitionTableExhaustively) {
  // Rows: current; columns: requested, both Idle..Destroy. 1 = accepted.
  const int expected[8][8] = {
      {1, 1, 1, 1, 1, 1, 1, 1},  // Idle
      {1, 1, 1, 1, 0, 0, 0, 1},  // Joining
      {1, 1, 1, 1, 1, 0, 0, 1},  // Joined
      {1, 1, 0, 1, 1, 0, 0, 1},  // JoinFailed
      {1, 0, 0, 0, 1, 1, 1, 1},  // Leaving
      {1, 1, 0, 0, 1, 1, 0, 1},  // Left
      {1, 1, 0, 0, 1, 0, 1, 1},  // LeaveFailed
      {1, 1, 1, 1, 1, 1, 1, 1},  // Destroy
  };
  auto& recorder = test::DevLogRecorder::install();
  for (int from = 0; from < 8; ++from) {
    for (int to = 0; to < 8; ++to) {
      // The cast ties the table's rows and columns to the numeric order of Kind, so reordering its
      // enumerators shifts the expectations.
      const CR current = sample(static_cast<K>(from));
      const CR requested = sample(static_cast<K>(to));
      SCOPED_TRACE(fmt::format("{} -> {}", current, requested));
      CR status = current;
      const bool accepted = status.trans_to(requested);
      EXPECT_EQ(accepted, expected[from][to] == 1);
      // On the diagonal both samples are equal, so there only the check of the returned bool tells
      // acceptance from refusal.
      EXPECT_EQ(status, accepted ? requested : current);  // payload included
    }
  }
  EXPECT_TRUE(recorder.take().empty());  // refusals write nothing
}

TEST(ChatroomStatus, RepeatedJoinedReplacesThePayload) {
  CR status = CR::joined({.member_count = 1});
  ASSERT_TRUE(status.trans_to(CR::joined({.member_count = 9, .whitelist_flag = true})));
  EXPECT_EQ(status.joined_info()->member_count, 9);
  EXPECT_TRUE(status.joined_info()->whitelist_flag);

  CR failed = CR::join_failed(EngineError::ChatroomKicked);
  // The refusal must leave the old error readable and must not create an empty joined payload.
  EXPECT_FALSE(failed.trans_to(CR::joined({})));
  EXPECT_EQ(failed.error(), EngineError::ChatroomKicked);
  EXPECT_EQ(failed.joined_info(), std::nullopt);
}

TEST(ChatroomStatus, TextFormsAndJoinedInfoBits) {
  EXPECT_EQ(fmt::format("{}", CR::destroy(3)), "Destroy");
  EXPECT_EQ(fmt::format("{}", CR::join_failed(EngineError::ChatroomIsFull)), "JoinFailed");
  EXPECT_EQ(CR::destroy(0), CR::destroy(0));
  EXPECT_NE(CR::destroy(0), CR::destroy(3));

  // 5 is binary 101, so the first and third flags are set and the second is not; the last flag
  // follows the fourth argument, false for 2 and true for 1.
  const auto five = ChatroomJoinedInfo::from_answer(7, 3, 5, 2);
  EXPECT_EQ(five, (ChatroomJoinedInfo{7, 3, true, false, true, false}));
  // 8 sets only the fourth bit, which none of the three flags reads.
  const auto eight = ChatroomJoinedInfo::from_answer(0, 0, 8, 1);
  EXPECT_EQ(eight, (ChatroomJoinedInfo{0, 0, false, false, false, true}));
}

}  // namespace
}  // namespace vlim
