// Writing stored messages through the handle: inserting lists and single
// messages, rewriting one message's statuses, content and extra text, and
// deleting by conversation (after cancelling its downloads), by ids, or up
// to a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/message/download_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/message_api/stored_messages.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {
namespace {

using Ids = std::vector<std::int64_t>;

// Builds a text message in a private conversation with no channel. The sender defaults to "peer",
// so a test names one only when the sender matters.
MessageBox in_private(const std::string& target, std::int64_t sent_time,
                      std::string sender = "peer") {
  return text_in(ConversationType::Private, target, "", sent_time, std::move(sender), "");
}

// Sent times run from kSent to kSent + n - 1, so no two messages of a list share a time and the
// last one is the newest.
std::vector<MessageBox> list_of(const std::string& target, int n) {
  std::vector<MessageBox> out;
  for (int i = 0; i < n; ++i) out.push_back(in_private(target, kSent + i));
  return out;
}

// Counts by target alone, whatever the conversation type or channel. A test that stores several
// lists must therefore give each its own target, or the counts run together.
std::int64_t rows_of(const EngineSync& engine, const std::string& target) {
  return query_int(engine, "SELECT count(*) FROM vlt_message WHERE target_id = '" + target + "'");
}

// A message whose JSON content text is exactly `bytes` long.
MessageBox with_content_of(const std::string& target, std::size_t bytes) {
  // Encoding an empty text message measures what the JSON wrapper costs by itself; the rest of the
  // wanted size is filled with text. An 'x' needs no JSON escaping, so each one adds exactly one
  // byte. `bytes` must be at least `base`, because the subtraction is unsigned and would wrap
  // round.
  TextMessage probe;
  const std::size_t base = probe.encode().value().size();
  return text_in(ConversationType::Private, target, "", kSent, "peer", "",
                 std::string(bytes - base, 'x'));
}

// Each test starts with a connected user and a dev log recorder in place. The helpers turn the
// callback-style insert calls into plain return values that also carry the thread role the
// callback ran on.
class EditApi : public EngineFixture {
 protected:
  void SetUp() override {
    dev_log = &DevLogRecorder::install();
    connect_user();
  }

  // Takes the list by value and moves it on, so a caller that passes an lvalue keeps its own
  // messages unchanged and can insert them again.
  Delivered<EngineError> insert_list(std::vector<MessageBox> messages) {
    return await_code(
        [&](auto cb) { engine().insert_local_messages(std::move(messages), std::move(cb)); });
  }
  // Differs from the list insert in its result: on success the callback gets the message back,
  // with the id it was stored under.
  Delivered<Result<MessageBox>> insert_one(MessageBox message) {
    return await_result<Result<MessageBox>>(
        [&](auto cb) { engine().insert_local_message(std::move(message), std::move(cb)); });
  }

