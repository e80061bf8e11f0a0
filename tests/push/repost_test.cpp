// Reposts (the account's own messages sent from another device) and the
// server's acknowledgement of those it pushes with the dup flag, against the
// strict test server with an encrypted user database.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "tests/offline_pull/pull_support.h"

namespace vlim::test {
namespace {

// A PublishAck with the dup flag: the acknowledgement of a repost.
constexpr std::uint8_t kRepostAckHeader = (frame_type::kPublishAck << 4) | 0x08;
// The server's time of an acknowledged repost: seconds and milliseconds.
constexpr std::int64_t kAckT = 1'700'000'200'123;

pb::PbPostMessageRequest post(std::int64_t cuid, std::string object_name = "VL:TxtMsg",
                              std::int32_t flag = 0) {
  pb::PbPostMessageRequest p;
  p.set_msg_flag(flag);
  p.set_object_name(std::move(object_name));
  p.set_msg_content(R"({"content":"hi"})");
  if (cuid != 0) p.set_msg_cuid(cuid);
  return p;
}

class Reposts : public ::testing::Test, public PullFixture {
 protected:
  Reposts() {
    publish_handler::install_push_dispatch(*fx.engine);
    fx.pull().offline_finished = true;
  }

  void repost(std::string topic, const pb::PbPostMessageRequest& body, std::uint16_t id = 1,
              bool dup = false, std::string target = "g1") {
    fx.server.push(Push{.topic = std::move(topic),
                        .target_id = std::move(target),
                        .message_id = id,
                        .body = body_of(body),
                        .dup = dup});
    settle();
  }
  // The server's acknowledgement of the repost under `id`: time `time`
  // (milliseconds), UID `uid`.
  void repost_ack(std::uint16_t id, std::int64_t time, std::string uid) {
    const Answer ack{.seconds = static_cast<std::uint32_t>(time / 1000),
                     .millis = static_cast<std::uint16_t>(time % 1000),
                     .msg_uid = std::move(uid)};
    fx.server.send_frame(kRepostAckHeader, publish_ack_payload(id, ack));
    settle();
  }
  // A marker push after everything sent so far: once it is handled, so is
  // every package before it.
  void settle() {
    const std::string marker = "mark" + std::to_string(++markers_) + ".";
    fx.server.push(Push{.topic = marker, .message_id = 60'000, .qos = 0});
    ASSERT_TRUE(fx.logs->wait_for("P-publish_handler-S", "handle_repost_msg: " + marker));
  }
  std::size_t tagged(std::string_view tag) {
    std::size_t n = 0;
    for (const auto& r : fx.logs->all()) n += r.tag == tag;
    return n;
  }
  std::size_t ack_records() {
    std::size_t n = 0;
    for (const auto& r : fx.logs->all()) {
      n += r.content.find("handle_repost_ack: seq=") != std::string::npos;
    }
    return n;
  }
  // The stored message with client uid `cuid`.
  std::optional<MessageBox> stored_by_cuid(std::int64_t cuid) {
    std::optional<MessageBox> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t c,
                      std::optional<MessageBox>& o) -> asio::awaitable<void> {
      auto found = co_await e->db_agent().for_host_call().get_exist_message_by_cuids({c}, true);
      if (!found || found->empty()) co_return;
      auto got = co_await e->db_agent().for_host_call().get_message_by_id(found->front().id);
      if (got) o = std::move(*got);
    }(fx.engine, cuid, out));
    return out;
  }
  // The user's own stored message with client uid `cuid` in group `group`.
  std::optional<MessageBox> own_in_group(std::string group, std::int64_t cuid) {
    std::optional<MessageBox> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string g, std::int64_t c,
                      std::optional<MessageBox>& o) -> asio::awaitable<void> {
      auto id = co_await e->db_agent().for_host_call().get_sent_message_id_by_cuid(
          ConversationType::Group, std::move(g), "", c);
      if (!id || !*id) co_return;
      auto got = co_await e->db_agent().for_host_call().get_message_by_id(**id);
      if (got) o = std::move(*got);
    }(fx.engine, std::move(group), cuid, out));
    return out;
  }
  std::size_t rows_with_cuid(std::int64_t cuid) {
    std::size_t n = 0;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t c,
                      std::size_t& o) -> asio::awaitable<void> {
      auto found = co_await e->db_agent().for_host_call().get_exist_message_by_cuids({c}, true);
      if (found) o = found->size();
    }(fx.engine, cuid, n));
    return n;
  }
  void set_send_time(std::int64_t time) {
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t t) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await e->user_store().set_pull_message_send_time(t));
    }(fx.engine, time));
  }
  std::vector<std::string> records_of(std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& r : fx.logs->all()) {
      if (r.tag == tag) out.push_back(r.content);
    }
    return out;
  }

 private:
  int markers_ = 0;
};

