// What surrounds a send: the fields filled in before it, the copy a local
// insert stores, the store as SENDING before it goes out, and the final
// state of a failed send with its resend record.

#include "engine/src/module/message/send_completion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/md5_hex.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using FailedIn = ResendMessageContext::FailedIn;
using test::kSent;

// Later than kSent, so a sent time filled in from the clock cannot be mistaken for one that a test
// set itself.
constexpr std::int64_t kNow = kSent + 60'000;

// Construction leaves both stores closed. A test calls open() when it wants them, which lets the
// same fixture cover sends made without a database. Members are destroyed in reverse order, so
// login and the engine's fixture go before the runtime that their jobs report to.
struct Completion : ::testing::Test {
  std::shared_ptr<testing::ManualWallClock> clock =
      std::make_shared<testing::ManualWallClock>(kNow);
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false, .clock = clock, .builtin_types = true}};
  test::DevLogRecorder& dev_log = test::DevLogRecorder::install();
  bool opened = false;
  // Null until open() has run, so save() and fail() pass a null login in tests of the closed
  // state.
  std::shared_ptr<UserLogin> login;  // of the database open()

  ~Completion() override {
    // The closes run on rt and reach through t.engine, so they belong here, while the members
    // still exist. They are skipped unless open() got to its end.
    if (opened) {
      rt.run(t.engine->resend_store().close());
      rt.run(t.engine->db_agent().close());
    }
  }
  DbAgent& agent() { return t.engine->db_agent(); }
  // A failed ASSERT leaves only this function, not the test that called it. The resend store is
  // opened with the login that the agent holds once its database is open, so the agent has to come
  // first.
  void open() {
    ASSERT_TRUE(rt.run(agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
    login = rt.run(agent().login());
    ASSERT_TRUE(
        rt.run(t.engine->resend_store().try_open(t.app_folder() / t.options().user_id, login)));
    // Set last, so a half-finished open is not followed by the closes in the destructor.
    opened = true;
  }
  std::int64_t count_rows() {
    return t.connect().query_one<std::int64_t>("SELECT count(*) FROM vlt_message").value();
  }
  // value() unwraps the result of the read itself. The optional that remains is empty when there
  // is no row with this id.
  std::optional<MessageBox> row(std::int64_t id) {
    return rt.run(agent().for_host_call().get_message_by_id(id)).value();
  }
  // The message is passed by reference because saving writes back into it: the status, the row id
  // and, for a rewrite, the client uid of the row.
  Result<void> save(MessageBox& m, const SendMessageOption* option = nullptr) {
    return rt.run(message::save_message_before_send(*t.engine, login, m, option));
  }
  // Takes a copy, so the caller's message keeps its old status and the outcome is seen only in the
  // returned one.
  MessageBox fail(MessageBox m, EngineError error, FailedIn in = FailedIn::Sending) {
    return rt.run(message::handle_send_message_fail(t.engine, login, std::move(m), error, in));
  }
  // The error lines written since the last call (an open writes notes of
  // other levels).
  std::vector<std::string> error_lines() {
    std::vector<std::string> out;
    for (auto& r : dev_log.take()) {
      if (r.level == 1) out.push_back(std::move(r.text));
    }
    return out;
  }
  std::vector<std::string> resend_keys() { return rt.run(t.engine->resend_store().keys()).value(); }
  // A message of this user, stored as SENT.
  MessageBox stored_text(std::string target, std::string uid, std::int64_t cuid) {
    auto m = test::text_message(std::move(target), "stored");
    m.message_uid = std::move(uid);
    m.message_cuid = cuid;
    m.sent_time = kSent;
    // The row id is known only from the insert's result. It is put on the returned message so that
    // tests can find the row again.
    m.message_id = rt.run(agent().for_host_call().insert_local_message(m)).value().message_id;
    return m;
  }
};

// Stands for a command message: a failed one gets a resend record, which a failed text does not.
MessageBox read_receipt() {
  ReadReceiptMessage content;
  content.last_message_send_time = kSent;
  content.last_message_uid = "U9";
  return MessageBox::new_(ConversationType::Private, "peer", "",
                          std::move(content).into_message_content());
}

TEST_F(Completion, PreCompletionFillsOnlyWhatIsEmpty) {
  // No database open: the sender stays empty, nothing fails.
  auto m = test::text_message("peer", "x");
  // A negative time counts as given and is kept, while a negative row id is reset to 0 and the
  // direction is forced to Send whatever it was.
  m.sent_time = -5;
  m.message_id = -3;
  m.direction = MessageDirection::Receive;
  rt.run(message::params_pre_completion(*t.engine, m));
  EXPECT_EQ(m.sent_time, -5);
  EXPECT_EQ(m.message_id, 0);
  EXPECT_EQ(m.direction, MessageDirection::Send);
  EXPECT_EQ(m.sender_id, "");
  EXPECT_NE(m.message_cuid, 0);

  open();
  auto fresh = test::text_message("peer", "x");
  // A positive id passes through unchanged, unlike the -3 above, because it names a row to
  // rewrite.
  fresh.message_id = 4;
  rt.run(message::params_pre_completion(*t.engine, fresh));
  EXPECT_EQ(fresh.sent_time, kNow);
  EXPECT_EQ(fresh.sender_id, t.options().user_id);
  EXPECT_EQ(fresh.message_id, 4);

  auto given = test::text_message("peer", "x");
  // With the database open there is a user id to fill in, yet a sender, time or client uid that is
  // already set must win over the filled values.
  given.sent_time = kSent;
  given.sender_id = "someone";
  given.message_cuid = 77;
  rt.run(message::params_pre_completion(*t.engine, given));
  EXPECT_EQ(given.sent_time, kSent);
  EXPECT_EQ(given.sender_id, "someone");
  EXPECT_EQ(given.message_cuid, 77);
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(Completion, FilterCopyTakesTheContentsNameAndDropsTheRest) {
  t.engine->message_context.register_message_type(
      MessageType{"App:Card", MessageFlag::Save, false, false, false});
  auto m = test::text_message("peer", "x");
  // The box's name now disagrees with its text content. App:Card is registered, so the copy's
  // VL:TxtMsg below shows that the content decides, even against a known type.
  m.object_name = "App:Card";
  m.sent_time = -5;
  m.message_id = 9;
  m.message_uid = "U1";
  m.sender_id = "me";
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.extra = "extra";
  m.is_mark_unread_count = true;
  m.is_ext_supported = true;
  m.ext_content = {{"k", "v"}};
  m.read_time = 3;

  const auto copy = message::get_filter_db_message(*t.engine, m);
  EXPECT_EQ(copy.object_name, "VL:TxtMsg");
  // Here the negative time is replaced by the clock's, whereas params_pre_completion keeps it.
  EXPECT_EQ(copy.sent_time, kNow);
  EXPECT_EQ(copy.message_id, 0);
  EXPECT_TRUE(copy.ext_content.empty());
  EXPECT_FALSE(copy.is_ext_supported);
  EXPECT_EQ(copy.read_time, 0);
  EXPECT_EQ(copy.message_uid, "U1");
  EXPECT_EQ(copy.sender_id, "me");
  EXPECT_EQ(copy.direction, MessageDirection::Receive);
  EXPECT_EQ(copy.sent_status, SentStatus::RECEIVED);
  EXPECT_EQ(copy.extra, "extra");
  EXPECT_TRUE(copy.is_mark_unread_count);
  // The source had no client uid, so the copy gets a new one. A uid that is set is carried over,
  // as the second copy below shows with 5.
  EXPECT_NE(copy.message_cuid, 0);
  EXPECT_EQ(copy.content.content().encode().value(), m.content.content().encode().value());
  EXPECT_EQ(copy.content.content_raw(), m.content.content_raw());

  m.sent_time = kSent;
  m.message_cuid = 5;
  const auto kept = message::get_filter_db_message(*t.engine, m);
  EXPECT_EQ(kept.sent_time, kSent);
  EXPECT_EQ(kept.message_cuid, 5);
}

TEST_F(Completion, SaveOfANewMessage) {
  auto closed = test::text_message("peer", "x");
  EXPECT_EQ(save(closed).error(), EngineError::DatabaseNotOpened);
  // The status is written before the database is needed, so a failed save still leaves the
  // caller's message as SENDING, with no row id.
  EXPECT_EQ(closed.sent_status, SentStatus::SENDING);
  EXPECT_EQ(closed.message_id, 0);
  // Drops the lines logged by the failed save, so that the check at the end covers only what
  // follows.
  error_lines();

  open();
  // A status content is not stored, but goes out as SENDING.
  auto typing = test::text_message("peer", "x");
  typing.content.msg_type().flag = MessageFlag::Status;
  typing.sent_status = SentStatus::SENT;
  ASSERT_TRUE(save(typing));
  EXPECT_EQ(typing.message_id, 0);
  EXPECT_EQ(typing.sent_status, SentStatus::SENDING);
  EXPECT_EQ(count_rows(), 0);

  auto text = test::text_message("group", "x");
  text.conv_type = ConversationType::Group;
  text.message_cuid = 11;
  text.sent_time = kSent;
  SendMessageOption option;
  // The directed users are kept apart from the message row and are read back by its id. Saving
  // also creates the conversation, checked below.
  option.user_id_vec = {"u1", "u2"};
  ASSERT_TRUE(save(text, &option));
  ASSERT_GE(text.message_id, 1);
  EXPECT_EQ(row(text.message_id)->sent_status, SentStatus::SENDING);
  EXPECT_EQ(rt.run(agent().for_host_call().get_message_directed_users(text.message_id)).value(),
            (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(rt.run(agent().for_host_call().get_conversation(ConversationType::Group, "group", ""))
                  .value());

  // The same send saved again, by its client uid: its id, nothing inserted.
  const auto stored = stored_text("peer", "U1", 22);
  auto again = test::text_message("peer", "again");
  again.message_cuid = 22;
  // Counted again after stored_text added its row, so that only the save under test can change it.
  auto rows = count_rows();
  ASSERT_TRUE(save(again));
  EXPECT_EQ(again.message_id, stored.message_id);
  EXPECT_EQ(count_rows(), rows);
  // A new message that carries a stored message's uid: a row of its own,
  // without that uid; the stored message stays as it was.
  const auto before = row(stored.message_id).value();
  auto copied = test::text_message("peer", "copied");
  copied.message_uid = "U1";
  copied.message_cuid = 99;
  rows = count_rows();
  ASSERT_TRUE(save(copied));
  EXPECT_NE(copied.message_id, stored.message_id);
  EXPECT_EQ(count_rows(), rows + 1);
  EXPECT_EQ(copied.message_uid, "");
  EXPECT_EQ(row(copied.message_id)->message_uid, "");
  EXPECT_EQ(row(stored.message_id)->debug(), before.debug());
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(Completion, SaveRewritesOnlyThisUsersMessageOfTheConversation) {
  open();
  const auto own = stored_text("peer", "U1", 31);
  auto resend = test::text_message("peer", "edited");
  // A row id turns the save into a rewrite of that row instead of an insert. The client uid 5 then
  // gives way to the 31 already stored.
  resend.message_id = own.message_id;
  resend.message_cuid = 5;  // the row's wins
  resend.is_ext_supported = true;
  resend.ext_content = {{"k", "v"}};
  ASSERT_TRUE(save(resend));
  EXPECT_EQ(resend.message_cuid, 31);
  const auto rewritten = row(own.message_id).value();
  EXPECT_EQ(rewritten.sent_status, SentStatus::SENDING);
  EXPECT_EQ(rewritten.content.content().encode().value(),
            resend.content.content().encode().value());
  EXPECT_TRUE(rewritten.is_ext_supported);
  EXPECT_EQ(rewritten.ext_content, resend.ext_content);

  // Same conversation as the refused save below, so only its direction can be the reason for the
  // refusal.
  auto received = test::text_message("peer", "theirs");
  received.direction = MessageDirection::Receive;
  received.sent_status = SentStatus::RECEIVED;
  received.message_uid = "U2";
  received.sent_time = kSent;
  const auto received_id =
      rt.run(agent().for_host_call().insert_local_message(received)).value().message_id;
  const auto other = stored_text("other", "U3", 33);

  // Type and channel default to those of the stored rows, so a case spells out only what differs.
  // The first one keeps the defaults and points at a row of "other" while naming "peer".
  struct Case {
    std::string name;
    std::int64_t id;
    std::string target;
    ConversationType type = ConversationType::Private;
    std::string channel;
  };
  const std::vector<Case> refused = {
      {"another conversation's", other.message_id, "peer"},
      {"another type's", own.message_id, "peer", ConversationType::Group},
      {"another channel's", own.message_id, "peer", ConversationType::Private, "c"},
      {"a received one", received_id, "peer"},
      {"a missing one", 999, "peer"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto before = row(c.id);
    auto m = test::text_message(c.target, "overwrite");
    m.conv_type = c.type;
    m.channel_id = c.channel;
    m.message_id = c.id;
    EXPECT_EQ(save(m).error(), EngineError::InvalidArgumentMessageId);
    EXPECT_EQ(m.sent_status, SentStatus::SENDING);
    const auto lines = error_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Error: InvalidArgumentMessageId, "));
    const auto after = row(c.id);
    // Stops before before-> is used on an empty optional. For the missing id 999 both reads are
    // empty and there is nothing to compare.
    ASSERT_EQ(after.has_value(), before.has_value());
    if (after) EXPECT_EQ(after->debug(), before->debug());
  }
}

TEST_F(Completion, FailureSetsTheFinalStatus) {
  open();
  // status is what the message carries when the failure is handled, which may differ from its row.
  // stored tells whether it was saved first.
  struct Case {
    std::string name;
    SentStatus status;
    bool stored;
    EngineError error;
    SentStatus expected;
  };
  const std::vector<Case> cases = {
      {"cancel", SentStatus::SENDING, true, EngineError::RequestCanceled, SentStatus::CANCELED},
      {"closed", SentStatus::SENDING, true, EngineError::ConnectionClosed, SentStatus::FAILED},
      {"already sent", SentStatus::SENT, true, EngineError::ConnectionClosed, SentStatus::SENT},
      {"not stored", SentStatus::SENDING, false, EngineError::SocketRecvTimeout,
       SentStatus::FAILED},
      {"success", SentStatus::SENDING, true, EngineError::Success, SentStatus::SENDING},
  };
  std::int64_t cuid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = test::text_message("peer", "x");
    // Each case needs its own client uid: a repeated one would make save() return the earlier
    // case's row instead of inserting.
    m.message_cuid = ++cuid;
    m.sent_time = kSent;
    if (c.stored) ASSERT_TRUE(save(m));
    // Set after the save, which has just made it SENDING. In "already sent" the message therefore
    // says SENT while its row still says SENDING, and the row must stay that way.
    m.sent_status = c.status;
    const auto rows = count_rows();
    const auto before = c.stored ? row(m.message_id)->sent_status : SentStatus::SENT;
    const auto out = fail(m, c.error);
    EXPECT_EQ(out.sent_status, c.expected);
    EXPECT_EQ(out.message_id, m.message_id);
    EXPECT_EQ(count_rows(), rows);
    if (c.stored) {
      // The row follows only a SENDING message that failed.
      const bool changes = c.status == SentStatus::SENDING && c.error != EngineError::Success;
      EXPECT_EQ(row(m.message_id)->sent_status, changes ? c.expected : before);
    }
  }
  // None of these texts, not even those that end as FAILED, leaves a resend record.
  EXPECT_TRUE(resend_keys().empty());
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(Completion, FailedCommandMessagesAreKeptForAResend) {
  open();
  auto receipt = read_receipt();
  // Only a SENDING message is treated as failed. The text below, which is SENT, comes back
  // unchanged.
  receipt.sent_status = SentStatus::SENDING;
  EXPECT_EQ(fail(receipt, EngineError::Success).sent_status, SentStatus::SENDING);
  EXPECT_EQ(fail(test::text_message("peer", "x"), EngineError::ConnectionClosed).sent_status,
            SentStatus::SENT);
  // Refused by the checks: it would be refused again after every connect.
  EXPECT_EQ(
      fail(receipt, EngineError::InvalidArgumentTargetId, FailedIn::ParameterChecks).sent_status,
      SentStatus::FAILED);
  EXPECT_TRUE(resend_keys().empty());

  fail(receipt, EngineError::SocketRecvTimeout);
  fail(receipt, EngineError::ConnectionClosed);  // the same record again
  // Built from the receipt as it was handed in, since fail() worked on copies. The stored text
  // must equal this exactly.
  const auto record = ResendMessageContext::message_box_to_json(receipt);
  // The key is the MD5 of the record's own text, so both failures above map to one key and leave
  // one record.
  const auto key = common::md5_hex({record}).value();
  EXPECT_EQ(resend_keys(), std::vector<std::string>{key});
  EXPECT_EQ(rt.run(t.engine->resend_store().get_record(key)).value().text, record);
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(Completion, FailureWithoutDatabaseOrResendFile) {
  auto receipt = read_receipt();
  receipt.sent_status = SentStatus::SENDING;
  // A row id makes the handler try to mark that row. A message without one, as in "not stored"
  // above, becomes FAILED with no row to write.
  receipt.message_id = 3;
  // Both missing stores are only logged. The failed mark not written, the
  // message stays as its row holds it, and its caller hears that the store
  // failed in place of the send's own code.
  EngineError told = EngineError::ConnectionClosed;
  // Called directly because fail() does not pass the last argument. told starts as the send's own
  // code, so its change to DatabaseIOError is visible.
  const MessageBox out = rt.run(message::handle_send_message_fail(
      t.engine, login, receipt, EngineError::ConnectionClosed, FailedIn::Sending, nullptr, &told));
  EXPECT_EQ(out.sent_status, SentStatus::SENDING);
  EXPECT_EQ(out.message_id, 3);
  EXPECT_EQ(told, EngineError::DatabaseIOError);
  const auto lines = error_lines();
  // Two lines in this order show that the resend record is still attempted after the row could not
  // be marked.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error: DatabaseNotOpened, "));
  EXPECT_TRUE(lines[1].starts_with("Error: KvStoreNotOpened, "));
}

}  // namespace
}  // namespace vlim
