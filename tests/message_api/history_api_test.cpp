// Reading stored messages through the handle: one message by uid or id, and
// pages of a conversation's history around a time, by senders, or around a
// stored message. Results come on the job thread, after the result record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/message_api/stored_messages.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

// Message i comes from the sender at i % 3, so message 7 is from "b", and one sender's messages
// lie three apart.
const char* const kSenders[] = {"a", "b", "c"};
// Message i has the kind at (i / 3) % 3: 0 to 2 are texts, 3 to 5 KindB, 6 to 8 KindC, and 9
// starts over with texts.
const char* const kKinds[] = {"VL:TxtMsg", "X:KindB", "X:KindC"};

// Message i of the group "g1": sent at kSent + 10 i, but message 31 at the
// time of message 30; senders a, b, c in turn; kinds changing every three.
std::int64_t time_of(int i) {
  // Messages 30 and 31 both get kSent + 300 and message 32 gets kSent + 320, so no message lies at
  // kSent + 310.
  return kSent + 10 * (i == 31 ? 30 : i);
}

Texts uids(std::initializer_list<int> indexes) {
  Texts out;
  for (int i : indexes) out.push_back("a" + std::to_string(i));
  return out;
}

// Both ends are included, and a negative step counts down: from 58 to 46 by -3 gives a58, a55,
// a52, a49, a46. The step must not be 0, which would never reach the end.
Texts uid_range(int from, int to, int step = 1) {
  Texts out;
  if (step > 0) {
    for (int i = from; i <= to; i += step) out.push_back("a" + std::to_string(i));
  } else {
    for (int i = from; i >= to; i += step) out.push_back("a" + std::to_string(i));
  }
  return out;
}

// 60 messages in the group "g1", 5 in the same target's channel "c2".
class HistoryApi : public EngineFixture {
 protected:
  void SetUp() override {
    // Installed before the connection. Reading it with take() also empties it, so a test that
    // checks the texts empties it first.
    dev_log = &DevLogRecorder::install();
    connect_user();
    Messages group;
    for (int i = 0; i < 60; ++i) {
      auto m = text_in(ConversationType::Group, "g1", "", time_of(i), kSenders[i % 3],
                       "a" + std::to_string(i));
      // The first kind is not assigned, since text_in already makes a text message.
      if ((i / 3) % 3 != 0) m.object_name = kKinds[(i / 3) % 3];
      group.push_back(std::move(m));
    }
    // The returned list keeps the order of the input and carries the ids the store gave, so
    // stored[i] is message i and its message_id can be used for lookups.
    stored = store(engine(), std::move(group));
    Messages channel;
    for (int j = 0; j < 5; ++j) {
      // These times fall between those of the first group messages (kSent + 5, 15, up to 45). A
      // query that ignored the channel would mix the two lists and fail.
      channel.push_back(text_in(ConversationType::Group, "g1", "c2", kSent + 5 + 10 * j, "a",
                                "b" + std::to_string(j)));
    }
    in_channel = store(engine(), std::move(channel));
    ASSERT_EQ(stored.size(), 60u);
    ASSERT_EQ(in_channel.size(), 5u);
  }

  // The defaults ask for the 60 messages of the group without a kind filter. The result also holds
  // the thread role on which the callback ran.
  Delivered<ListResult> by_time(std::int64_t send_time, std::uint32_t before, std::uint32_t after,
                                Texts names = {}, std::string channel = "",
                                std::string target = "g1") {
    return await_result<ListResult>([&](auto callback) {
      engine().get_local_history_messages_by_time(ConversationType::Group, target, channel,
                                                  std::move(names), send_time, before, after,
                                                  std::move(callback));
    });
  }
  // Has no channel or object name parameter: both are passed empty. order is true for oldest
  // first.
  Delivered<ListResult> by_senders(Texts senders, std::uint64_t count, std::int64_t start,
                                   bool order, std::string target = "g1",
                                   ConversationType type = ConversationType::Group) {
    return await_result<ListResult>([&](auto callback) {
      engine().get_local_history_messages_by_senders(type, target, "", std::move(senders), {},
                                                     count, start, order, std::move(callback));
    });
  }
  // The target is always g1, so a test can move only the channel away from the anchor message's
  // own.
  Delivered<ListResult> by_id(std::int64_t id, std::uint32_t before, std::uint32_t after,
                              std::string channel = "") {
    return await_result<ListResult>([&](auto callback) {
      engine().get_local_history_messages_by_id(ConversationType::Group, "g1", channel, {}, id,
                                                before, after, std::move(callback));
    });
  }