TEST_F(Reposts, HeldRepostIsFinishedByItsAcknowledgement) {
  repost("pgMsg", post(101), 7, true);
  const auto first = stored_by_cuid(101);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->conv_type, ConversationType::Group);
  EXPECT_EQ(first->target_id, "g1");
  EXPECT_EQ(first->sender_id, "test-user");
  EXPECT_EQ(first->direction, MessageDirection::Send);
  EXPECT_EQ(first->sent_status, SentStatus::SENT);
  EXPECT_EQ(first->message_uid, "");
  EXPECT_EQ(records("handle_repost_msg: insert sync_msg_cache_map seq=7,uid="), 1u);

  // A second repost under the same id replaces the first one's entry.
  repost("pgMsg", post(102), 7, true);
  const auto second = stored_by_cuid(102);
  ASSERT_TRUE(second);
  EXPECT_TRUE(reports->heard().empty());
  EXPECT_TRUE(client_acks().empty());  // pushes with dup set are not acknowledged

  repost_ack(7, kAckT, "U");
  const auto finished = stored_by_cuid(102);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->message_uid, "U");
  EXPECT_EQ(finished->sent_time, kAckT);
  EXPECT_EQ(finished->sent_status, SentStatus::SENT);
  EXPECT_EQ(stored_by_cuid(101)->message_uid, "");
  const auto heard = reports->heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].uid, "U");
  EXPECT_EQ(heard[0].id, second->message_id);
  EXPECT_EQ(heard[0].info, (ReceivedInfo{0, false, false}));
  EXPECT_EQ(stored_times().send_time, kAckT);
  EXPECT_EQ(records("handle_repost_ack: seq=7,uid=U,obj_name=VL:TxtMsg"), 1u);
  EXPECT_EQ(tagged("P-update_pull_message-S"), 1u);

  // The entry is gone: a second acknowledgement finds nothing.
  repost_ack(7, kAckT + 1, "U2");
  EXPECT_EQ(reports->heard().size(), 1u);
  EXPECT_EQ(stored_times().send_time, kAckT);
  EXPECT_EQ(ack_records(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(Reposts, AcknowledgementCases) {
  struct Case {
    const char* name;
    const char* topic;
    const char* object_name;
    bool earlier_row;    // the message was stored before the repost came
    bool pull_finished;  // when the acknowledgement comes (an ultra group: also the repost)
    std::int64_t stored_send_time;
    std::int64_t ack_time;
    // Expected after the acknowledgement.
    bool row_kept;
    const char* row_uid;  // of the stored row
    bool reported;
    std::int64_t send_time_after;
  } cases[] = {
      {"time 0, stored by the repost", "pgMsg", "VL:TxtMsg", false, true, 0, 0, false, "", false,
       0},
      {"time 0, stored earlier", "pgMsg", "VL:TxtMsg", true, true, 0, 0, true, "", false, 0},
      {"time, stored earlier", "pgMsg", "VL:TxtMsg", true, true, 0, kAckT, true, "U", false, kAckT},
      {"time 0, never stored", "pgMsg", "App:Plain", false, true, 0, 0, false, "", true, 0},
      {"send time already later", "pgMsg", "VL:TxtMsg", false, true, kAckT + 5, kAckT, true, "U",
       true, kAckT + 5},
      {"offline pull not finished", "pgMsg", "VL:TxtMsg", false, false, 0, kAckT, true, "", false,
       0},
      {"ultra group before the pull", "ugMsg", "VL:TxtMsg", false, false, 0, kAckT, true, "U", true,
       0},
  };
  std::uint16_t id = 10;
  std::int64_t cuid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ++cuid;
    fx.pull().offline_finished = true;
    set_send_time(c.stored_send_time);
    if (c.earlier_row) {
      auto earlier =
          MessageBox::new_(ConversationType::Group, "g1", "", MessageBox::default_content());
      earlier.content.msg_type() =
          MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false};
      earlier.message_cuid = cuid;
      earlier.sent_time = kAckT - 10;
      store({earlier});
    }
    const bool ultra_group = std::string_view(c.topic) == "ugMsg";
    fx.pull().offline_finished = c.pull_finished || !ultra_group;
    const std::size_t heard_before = reports->heard().size();
    repost(c.topic, post(cuid, c.object_name), id, true);
    fx.pull().offline_finished = c.pull_finished;
    repost_ack(id, c.ack_time, "U");

    const auto row = stored_by_cuid(cuid);
    EXPECT_EQ(row.has_value(), c.row_kept);
    if (row) EXPECT_EQ(row->message_uid, c.row_uid);
    const auto heard = reports->heard();
    ASSERT_EQ(heard.size(), heard_before + (c.reported ? 1 : 0));
    if (c.reported) EXPECT_EQ(heard.back().uid, "U");
    EXPECT_EQ(stored_times().send_time, c.send_time_after);
    // Nothing is left behind under the id.
    fx.pull().offline_finished = true;
    repost_ack(id, kAckT + 100, "again");
    EXPECT_EQ(reports->heard().size(), heard.size());
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// A text of the user's own in a group, or of bob's in the private
// conversation with him, as stored before a repost comes.
MessageBox stored_text(ConversationType type, std::string target, MessageDirection direction,
                       std::string uid, std::int64_t cuid) {
  auto m = MessageBox::new_(type, std::move(target), "", MessageBox::default_content());
  m.content.msg_type() = MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false};
  m.direction = direction;
  m.sender_id = direction == MessageDirection::Send ? "test-user" : "bob";
  m.sent_status = direction == MessageDirection::Send ? SentStatus::SENT : SentStatus::RECEIVED;
  m.message_uid = std::move(uid);
  m.message_cuid = cuid;
  m.sent_time = kAckT - 1000;
  return m;
}

// Client uids are chosen by each sender's device: a stored message with the
// repost's client uid is the repost's own copy only when it is the user's
// own message of the repost's conversation.
TEST_F(Reposts, ClientUidOfAnotherMessageIsNotTheRepost) {
  store({stored_text(ConversationType::Private, "bob", MessageDirection::Receive, "B900", 900)});
  const auto bobs = stored_by_uid("B900");
  ASSERT_TRUE(bobs);
  const struct {
    const char* group;
    bool dup;
  } cases[] = {{"g1", true}, {"g2", false}};
  std::uint16_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const std::size_t heard_before = reports->heard().size();
    repost("pgMsg", post(900), ++id, c.dup, c.group);
    const std::string uid = std::string("U-") + c.group;
    if (c.dup) repost_ack(id, kAckT, uid);

    const auto bob_now = stored_by_uid("B900");
    ASSERT_TRUE(bob_now);
    EXPECT_EQ(bob_now->message_id, bobs->message_id);
    EXPECT_EQ(bob_now->conv_type, ConversationType::Private);
    EXPECT_EQ(bob_now->target_id, "bob");
    EXPECT_EQ(bob_now->direction, MessageDirection::Receive);
    EXPECT_EQ(bob_now->sent_time, bobs->sent_time);
    EXPECT_EQ(bob_now->sent_status, bobs->sent_status);
    const auto own = own_in_group(c.group, 900);
    ASSERT_TRUE(own);
    EXPECT_NE(own->message_id, bobs->message_id);
    EXPECT_EQ(own->sender_id, "test-user");
    EXPECT_EQ(own->message_uid, c.dup ? uid : "");
    const auto heard = reports->heard();
    ASSERT_EQ(heard.size(), heard_before + 1);
    EXPECT_EQ(heard.back().id, own->message_id);
    EXPECT_EQ(heard.back().uid, c.dup ? uid : "");
  }

  // A repost without client uid beside a stored own text without one: a
  // message of its own, reported once.
  auto earlier = stored_text(ConversationType::Group, "g3", MessageDirection::Send, "E1", 0);
  const std::int64_t earlier_id = store({earlier}).at(0);
  const std::size_t heard_before = reports->heard().size();
  repost("pgMsg", post(0), ++id, false, "g3");
  const auto heard = reports->heard();
  ASSERT_EQ(heard.size(), heard_before + 1);
  EXPECT_GT(heard.back().id, 0);
  EXPECT_NE(heard.back().id, earlier_id);
  EXPECT_TRUE(fx.server.no_errors());
}

