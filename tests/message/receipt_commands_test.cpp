// Received read-status syncs and read receipts against a real user database:
// what each command changes in the stored read state, which host listener
// hears of it, and the commands that must change nothing.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::kSent;
using Kind = ConversationType::Kind;
using UserTimes = std::map<std::string, std::uint64_t>;

// The user of the fixture's database.
constexpr const char* kMe = "test-user";

// What the host's listeners heard, in order.
struct Heard {
  // Each listener takes this lock before it appends, and reset() and total() hold it over all five
  // vectors, so a total is a count of one moment.
  std::mutex mutex;
  // Type, target, channel and time, in the order of the callback's arguments. The time is the one
  // named in the command's content, not the time the command was sent.
  std::vector<std::tuple<ConversationType, std::string, std::string, std::int64_t>> synced;
  std::vector<MessageBox> receipts;
  std::vector<std::pair<ConversationIdentifier, std::string>> requests;
  // The map holds all known responders of the message, not just the one whose answer set off the
  // call.
  std::vector<std::tuple<ConversationIdentifier, std::string, UserTimes>> responses;
  // The read count comes before the total count. Both have the same type, so swapping them would
  // still compile.
  std::vector<std::tuple<ConversationIdentifier, std::string, std::uint32_t, std::uint32_t>> counts;

  // Called between the phases of a test, so that later size checks count new calls alone.
  void reset() {
    std::lock_guard lock(mutex);
    synced.clear();
    receipts.clear();
    requests.clear();
    responses.clear();
    counts.clear();
  }
  // A total of 0 shows that none of the five listeners was called, which is how the tests check
  // that a command was dropped or refused.
  [[nodiscard]] std::size_t total() {
    std::lock_guard lock(mutex);
    return synced.size() + receipts.size() + requests.size() + responses.size() + counts.size();
  }
};

ConversationIdentifier conv(Kind type, std::string target) {
  return ConversationIdentifier::new_(type, std::move(target), "");
}

// A text message of a conversation: this user's own when `sent`, else
// received from "peer" and unread.
MessageBox text(Kind type, std::string target, std::int64_t time, std::string uid, bool sent) {
  // The direction, status, sender and unread flag are all derived from `sent`, so a message can't
  // be half sent and half received. The tests tell a sent message marked READ from one still SENT,
  // and expect a received one to stay RECEIVED.
  auto m = test::text_message(std::move(target), "t");
  m.conv_type = type;
  m.sent_time = time;
  m.message_uid = std::move(uid);
  m.direction = sent ? MessageDirection::Send : MessageDirection::Receive;
  m.sent_status = sent ? SentStatus::SENT : SentStatus::RECEIVED;
  m.sender_id = sent ? kMe : "peer";
  m.is_mark_unread_count = !sent;
  return m;
}

// A received command of a conversation, sent by `sender` at `time`.
MessageBox command(Kind type, std::string target, MessageContent content,
                   std::string sender = "peer", std::int64_t time = kSent + 100) {
  auto m = MessageBox::new_(type, std::move(target), "", std::move(content));
  m.sender_id = std::move(sender);
  // A command from kMe stands for one sent on another device of the same user, so it carries the
  // Send direction even though it arrives through the receive path.
  m.direction = m.sender_id == kMe ? MessageDirection::Send : MessageDirection::Receive;
  m.sent_time = time;
  return m;
}

// `time` is the point up to which messages count as read, including a message sent at exactly that
// time.
MessageContent read_ntf(std::optional<std::int64_t> time) {
  ReadReceiptMessage r;
  r.last_message_send_time = time;
  return std::move(r).into_message_content();
}

MessageContent sync_status(std::int64_t time) {
  SyncReadStatusMessage s;
  s.last_message_send_time = time;
  return std::move(s).into_message_content();
}