  DevLogRecorder* dev_log = nullptr;
};

// Runs pairs on both sides of each limit: 500 and 501 messages, senders of 64 and 65 bytes,
// contents of 131072 and 131073 bytes. The row count after each call shows that a list is stored
// whole or not at all.
TEST_F(EditApi, InsertsAListOnlyWhenEveryMessagePasses) {
  // Changes only the last message. The ones before it stay valid, so a stored count of 0 proves
  // that they were refused along with it and not written before the bad one was reached.
  auto with = [](std::vector<MessageBox> list, auto change) {
    change(list.back());
    return list;
  };
  // Drops what connecting the user may have logged, so the texts checked after the loop come from
  // the cases alone.
  dev_log->take();
  struct Case {
    const char* name;
    std::string target;
    std::vector<MessageBox> list;
    EngineError code;
    std::int64_t stored;
  };
  // The order matters: the record checks below pick out index 1 (501 messages) and index 2 (500
  // messages). A case added before them shifts those indexes.
  const std::vector<Case> cases = {
      {"empty", "l0", {}, EngineError::InvalidArgumentCount, 0},
      {"501", "l501", list_of("l501", 501), EngineError::InvalidArgumentCount, 0},
      {"500", "l500", list_of("l500", 500), EngineError::Success, 500},
      {"last without sender", "ls",
       with(list_of("ls", 3), [](MessageBox& m) { m.sender_id.clear(); }),
       EngineError::InvalidArgumentSenderId, 0},
      {"sender of 65 bytes", "l65",
       with(list_of("l65", 2), [](MessageBox& m) { m.sender_id = std::string(65, 's'); }),
       EngineError::InvalidArgumentSenderId, 0},
      {"sender of 64 bytes", "l64",
       with(list_of("l64", 2), [](MessageBox& m) { m.sender_id = std::string(64, 's'); }),
       EngineError::Success, 2},
      {"a chat room", "lc",
       with(list_of("lc", 2), [](MessageBox& m) { m.conv_type = ConversationType::Chatroom; }),
       EngineError::InvalidArgumentConversationType, 0},
      {"an ultra group", "lu",
       with(list_of("lu", 2), [](MessageBox& m) { m.conv_type = ConversationType::UltraGroup; }),
       EngineError::InvalidArgumentConversationType, 0},
      {"content of 131073 bytes",
       "lbig",
       {with_content_of("lbig", 131073)},
       EngineError::MsgSizeOutOfLimit,
       0},
      {"content of 131072 bytes",
       "lmax",
       {with_content_of("lmax", 131072)},
       EngineError::Success,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is const, so the list is copied into the call and the case stays intact.
    const auto got = insert_list(c.list);
    EXPECT_EQ(got.value, c.code);
    // Holds for refused lists too: an argument error is delivered on the callback pool just like a
    // success, not on some other thread.
    EXPECT_EQ(got.role, ThreadRole::CallbackPool);
    EXPECT_EQ(rows_of(engine(), c.target), c.stored);
  }
  const auto texts = dev_log->take();
  EXPECT_TRUE(has_dev_text(texts, "invalid 'msg_box_vec' length: 501"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'msg_box.get_sender_id()' length: 0"));
  // Each insert writes one record for the call, ending in -T, and one for its result, ending in
  // -R. The same position in both lists belongs to the same case.
  const auto calls = records("P-insert_local_messages-T");
  const auto results = records("P-insert_local_messages-R");
  // Ten cases must give ten results, refused ones included. An ASSERT, because the lines below
  // index into the list.
  ASSERT_EQ(results.size(), cases.size());
  EXPECT_EQ(calls[1].content, R"({"msg_count":501})");
  EXPECT_EQ(results[1].content, R"({"result":"InvalidArgumentCount"})");
  // Success is written as an empty result, while an error is written by its name.
  EXPECT_EQ(results[2].content, R"({"result":""})");
  // The shared trace id is what ties a result to its call.
  EXPECT_EQ(calls[2].trace_id, results[2].trace_id);
}

TEST_F(EditApi, InsertsCopiesWithTimeAndClientIdFilledIn) {
  // A sent time of 0 and a client id of 0 stand for "not set"; the insert has to fill in both. The
  // second message has its own time, which must be kept.
  auto blank = in_private("fill", 0);
  blank.message_cuid = 0;
  std::vector<MessageBox> twice = {blank, in_private("fill", kSent + 5)};
  // Each call gets a copy, so `twice` still holds the zeros for the second insert and both runs
  // have to fill them in.
  ASSERT_EQ(insert_list(twice).value, EngineError::Success);
  ASSERT_EQ(insert_list(twice).value, EngineError::Success);
  // No test for stored twins: the same list twice is stored twice.
  EXPECT_EQ(rows_of(engine(), "fill"), 4);
  // The query below compares for equality, so it relies on the engine's clock giving the same time
  // here as during the two inserts. Two rows match, the blank message of each insert; the other
  // two keep kSent + 5.
  const std::int64_t now = context()->env().current_timestamp();
  EXPECT_EQ(query_int(engine(),
                      "SELECT count(*) FROM vlt_message WHERE target_id = 'fill' AND "
                      "send_time = " +
                          std::to_string(now)),
            2);
  EXPECT_EQ(query_int(engine(),
                      "SELECT count(*) FROM vlt_message WHERE target_id = 'fill' AND "
                      "msg_cuid = 0"),
            0);
}

TEST_F(EditApi, InsertsOneMessageOnce) {
  auto message = in_private("one", kSent + 1);
  // A fixed client id lets the test check that a given id is kept, and makes the second insert
  // carry the same one as the first.
  message.message_cuid = 4242;
  const auto first = insert_one(message);
  ASSERT_TRUE(first.value);
  EXPECT_EQ(first.role, ThreadRole::CallbackPool);
  EXPECT_GT(first.value->message_id, 0);
  EXPECT_EQ(first.value->sent_time, kSent + 1);
  EXPECT_EQ(first.value->message_cuid, 4242);
  // Unlike the list insert, inserting the same message again adds no row: it succeeds and hands
  // back the id of the row already there.
  const auto second = insert_one(message);
  ASSERT_TRUE(second.value);
  EXPECT_EQ(second.value->message_id, first.value->message_id);
  EXPECT_EQ(rows_of(engine(), "one"), 1);

  // A kind that is not stored comes back with id 0.
  auto status = in_private("status", kSent);
  // Only the content's type differs from a normal text message: its flag is Status, which makes
  // the insert skip the database.
  status.content = MessageContent(MessageType{"X:Status", MessageFlag::Status, false, false, false},
                                  "{}", std::make_unique<TextMessage>());
  // The call succeeds although nothing is written, so a caller must look at the id, not just at
  // the result, to know whether a row exists.
  const auto not_stored = insert_one(status);
  ASSERT_TRUE(not_stored.value);
  EXPECT_EQ(not_stored.value->message_id, 0);
  EXPECT_EQ(rows_of(engine(), "status"), 0);

  auto room = in_private("room", kSent);
  room.conv_type = ConversationType::Chatroom;
  EXPECT_EQ(insert_one(room).value.error(), EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(insert_one(with_content_of("big1", 131073)).value.error(),
            EngineError::MsgSizeOutOfLimit);
  EXPECT_EQ(rows_of(engine(), "big1"), 0);

  EXPECT_EQ(contents("P-insert_local_message-T").front(), R"({"object_name":"VL:TxtMsg"})");
  // Five inserts, five results in call order: stored, already stored, not stored, then the two
  // refusals. The first three look alike here, since none of them is an error.
  EXPECT_EQ(contents("P-insert_local_message-R"),
            (Texts{R"({"result":""})", R"({"result":""})", R"({"result":""})",
                   R"({"result":"InvalidArgumentConversationType"})",
                   R"({"result":"MsgSizeOutOfLimit"})"}));
}

TEST_F(EditApi, EditsOneStoredMessage) {
  // Unread and marked as counting, so storing it brings the conversation's unread count to 1.
  // Without both settings the later drop to 0 would show nothing.
  auto unread = in_private("edit", kSent);
  unread.received_status.is_read = false;
  unread.is_mark_unread_count = true;
  const std::int64_t id = store(engine(), {unread}).at(0).message_id;
  const std::string row = " FROM vlt_message WHERE id = " + std::to_string(id);
  const std::string unread_count =
      "SELECT unread_count FROM vlt_conversation WHERE target_id = 'edit'";
  ASSERT_EQ(query_int(engine(), unread_count), 1);
  // The setters below all answer with a bare error code, so the thread role is dropped and each
  // lambda reads like a synchronous call.
  auto code = [&](auto call) { return await_code(call).value; };
  auto sent = [&](std::int64_t i, SentStatus s) {
    return code([&](auto cb) { engine().set_message_sent_status(i, s, std::move(cb)); });
  };
  auto received = [&](std::int64_t i, ReceivedStatus s) {
    return code([&](auto cb) { engine().set_message_received_status(i, s, std::move(cb)); });
  };
  auto content = [&](std::int64_t i, std::string c, std::string n, std::string s) {
    return code([&](auto cb) { engine().set_message_content(i, c, n, s, std::move(cb)); });
  };
  auto extra = [&](std::int64_t i, std::string e) {
    return code([&](auto cb) { engine().set_message_extra(i, e, std::move(cb)); });
  };
  // All five flags are set, which gives the stored value of 31 checked near the end.
  const ReceivedStatus all_set{true, true, true, true, true};

  dev_log->take();
  // The other arguments of these four calls are acceptable, so the negative id is the only ground
  // for refusal.
  EXPECT_EQ(sent(-1, SentStatus::SENT), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(received(-1, all_set), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(content(-1, "x", "X:Any", ""), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(extra(-1, "e"), EngineError::InvalidArgumentMessageId);
  EXPECT_TRUE(has_dev_text(dev_log->take(), "invalid 'message_id': less than 0"));
  // Id 0 passes; no row has it.
  EXPECT_EQ(sent(0, SentStatus::SENT), EngineError::Success);
  EXPECT_EQ(received(0, all_set), EngineError::Success);
  EXPECT_EQ(content(0, "x", "X:Any", ""), EngineError::Success);
  EXPECT_EQ(extra(0, "e"), EngineError::Success);
  EXPECT_EQ(query_int(engine(), "SELECT count(*) FROM vlt_message WHERE clazz_name = 'X:Any'"), 0);

  // Content and name are both empty here and the content error comes back, so content is checked
  // first. The next call has content and fails on the name alone.
  EXPECT_EQ(content(id, "", "", "s"), EngineError::InvalidArgumentMessageContent);
  EXPECT_EQ(content(id, "x", "", "s"), EngineError::InvalidArgumentObjectNameVec);
  // The type need not be registered and the content need not be JSON: both are stored as given.
  EXPECT_EQ(content(id, "x", "X:Unregistered", ""), EngineError::Success);
  EXPECT_EQ(query_text(engine(), "SELECT content" + row), "x");
  EXPECT_EQ(query_text(engine(), "SELECT clazz_name" + row), "X:Unregistered");
  EXPECT_EQ(query_text(engine(), "SELECT extra_column6" + row), "");

  EXPECT_EQ(extra(id, "hello"), EngineError::Success);
  EXPECT_EQ(query_text(engine(), "SELECT extra_content" + row), "hello");
  // An empty text is a valid value that clears the earlier extra; it does not mean "leave
  // unchanged".
  EXPECT_EQ(extra(id, ""), EngineError::Success);
  EXPECT_EQ(query_text(engine(), "SELECT extra_content" + row), "");

  // A message being sent has a row in this second table: setting SENDING adds it and setting SENT
  // removes it. Both steps are checked, since a count of 0 at the end alone would also hold if no
  // row had ever been added.
  const std::string pending =
      "SELECT count(*) FROM vlt_message_tmp WHERE msgid = " + std::to_string(id);
  EXPECT_EQ(sent(id, SentStatus::SENDING), EngineError::Success);
  EXPECT_EQ(query_int(engine(), pending), 1);
  EXPECT_EQ(sent(id, SentStatus::SENT), EngineError::Success);
  EXPECT_EQ(query_int(engine(), pending), 0);
  EXPECT_EQ(query_int(engine(), "SELECT send_status" + row), 30);

  EXPECT_EQ(received(id, all_set), EngineError::Success);
  EXPECT_EQ(query_int(engine(), unread_count), 0);
  // Marking a read message as read again must not count down a second time: the unread count goes
  // 1, 0, 0 and not 1, 0, -1.
  EXPECT_EQ(received(id, all_set), EngineError::Success);
  EXPECT_EQ(query_int(engine(), unread_count), 0);
  // Five flags at one bit each: 1 + 2 + 4 + 8 + 16 = 31.
  EXPECT_EQ(query_int(engine(), "SELECT read_status" + row), 31);

  // The first record belongs to the refused call with id -1, so a call is recorded with its
  // arguments even when they are rejected.
  EXPECT_EQ(contents("P-set_message_received_status-T").front(),
            R"({"message_id":-1,"received_status":"is_read=true, is_listened=true, )"
            R"(is_download=true, is_retrieved=true, is_multiple_received=true"})");
  EXPECT_EQ(contents("P-set_msg_sent_status-T").front(),
            R"({"message_id":-1,"sent_status":"SENT"})");
  EXPECT_EQ(contents("P-set_msg_content-T").front(), R"({"message_id":-1,"obj_name":"X:Any"})");
  EXPECT_EQ(contents("P-set_msg_extra-T").front(), R"({"message_id":-1,"extra":"e"})");
  const auto calls = records("P-set_msg_content-T");
  const auto results = records("P-set_msg_content-R");
  // Guards the indexing in the loop: each of the five content calls must have one result, whether
  // it was refused or not.
  ASSERT_EQ(calls.size(), results.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].trace_id, results[i].trace_id);
  EXPECT_EQ(results.front().content, R"({"result":"InvalidArgumentMessageId"})");
  EXPECT_EQ(results.back().content, R"({"result":""})");
}

// Starts a download that cannot finish by itself, deletes its conversation, and expects the
// download to end as cancelled, the messages to be gone and the conversation row to remain.
TEST_F(EditApi, DeletesAConversationAfterCancellingItsDownload) {
  // Built as a text message and then given image content, so that the third message has media to
  // download.
  auto image = text_in(ConversationType::Group, "dg", "", kSent + 2, "peer", "img");
  image.content = image_content();
  auto stored =
      store(engine(), {text_in(ConversationType::Group, "dg", "", kSent, "peer", "t1"),
                       text_in(ConversationType::Group, "dg", "", kSent + 1, "peer", "t2"), image});
  ASSERT_EQ(stored.size(), 3u);
  // The host's download handler holds its reply: the download runs until
  // something stops it.
  auto& started = outliving<CallRecorder<int>>();
  auto& ended = outliving<CallRecorder<Result<std::string>>>();
  // Shared between the handler, which the engine calls, and the test body; the mutex guards it
  // because the two may run on different threads.
  auto replies = std::make_shared<std::vector<MediaDownloadReply>>();
  auto mu = std::make_shared<std::mutex>();
  // Runs the coroutine inside the engine, as downloading is an internal function and not a call on
  // the handle. The lambda is mutable so that it can move its callback on.
  ASSERT_TRUE(engine().invoke(
      "download",
      [ctx = context(), id = stored[2].message_id, done = ended.callback(0),
       began = started.callback(0), replies, mu]() mutable -> asio::awaitable<Result<void>> {
        co_await message::download_media_message(
            ctx, id, std::move(done), [](std::uint8_t) {},
            MediaDownloadHandler(
                [began = std::move(began), replies, mu](MessageBox, DownloadProgress,
                                                        MediaDownloadReply reply) mutable {
                  {
                    // The inner block releases the lock before began(1), so the callback that
                    // wakes the test does not run with the mutex held. The reply is stored first:
                    // once the start is seen, it is already being kept.
                    std::lock_guard lock(*mu);
                    replies->push_back(std::move(reply));
                  }
                  began(1);
                }));
        co_return Result<void>{};
      }));
  // Waits until the handler has been called. Deleting earlier could find no running download, and
  // the cancelling would go untested.
  ASSERT_TRUE(started.first(0));

  const auto deleted = await_code([&](auto cb) {
    engine().delete_local_messages(ConversationType::Group, "dg", "", std::move(cb));
  });
  EXPECT_EQ(deleted.value, EngineError::Success);
  EXPECT_EQ(deleted.role, ThreadRole::CallbackPool);
  // The download's own completion callback must fire with an error. The handler never answered, so
  // the end can only come from the delete.
  const auto download = ended.first(0);
  ASSERT_TRUE(download);
  ASSERT_FALSE(download->value);
  EXPECT_EQ(download->value.error(), EngineError::RequestCanceled);
  EXPECT_EQ(rows_of(engine(), "dg"), 0);
  const std::string conversation = "SELECT count(*) FROM vlt_conversation WHERE target_id = 'dg'";
  // Deleting messages empties the conversation but keeps its row.
  EXPECT_EQ(query_int(engine(), conversation), 1);

  // Again, without messages: success, and the conversation stays.
  EXPECT_EQ(await_code([&](auto cb) {
              engine().delete_local_messages(ConversationType::Group, "dg", "", std::move(cb));
            }).value,
            EngineError::Success);
  EXPECT_EQ(query_int(engine(), conversation), 1);
  EXPECT_EQ(await_code([&](auto cb) {
              engine().delete_local_messages(ConversationType::Chatroom, "dg", "", std::move(cb));
            }).value,
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(contents("P-delete_local_messages-T").front(),
            R"({"conv_type":"Group","target_id":"dg","channel_id":""})");
  EXPECT_EQ(contents("P-delete_local_messages-R"),
            (Texts{R"({"result":""})", R"({"result":""})",
                   R"({"result":"InvalidArgumentConversationType"})"}));
  std::lock_guard lock(*mu);
  // The replies are kept until here so that letting go of them cannot be what ended the download.
  replies->clear();
}

// A list may hold 1 to 1000 ids. One negative id refuses the whole list, while ids without a row
// are passed over.
TEST_F(EditApi, DeletesByIds) {
  const auto stored = store(engine(), list_of("byid", 5));
  Ids ids;
  for (const auto& m : stored) ids.push_back(m.message_id);
  auto del = [&](Ids list) {
    return await_code([&](auto cb) {
             engine().delete_local_messages_by_ids(std::move(list), std::move(cb));
           })
        .value;
  };
  EXPECT_EQ(del({}), EngineError::InvalidArgumentMessageIdVec);
  // Parentheses make 1001 copies of one id; braces would make a list of two ids. The limit counts
  // entries, so repeats are not folded together first.
  EXPECT_EQ(del(Ids(1001, ids[0])), EngineError::InvalidArgumentMessageIdVec);
  // The first id is a stored one. The count of 5 two lines down shows that it was not deleted
  // before the -1 was found.
  EXPECT_EQ(del({ids[0], -1}), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(del({0}), EngineError::Success);
  EXPECT_EQ(rows_of(engine(), "byid"), 5);
  Ids many = {ids[0], ids[1]};
  // Fills the list up to the limit with 998 ids, 1000000 to 1000997, chosen far above those of the
  // five stored rows. Only the two real ids remove anything, so 5 rows become 3.
  for (std::int64_t unknown = 1'000'000; many.size() < 1000; ++unknown) many.push_back(unknown);
  EXPECT_EQ(del(many), EngineError::Success);
  EXPECT_EQ(rows_of(engine(), "byid"), 3);
  EXPECT_EQ(contents("P-delete_local_messages_by_ids-T").back(), R"({"msg_count":1000})");
  EXPECT_EQ(contents("P-delete_local_messages_by_ids-R").front(),
            R"({"result":"InvalidArgumentMessageIdVec"})");
}

// Texts have no download to cancel: deleting them writes no error, however
// many there are.
TEST_F(EditApi, DeletingTextsByIdsWritesNoError) {
  // 1000 is the largest list a delete by ids accepts.
  const auto stored = store(engine(), list_of("texts", 1000));
  Ids ids;
  for (const auto& m : stored) ids.push_back(m.message_id);
  ASSERT_EQ(ids.size(), 1000u);
  // Clears what storing the messages logged, so that errors found below come from the delete.
  dev_log->take();
  EXPECT_EQ(await_code([&](auto cb) {
              engine().delete_local_messages_by_ids(std::move(ids), std::move(cb));
            }).value,
            EngineError::Success);
  EXPECT_EQ(rows_of(engine(), "texts"), 0);
  std::vector<std::string> errors;
  for (const auto& r : dev_log->take()) {
    if (r.level == static_cast<std::uint8_t>(common::dev_log::Level::Error)) {
      // Keeps the text up to its first comma for a short failure message. Without a comma, find
      // gives npos and substr keeps the whole text.
      errors.push_back(r.text.substr(0, r.text.find(',')));
    }
  }
  EXPECT_EQ(errors.size(), 0u) << (errors.empty() ? "" : errors.front());
}

TEST_F(EditApi, CleansHistoryUpToATime) {
  const auto stored =
      store(engine(), {in_private("cl", 100), in_private("cl", 200), in_private("cl", 300)});
  ASSERT_EQ(stored.size(), 3u);
  // Returns the whole delivery and not just the code, because the thread role is checked as well.
  auto clean = [&](ConversationType type, std::int64_t time) {
    return await_code([&](auto cb) {
      engine().clean_local_history_messages(type, "cl", "", time, std::move(cb));
    });
  };
  const std::string latest = "SELECT latest_msgid FROM vlt_conversation WHERE target_id = 'cl'";
  ASSERT_EQ(query_int(engine(), latest), stored[2].message_id);

  // This call answers on the job thread, for a refusal as for a success, while the inserts and the
  // conversation delete above answer on the callback pool.
  const auto refused = clean(ConversationType::Private, -1);
  EXPECT_EQ(refused.value, EngineError::InvalidArgumentTimestamp);
  EXPECT_EQ(refused.role, ThreadRole::JobThread);
  EXPECT_EQ(rows_of(engine(), "cl"), 3);
  // 150 lies between the first two sent times: the message at 100 goes, those at 200 and 300 stay.
  // The newest one survives, so the conversation's latest message id does not change.
  EXPECT_EQ(clean(ConversationType::Private, 150).value, EngineError::Success);
  EXPECT_EQ(rows_of(engine(), "cl"), 2);
  EXPECT_EQ(query_int(engine(), latest), stored[2].message_id);
  // A time of 0 means the whole history, not "up to time 0", which would have left both remaining
  // rows. With nothing left, the latest message id falls back to 0.
  const auto all = clean(ConversationType::Private, 0);
  EXPECT_EQ(all.value, EngineError::Success);
  EXPECT_EQ(all.role, ThreadRole::JobThread);
  EXPECT_EQ(rows_of(engine(), "cl"), 0);
  EXPECT_EQ(query_int(engine(), latest), 0);
  // No type is excluded.
  EXPECT_EQ(clean(ConversationType::Chatroom, 0).value, EngineError::Success);
  EXPECT_EQ(contents("P-clean_local_history_messages-T").front(),
            R"({"conv_type":"Private","target_id":"cl","channel_id":"","le_send_time":-1})");
  EXPECT_EQ(contents("P-clean_local_history_messages-R").front(),
            R"({"result":"InvalidArgumentTimestamp"})");
}

// Has no SetUp that connects a user, so the user database is never opened in its test.
class EditApiUnconnected : public EngineFixture {};

// The arguments are ones the calls accept when a user is connected, so each refusal comes from the
// closed database and not from an argument check. A new write call on the handle belongs in this
// list too.
TEST_F(EditApiUnconnected, EveryWriteNeedsTheUserDatabase) {
  auto code = [](auto call) { return await_code(call).value; };
  const EngineError closed = EngineError::DatabaseNotOpened;
  EXPECT_EQ(code([&](auto cb) { engine().insert_local_messages(list_of("x", 1), std::move(cb)); }),
            closed);
  // The one call that answers with a Result, so the code has to be taken from its error.
  EXPECT_EQ(await_result<Result<MessageBox>>([&](auto cb) {
              engine().insert_local_message(in_private("x", kSent), std::move(cb));
            }).value.error(),
            closed);
  EXPECT_EQ(
      code([&](auto cb) { engine().set_message_sent_status(1, SentStatus::SENT, std::move(cb)); }),
      closed);
  EXPECT_EQ(code([&](auto cb) {
              engine().set_message_received_status(1, ReceivedStatus{}, std::move(cb));
            }),
            closed);
  EXPECT_EQ(code([&](auto cb) { engine().set_message_content(1, "x", "n", "", std::move(cb)); }),
            closed);
  EXPECT_EQ(code([&](auto cb) { engine().set_message_extra(1, "e", std::move(cb)); }), closed);
  EXPECT_EQ(code([&](auto cb) {
              engine().delete_local_messages(ConversationType::Group, "g", "", std::move(cb));
            }),
            closed);
  EXPECT_EQ(code([&](auto cb) { engine().delete_local_messages_by_ids({1}, std::move(cb)); }),
            closed);
  EXPECT_EQ(code([&](auto cb) {
              engine().clean_local_history_messages(ConversationType::Group, "g", "", 0,
                                                    std::move(cb));
            }),
            closed);
}

}  // namespace
}  // namespace vlim::test
