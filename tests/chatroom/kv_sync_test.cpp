// The key/value synchronisation of a chat room: the version it asks from,
// how its answer changes the stored entries and version, what the host's
// listeners hear, and the delayed synchronisation each answer arms.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/src/vmsp/package/query.h"
#include "tests/chatroom/kv_support.h"
#include "tests/support/full_disk.h"

namespace vlim::test {
namespace {

using Kind = KvReport::Kind;

std::vector<std::string> keys_of(const std::vector<ChatroomKvInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key + "=" + e.value);
  return out;
}

std::vector<std::string> keys_of(const std::vector<TableChatroomKv>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key + "=" + r.value + "@" + std::to_string(r.version));
  return out;
}

// A report as text: "changed a=1,b=2".
std::vector<std::string> texts_of(const std::vector<KvReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    std::string text = r.kind == Kind::Synced    ? "synced"
                       : r.kind == Kind::Changed ? "changed"
                                                 : "deleted";
    const auto keys = keys_of(r.entries);
    for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? "," : " ") + keys[i];
    out.push_back(text);
  }
  return out;
}

class ChatroomKvSync : public ::testing::Test, public KvFixture {
 protected:
  explicit ChatroomKvSync(Timeouts timeouts = test_timeouts()) : KvFixture(timeouts) {}

  // Runs the answer handler of a synchronisation of `room`.
  void answer_sync(const std::string& room, bool notify_synced, EngineError status,
                   std::optional<Bytes> body) {
    VmspQuery query = fx.engine->request_builder.build_sync_chatroom_kv(room, 0, notify_synced);
    run(query.request->deal_with_response(fx.engine, status, kAnswerTime, {}, std::move(body)));
  }
  bool has_kv_delay(const std::string& room) {
    const auto e = entry(room);
    return e && e->sync_kv_trigger_tx.has_value();
  }
  std::vector<std::int64_t> asked_versions() {
    std::vector<std::int64_t> out;
    for (const auto& seen : kv.requests()) out.push_back(KvPeer::version_of(seen));
    return out;
  }
};

// The version a synchronisation asks from: after a join the given one as it
// is; otherwise the smaller of the given and the stored one, 0 with none.
TEST_F(ChatroomKvSync, AsksFromTheSmallerVersionUnlessAfterAJoin) {
  seed("stored", {kv_row("stored", "a", "1", 3)}, 50);
  struct Case {
    const char* room;
    std::int64_t given;
    bool after_join;
    std::int64_t asked;
  };
  const Case cases[] = {
      {"stored", 80, false, 50}, {"stored", 20, false, 20}, {"none", 80, false, 0},
      {"stored", 0, true, 0},    {"stored", 80, true, 80},
  };
  for (const auto& c : cases)
    run(chatroom::sync_kv(fx.engine, nullptr, c.room, c.given, c.after_join));
  ASSERT_TRUE(kv.wait_requests(std::size(cases)));
  const auto seen = kv.requests();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].topic, "pullKV");
    EXPECT_EQ(seen[i].room, cases[i].room);
    EXPECT_TRUE(seen[i].well_formed);
    EXPECT_EQ(KvPeer::version_of(seen[i]), cases[i].asked);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

