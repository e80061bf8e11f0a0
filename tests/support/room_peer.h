#pragma once
// The server side of the chat-room operations: "joinChrm", "joinChrmR",
// "exitChrm", "queryChrmI", "chrmPull" and "pullKV". Every body is checked
// as a strict server reads it (a body it would refuse fails the test), and
// each is answered with a success unless the test scripts another answer:
// a join with session "s-<room>", a quit with no body, an info with no
// member, a pull with an empty page at its own time, a key/value sync with
// no entry.

#include <gtest/gtest.h>

#include <functional>

#include "engine/proto/vmsp_msg.pb.h"
#include "tests/support/pb_body.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::test {

class RoomPeer {
 public:
  // Scripts that replace the default answer; set them before the query
  // they answer is sent.
  AnswerScript join;
  AnswerScript quit;
  AnswerScript info;
  AnswerScript pull;
  AnswerScript kv;

  // Answers the six topics on `server` from now on (each script reads this
  // peer, which must outlive the server's use of it).
  void install(VmspTestServer& server) {
    server.on_query("joinChrm", join_script());
    server.on_query("joinChrmR", join_script());
    server.on_query("exitChrm", quit_script());
    server.on_query("queryChrmI", info_script());
    server.on_query("chrmPull", pull_script());
    server.on_query("pullKV", kv_script());
  }

  AnswerScript join_script() {
    return [this](const ReceivedFrame& frame) {
      const auto body = strict<pb::PbJoinChatroomRequest>(frame);
      EXPECT_EQ(body.room_mode(), 0);
      if (join) return join(frame);
      return joined(frame);
    };
  }
  // The default answer to a join: success, session "s-<room>".
  static Answer joined(const ReceivedFrame& frame) {
    pb::PbJoinChatroomResponse answer;
    answer.set_place_holder(0);
    answer.set_session_id("s-" + frame.target_id);
    return Answer{.body = body_of(answer)};
  }
  AnswerScript quit_script() {
    return [this](const ReceivedFrame& frame) {
      (void)strict<pb::PbQuitChatroomRequest>(frame);
      if (quit) return quit(frame);
      return Answer{};
    };
  }
  AnswerScript info_script() {
    return [this](const ReceivedFrame& frame) {
      (void)strict<pb::PbGetChatroomInfoRequest>(frame);
      if (info) return info(frame);
      return Answer{.body = body_of(pb::PbGetChatroomInfoResponse{})};
    };
  }
  AnswerScript pull_script() {
    return [this](const ReceivedFrame& frame) {
      const auto body = strict<pb::PbPullChatroomMessageRequest>(frame);
      if (pull) return pull(frame);
      pb::PbPullMessageResponse page;
      page.set_recv_time(body.pull_time());
      return Answer{.body = body_of(page)};
    };
  }
  AnswerScript kv_script() {
    return [this](const ReceivedFrame& frame) {
      (void)strict<pb::PbChatroomGetKvRequest>(frame);
      if (kv) return kv(frame);
      return Answer{.body = body_of(pb::PbChatroomGetKvResponse{})};
    };
  }

  // The body of a query as the server reads it; one that misses a required
  // field or cannot be read fails the test.
  template <class M>
  static M strict(const ReceivedFrame& frame) {
    M body;
    EXPECT_TRUE(body.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())))
        << frame.topic << " body refused";
    return body;
  }
};

}  // namespace vlim::test