// The keys are the users whose messages are answered, and the values are the uids of those
// messages. The responder is not in the map: it is the sender of the command.
MessageContent response(std::map<std::string, std::set<std::string>> answered) {
  ReadReceiptResponseV1Message r;
  r.receipt_map = std::move(answered);
  return std::move(r).into_message_content();
}

MessageContent counts(std::string uid, std::uint32_t read, std::uint32_t total) {
  GroupReadReceiptV2Message m;
  m.msg_uid = std::move(uid);
  m.read_count = read;
  m.total_count = total;
  return into_message_content(std::move(m), GroupReadReceiptV2Message::get_msg_type());
}

// Opens a database as kMe and records what the five status listeners hear in `heard`. A test then
// stores messages, sets navigation data where the receipt version matters, passes a command to
// handle(), and checks both the stored rows and `heard`.
class ReceiptCommands : public ::testing::Test {
 protected:
  ReceiptCommands() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and so can't
    // be used in a constructor.
    EXPECT_TRUE(rt.run(agent().try_open(t.engine, t.app_folder().string(), kMe)));
    auto& s = t.engine->status_manager();
    // Each listener holds its own copy of the shared pointer. `heard` is the last member and so is
    // destroyed first, and the copy keeps the record alive for as long as the engine holds the
    // listener.
    rt.run(s.set_conversation_read_status_listener(
        [h = heard](ConversationType type, std::string target, std::string channel,
                    std::int64_t time) {
          std::lock_guard lock(h->mutex);
          h->synced.emplace_back(type, std::move(target), std::move(channel), time);
        }));
    rt.run(s.set_read_receipt_received_listener([h = heard](MessageBox m) {
      std::lock_guard lock(h->mutex);
      h->receipts.push_back(std::move(m));
    }));
    rt.run(
        s.set_read_receipt_request_listener([h = heard](ConversationIdentifier c, std::string uid) {
          std::lock_guard lock(h->mutex);
          h->requests.emplace_back(std::move(c), std::move(uid));
        }));
    rt.run(s.set_read_receipt_response_listener(
        [h = heard](ConversationIdentifier c, std::string uid, UserTimes users) {
          std::lock_guard lock(h->mutex);
          h->responses.emplace_back(std::move(c), std::move(uid), std::move(users));
        }));
    rt.run(s.set_read_receipt_response_v2_listener([h = heard](ConversationIdentifier c,
                                                               std::string uid, std::uint32_t read,
                                                               std::uint32_t total) {
      std::lock_guard lock(h->mutex);
      h->counts.emplace_back(std::move(c), std::move(uid), read, total);
    }));
  }
  // Runs before the members are destroyed, while the runtime and the engine that the close needs
  // still exist. One test closes the agent itself, so this may be the second close.
  ~ReceiptCommands() override { rt.run(agent().close()); }

  DbAgent& agent() { return t.engine->db_agent(); }

  // Stores the messages with their conversations as a pull does, and then
  // their receipt states (which the insert leaves out).
  void store(std::vector<MessageBox> messages) {
    // Receipt JSON by message uid, collected before the messages are moved into `pairs`.
    std::map<std::string, std::string> receipts;
    std::vector<std::pair<MessageBox, Conversation>> pairs;
    for (auto& m : messages) {
      if (m.read_receipt_info) receipts[m.message_uid] = m.read_receipt_info->to_json_string();
      if (m.read_receipt_info_v2) {
        // Both kinds of receipt state share one entry per uid, so if a message has both, the
        // second version replaces the first.
        receipts[m.message_uid] = m.read_receipt_info_v2->to_json_string();
      }
      // Each message brings its own conversation entry, with an unread count of 1 if it was
      // received. Three received messages for one target therefore pass three entries, and the
      // first test expects an unread count of 3 from them.
      auto c = Conversation::new_with_conv_identifier(m.conv_type, m.target_id, m.channel_id);
      c.last_time = m.sent_time;
      c.unread_count = m.direction == MessageDirection::Receive ? 1 : 0;
      pairs.emplace_back(std::move(m), std::move(c));
    }
    // A fatal failure here leaves store() but not the calling test, which goes on with its next
    // statement.
    ASSERT_TRUE(
        rt.run(agent().for_host_call().insert_messages_and_conversations(std::move(pairs), false)));
    // Has to follow the insert, since it updates rows that must already exist. The map is empty
    // when no message has a receipt state, and the call must succeed then too.
    ASSERT_TRUE(
        rt.run(agent().for_host_call().update_message_read_receipt_info_map(std::move(receipts))));
  }

  // Navigation data with that receipt version (none: no data at all).
  void navi(std::optional<NaviData> data) {
    // No data and data without a version are different cases: for group counts the first gives
    // NaviReqFailed and the second GroupReadReceiptVersionNotSupport.
    if (data) {
      rt.run(t.engine->env().set_navi_data(t.engine->status_manager(), std::move(*data)));
    } else {
      rt.run(t.engine->env().clear_navi_data());
    }
  }
  static NaviData version(std::optional<std::int64_t> v) {
    NaviData n;
    n.group_read_receipt_version = v;
    return n;
  }

  // Waits for the handler's result, so the tests can look at the database and at `heard` right
  // after it returns.
  Result<void> handle(const MessageBox& cmd) {
    return rt.run(MessageHandler::handle_receive_cmd_message(cmd, t.engine));
  }

  // Unwraps first the outcome of the query and then the message itself, so it is meant for uids
  // that the test has stored.
  MessageBox stored(const std::string& uid) {
    return rt.run(agent().for_host_call().get_message_by_uid(uid)).value().value();
  }
  // The read-receipt column as stored.
  std::optional<std::string> receipt_json(const std::string& uid) {
    // Reads the column over a separate connection instead of through the agent, so the tests
    // compare the exact JSON text and not a parsed form of it. A message without a receipt state
    // gives an empty text.
    auto conn = t.connect();
    return conn
        .query_one<std::optional<std::string>>(
            "SELECT `extra_column4` FROM `vlt_message` WHERE `extra_column5` = ?", uid)
        .value();
  }
  std::int32_t unread(Kind type, const std::string& target) {
    return rt.run(agent().for_host_call().get_unread_count(type, target, "")).value();
  }

  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false}};
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