// An own message stored from a repost before it had a server uid takes the
// uid and time of its copy that the server brings later (pulled or pushed),
// so that what addresses that uid finds it; the copy is not stored again.
class RepostThenServerCopy : public Reposts, public ::testing::WithParamInterface<bool> {};

TEST_P(RepostThenServerCopy, FillsTheUidOfTheReposted) {
  const bool pushed = GetParam();
  constexpr std::int64_t kServerTime = kAckT + 500;
  repost("pgMsg", post(77), 3);
  const auto reposted = own_in_group("g1", 77);
  ASSERT_TRUE(reposted);
  ASSERT_EQ(reposted->message_uid, "");
  ASSERT_EQ(reports->heard().size(), 1u);

  pb::PbMessage copy = pulled("U77", kServerTime, 77);
  copy.set_sender_id("test-user");
  copy.set_conversation_type(3);
  copy.set_target_id("g1");
  copy.set_direction(1);
  if (pushed) {
    fx.server.push(Push{.topic = "s_msg", .message_id = 4, .body = body_of(copy)});
    settle();
  } else {
    peer.page(0, page_of({copy}, kServerTime, true));
    pull();
    ASSERT_TRUE(wait_records("need not pull next page"));
  }

  const auto found = stored_by_uid("U77");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message_id, reposted->message_id);
  EXPECT_EQ(found->sent_time, kServerTime);
  EXPECT_EQ(found->direction, MessageDirection::Send);
  EXPECT_EQ(rows_with_cuid(77), 1u);
  // A pulled copy of a stored message is not reported again.
  if (!pushed) EXPECT_EQ(reports->heard().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(PulledOrPushed, RepostThenServerCopy, ::testing::Bool());

TEST_F(Reposts, RepostsThatAreNotHandled) {
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    co_await e->set_chatroom_status("r-joining", ChatroomStatus::joining());
  }(fx.engine));
  struct Case {
    const char* topic;
    bool pull_finished;
    const char* target;
    const char* record;
  } cases[] = {
      {"pgX", true, "g1", "handle_repost_msg: unsupported method: pgX"},
      {"xxMsg", true, "g1", "handle_repost_msg: unsupported conv_type: NotSupportedYet(0)"},
      {"chatMsg", true, "r-joining", "handle_repost_msg: chatroom not joined"},
      {"pgMsg", false, "g1", "handle_repost_msg: first pull not done"},
      {"recallMsg", false, "g1", "handle_repost_msg: first pull not done"},
  };
  std::int64_t cuid = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    fx.pull().offline_finished = c.pull_finished;
    const std::size_t before = records(c.record);
    repost(c.topic, post(++cuid), 1, false, c.target);
    EXPECT_EQ(records(c.record), before + 1);
    EXPECT_FALSE(stored_by_cuid(cuid));
  }
  EXPECT_TRUE(reports->heard().empty());
  // A body that is no post is dropped.
  fx.pull().offline_finished = true;
  fx.server.push(Push{.topic = "pgMsg", .message_id = 2, .body = Bytes{0xff, 0x01}});
  settle();
  EXPECT_TRUE(reports->heard().empty());
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(Reposts, RepostsWithoutDupAreStoredAndHandedOn) {
  std::mutex mutex;
  std::vector<std::string> asked;
  fx.runtime.run(fx.engine->status_manager().set_message_searchable_words_callback_listener(
      [&](std::string name, std::string, TextReply reply) {
        {
          std::lock_guard lock(mutex);
          asked.push_back(name);
        }
        reply(name == "App:Saved" ? "saved words" : "");
      }));

  // Stored and reported once; the same repost again takes the stored id.
  repost("pgMsg", post(801, "VL:TxtMsg", 0x60), 1);
  const auto row = stored_by_cuid(801);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->is_notification_disabled);
  EXPECT_TRUE(row->is_ext_supported);
  EXPECT_TRUE(row->received_status.is_read);
  repost("pgMsg", post(801), 2);
  auto heard = reports->heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].id, row->message_id);
  EXPECT_EQ(heard[0].info, (ReceivedInfo{0, false, false}));

  // A System conversation is named by the post's system id (empty without).
  auto to_system = post(802);
  repost("pbMsg", to_system, 3, false, "ignored");
  to_system.set_system_id("sys");
  to_system.set_msg_cuid(803);
  repost("pbMsg", to_system, 4, false, "ignored");
  EXPECT_EQ(stored_by_cuid(802)->target_id, "");
  EXPECT_EQ(stored_by_cuid(803)->target_id, "sys");

  // An unknown kind is stored when the post's flag says so, with the host's
  // searchable words.
  repost("pgMsg", post(804, "App:Saved", 0x10), 5);
  repost("pgMsg", post(805, "App:Unsaved"), 6);
  EXPECT_TRUE(stored_by_cuid(804));
  EXPECT_FALSE(stored_by_cuid(805));
  EXPECT_EQ(records_of("P-post2msg-S"),
            std::vector<std::string>{R"({"searchable word: {}":"saved words"})"});

  // An ultra group's repost does not wait for the offline pull.
  fx.pull().offline_finished = false;
  repost("ugMsg", post(806), 7);
  EXPECT_TRUE(stored_by_cuid(806));
  fx.pull().offline_finished = true;

  // Commands reach the command handling only: a recall, and any other.
  // Under the host's registration of its name the command holds no recall
  // content, which the recall branch refuses.
  repost("recallMsg", post(0, "VL:RcCmd"), 8, false, "");
  repost("pgMsg", post(0, "VL:RcCmd"), 9);
  EXPECT_EQ(records("handle_repost_msg: handle_recall_message error "), 1u);
  EXPECT_EQ(records("handle_repost_msg: handle_receive_cmd_message, "
                    "errInvalidArgumentMessageContent, uid="),
            1u);

  heard = reports->heard();
  ASSERT_EQ(heard.size(), 6u);  // 801, 802, 803, 804, 805, 806
  EXPECT_EQ(heard[4].id, 0);    // not stored, still reported
  EXPECT_EQ(client_acks(9), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(Reposts, EndOfTheLinkDropsWaitingReposts) {
  repost("pgMsg", post(901), 7, true);
  ASSERT_TRUE(stored_by_cuid(901));
  fx.server.close();
  ASSERT_TRUE(fx.logs->wait_for("P-connect_vmsp_end-S", "loop_vmsp_recv() done!"));
  ASSERT_TRUE(fx.connect_user());
  fx.pull().offline_finished = true;
  repost_ack(7, kAckT, "U");
  EXPECT_EQ(ack_records(), 0u);
  EXPECT_TRUE(reports->heard().empty());
  EXPECT_EQ(stored_by_cuid(901)->message_uid, "");
  EXPECT_TRUE(fx.server.no_errors());
}

// The table itself: reposts belong to the generation (socket) they came on.
TEST(RepostTable, RepostsBelongToTheirSocket) {
  Runtime rt(1);
  auto tables =
      std::make_shared<CmpTables>(std::weak_ptr<EngineContext>{}, rt.executor(), rt.executor());
  const auto first = tables->new_generation();
  const auto second = tables->new_generation();
  RepostCache cache(tables, first);
  auto message = MessageBox::new_(ConversationType::Group, "g1", "", MessageBox::default_content());
  message.message_cuid = 1;
  cache.insert(7, {message, true});
  message.message_cuid = 2;
  cache.insert(8, {message, false});
  EXPECT_FALSE(RepostCache(tables, second).take(7));  // another socket's
  const auto taken = cache.take(7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message.message_cuid, 1);
  EXPECT_TRUE(taken->not_duplicate);
  EXPECT_FALSE(cache.take(7));

  (void)tables->end_generation(first);
  EXPECT_FALSE(cache.take(8));  // dropped with its socket
  cache.insert(9, {message, true});
  EXPECT_FALSE(cache.take(9));  // nothing is filed for an ended socket
}

}  // namespace
}  // namespace vlim::test
