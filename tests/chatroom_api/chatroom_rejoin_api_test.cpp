// A joined chat room across a lost link, and the host's status listener
// that holds its report while other rooms go on, through the handle against
// a real connected engine and the test servers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/chatroom_api/chatroom_membership_util.h"

namespace vlim::test {
namespace {

using RoomStrings = std::vector<std::string>;

const std::string kLinkRoom = "room-a";

class ChatroomRejoinApi : public ChatroomMembership {};

TEST_F(ChatroomRejoinApi, ARoomJoinedBeforeTheServerClosedTheLinkIsJoinedAgain) {
  ASSERT_TRUE(join(kLinkRoom, 10));
  ASSERT_TRUE(testing::wait_until([&] { return !queries("chrmPull").empty(); }));
  // What the room stored during its stay stays across the loss.
  store_room_data(kLinkRoom);
  const int first = queries("joinChrm")[0].connection;

  vmsp.close(first);
  EXPECT_EQ(statuses_of(kLinkRoom, 5),
            (RoomStrings{kLinkRoom + " Joining", kLinkRoom + " Joined",
                         kLinkRoom + " JoinFailed ConnectionClosed", kLinkRoom + " Joining",
                         kLinkRoom + " Joined"}));
  const auto joins = queries("joinChrm");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_GT(joins[1].connection, first);
  EXPECT_EQ(joins[1].target_id, kLinkRoom);
  // A rejoin keeps the stored data and pulls again with the room's count.
  EXPECT_TRUE(conversation_stored(kLinkRoom));
  EXPECT_TRUE(kv_stored(kLinkRoom));
  ASSERT_TRUE(testing::wait_until([&] {
    const auto pulls = queries("chrmPull");
    return !pulls.empty() && pulls.back().connection == joins[1].connection;
  }));
  const auto pull = RoomPeer::strict<pb::PbPullChatroomMessageRequest>(queries("chrmPull").back());
  EXPECT_EQ(pull.msg_count(), 10);
  // One R record: the rejoin has no caller.
  EXPECT_EQ(contents("P-join_chatroom-R").size(), 1u);
}

// The listener stops at its third report (the replay's Joining of the room's
// second join) until the test lets it go.
class HeldListener {
 public:
  void hear(const std::string& report) {
    std::unique_lock lock(mutex_);
    heard_.push_back(report);
    changed_.notify_all();
    if (heard_.size() != 3) return;
    if (!changed_.wait_for(lock, testing::kDeadline, [&] { return released_; })) {
      ADD_FAILURE() << "the listener was never let go";
    }
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kDeadline, [&] { return heard_.size() >= 3; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool wait_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kDeadline, [&] { return heard_.size() >= count; });
  }
  RoomStrings of(const std::string& room) {
    std::lock_guard lock(mutex_);
    RoomStrings out;
    for (const auto& h : heard_) {
      if (h.rfind(room + " ", 0) == 0) out.push_back(h);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  RoomStrings heard_;
  bool released_ = false;
};

TEST_F(ChatroomRejoinApi, AListenerHoldingAReportHoldsUpNoRoom) {
  auto listener = std::make_shared<HeldListener>();
  ASSERT_TRUE(
      engine().set_chatroom_status_listener([listener](std::string room, ChatroomStatus status) {
        listener->hear(status_text(room, status));
      }));
  hold_joins();
  OneResult<Joined> first;
  OneResult<Joined> second;
  join(kLinkRoom, first);
  ASSERT_TRUE(gate.wait_entered());
  join(kLinkRoom, second);
  ASSERT_TRUE(testing::wait_until([&] { return parked(kLinkRoom) == RoomStrings{"joinChrm"}; }));
  gate.open();
  // The first answer's replay sends the parked join; its report holds the
  // listener.
  ASSERT_TRUE(listener->wait_held());

  // Another room's join goes out and completes meanwhile.
  EXPECT_TRUE(join("room-b"));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  listener->release();
  ASSERT_TRUE(listener->wait_count(6));
  // Each room's reports in the order of its changes.
  EXPECT_EQ(listener->of(kLinkRoom), (RoomStrings{kLinkRoom + " Joining", kLinkRoom + " Joined",
                                                  kLinkRoom + " Joining", kLinkRoom + " Joined"}));
  EXPECT_EQ(listener->of("room-b"), (RoomStrings{"room-b Joining", "room-b Joined"}));
  ASSERT_TRUE(engine().set_chatroom_status_listener(std::nullopt));
}

}  // namespace
}  // namespace vlim::test
