// The host's set, delete and read of a chat room's key/value entries: what
// goes on the wire, what the answer changes in the stored entries, and what
// the caller hears.
#include <gtest/gtest.h>

#include <map>

#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/package/query.h"
#include "tests/chatroom/kv_support.h"

namespace vlim::test {
namespace {

// Tests the key/value requests of a chat room at three depths: the encoded body of a freshly built
// query, the handling of an answer handed straight to the request, and the full way through the
// test server. Each test builds a query with a callback tied to a string key, feeds it an answer
// or sends it, waits for the outcome under that key, and then reads the room's rows from the
// database. The outcome has to be awaited before the rows are compared, since it marks the request
// as finished. Rooms are kept apart by name because the cases of one test share one engine and one
// store.
constexpr const char* kOperator = "alice";

// The outcomes callbacks got, by key.
template <class T>
class Heard {
 public:
  // The closure holds its own reference to the state and never touches the Heard object, so a late
  // callback still has a valid mutex and map after the fixture is gone.
  UniqueFunction<void(T)> callback(std::string key) {
    return [state = state_, key = std::move(key)](T got) {
      {
        // The lock ends with the inner block, so a waiter woken by the notify does not at once
        // block on a mutex still held here.
        std::lock_guard lock(state->mutex);
        state->got.emplace(key, std::move(got));
      }
      state->changed.notify_all();
    };
  }
  // The outcome of `key`, which must come exactly once.
  std::optional<T> wait_for(const std::string& key) {
    // Gives nullopt when nothing arrives within kWait, so callers must assert on the result before
    // reading it. The entry stays in the map: a second wait for the same key returns the first
    // outcome again, which is why each request of a test needs a key of its own.
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kWait, [&] { return state_->got.contains(key); }))
      return std::nullopt;
    // A map would silently drop a second call of the same callback; the multimap keeps both, so
    // the count shows it. Only repeats that have arrived by this moment are seen.
    EXPECT_EQ(state_->got.count(key), 1u) << key;
    return state_->got.find(key)->second;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::string, T> got;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using KvHeard = Heard<ChatroomKvOutcome>;
using GetResult = Result<std::vector<ChatroomKvInfo>>;

// Serves as the answer to sets and deletes alike. With both lists empty the message is still a
// body that is present, which the request treats differently from no body at all.
pb::PbChatroomSetKvResponse kv_result(std::vector<std::pair<std::string, std::int64_t>> accepted,
                                      std::vector<std::pair<std::string, std::int64_t>> refused) {
  pb::PbChatroomSetKvResponse a;
  for (auto& [key, version] : accepted) {
    auto* item = a.add_success_items();
    item->set_key(key);
    item->set_version(version);
  }
  for (auto& [key, code] : refused) {
    auto* item = a.add_failure_items();
    item->set_key(key);
    item->set_code(code);
  }
  return a;
}

// One row becomes, for example, "a=1@7 by alice". A row without an operator ends in "by " with the
// trailing space, and expected strings must include it.
std::vector<std::string> rows_of(const std::vector<TableChatroomKv>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r.key + "=" + r.value + "@" + std::to_string(r.version) + " by " + r.operator_);
  }
  return out;
}

// Joins the overall code and each failed key with its own code, as in "ChatroomKvNotAllSuccess
// b:ChatroomKvNotExist". Without failed keys it is the bare code name, so a comparison with
// "Success" also proves that the failed list is empty.
std::string text_of(const ChatroomKvOutcome& outcome) {
  std::string text(outcome.code.name());
  for (const auto& f : outcome.failed) text += " " + f.key + ":" + std::string(f.code.name());
  return text;
}