TEST_F(ReceiptCommands, SyncFromOwnDeviceClearsUnreadUpToItsTime) {
  store({text(Kind::Private, "peer", kSent + 1, "r1", false),
         text(Kind::Private, "peer", kSent + 2, "r2", false),
         text(Kind::Private, "peer", kSent + 3, "r3", false)});
  ASSERT_EQ(unread(Kind::Private, "peer"), 3);

  // Someone else's sync, and the user's own with time 0: nothing.
  EXPECT_TRUE(handle(command(Kind::Private, "peer", sync_status(kSent + 3))));
  // Installed just before the command that must fail, so that take() shows the record of this
  // refusal.
  auto& log = test::DevLogRecorder::install();
  // The two ineffective syncs end differently: the one from someone else succeeds without effect,
  // while the user's own with time 0 is an error.
  EXPECT_EQ(handle(command(Kind::Private, "peer", sync_status(0), kMe)).error(),
            EngineError::InvalidArgumentTimestamp);
  bool recorded = false;
  for (const auto& r : log.take())
    recorded |= r.text.starts_with("Error: InvalidArgumentTimestamp");
  EXPECT_TRUE(recorded);
  EXPECT_EQ(unread(Kind::Private, "peer"), 3);
  EXPECT_EQ(heard->total(), 0u);

  // The limit is inclusive: kSent + 2 clears r1 and r2 and leaves r3, so the unread count falls
  // from 3 to 1.
  ASSERT_TRUE(handle(command(Kind::Private, "peer", sync_status(kSent + 2), kMe)));
  EXPECT_EQ(unread(Kind::Private, "peer"), 1);
  EXPECT_TRUE(stored("r2").received_status.is_read);
  EXPECT_FALSE(stored("r3").received_status.is_read);
  ASSERT_EQ(heard->synced.size(), 1u);
  EXPECT_EQ(heard->synced[0], std::make_tuple(ConversationType(Kind::Private), std::string("peer"),
                                              std::string(""), kSent + 2));
}