  DevLogRecorder* dev_log = nullptr;
  Messages stored;
  Messages in_channel;
};

TEST_F(HistoryApi, LooksUpOneMessageByUidOrId) {
  const std::int64_t id7 = stored[7].message_id;
  struct Case {
    const char* name;
    Delivered<Lookup> got;
    EngineError code;
    std::optional<std::string> uid;
  };
  auto uid = [&](std::string u) {
    return await_lookup([&](auto cb) { engine().get_local_message_by_uid(u, std::move(cb)); });
  };
  auto id = [&](std::int64_t i) {
    return await_lookup([&](auto cb) { engine().get_local_message_by_id(i, std::move(cb)); });
  };
  // Braced initializers are evaluated from left to right, so the calls run in the order of the
  // rows. The record checks below depend on it; adding or moving a row changes their expected
  // lists. A uid or id that is well formed but not stored is a success without a message, not an
  // error.
  const std::vector<Case> cases = {
      {"empty uid", uid(""), EngineError::InvalidArgumentMessageUid, std::nullopt},
      {"uid not stored", uid("nope"), EngineError::Success, std::nullopt},
      {"stored uid", uid("a7"), EngineError::Success, "a7"},
      {"stored id", id(id7), EngineError::Success, "a7"},
      {"id 0", id(0), EngineError::InvalidArgumentMessageId, std::nullopt},
      {"negative id", id(-5), EngineError::InvalidArgumentMessageId, std::nullopt},
      {"id not stored", id(999'999), EngineError::Success, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused calls are answered on the job thread too, not from inside the call.
    EXPECT_EQ(c.got.role, ThreadRole::JobThread);
    EXPECT_EQ(c.got.value.first, c.code);
    ASSERT_EQ(c.got.value.second.has_value(), c.uid.has_value());
    // The rows that go on from here all find message 7, so the values below are worked out for it:
    // 7 % 3 is 1, sender "b", and (7 / 3) % 3 is 2, kind X:KindC.
    if (!c.uid) continue;
    const MessageBox& m = *c.got.value.second;
    EXPECT_EQ(m.message_uid, *c.uid);
    EXPECT_EQ(m.message_id, id7);
    EXPECT_EQ(m.sender_id, "b");
    EXPECT_EQ(m.sent_time, time_of(7));
    EXPECT_EQ(m.effective_object_name(), "X:KindC");
  }

  // Even a uid that is refused at once gets its call record, with the text as given.
  EXPECT_EQ(contents("P-get_local_message_by_uid-T"),
            (Texts{R"({"msg_uid":""})", R"({"msg_uid":"nope"})", R"({"msg_uid":"a7"})"}));
  EXPECT_EQ(contents("P-get_local_message_by_uid-R"),
            (Texts{R"({"result":"InvalidArgumentMessageUid"})", R"({"result":"count 0"})",
                   R"({"result":"count 1"})"}));
  // The order is that of the id rows: the stored one, 0, -5 and the unknown one. A lookup records
  // how many messages it found and not which.
  EXPECT_EQ(contents("P-get_local_message_by_id-R"),
            (Texts{R"({"result":"count 1"})", R"({"result":"InvalidArgumentMessageId"})",
                   R"({"result":"InvalidArgumentMessageId"})", R"({"result":"count 0"})"}));
  // Each call's two records share its trace id; calls have their own.
  const auto calls = records("P-get_local_message_by_id-T");
  const auto results = records("P-get_local_message_by_id-R");
  ASSERT_EQ(calls.size(), results.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].trace_id, results[i].trace_id);
    EXPECT_NE(calls[i].trace_id, 0);
    // Compares neighbours only, which is enough to catch an id reused from the call before.
    if (i > 0) EXPECT_NE(calls[i].trace_id, calls[i - 1].trace_id);
  }
  EXPECT_EQ(contents("P-get_local_message_by_id-T").front(),
            R"({"msg_id":)" + std::to_string(id7) + "}");
}

TEST_F(HistoryApi, ACallQueuedFromTheCallbackRunsAfterTheJob) {
  // These outlive the test body, because the callbacks refer to them from the job thread and may
  // still run after a failed wait.
  auto& mu = outliving<std::mutex>();
  auto& order = outliving<std::vector<std::string>>();
  auto& done = outliving<CallRecorder<int>>();
  auto finished = done.callback(0);
  // This callback runs on the job thread, so the call made inside it can only be queued behind the
  // job still running. The completion signal is moved into the inner callback, which makes the
  // test wait for both.
  engine().get_local_message_by_uid("a1", [&, finished = std::move(finished)](
                                              EngineError, std::optional<MessageBox>) mutable {
    engine().get_local_message_by_uid("a2", [&, finished = std::move(finished)](
                                                EngineError, std::optional<MessageBox> m) mutable {
      std::lock_guard lock(mu);
      order.push_back(m ? m->message_uid : "none");
      finished(0);
    });
    // Locked only after the inner call has returned. If that call ran its callback on the spot, it
    // could take the lock and would put "a2" first, which the final comparison would show.
    std::lock_guard lock(mu);
    order.push_back("first returns");
  });
  ASSERT_TRUE(done.first(0));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (Texts{"first returns", "a2"}));
}

