// Cleaning a conversation's history and deleting messages on the server,
// against the strict test server with the user's encrypted database: the
// topics and bodies sent, and when the local copies go.
#include <gtest/gtest.h>

#include <map>

#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/request/request_builder.h"

#include "tests/request/message_peer_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

using Done = Outcomes<void>;

// Topic and target of every package, whatever the type; no server needed.
TEST(RemoteDeleteBuilders, TopicsAndTargets) {
  const Timeouts timeouts;
  const RequestBuilder builder(timeouts);
  const auto pull = [&](ConversationType type) {
    return builder.build_pull_history_message(type, "t", "", 0, 1, 0, false, nullptr);
  };
  const auto clean = [&](ConversationType type) {
    return builder.build_clean_history_message(type, "t", "", 0, nullptr);
  };
  const auto remove = [&](ConversationType type) {
    return builder.build_delete_remote_message(type, "t", "", {}, false);
  };
  const struct {
    VmspQuery package;
    std::string topic;
    std::string target;
  } cases[] = {
      {pull(ConversationType::Group), "qryGMsg", "t"},
      {pull(ConversationType::PushService), "qryPMsg", "t"},
      {pull(ConversationType::not_supported_yet(99)), "qryPMsg", "t"},
      {clean(ConversationType::Private), "cleanPMsg", "t"},
      {clean(ConversationType::UltraGroup), "cleanGMsg", "t"},
      {clean(ConversationType::Chatroom), "", "t"},
      {clean(ConversationType::AppPublicService), "", "t"},
      {remove(ConversationType::Private), "delMsg", ""},
      {remove(ConversationType::UltraGroup), "delUgMsg", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.package.topic, c.topic);
    EXPECT_EQ(c.package.request->get_method(), c.topic);
    EXPECT_EQ(c.package.target_id, c.target) << c.topic;
    EXPECT_EQ(c.package.request->get_qos(), 1) << c.topic;
  }
}

class RemoteDelete : public ::testing::Test {
 protected:
  MessagePeer peer;
  Done done;
};

// A clean leaves the local messages alone and hands on the server's
// status; a type without a clean topic goes out on the empty topic.
TEST_F(RemoteDelete, CleanHandsOnTheStatus) {
  peer.store({text_of("kept", 10)});
  // The empty topic's answer is the server's answer to every topic without
  // one of its own.
  peer.fx.server.on_query("", Answer{.status = 20607});
  peer.fx.server.on_query("cleanPMsg", Answer{});
  peer.send(peer.builder().build_clean_history_message(ConversationType::Private, "bob", "", 100,
                                                       done.callback("private")));
  peer.send(peer.builder().build_clean_history_message(ConversationType::Chatroom, "room", "c", 100,
                                                       done.callback("chat room")));
  EXPECT_TRUE(done.got_once("private", {}));
  EXPECT_TRUE(done.got_once("chat room", std::unexpected(EngineError::RequestOverFrequency)));
  EXPECT_EQ(peer.rows_of("kept"), 1);

  const auto sent = peer.frames("cleanPMsg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target_id, "bob");
  EXPECT_EQ(decode_raw(sent[0].body), "1: \"bob\"\n2: 100\n3: 1\n4: \"\"\n");
  const auto empty_topic = peer.frames("");
  ASSERT_EQ(empty_topic.size(), 1u);
  EXPECT_EQ(decode_raw(empty_topic[0].body), "1: \"room\"\n2: 100\n3: 4\n4: \"c\"\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// Each message is named by its uid (present and empty for one never sent),
// its sent time and whether it was received; an empty list still goes out.
TEST_F(RemoteDelete, BodyNamesEachMessage) {
  auto never_sent = text_of("", 7, MessageDirection::Send);
  peer.send(peer.builder().build_delete_remote_message(
      ConversationType::Private, "bob", "",
      {text_of("r1", 10), text_of("s1", 20, MessageDirection::Send), never_sent}, false,
      done.callback("three")));
  peer.send(peer.builder().build_delete_remote_message(ConversationType::UltraGroup, "ug", "ch", {},
                                                       false, done.callback("none")));
  EXPECT_TRUE(done.got_once("three", {}));
  EXPECT_TRUE(done.got_once("none", {}));

  const auto private_deletes = peer.frames("delMsg");
  ASSERT_EQ(private_deletes.size(), 1u);
  EXPECT_EQ(private_deletes[0].target_id, "");
  EXPECT_EQ(decode_raw(private_deletes[0].body),
            "1: 1\n2: \"bob\"\n"
            "3 {\n  1: \"r1\"\n  2: 10\n  3: 1\n}\n"
            "3 {\n  1: \"s1\"\n  2: 20\n  3: 0\n}\n"
            "3 {\n  1: \"\"\n  2: 7\n  3: 0\n}\n"
            "4: \"\"\n");
  const auto ultra_group = peer.frames("delUgMsg");
  ASSERT_EQ(ultra_group.size(), 1u);
  EXPECT_EQ(decode_raw(ultra_group[0].body), "1: 10\n2: \"ug\"\n4: \"ch\"\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// The local copies go only when the flag is set and the server accepted.
TEST_F(RemoteDelete, LocalCopiesGoOnlyAfterAnAcceptedDelete) {
  const std::map<std::string, Answer> answers = {
      {"refused", Answer{.status = 20607}},
      {"kept", Answer{}},
      {"deleted", Answer{}},
  };
  peer.fx.server.on_query("delMsg", [answers](const ReceivedFrame& frame) {
    return answers.at(read_body<pb::PbDeleteMessageRequest>(frame).delete_msg_list(0).msg_uid());
  });
  const struct {
    std::string uid;
    bool delete_local;
    Result<void> expected;
    std::int64_t rows_after;
  } cases[] = {
      {"refused", true, std::unexpected(EngineError::RequestOverFrequency), 1},
      {"kept", false, {}, 1},
      {"deleted", true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    peer.store({text_of(c.uid, 10), text_of(c.uid + "-other", 11)});
    peer.send(peer.builder().build_delete_remote_message(ConversationType::Private, "bob", "",
                                                         {text_of(c.uid, 10)}, c.delete_local,
                                                         done.callback(c.uid)));
    EXPECT_TRUE(done.got_once(c.uid, c.expected));
    EXPECT_EQ(peer.rows_of(c.uid), c.rows_after);
    EXPECT_EQ(peer.rows_of(c.uid + "-other"), 1);
  }
  EXPECT_TRUE(peer.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