// The receipt version of the navigation data picks what a private receipt
// does: the user's own clears the unread state, the peer's marks this user's
// sent messages read.
TEST_F(ReceiptCommands, PrivateReceiptFollowsTheReceiptVersion) {
  struct Case {
    const char* name;
    std::optional<NaviData> navi;
    bool own_clears;
    bool peer_marks;
  };
  // Version 1 is the case that separates the two effects: the user's own receipt clears nothing,
  // yet the peer's still marks. Version 3 turns both off, and missing data or a missing version
  // behaves like version 2.
  const Case cases[] = {
      {"no-navi", std::nullopt, true, true}, {"absent", version(std::nullopt), true, true},
      {"v2", version(2), true, true},        {"v1", version(1), false, true},
      {"v3", version(3), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so each gets its own conversation and uid prefix to keep the
    // rows of earlier cases out of its counts.
    const std::string target = c.name;
    const std::string uid = target + "-";
    store({text(Kind::Private, target, kSent + 1, uid + "s1", true),
           text(Kind::Private, target, kSent + 2, uid + "r2", false),
           text(Kind::Private, target, kSent + 3, uid + "s3", true),
           text(Kind::Private, target, kSent + 4, uid + "r4", false)});
    navi(c.navi);
    heard->reset();

    // Covers r2 but not r4, so of two unread messages one is left. When it does clear, it reports
    // through the same listener as a read-status sync.
    ASSERT_TRUE(handle(command(Kind::Private, target, read_ntf(kSent + 2), kMe)));
    EXPECT_EQ(unread(Kind::Private, target), c.own_clears ? 1 : 2);
    EXPECT_EQ(heard->synced.size(), c.own_clears ? 1u : 0u);

    // Its time equals that of s3, so s1 and s3 are both within the limit and must change together.
    const auto peer_receipt = command(Kind::Private, target, read_ntf(kSent + 3));
    ASSERT_TRUE(handle(peer_receipt));
    const auto marked = c.peer_marks ? SentStatus::READ : SentStatus::SENT;
    EXPECT_EQ(stored(uid + "s1").sent_status, marked);
    EXPECT_EQ(stored(uid + "s3").sent_status, marked);
    // Also shows that the user's own receipt, handled just before, did not reach this listener. It
    // is an ASSERT because the first element is read next.
    ASSERT_EQ(heard->receipts.size(), c.peer_marks ? 1u : 0u);
    if (c.peer_marks) {
      EXPECT_EQ(heard->receipts[0].target_id, target);
      EXPECT_EQ(heard->receipts[0].content.content_as<ReadReceiptMessage>()->last_message_send_time,
                kSent + 3);
    }
    // Received messages are not this user's to be read by the peer.
    EXPECT_EQ(stored(uid + "r2").sent_status, SentStatus::RECEIVED);
  }
}

TEST_F(ReceiptCommands, ReceiptWithoutTimeUsesZero) {
  store({text(Kind::Private, "peer", kSent + 1, "s1", true),
         text(Kind::Private, "peer", kSent + 2, "r2", false)});
  const auto content = ReadReceiptMessage::from_json(R"({"type":1})");
  ASSERT_TRUE(content);
  // Copies the parsed content on each call, because the conversion consumes the object and two
  // senders need it.
  const auto receipt = [&](const char* sender) {
    return command(Kind::Private, "peer", ReadReceiptMessage(*content).into_message_content(),
                   sender);
  };
  // Clearing refuses time 0; marking up to 0 marks nothing.
  EXPECT_EQ(handle(receipt(kMe)).error(), EngineError::InvalidArgumentTimestamp);
  EXPECT_EQ(heard->total(), 0u);
  // The listener hears of the peer's receipt even though no message was marked.
  ASSERT_TRUE(handle(receipt("peer")));
  EXPECT_EQ(stored("s1").sent_status, SentStatus::SENT);
  EXPECT_EQ(unread(Kind::Private, "peer"), 1);
  EXPECT_EQ(heard->receipts.size(), 1u);
}

TEST_F(ReceiptCommands, RequestAsksAgainAndKeepsResponders) {
  auto asked = text(Kind::Group, "g", kSent + 1, "m1", true);
  // In the order of the stored JSON: is a receipt request, has responded, responders with their
  // times. The request must turn the second flag from true to false and leave u2 with its time 5.
  asked.read_receipt_info = ReadReceiptInfo{true, true, {{"u2", 5}}};
  store({asked, text(Kind::Group, "h", kSent + 1, "other", true),
         text(Kind::Private, "p", kSent + 1, "private", true)});
  const auto request = [](Kind type, std::string target, std::string uid) {
    return command(type, std::move(target),
                   ReadReceiptRequestV1Message::new_(std::move(uid)).into_message_content());
  };

  ASSERT_TRUE(handle(request(Kind::Group, "g", "m1")));
  EXPECT_EQ(receipt_json("m1"),
            R"({"isReceiptRequestMessage":true,"hasRespond":false,"userIdList":{"u2":5}})");
  ASSERT_EQ(heard->requests.size(), 1u);
  EXPECT_EQ(heard->requests[0], std::make_pair(conv(Kind::Group, "g"), std::string("m1")));

  // Nothing for a private conversation; a message not stored, or stored in
  // another conversation, is refused.
  EXPECT_TRUE(handle(request(Kind::Private, "p", "private")));
  // Refused for the uid and not for the type, so discussions get past the type check that lets the
  // private request end in success.
  EXPECT_EQ(handle(request(Kind::Discussion, "g", "missing")).error(),
            EngineError::InvalidArgumentMessageUid);
  // The uid "other" is stored, but in group "h", so finding the message by uid is not enough: its
  // conversation has to match as well.
  EXPECT_EQ(handle(request(Kind::Group, "g", "other")).error(),
            EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(receipt_json("private"), "");
  EXPECT_EQ(receipt_json("other"), "");
  EXPECT_EQ(heard->requests.size(), 1u);
}

TEST_F(ReceiptCommands, ResponseUpdatesOnlyThisUsersStoredMessagesOfTheConversation) {
  // Has an earlier responder, to show that a new answer is added to the map and doesn't replace
  // it.
  auto answered_before = text(Kind::Group, "g", kSent + 2, "m2", true);
  answered_before.read_receipt_info = ReadReceiptInfo{true, true, {{"u3", 7}}};
  store({text(Kind::Group, "g", kSent + 1, "m1", true), answered_before,
         text(Kind::Group, "g", kSent + 3, "received", false),
         text(Kind::Group, "h", kSent + 1, "elsewhere", true)});
  const auto answer = [](std::string sender, std::int64_t time,
                         std::map<std::string, std::set<std::string>> answered) {
    return command(Kind::Group, "g", response(std::move(answered)), std::move(sender), time);
  };

  // Of the five uids under kMe, just m1 and m2 qualify: "missing" is not stored, "received" is not
  // this user's own message, and "elsewhere" belongs to group "h". The entry for "someone" is
  // passed over.
  ASSERT_TRUE(handle(
      answer("u2", kSent + 10,
             {{kMe, {"m1", "m2", "missing", "received", "elsewhere"}}, {"someone", {"x"}}})));
  // The time kept for a responder is the sent time of the answering command.
  const auto at10 = static_cast<std::uint64_t>(kSent + 10);
  // m1 had no receipt state before, so the answer creates one, already flagged as a receipt
  // request.
  EXPECT_EQ(receipt_json("m1"),
            R"({"isReceiptRequestMessage":true,"hasRespond":false,"userIdList":{"u2":)" +
                std::to_string(at10) + "}}");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(stored("m2").read_receipt_info,
            (ReadReceiptInfo{true, true, {{"u3", 7}, {"u2", at10}}}));
  EXPECT_EQ(receipt_json("received"), "");
  EXPECT_EQ(receipt_json("elsewhere"), "");
  {
    std::lock_guard lock(heard->mutex);
    ASSERT_EQ(heard->responses.size(), 2u);
    EXPECT_EQ(heard->responses[0],
              std::make_tuple(conv(Kind::Group, "g"), std::string("m1"), UserTimes{{"u2", at10}}));
    EXPECT_EQ(heard->responses[1], std::make_tuple(conv(Kind::Group, "g"), std::string("m2"),
                                                   UserTimes{{"u2", at10}, {"u3", 7}}));
  }

  // A second answer of the same responder replaces its time.
  ASSERT_TRUE(handle(answer("u2", kSent + 20, {{kMe, {"m1"}}})));
  EXPECT_EQ(stored("m1").read_receipt_info->respond_user_map,
            (RespondUserMap{{"u2", static_cast<std::uint64_t>(kSent + 20)}}));

  // The user's own answer, another conversation type: nothing. An answer
  // not naming this user is refused.
  heard->reset();
  // Sent later than the stored answer, so if it were wrongly applied, the map or the listener
  // record would show it.
  EXPECT_TRUE(handle(answer(kMe, kSent + 30, {{kMe, {"m1"}}})));
  EXPECT_TRUE(handle(command(Kind::Private, "g", response({{kMe, {"m1"}}}))));
  EXPECT_EQ(handle(answer("u2", kSent + 30, {{"someone", {"m1"}}})).error(),
            EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(stored("m1").read_receipt_info->respond_user_map.at("u2"),
            static_cast<std::uint64_t>(kSent + 20));
  EXPECT_EQ(heard->total(), 0u);

  // Comes last, because nothing can be read through the agent after the close.
  rt.run(agent().close());
  EXPECT_EQ(handle(answer("u2", kSent + 30, {{kMe, {"m1"}}})).error(),
            EngineError::DatabaseNotOpened);
}

TEST_F(ReceiptCommands, GroupCountsAreStoredAndReported) {
  auto m1 = text(Kind::Group, "g", kSent + 1, "m1", true);
  // In the order of the stored JSON: has responded, users with their times, read count, total
  // count. The command raises the read count from 1 to 3 and must leave the flag and the user list
  // as they are.
  m1.read_receipt_info_v2 = ReadReceiptInfoV2{false, {{"u2", 1'700'000'000'000}}, 1, 9};
  store({m1, text(Kind::Group, "h", kSent + 1, "elsewhere", true)});
  // The counts are refused under any other receipt version, so this has to be set before the first
  // command.
  navi(version(1));

  ASSERT_TRUE(handle(command(Kind::Group, "g", counts("m1", 3, 9))));
  const auto json = receipt_json("m1");
  EXPECT_EQ(
      json,
      R"({"hasRespond":false,"userIdList":{"u2":1700000000000},"readCount":3,"totalCount":9})");
  // Parses the stored text back, so writer and reader are checked against each other as well as
  // against the literal.
  EXPECT_EQ(ReadReceiptInfoV2::from_option_string(json),
            (ReadReceiptInfoV2{false, {{"u2", 1'700'000'000'000}}, 3, 9}));
  ASSERT_EQ(heard->counts.size(), 1u);
  EXPECT_EQ(heard->counts[0], std::make_tuple(conv(Kind::Group, "g"), std::string("m1"), 3u, 9u));

  // Not stored, stored in another group, or not a group: success, nothing.
  heard->reset();
  EXPECT_TRUE(handle(command(Kind::Group, "g", counts("missing", 1, 2))));
  EXPECT_TRUE(handle(command(Kind::Group, "g", counts("elsewhere", 1, 2))));
  EXPECT_TRUE(handle(command(Kind::Discussion, "g", counts("m1", 1, 2))));
  EXPECT_EQ(receipt_json("elsewhere"), "");
  EXPECT_EQ(heard->total(), 0u);

  // Only receipt version 1 takes them; the Discussion check comes first.
  struct Case {
    std::optional<NaviData> navi;
    EngineError want;
  };
  const Case cases[] = {
      {std::nullopt, EngineError::NaviReqFailed},
      {version(std::nullopt), EngineError::GroupReadReceiptVersionNotSupport},
      {version(2), EngineError::GroupReadReceiptVersionNotSupport},
      {version(3), EngineError::GroupReadReceiptVersionNotSupport},
  };
  for (const auto& c : cases) {
    navi(c.navi);
    // m1 is stored in "g" and would be accepted under version 1, so the navigation data is the one
    // reason for the refusal.
    EXPECT_EQ(handle(command(Kind::Group, "g", counts("m1", 1, 2))).error(), c.want);
    EXPECT_TRUE(handle(command(Kind::Discussion, "g", counts("m1", 1, 2))));
  }
  // Still 3 from the first command, so none of the refused ones wrote its count of 1.
  EXPECT_EQ(stored("m1").read_receipt_info_v2->read_count, 3u);
  EXPECT_EQ(heard->total(), 0u);

  // Counts beyond the signed 32-bit range reach the listener as they came.
  navi(version(1));
  // Both numbers exceed 2147483647 but fit in 32 unsigned bits. Passed through a signed 32-bit
  // value, 4000000000 would come back as -294967296.
  ASSERT_TRUE(handle(command(Kind::Group, "g", counts("m1", 3'000'000'000u, 4'000'000'000u))));
  ASSERT_EQ(heard->counts.size(), 1u);
  EXPECT_EQ(heard->counts[0], std::make_tuple(conv(Kind::Group, "g"), std::string("m1"),
                                              3'000'000'000u, 4'000'000'000u));
  EXPECT_EQ(stored("m1").read_receipt_info_v2->total_count, 4'000'000'000u);
}

// A content read as another kind under a receipt's name (a host registered
// the name, say) is refused by every branch, with its error record.
TEST_F(ReceiptCommands, ContentOfAnotherKindIsRefused) {
  // Without version 1 the group counts branch would refuse for its version, and the check of the
  // content would not be reached.
  navi(version(1));
  // Each from the sender whose command the branch acts on.
  const std::pair<const char*, const char*> cases[] = {
      {"VL:SRSMsg", kMe},      {"VL:ReadNtf", "peer"}, {"VL:RRReqMsg", "peer"},
      {"VL:RRRspMsg", "peer"}, {"VL:RRMsg", "peer"},
  };
  for (const auto& [name, sender] : cases) {
    SCOPED_TRACE(name);
    // The name leads to the receipt's branch, while the content object is of another type, so the
    // branch can't read it as the kind it expects.
    const auto content =
        UndefMessage::new_content(MessageType{name, MessageFlag::None, false, true, false}, "{}");
    auto& log = test::DevLogRecorder::install();
    // A group conversation, because the request, response and counts branches end early with
    // success for a private one and would never look at the content.
    EXPECT_EQ(handle(command(Kind::Group, "g", content, sender)).error(),
              EngineError::InvalidArgumentMessageContent);
    bool recorded = false;
    for (const auto& r : log.take()) {
      recorded |= r.text.starts_with("Error: InvalidArgumentMessageContent");
    }
    // Checked for each name with newly taken records, so a branch that refuses without logging is
    // caught and named by the trace.
    EXPECT_TRUE(recorded);
  }
}

}  // namespace
}  // namespace vlim