TEST_F(HistoryApi, PagesAroundASendTime) {
  Texts kind_b;
  struct Case {
    const char* name;
    Delivered<ListResult> got;
    Texts want;
  };
  // Counts are taken on both sides of the time, and a message exactly at the time comes on top: 2
  // before and 3 after message 45 give six messages. With time 0 the page starts from the newest
  // end, so 20 before gives a40 to a59 and the after count adds nothing. The kind filter comes
  // before the counting: message 10 is a text and is left out, and its nearest KindB neighbours
  // are 4, 5, 12 and 13.
  const std::vector<Case> cases = {
      {"time 0: the 20 newest, oldest first", by_time(0, 20, 5), uid_range(40, 59)},
      {"exactly at a time", by_time(time_of(45), 0, 0), uids({45})},
      {"time 0, no counts", by_time(0, 0, 0), {}},
      {"around", by_time(time_of(45), 2, 3), uid_range(43, 48)},
      {"only one kind", by_time(time_of(10), 2, 2, {"X:KindB"}), uids({4, 5, 12, 13})},
      {"another channel of the target", by_time(0, 100, 0, {}, "c2"),
       Texts{"b0", "b1", "b2", "b3", "b4"}},
      {"300 names pass", by_time(time_of(45), 0, 0, Texts(300, "VL:TxtMsg")), uids({45})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.role, ThreadRole::JobThread);
    EXPECT_EQ(uids_of(c.got.value), c.want);
  }
  // Two messages share a time: at most one of them is the one at it.
  const auto shared = by_time(time_of(30), 1, 1).value.value();
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared.front().message_uid, "a29");
  EXPECT_EQ(shared.back().message_uid, "a32");

  // The front record belongs to the first row of the table. It gives the number of object names
  // and not the names.
  EXPECT_EQ(contents("P-get_local_history_messages_by_time-T").front(),
            R"({"conv_type":"Group","target_id":"g1","channel_id":"","object_name_count":0,)"
            R"("send_time":0,"before_count":20,"after_count":5})");
  std::string joined;
  // Builds the expected result text, the uids joined by commas in page order.
  for (const auto& u : uid_range(40, 59)) joined += (joined.empty() ? "" : ",") + u;
  EXPECT_EQ(contents("P-get_local_history_messages_by_time-R").front(),
            R"({"result":")" + joined + R"("})");
}