// How one answer changes a joined room's stored entries and version, and what
// the listeners hear. Stored before each case: a=1@1, b=2@2, version 10.
TEST_F(ChatroomKvSync, AnswerAppliesAndReports) {
  struct Case {
    const char* name;
    bool notify_synced;
    pb::PbChatroomGetKvResponse answer;
    std::vector<std::string> rows;  // stored after, by key
    std::int64_t version;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"a change and a stored version that already matches",
       false,
       kv_answer({wire_kv("a", "9", 5), wire_kv("b", "2", 2), wire_kv("c", "3", 6, 0)}, 20),
       {"a=9@5", "b=2@2", "c=3@6"},
       20,
       {"changed a=9,c=3"}},
      {"a stored key deleted, a deletion of an unknown key ignored",
       false,
       kv_answer({wire_kv("b", "", 7, 4), wire_kv("zz", "", 7, 4 | 2)}, 21),
       {"a=1@1"},
       21,
       {"deleted b="}},
      {"no entries still records the version",
       false,
       kv_answer({}, 22),
       {"a=1@1", "b=2@2"},
       22,
       {}},
      {"the deleted bit in a complete set is no deletion",
       false,
       kv_answer({wire_kv("b", "x", 8, 4)}, 23, 1),
       {"b=x@8"},
       23,
       {"changed b=x"}},
      {"an empty complete set empties the room", false, kv_answer({}, 24, 1), {}, 24, {}},
      {"an empty complete set after a join tells only the sync listener",
       true,
       kv_answer({}, 25, 1),
       {},
       25,
       {"synced"}},
      {"after a join every stored entry is reported, not only the changes",
       true,
       kv_answer({wire_kv("c", "3", 6)}, 26),
       {"a=1@1", "b=2@2", "c=3@6"},
       26,
       {"synced", "changed a=1,b=2,c=3"}},
      {"an is_all other than 1 is a list of changes",
       false,
       kv_answer({wire_kv("a", "1", 1), wire_kv("b", "", 2, 4)}, 27, 2),
       {"a=1@1"},
       27,
       {"deleted b="}},
  };
  const std::string room = "r";
  join(room);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(room, {kv_row(room, "a", "1", 1), kv_row(room, "b", "2", 2)}, 10);
    run(rooms().set_is_kv_synced(room, false));
    const auto before = reports->all().size();
    answer_sync(room, c.notify_synced, EngineError::Success, body_of(c.answer));
    EXPECT_EQ(keys_of(stored_kvs(room)), c.rows);
    EXPECT_EQ(stored_version(room), c.version);
    auto heard = reports->all();
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(texts_of(heard), c.reports);
    for (const auto& r : heard) EXPECT_EQ(r.room, room);
    EXPECT_EQ(entry(room)->is_kv_synced, c.notify_synced);
    EXPECT_TRUE(has_kv_delay(room));
  }
}

// An answer that is refused, timed out, unreadable, or meets a room that is
// no longer joined changes nothing, reports nothing and arms nothing.
TEST_F(ChatroomKvSync, DroppedAnswersChangeNothing) {
  const Bytes good = body_of(kv_answer({wire_kv("a", "9", 5)}, 20, 1));
  pb::PbChatroomGetKvResponse keyless;
  keyless.add_kv_vec()->set_value("no key");
  struct Case {
    const char* name;
    bool joined;
    EngineError status;
    std::optional<Bytes> body;
  };
  const Case cases[] = {
      {"refused", true, EngineError::ChatroomNotExist, good},
      {"timed out", true, EngineError::SocketRecvTimeout, std::nullopt},
      {"no body", true, EngineError::Success, std::nullopt},
      {"not protobuf", true, EngineError::Success, Bytes{0xFF, 0xFF, 0xFF}},
      {"an entry without its key", true, EngineError::Success, body_of(keyless)},
      {"room left", false, EngineError::Success, good},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "r" + std::to_string(++n);
    join(room);
    if (!c.joined) {
      run(fx.engine->set_chatroom_status(room, ChatroomStatus::leaving()));
      run(fx.engine->set_chatroom_status(room, ChatroomStatus::left()));
    }
    seed(room, {kv_row(room, "a", "1", 1)}, 10);
    answer_sync(room, true, c.status, c.body);
    EXPECT_EQ(keys_of(stored_kvs(room)), std::vector<std::string>{"a=1@1"});
    EXPECT_EQ(stored_version(room), 10);
    EXPECT_FALSE(has_kv_delay(room));
    EXPECT_FALSE(entry(room)->is_kv_synced);
  }
  EXPECT_TRUE(reports->all().empty());
}

// Through the server: an incremental answer removes the stored key marked
// deleted and reports it, leaves an entry whose version already matches, and
// records the answer's version.
TEST_F(ChatroomKvSync, IncrementalAnswerFromTheServer) {
  const std::string room = "live";
  join(room);
  seed(room, {kv_row(room, "gone", "x", 4), kv_row(room, "same", "s", 5)}, 30);
  kv.answer([](const SeenKv&) {
    return Answer{.body =
                      body_of(kv_answer({wire_kv("same", "s", 5), wire_kv("gone", "", 9, 4)}, 40))};
  });
  run(chatroom::sync_kv(fx.engine, nullptr, room, 99, false));
  ASSERT_TRUE(reports->wait(1));
  EXPECT_EQ(texts_of(reports->all()), std::vector<std::string>{"deleted gone="});
  EXPECT_EQ(asked_versions(), std::vector<std::int64_t>{30});
  EXPECT_EQ(keys_of(stored_kvs(room)), std::vector<std::string>{"same=s@5"});
  EXPECT_EQ(stored_version(room), 40);
  EXPECT_TRUE(fx.server.no_errors());
}