class ChatroomKvRequests : public ::testing::Test, public KvFixture {
 protected:
  ChatroomKvRequests() {
    // The engine is a parameter and not a capture because a coroutine copies its parameters into
    // its frame, while captures live only as long as the closure. The checks inside are EXPECT, as
    // the fatal ASSERT forms contain a plain return, which a coroutine does not allow.
    run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      auto store = e->global_store();
      EXPECT_TRUE(store);
      // The user id set here is the one that later shows up as "by alice" in rows stored by an
      // accepted set.
      if (store) EXPECT_TRUE(co_await store->set_login_cache_user_id(kOperator));
    }(fx.engine));
  }

  VmspQuery set(const std::string& room, std::vector<ChatroomKvInfo> entries, std::string key) {
    // Sized before the entries are moved away in the call below; afterwards their size could no
    // longer be relied on. The zeros also make it plain that a stored version such as 7 came from
    // the answer and not from the request.
    std::vector<std::int64_t> versions(entries.size(), 0);
    return fx.engine->request_builder.build_set_chatroom_kv(room, std::move(entries), versions,
                                                            false, false, outcomes.callback(key));
  }
  VmspQuery del(const std::string& room, std::vector<std::string> keys, std::string key) {
    std::vector<ChatroomKvInfo> entries;
    // A delete travels as entries with an empty value and both flags false, so that only the key
    // carries meaning.
    for (auto& k : keys) entries.push_back({std::move(k), "", false, false});
    std::vector<std::int64_t> versions(entries.size(), 0);
    return fx.engine->request_builder.build_delete_chatroom_kv(room, std::move(entries), versions,
                                                               false, outcomes.callback(key));
  }
  // Bypasses the network: the query is never sent, its request object just receives the status and
  // body. A body of nullopt stands for an answer without one, as in the time-out cases.
  void answer(VmspQuery query, EngineError status, std::optional<Bytes> body) {
    run(query.request->deal_with_response(fx.engine, status, kAnswerTime, {}, std::move(body)));
  }
  void send(VmspQuery query) { run(fx.engine->send_query(std::move(query))); }

  // Two recorders are needed because a read reports a Result of entries, while sets and deletes
  // report a ChatroomKvOutcome. A key therefore has to be awaited on the recorder that issued its
  // callback.
  KvHeard outcomes;
  Heard<GetResult> reads;
};

// What each builder puts on the wire.
TEST_F(ChatroomKvRequests, BuildersEncode) {
  // Only k1 has its first flag set, so a flag taken from the entries can be told from one that
  // comes from the call's options.
  const std::vector<ChatroomKvInfo> entries = {{"k1", "v1", true, false},
                                               {"k2", "v2", false, false}};
  struct Case {
    const char* name;
    VmspQuery query;
    const char* topic;
    std::vector<std::int32_t> flags;     // of the entries, for set and delete
    std::vector<std::int64_t> versions;  // of the entries, or the asked version
    std::vector<std::string> values;
  };
  auto& b = fx.engine->request_builder;
  auto none = [](ChatroomKvOutcome) {};
  // The sent flag is a sum of bits. In a delete, the entry's first flag gives 1 and the option
  // adds 2: k1 becomes 1 + 2 = 3 and k2 becomes 0 + 2 = 2. In a set the two options alone decide,
  // 3 with both and 0 with neither, whatever k1 holds. Versions are matched by position and
  // missing ones become 0, so {5} for two entries is sent as 5 and 0. A delete sends empty values
  // even though v1 and v2 were passed in.
  Case cases[] = {
      {"set, both options, one version short",
       b.build_set_chatroom_kv("r", entries, {5}, true, true, none),
       "setKVS",
       {3, 3},
       {5, 0},
       {"v1", "v2"}},
      {"set, no option: the entries' own flags are not sent",
       b.build_set_chatroom_kv("r", entries, {5, 6}, false, false, none),
       "setKVS",
       {0, 0},
       {5, 6},
       {"v1", "v2"}},
      {"set of nothing",
       b.build_set_chatroom_kv("r", {}, {}, true, false, none),
       "setKVS",
       {},
       {},
       {}},
      {"delete without its option keeps each entry's first flag",
       b.build_delete_chatroom_kv("r", entries, {7, 8}, false, none),
       "delKVS",
       {1, 0},
       {7, 8},
       {"", ""}},
      {"delete with its option",
       b.build_delete_chatroom_kv("r", entries, {}, true, none),
       "delKVS",
       {3, 2},
       {0, 0},
       {"", ""}},
      {"read", b.build_get_chatroom_kv("r", [](GetResult) {}), "pullKV", {}, {0}, {}},
      {"synchronisation", b.build_sync_chatroom_kv("r", 42, false), "pullKV", {}, {42}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.query.topic, c.topic);
    EXPECT_EQ(c.query.target_id, "r");
    EXPECT_EQ(c.query.header.qos, VmspQos::QosAtLastOnce);
    const Bytes bytes = c.query.request->get_pb_data();
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address. A "pullKV" body is a different message that holds no entries, so its case uses
    // just the version column, with one element.
    if (std::string_view(c.topic) == "pullKV") {
      const auto body = pb_decode<pb::PbChatroomGetKvRequest>(bytes);
      ASSERT_TRUE(body);
      EXPECT_EQ(std::vector<std::int64_t>{body->version()}, c.versions);
      continue;
    }
    // Sets and deletes share this message type and differ by topic alone.
    const auto body = pb_decode<pb::PbChatroomSetKvRequest>(bytes);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->is_notify(), 0);
    EXPECT_FALSE(body->has_u3() || body->has_i4());
    std::vector<std::int32_t> flags;
    std::vector<std::int64_t> versions;
    std::vector<std::string> values;
    for (const auto& kv : body->kv()) {
      // An unset flag would read as 0 and pass the comparison below, so its presence is checked
      // separately.
      EXPECT_TRUE(kv.has_flag());
      EXPECT_FALSE(kv.has_i4() || kv.has_operator_());
      flags.push_back(kv.flag());
      versions.push_back(kv.version());
      values.push_back(kv.value());
    }
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(versions, c.versions);
    EXPECT_EQ(values, c.values);
  }
}