TEST_F(HistoryApi, RefusesPagesAroundATimeInCheckOrder) {
  const std::string long_target(65, 't');
  // Drops the texts of the setup, so that the later take() holds only what these refusals wrote.
  dev_log->take();
  struct Case {
    const char* name;
    ListResult got;
    EngineError code;
  };
  // Two rows break two rules each to show the order: the target is checked before the time, and
  // the time before the number of names. 300 names pass in the paging test above, and 301 are
  // refused here.
  const std::vector<Case> cases = {
      {"negative time before 301 names", by_time(-1, 1, 1, Texts(301, "n")).value,
       EngineError::InvalidArgumentTimestamp},
      {"301 names", by_time(0, 1, 1, Texts(301, "n")).value,
       EngineError::InvalidArgumentObjectNameVec},
      {"target before time", by_time(-1, 1, 1, {}, "", long_target).value,
       EngineError::InvalidArgumentTargetId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.code);
  }
  const auto texts = dev_log->take();
  EXPECT_TRUE(has_dev_text(texts, "invalid 'send_time': less than 0"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'object_name_vec.len()': 301"));
  // Refused calls write result records as well, in the order of the rows.
  EXPECT_EQ(contents("P-get_local_history_messages_by_time-R"),
            (Texts{R"({"result":"InvalidArgumentTimestamp"})",
                   R"({"result":"InvalidArgumentObjectNameVec"})",
                   R"({"result":"InvalidArgumentTargetId"})"}));
}

TEST_F(HistoryApi, PagesBySenders) {
  Messages big;
  // One message more than the largest page of 100, so that a page without a cap would be seen as
  // 101.
  for (int i = 0; i < 101; ++i) {
    big.push_back(
        text_in(ConversationType::Private, "big", "", kSent + i, "s", "big" + std::to_string(i)));
  }
  // Stored as a private conversation of its own, which keeps the rows on g1 unchanged.
  store(engine(), std::move(big));
  const std::string long_sender(65, 's');
  dev_log->take();
  struct Case {
    const char* name;
    Delivered<ListResult> got;
    Texts want;
  };
  // The start time itself is excluded in both directions: message 46 is from "b" but appears in
  // neither page started at its time. For senders a and c after message 6, the messages 7 and 10
  // are skipped because they are from "b". A start of 0 means no bound, so newest first begins at
  // a58. A sender of 64 bytes is accepted and finds nothing, which is an empty page and not an
  // error.
  const std::vector<Case> cases = {
      {"repeats and empty texts left out, oldest first", by_senders({"a", "a", ""}, 0, 0, true),
       uid_range(0, 57, 3)},
      {"newest first", by_senders({"b"}, 5, 0, false), uid_range(58, 46, -3)},
      {"before a time, newest first", by_senders({"b"}, 3, time_of(46), false),
       uid_range(43, 37, -3)},
      {"after a time, oldest first", by_senders({"b"}, 2, time_of(46), true), uids({49, 52})},
      {"two senders", by_senders({"c", "a"}, 4, time_of(6), true), uids({8, 9, 11, 12})},
      {"only empty texts", by_senders({"", ""}, 0, 0, true), Texts{"InvalidArgumentSenderId"}},
      {"count 101", by_senders({"a"}, 101, 0, true), Texts{"InvalidArgumentCount"}},
      {"negative start", by_senders({"a"}, 1, -1, true), Texts{"InvalidArgumentTimestamp"}},
      {"sender over 64 bytes", by_senders({"a", long_sender}, 1, 0, true),
       Texts{"InvalidArgumentSenderId"}},
      {"sender of 64 bytes", by_senders({std::string(64, 's')}, 1, 0, true), Texts{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.role, ThreadRole::JobThread);
    // For a failed call uids_of gives the name of the error as a single text, so pages and
    // refusals share one column.
    EXPECT_EQ(uids_of(c.got.value), c.want);
  }
  // A count of 0 stands for 100, not for all.
  const auto page = by_senders({"s"}, 0, 0, true, "big", ConversationType::Private);
  ASSERT_TRUE(page.value);
  EXPECT_EQ(page.value->size(), 100u);

  const auto texts = dev_log->take();
  // The list given was not empty but held only empty texts; they are dropped before the check,
  // which then finds nothing left.
  EXPECT_TRUE(has_dev_text(texts, "invalid 'sender_id_vec': is empty"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'count': 101"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'sender_id' length: 65"));
  // The record counts the three senders as given, before the repeat and the empty text are
  // dropped.
  EXPECT_EQ(contents("P-vlim_engine_get_local_history_messages_by_senders-T").front(),
            R"({"conv_type":"Group","target_id":"g1","channel_id":"","sender_id_count":3,)"
            R"("object_name_count":0,"count":0,"start_time":0,"order":"Ascending"})");
}

TEST_F(HistoryApi, PagesAroundAStoredMessageOfTheSameConversationOnly) {
  const std::int64_t id45 = stored[45].message_id;
  struct Case {
    const char* name;
    Delivered<ListResult> got;
    Texts want;
  };
  // The counts are checked before the id, so three zeros are told the count error. An id that is
  // unknown, or belongs to another channel than the one asked for, gives an empty page and not an
  // error. In the last row the before count is 4294967295: all 45 earlier messages come back, then
  // the anchor and one after it, a0 to a46.
  const std::vector<Case> cases = {
      {"around", by_id(id45, 2, 2), uid_range(43, 47)},
      {"counts before the id", by_id(0, 0, 0), Texts{"InvalidArgumentCount"}},
      {"id 0", by_id(0, 1, 0), Texts{"InvalidArgumentMessageId"}},
      {"unknown id", by_id(999'999, 5, 5), Texts{}},
      {"anchor in another channel of the target", by_id(in_channel[2].message_id, 2, 2), Texts{}},
      {"asked in another channel", by_id(id45, 2, 2, "c2"), Texts{}},
      // The counts add up to 2^32: no wrap to an empty page.
      {"counts summing to 2^32", by_id(id45, std::numeric_limits<std::uint32_t>::max(), 1),
       uid_range(0, 46)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.role, ThreadRole::JobThread);
    // Positions 30 and 31 match the message numbers only in a page that starts at a0. Of these
    // rows that is the last one, with 47 messages; the size test keeps the short pages unsorted.
    Texts got = uids_of(c.got.value);
    // Messages 30 and 31 share a time: either order is kept from the read.
    if (got.size() > 32) std::sort(got.begin() + 30, got.begin() + 32);
    EXPECT_EQ(got, c.want);
  }
  // Index 3 is the unknown id, the fourth row. An empty page records an empty text, unlike a
  // refusal, which records the name of its code.
  const auto results = contents("P-get_local_history_messages_by_id-R");
  ASSERT_GE(results.size(), 4u);
  EXPECT_EQ(results[3], R"({"result":""})");
}

TEST_F(HistoryApi, AMessageWithoutUidLeavesAnEmptyPiece) {
  // The middle message is stored without a uid. It must still count as a message of the page.
  store(engine(), {text_in(ConversationType::Private, "trio", "", kSent + 1, "x", "u1"),
                   text_in(ConversationType::Private, "trio", "", kSent + 2, "x", ""),
                   text_in(ConversationType::Private, "trio", "", kSent + 3, "x", "u3")});
  const auto page = await_result<ListResult>([&](auto cb) {
    engine().get_local_history_messages_by_time(ConversationType::Private, "trio", "", {}, 0, 10, 0,
                                                std::move(cb));
  });
  ASSERT_TRUE(page.value);
  EXPECT_EQ(page.value->size(), 3u);
  // Three pieces with an empty one in the middle, hence the two commas; leaving it out would make
  // the record look like a page of two.
  EXPECT_EQ(contents("P-get_local_history_messages_by_time-R").back(), R"({"result":"u1,,u3"})");
}

// Not connected: no user database is open.
class HistoryApiUnconnected : public EngineFixture {};

TEST_F(HistoryApiUnconnected, EveryReadNeedsTheUserDatabase) {
  // A refused page is turned by uids_of into the name of its error, so one text must be there and
  // must be this one.
  const auto closed = [](const Texts& got) { return got == Texts{"DatabaseNotOpened"}; };
  // The arguments of these five reads would pass their own checks, so the code can only come from
  // the database that is not open.
  EXPECT_EQ(await_lookup([&](auto cb) {
              engine().get_local_message_by_uid("a1", std::move(cb));
            }).value.first,
            EngineError::DatabaseNotOpened);
  EXPECT_EQ(await_lookup([&](auto cb) {
              engine().get_local_message_by_id(1, std::move(cb));
            }).value.first,
            EngineError::DatabaseNotOpened);
  EXPECT_TRUE(closed(uids_of(await_result<ListResult>([&](auto cb) {
                               engine().get_local_history_messages_by_time(
                                   ConversationType::Group, "g1", "", {}, 0, 1, 1, std::move(cb));
                             }).value)));
  EXPECT_TRUE(closed(uids_of(await_result<ListResult>([&](auto cb) {
                               engine().get_local_history_messages_by_senders(
                                   ConversationType::Group, "g1", "", {"a"}, {}, 0, 0, true,
                                   std::move(cb));
                             }).value)));
  EXPECT_TRUE(closed(uids_of(await_result<ListResult>([&](auto cb) {
                               engine().get_local_history_messages_by_id(
                                   ConversationType::Group, "g1", "", {}, 1, 1, 1, std::move(cb));
                             }).value)));
}

// A read queued on a handle that has ended still answers, once.
TEST(HistoryApiEnded, AReadQueuedAfterTheEndAnswersDropped) {
  // Declared before the handle so that it is destroyed after it, and the folder stays while the
  // handle exists.
  TempDir dir;
  EngineSync handle = make_handle(dir, "endedappkey01");
  ASSERT_TRUE(handle.shutdown());
  // Plain locals, read below without a wait. The test therefore also requires that an ended handle
  // answers before the call returns, since no job thread is left to do it later.
  int calls = 0;
  EngineError code = EngineError::Success;
  handle.get_local_message_by_id(1, [&](EngineError e, std::optional<MessageBox>) {
    ++calls;
    code = e;
  });
  int pages = 0;
  handle.get_local_history_messages_by_time(ConversationType::Group, "g1", "", {}, 0, 1, 1,
                                            [&](ListResult r) {
                                              ++pages;
                                              EXPECT_EQ(r.error(), EngineError::EngineDropped);
                                            });
  // Exactly one answer for each read: neither lost nor given twice.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, EngineError::EngineDropped);
  EXPECT_EQ(pages, 1);
}

}  // namespace
}  // namespace vlim::test