// Through the server: the synchronisation after a join stores the complete
// set and reports every stored entry after the sync listener.
TEST_F(ChatroomKvSync, CompleteSetAfterAJoinFromTheServer) {
  const std::string room = "joined";
  join(room);
  seed(room, {kv_row(room, "old", "o", 1)}, 3);
  kv.answer([](const SeenKv&) {
    return Answer{.body =
                      body_of(kv_answer({wire_kv("k1", "v1", 1), wire_kv("k2", "v2", 2)}, 12, 1))};
  });
  run(chatroom::sync_kv(fx.engine, nullptr, room, 0, true));
  ASSERT_TRUE(reports->wait(2));
  EXPECT_EQ(asked_versions(), std::vector<std::int64_t>{0});
  const auto heard = reports->all();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind, Kind::Synced);
  EXPECT_EQ(heard[1].kind, Kind::Changed);
  auto all = keys_of(heard[1].entries);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"k1=v1", "k2=v2"}));
  EXPECT_EQ(keys_of(stored_kvs(room)), (std::vector<std::string>{"k1=v1@1", "k2=v2@2"}));
  EXPECT_EQ(stored_version(room), 12);
  EXPECT_TRUE(await(rooms().is_kv_ready(room)));
  EXPECT_TRUE(fx.server.no_errors());
}

constexpr Millis kDelay{600};

Timeouts short_delay() {
  Timeouts t = test_timeouts();
  t.chatroom_delayed_sync = kDelay;
  return t;
}

class ChatroomKvDelay : public ChatroomKvSync {
 protected:
  ChatroomKvDelay() : ChatroomKvSync(short_delay()) {}
};

// An applied answer arms one delayed synchronisation: a full delay later the
// joined room is synchronised from its stored version. The delayed query is
// refused, so nothing arms another.
TEST_F(ChatroomKvDelay, AnswerArmsOneDelayedSynchronisation) {
  const std::string room = "quiet";
  join(room);
  seed(room, {}, 30);
  kv.answer([](const SeenKv&) { return Answer{.status = 23410}; });
  answer_sync(room, false, EngineError::Success, body_of(kv_answer({}, 31)));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(kv.wait_requests(1));
  const auto seen = kv.requests();
  EXPECT_GE(seen[0].at - answered, kDelay);
  EXPECT_EQ(seen[0].room, room);
  EXPECT_EQ(KvPeer::version_of(seen[0]), 31);
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(kv.requests().size(), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

// The first synchronisation after a join, whose entries cannot be stored
// (the disk is full), tells no listener and leaves the room unsynchronised;
// the delayed one does what the first was to do once the disk is freed.
TEST_F(ChatroomKvDelay, AFirstSynchronisationNotStoredIsDoneAgainAsTheFirst) {
  const std::string room = "full";
  join(room);
  const auto complete = body_of(kv_answer({wire_kv("k", "v", 3)}, 12, 1));
  kv.answer([complete](const SeenKv&) { return Answer{.body = complete}; });
  {
    FullDisk disk(fx.store.path() / "app-key" / "test-user");
    answer_sync(room, true, EngineError::Success, complete);
    EXPECT_TRUE(stored_kvs(room).empty());
    EXPECT_EQ(stored_version(room), 0);
    EXPECT_TRUE(reports->all().empty());
    EXPECT_FALSE(entry(room)->is_kv_synced);
  }
  ASSERT_TRUE(reports->wait(2));
  EXPECT_EQ(texts_of(reports->all()), (std::vector<std::string>{"synced", "changed k=v"}));
  for (const auto& seen : kv.requests()) EXPECT_EQ(KvPeer::version_of(seen), 0);
  EXPECT_EQ(keys_of(stored_kvs(room)), std::vector<std::string>{"k=v@3"});
  EXPECT_EQ(stored_version(room), 12);
  EXPECT_TRUE(await(rooms().is_kv_ready(room)));
  EXPECT_TRUE(fx.server.no_errors());
}

// A cancel ends the waiting synchronisation without a query; a marker room
// armed after it shows that a full delay has passed.
TEST_F(ChatroomKvDelay, CancelEndsTheDelayWithoutAQuery) {
  join("cancelled");
  join("marker");
  kv.answer([](const SeenKv&) { return Answer{.status = 23410}; });
  answer_sync("cancelled", false, EngineError::Success, body_of(kv_answer({}, 5)));
  run(chatroom::cancel_sync_kv_delay(fx.engine, "cancelled"));
  EXPECT_FALSE(has_kv_delay("cancelled"));
  answer_sync("marker", false, EngineError::Success, body_of(kv_answer({}, 6)));
  ASSERT_TRUE(kv.wait_requests(1));
  std::this_thread::sleep_for(kDelay);
  const auto seen = kv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].room, "marker");
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