// A set's answer: what is stored and what the caller hears. Each case sets
// a=1 and b=2 in a room of its own that held nothing.
TEST_F(ChatroomKvRequests, SetAnswers) {
  struct Case {
    const char* name;
    EngineError status;
    // When both this and raw are empty, the request gets no body at all.
    std::optional<pb::PbChatroomSetKvResponse> answer;
    std::optional<Bytes> raw;  // in place of the answer
    std::vector<std::string> rows;
    const char* heard;
  };
  // Only keys listed as accepted are stored: in the first case b was sent too, yet no row for it
  // appears. Failure items reach the caller only when the status is not Success, as the second and
  // third case show with the same answer.
  const Case cases[] = {
      {"accepted",
       EngineError::Success,
       kv_result({{"a", 7}}, {}),
       {},
       {"a=1@7 by alice"},
       "Success"},
      {"success with failure items reports success",
       EngineError::Success,
       kv_result({{"a", 7}}, {{"b", 23427}}),
       {},
       {"a=1@7 by alice"},
       "Success"},
      {"partly refused",
       EngineError::ChatroomKvNotAllSuccess,
       kv_result({{"a", 7}}, {{"b", 23427}}),
       {},
       {"a=1@7 by alice"},
       "ChatroomKvNotAllSuccess b:ChatroomKvNotExist"},
      {"a refusal code unknown to the engine",
       EngineError::ChatroomKvNotAllSuccess,
       kv_result({}, {{"b", 61234}}),
       {},
       {},
       "ChatroomKvNotAllSuccess b:NotSupportedYet"},
      {"an accepted key the request did not hold is skipped",
       EngineError::Success,
       kv_result({{"zz", 3}, {"b", 4}}, {}),
       {},
       {"b=2@4 by alice"},
       "Success"},
      {"success without a body", EngineError::Success, {}, {}, {}, "NotSupportedYet"},
      {"time-out", EngineError::SocketRecvTimeout, {}, {}, {}, "SocketRecvTimeout"},
      {"unreadable", EngineError::Success, {}, Bytes{0xFF, 0x01}, {}, "NetDataParserFailed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is both the room and the key of the callback, so neither rows nor outcomes of an
    // earlier case can be mistaken for this one's.
    const std::string room = "set" + std::to_string(++n);
    std::optional<Bytes> body = c.raw;
    if (c.answer) body = body_of(*c.answer);
    answer(set(room, {{"a", "1", false, false}, {"b", "2", false, false}}, room), c.status, body);
    const auto heard = outcomes.wait_for(room);
    // Guards the dereference below. A failure here ends the whole test, so the cases that follow
    // do not run.
    ASSERT_TRUE(heard);
    EXPECT_EQ(text_of(*heard), c.heard);
    EXPECT_EQ(rows_of(stored_kvs(room)), c.rows);
  }
}

// A delete's answer. Each case deletes a and b from a room that holds a, b
// and c.
TEST_F(ChatroomKvRequests, DeleteAnswers) {
  struct Case {
    const char* name;
    EngineError status;
    std::optional<pb::PbChatroomSetKvResponse> answer;
    std::optional<Bytes> raw;
    std::vector<std::string> left;
    const char* heard;
  };
  // The answer names refused keys, not deleted ones, so the deleted set is the requested keys less
  // the refused: {a, b} less {b} removes a and leaves b and c. If the status is not Success and no
  // key is named, nothing tells which were deleted and all rows stay. The key c is never requested
  // and must survive every case.
  const Case cases[] = {
      {"deleted", EngineError::Success, kv_result({}, {}), {}, {"c"}, "Success"},
      {"b refused",
       EngineError::ChatroomKvNotAllSuccess,
       kv_result({}, {{"b", 23427}}),
       {},
       {"b", "c"},
       "ChatroomKvNotAllSuccess b:ChatroomKvNotExist"},
      {"partial success naming no key",
       EngineError::ChatroomKvNotAllSuccess,
       kv_result({}, {}),
       {},
       {"a", "b", "c"},
       "ChatroomKvNotAllSuccess"},
      {"refused as a whole",
       EngineError::ChatroomNotExist,
       kv_result({}, {}),
       {},
       {"a", "b", "c"},
       "ChatroomNotExist"},
      {"refused naming b: the rest was deleted whatever the status",
       EngineError::ChatroomNotExist,
       kv_result({}, {{"b", 23427}}),
       {},
       {"b", "c"},
       "ChatroomNotExist b:ChatroomKvNotExist"},
      {"success without a body",
       EngineError::Success,
       {},
       {},
       {"a", "b", "c"},
       "NetDataParserFailed"},
      {"time-out", EngineError::SocketRecvTimeout, {}, {}, {"a", "b", "c"}, "SocketRecvTimeout"},
      {"unreadable",
       EngineError::Success,
       {},
       Bytes{0xFF, 0x01},
       {"a", "b", "c"},
       "NetDataParserFailed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "del" + std::to_string(++n);
    // Seeded anew for each case, since a delete on an empty room would look the same whether or
    // not it removed anything.
    ASSERT_TRUE(await(fx.engine->db_agent().for_host_call().chatroom_add_kvs(
        {kv_row(room, "a", "1", 1), kv_row(room, "b", "2", 2), kv_row(room, "c", "3", 3)})));
    std::optional<Bytes> body = c.raw;
    if (c.answer) body = body_of(*c.answer);
    answer(del(room, {"a", "b"}, room), c.status, body);
    const auto heard = outcomes.wait_for(room);
    ASSERT_TRUE(heard);
    EXPECT_EQ(text_of(*heard), c.heard);
    std::vector<std::string> left;
    for (const auto& r : stored_kvs(room)) left.push_back(r.key);
    EXPECT_EQ(left, c.left);
  }
}

// A read's answer: the entries in answer order, flags false; nothing stored.
TEST_F(ChatroomKvRequests, GetAnswers) {
  pb::PbChatroomGetKvResponse keyless;
  // Only the value is set, leaving the required key absent. One such entry makes the whole read
  // fail.
  keyless.add_kv_vec()->set_value("no key");
  struct Case {
    const char* name;
    EngineError status;
    std::optional<Bytes> body;
    GetResult heard;
  };
  // The first case lists b before a to show that the order is kept and not sorted, and gives b a
  // wire flag of 3 to show that it does not reach the caller. In the refused case a readable body
  // is present, but the status decides.
  const Case cases[] = {
      {"entries", EngineError::Success,
       body_of(kv_answer({wire_kv("b", "2", 9, 3), wire_kv("a", "1", 8)}, 10, 1)),
       std::vector<ChatroomKvInfo>{{"b", "2", false, false}, {"a", "1", false, false}}},
      {"no entries", EngineError::Success, body_of(kv_answer({}, 10)),
       std::vector<ChatroomKvInfo>{}},
      {"refused", EngineError::ChatroomNotExist, body_of(kv_answer({}, 10)),
       std::unexpected(EngineError::ChatroomNotExist)},
      {"time-out", EngineError::SocketRecvTimeout, std::nullopt,
       std::unexpected(EngineError::SocketRecvTimeout)},
      {"no body", EngineError::Success, std::nullopt,
       std::unexpected(EngineError::JsonParserFailed)},
      {"an entry without its key", EngineError::Success, body_of(keyless),
       std::unexpected(EngineError::JsonParserFailed)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "get" + std::to_string(++n);
    VmspQuery query = fx.engine->request_builder.build_get_chatroom_kv(key, reads.callback(key));
    answer(std::move(query), c.status, c.body);
    const auto heard = reads.wait_for(key);
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, c.heard);
    // The room was never seeded, so any row found here would have been written by the read itself.
    EXPECT_TRUE(stored_kvs(key).empty());
  }
}

// Through the server: a set partly refused stores the accepted key with the
// server's version and the login's user; a refusal code the engine does not
// know is reported as NotSupportedYet; a delete partly refused removes only
// the deleted key, one refused as a whole removes nothing.
TEST_F(ChatroomKvRequests, SetAndDeleteThroughTheServer) {
  // One script serves all four requests and tells them apart by room; the last return is the one
  // for "del-refused". It has to be in place before the first send, because the peer picks up the
  // script when a request arrives.
  kv.answer([](const SeenKv& seen) {
    if (seen.room == "partly") {
      return Answer{.status = 23428, .body = body_of(kv_result({{"k1", 7}}, {{"k2", 23427}}))};
    }
    if (seen.room == "unknown") {
      return Answer{.status = 23428, .body = body_of(kv_result({}, {{"k1", 61234}}))};
    }
    if (seen.room == "del-partly") {
      return Answer{.status = 23428, .body = body_of(kv_result({}, {{"b", 23427}}))};
    }
    return Answer{.status = 23410, .body = body_of(kv_result({}, {}))};
  });
  // Only the rooms of the deletes are seeded; the set rooms start empty, so their rows can come
  // from the accepted keys alone.
  for (const char* room : {"del-partly", "del-refused"}) {
    ASSERT_TRUE(await(fx.engine->db_agent().for_host_call().chatroom_add_kvs(
        {kv_row(room, "a", "1", 1), kv_row(room, "b", "2", 2)})));
  }
  // All four are sent before any outcome is awaited, so answers may come in any order; the
  // callback keys sort them out.
  send(set("partly", {{"k1", "v1", false, false}, {"k2", "v2", false, false}}, "partly"));
  send(set("unknown", {{"k1", "v1", false, false}}, "unknown"));
  send(del("del-partly", {"a", "b"}, "del-partly"));
  send(del("del-refused", {"a", "b"}, "del-refused"));

  auto heard = outcomes.wait_for("partly");
  ASSERT_TRUE(heard);
  EXPECT_EQ(text_of(*heard), "ChatroomKvNotAllSuccess k2:ChatroomKvNotExist");
  EXPECT_EQ(rows_of(stored_kvs("partly")), std::vector<std::string>{"k1=v1@7 by alice"});

  heard = outcomes.wait_for("unknown");
  ASSERT_TRUE(heard);
  EXPECT_EQ(text_of(*heard), "ChatroomKvNotAllSuccess k1:NotSupportedYet");

  heard = outcomes.wait_for("del-partly");
  ASSERT_TRUE(heard);
  EXPECT_EQ(text_of(*heard), "ChatroomKvNotAllSuccess b:ChatroomKvNotExist");
  // The surviving row is the seeded one, unchanged: version 2 and no operator.
  EXPECT_EQ(rows_of(stored_kvs("del-partly")), std::vector<std::string>{"b=2@2 by "});

  heard = outcomes.wait_for("del-refused");
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->code, EngineError::from_i64(23410).value());
  EXPECT_TRUE(heard->failed.empty());
  EXPECT_EQ(stored_kvs("del-refused").size(), 2u);

  // The peer answers a body it cannot decode with an error status of its own, so this check
  // separates an encoding fault from a wrong reaction to the scripted answers.
  for (const auto& seen : kv.requests()) EXPECT_TRUE(seen.well_formed) << seen.room;
  EXPECT_TRUE(fx.server.no_errors());
}

// Through the server: a set, a delete and a read that get no answer report
// the time-out, and change nothing.
TEST_F(ChatroomKvRequests, UnansweredRequestsTimeOut) {
  // The peer still receives and records the requests; it just sends nothing back, so the outcome
  // has to come from the query's own timer.
  kv.answer([](const SeenKv&) { return Answer{.silent = true}; });
  ASSERT_TRUE(
      await(fx.engine->db_agent().for_host_call().chatroom_add_kvs({kv_row("r", "a", "1", 1)})));
  std::vector<VmspQuery> queries;
  queries.push_back(set("r", {{"n", "v", false, false}}, "set"));
  queries.push_back(del("r", {"a"}, "del"));
  queries.push_back(fx.engine->request_builder.build_get_chatroom_kv("r", reads.callback("get")));
  for (auto& q : queries) {
    // Set before the send, which moves the query away. The short limit lets the outcome arrive
    // well before the test's own wait gives up.
    q.timeout = Millis{300};
    send(std::move(q));
  }
  for (const char* key : {"set", "del"}) {
    const auto heard = outcomes.wait_for(key);
    ASSERT_TRUE(heard) << key;
    EXPECT_EQ(text_of(*heard), "SocketRecvTimeout") << key;
  }
  const auto read = reads.wait_for("get");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, GetResult(std::unexpected(EngineError::SocketRecvTimeout)));
  // One comparison covers both writes: the row n of the set was not stored, and the row a named by
  // the delete is still there.
  EXPECT_EQ(rows_of(stored_kvs("r")), std::vector<std::string>{"a=1@1 by "});
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
