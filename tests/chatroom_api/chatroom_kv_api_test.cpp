// The handle's chat-room key/value calls and its reads of the stored
// public-service accounts, against a real connected engine and the test
// servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/public_service/public_service_info.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/conversation_api/conversation_api_util.h"

namespace vlim::test {
namespace {

using Kvs = std::vector<ChatroomKvInfo>;
using KvRead = Result<Kvs>;
using Keys = std::vector<std::string>;

// store_kv and join write to this room only, so a test that prepares entries or a status through
// them has to read them back from here.
constexpr const char* kRoom = "room-1";

// Both flags are false, and the tests compare whole read results against entries built here.
ChatroomKvInfo kv(std::string key, std::string value = "v") {
  return ChatroomKvInfo{std::move(key), std::move(value), false, false};
}

// Sorted, so a comparison does not depend on the order of the read. A failed read gives the same
// empty list as a read that found nothing; a test that cares about the error compares the Result
// itself.
Keys keys_of(const KvRead& read) {
  Keys out;
  if (read) {
    for (const auto& e : *read) out.push_back(e.key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets and deletes are both decoded with this one message type. The check is an EXPECT because the
// function returns a value, which a fatal ASSERT does not allow; after a failed parse the caller
// still gets whatever was filled in.
pb::PbChatroomSetKvRequest sent_entries(const ReceivedFrame& frame) {
  pb::PbChatroomSetKvRequest body;
  EXPECT_TRUE(body.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
  return body;
}

// The engine connected with key/value storage on or off in its navigation
// data.
class ChatroomKvApi : public ConnectedEngine {
 protected:
  // The navigation answer is registered before the base class's SetUp, so that it is in place when
  // the engine connects.
  void SetUp() override {
    NaviAnswer answer;
    // With storage off the field keeps NaviAnswer's own default; it is not set to an explicit
    // "off" value.
    if (kv_storage_) answer.kv_storage = "1";
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
    ConnectedEngine::SetUp();
  }

  // bit0 and bit1 belong to the whole call and reach the server as bits 0 and 1 of each entry's
  // flag, so both true is sent as 1 + 2 = 3.
  ChatroomKvOutcome set(std::string room, Kvs entries, bool bit0 = false, bool bit1 = false) {
    return call<ChatroomKvOutcome>([&](auto cb) {
      engine().set_chatroom_kvs(std::move(room), std::move(entries), bit0, bit1, std::move(cb));
    });
  }
  // A delete takes no bit0; bit1 alone is sent as flag 2.
  ChatroomKvOutcome del(std::string room, Keys keys, bool bit1 = false) {
    return call<ChatroomKvOutcome>([&](auto cb) {
      engine().delete_chatroom_kvs(std::move(room), std::move(keys), bit1, std::move(cb));
    });
  }
  KvRead local(std::string room, Keys keys) {
    return call<KvRead>([&](auto cb) {
      engine().get_local_chatroom_kv_by_keys(std::move(room), std::move(keys), std::move(cb));
    });
  }
  KvRead all(std::string room) {
    return call<KvRead>(
        [&](auto cb) { engine().get_chatroom_all_kvs(std::move(room), std::move(cb)); });
  }
  // Writes the row straight into the database, past the checks of set, so a key such as "a.b" that
  // a set refuses can still be stored. A failed ASSERT here ends only this helper, not the test
  // that called it.
  void store_kv(std::string key, std::string value, std::int64_t version) {
    ASSERT_TRUE(run(db().chatroom_add_kvs(
        {TableChatroomKv{kRoom, std::move(key), std::move(value), version, "someone"}})));
  }
  // Puts the room into the Joined state directly in the engine's context, with no join call, so
  // the test itself chooses whether the room counts as synchronised.
  void join(bool synced) {
    auto& rooms = context()->chatroom_context();
    ASSERT_TRUE(run(rooms.set_status(kRoom, ChatroomStatus::joined({}))));
    run(rooms.set_is_kv_synced(kRoom, synced));
  }

  // Read in SetUp, so a derived fixture has to change it in its constructor; a change in the test
  // body would come too late.
  bool kv_storage_ = true;
};

class ChatroomKvStorageOff : public ChatroomKvApi {
 protected:
  ChatroomKvStorageOff() { kv_storage_ = false; }
};

// Refusals come first, while the server has seen nothing, so the empty query list proves that none
// of them was sent. The accepted call then sits exactly on the limits: ten entries and a value of
// 4096 bytes.
TEST_F(ChatroomKvApi, SetChecksEveryEntryThenSendsThemWithTheirVersions) {
  vmsp.on_query("setKVS", Answer{});
  struct Case {
    const char* name;
    std::string room;
    Kvs entries;
    EngineError error;
  };
  // The counts lie one past what the call below accepts: 11 entries against 10, 4097 bytes against
  // 4096. The third case has two faults, a long key and then an empty value, and must report the
  // key, which comes first.
  const Case cases[] = {
      {"11 entries", kRoom, Kvs(11, kv("k")), EngineError::ChatroomKvInvalidKeyValueVec},
      {"no entry", kRoom, {}, EngineError::ChatroomKvInvalidKeyValueVec},
      {"129-byte key before an empty value",
       kRoom,
       {kv(std::string(129, 'k')), kv("k", "")},
       EngineError::ChatroomKvInvalidKey},
      {"a key outside the pattern", kRoom, {kv("a.b")}, EngineError::ChatroomKvInvalidKey},
      {"4097-byte value",
       kRoom,
       {kv("k", std::string(4097, 'v'))},
       EngineError::ChatroomKvInvalidValue},
      {"65-byte room", std::string(65, 'r'), {kv("k")}, EngineError::InvalidArgumentTargetId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.room, c.entries), (ChatroomKvOutcome{c.error, {}}));
  }
  EXPECT_TRUE(queries("setKVS").empty());

  // Only this key has a stored version, so the request must carry 41 for it and 0 for an entry not
  // stored before.
  store_kv("stored", "old", 41);
  // The second key mixes upper and lower case, digits and the signs the pattern allows; the loop
  // adds k2 to k9 to make ten.
  Kvs ten{kv("stored"), kv("A-z_0+9=", std::string(4096, 'v'))};
  for (int i = 2; i < 10; ++i) ten.push_back(kv("k" + std::to_string(i)));
  ten[2].flag_bit1 = true;  // the call's flags hold for every entry
  EXPECT_EQ(set(kRoom, ten, true, true), ChatroomKvOutcome{});
  expect_content("P-set_chatroom_kv-R", R"({"result":""})");
  expect_content("P-set_chatroom_kv-T", R"({"room_id":"room-1"})");
  const auto sent = queries("setKVS");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target_id, kRoom);
  const auto body = sent_entries(sent[0]);
  ASSERT_EQ(body.kv_size(), 10);
  EXPECT_EQ(body.kv(0).version(), 41);
  EXPECT_EQ(body.kv(1).version(), 0);
  // 3 is both bits set, also for the entry whose own flag_bit1 was changed above.
  for (const auto& e : body.kv()) EXPECT_EQ(e.flag(), 3) << e.key();
  EXPECT_EQ(body.is_notify(), 0);
}

// One answer refuses one entry and accepts the other. The body must be read although the overall
// status is an error, or the accepted entry would be lost and the host would not learn which key
// failed.
TEST_F(ChatroomKvApi, SetAnswerStoresWhatTheServerAccepted) {
  vmsp.on_query("setKVS", [](const ReceivedFrame&) {
    pb::PbChatroomSetKvResponse body;
    auto* refused = body.add_failure_items();
    refused->set_key("bad");
    refused->set_code(23424);
    auto* accepted = body.add_success_items();
    accepted->set_key("good");
    accepted->set_version(77);
    // 23428 is the status of the whole query and becomes ChatroomKvNotAllSuccess; 23424 above is
    // the code of one entry and becomes that key's own error in the outcome.
    return Answer{.status = 23428, .body = encoded(body)};
  });
  EXPECT_EQ(set(kRoom, {kv("good", "g"), kv("bad", "b")}),
            (ChatroomKvOutcome{
                EngineError::ChatroomKvNotAllSuccess,
                {ChatroomKeyErrorInfo{"bad", EngineError::ChatroomKvOverwriteInvalidKey}}}));
  expect_content("P-set_chatroom_kv-R", R"({"result":"ChatroomKvNotAllSuccess"})");
  // Both keys are asked for, so a single row shows that the refused one was not written. Its
  // version is the 77 from the server's answer.
  const auto stored = run(db().get_chatroom_kv_by_keys(kRoom, {"good", "bad"}));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].key, "good");
  EXPECT_EQ((*stored)[0].version, 77);
}

// A delete does not apply the key pattern: "a.b", which a set refuses, goes through here, while
// the limits on count and key length still hold.
TEST_F(ChatroomKvApi, DeleteChecksLengthsOnlyAndSendsEmptyValues) {
  vmsp.on_query("delKVS", Answer{});
  EXPECT_EQ(del(kRoom, Keys(11, "k")),
            (ChatroomKvOutcome{EngineError::ChatroomKvInvalidKeyVec, {}}));
  EXPECT_EQ(del(kRoom, {std::string(129, 'k')}),
            (ChatroomKvOutcome{EngineError::ChatroomKvInvalidKey, {}}));
  // Stored directly, because a set would refuse this key. Its version 5 has to come back in the
  // request.
  store_kv("a.b", "x", 5);
  EXPECT_EQ(del(kRoom, {"a.b", "other"}, true), ChatroomKvOutcome{});
  expect_content("P-delete_chatroom_kv-R", R"({"result":""})");
  const auto sent = queries("delKVS");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = sent_entries(sent[0]);
  ASSERT_EQ(body.kv_size(), 2);
  EXPECT_EQ(body.kv(0).version(), 5);
  for (const auto& e : body.kv()) {
    EXPECT_EQ(e.flag(), 2);
    EXPECT_EQ(e.value(), "");
  }
  // The server's answer listed no keys, yet the stored entry is gone after the accepted delete.
  EXPECT_EQ(keys_of(local(kRoom, {"a.b"})), Keys{});
}

// The room's synchronised mark decides the source: false asks the server, true answers from the
// database. The two sources hold different keys, so the result shows which one was used.
TEST_F(ChatroomKvApi, ReadAllTakesTheLocalCopyOnlyOnceItIsComplete) {
  store_kv("local", "l", 1);
  vmsp.on_query("pullKV", [](const ReceivedFrame&) {
    pb::PbChatroomGetKvResponse body;
    auto* e = body.add_kv_vec();
    e->set_key("remote");
    e->set_value("r");
    return Answer{.body = encoded(body)};
  });
  join(false);
  EXPECT_EQ(all(kRoom), KvRead(Kvs{kv("remote", "r")}));
  // The record's "count" holds the error's name, or nothing on success; it is not a number of
  // entries.
  expect_content("P-get_chatroom_all_kvs-R", R"({"count":""})");
  const auto pulls = queries("pullKV");
  // Guards the back() below, which would be undefined on an empty list.
  ASSERT_FALSE(pulls.empty());
  pb::PbChatroomGetKvRequest asked;
  ASSERT_TRUE(
      asked.ParseFromArray(pulls.back().body.data(), static_cast<int>(pulls.back().body.size())));
  // A stored entry has version 1, yet the pull starts from 0, so it does not build on the
  // incomplete local copy.
  EXPECT_EQ(asked.version(), 0);
  // The server's answer is not stored.
  EXPECT_EQ(keys_of(local(kRoom, {"remote", "local"})), Keys{"local"});

  // Counted before the second read, so an unchanged number afterwards proves that the read sent no
  // pull.
  const auto pulled = queries("pullKV").size();
  join(true);
  EXPECT_EQ(all(kRoom), KvRead(Kvs{kv("local", "l")}));
  EXPECT_EQ(queries("pullKV").size(), pulled);
  EXPECT_EQ(all(""), KvRead(std::unexpected(EngineError::InvalidArgumentTargetId)));

  // Even a read that the local copy could answer needs the link: the result is ConnectionClosed,
  // not the stored entry.
  disconnect();
  EXPECT_EQ(all(kRoom), KvRead(std::unexpected(EngineError::ConnectionClosed)));
}

TEST_F(ChatroomKvApi, LocalReadChecksItsKeys) {
  store_kv("k1", "one", 1);
  // Two keys plus x2 to x99 make exactly 100, the most a read accepts. "a.b" among them shows that
  // the pattern is not checked here, and the keys that are not stored are left out of the result
  // without an error.
  Keys hundred{"k1", "a.b"};
  while (hundred.size() < 100) hundred.push_back("x" + std::to_string(hundred.size()));
  EXPECT_EQ(keys_of(local(kRoom, hundred)), Keys{"k1"});
  expect_content("P-get_chatroom_local_kv_by_keys-R", R"({"count":""})");
  hundred.push_back("one-too-many");
  EXPECT_EQ(local(kRoom, hundred), KvRead(std::unexpected(EngineError::ChatroomKvInvalidKeyVec)));
  EXPECT_EQ(local(kRoom, {""}), KvRead(std::unexpected(EngineError::ChatroomKvInvalidKey)));
  expect_content("P-get_chatroom_local_kv_by_keys-R", R"({"count":"ChatroomKvInvalidKey"})");
}

// While connected, the server calls fail for want of storage; once the link is gone, a set reports
// ConnectionClosed instead, so the link is checked before the storage setting.
TEST_F(ChatroomKvStorageOff, ServerCallsNeedStorageAndALinkButTheLocalReadDoesNot) {
  EXPECT_EQ(set(kRoom, {kv("k")}),
            (ChatroomKvOutcome{EngineError::ChatroomKvStoreUnavailable, {}}));
  expect_content("P-set_chatroom_kv-R", R"({"result":"ChatroomKvStoreUnavailable"})");
  EXPECT_EQ(del(kRoom, {"k"}), (ChatroomKvOutcome{EngineError::ChatroomKvStoreUnavailable, {}}));
  EXPECT_EQ(all(kRoom), KvRead(std::unexpected(EngineError::ChatroomKvStoreUnavailable)));
  // Without storage the local copy is still read.
  store_kv("k", "v", 3);
  EXPECT_EQ(local(kRoom, {"k", "missing"}), KvRead(Kvs{kv("k", "v")}));
  disconnect();
  EXPECT_EQ(set(kRoom, {kv("k")}), (ChatroomKvOutcome{EngineError::ConnectionClosed, {}}));
  EXPECT_TRUE(queries("setKVS").empty());
  EXPECT_TRUE(queries("delKVS").empty());
}

// Name and portrait are derived from the id, so a test can tell that these columns survive even
// when the settings text is unusable.
TableUser account(std::string id, std::int32_t category, std::optional<std::string> settings,
                  std::int64_t time) {
  TableUser row;
  row.target_id = std::move(id);
  row.conv_type = category;
  row.user_name = "name-" + row.target_id;
  row.portrait_url = "https://example.test/" + row.target_id + ".png";
  row.user_settings = std::move(settings);
  row.update_time = time;
  return row;
}

TEST_F(ChatroomKvApi, PublicServicesAreTheStoredAccountsOfTheApp) {
  using All = Result<std::vector<PublicServiceInfo>>;
  using One = Result<std::optional<PublicServiceInfo>>;
  auto read_all = [&] {
    return call<All>([&](auto cb) { engine().get_local_all_public_services(std::move(cb)); });
  };
  auto read_one = [&](std::string id) {
    return call<One>(
        [&](auto cb) { engine().get_local_public_service(std::move(id), std::move(cb)); });
  };
  // An empty table is a success with an empty list, not an error.
  EXPECT_EQ(read_all(), All(std::vector<PublicServiceInfo>{}));

  const std::string nested =
      R"({"introduction":"hi","follow":true,"isGlobal":true,"menu":[{"id":"1","name":"top","url":"u","type":0,"children":[{"id":"2","name":"inner","url":"v","type":2,"children":[]}]}]})";
  // "no-global" lacks isGlobal and "type-3" has a menu item of type 3; all their other settings
  // are well formed. "other-kind" has valid settings but category 8, so only its category can keep
  // it out.
  ASSERT_TRUE(run(db().insert_public_services({
      account("nested", 7, nested, 300),
      account("no-global", 7, R"({"introduction":"hi","follow":true,"menu":[]})", 200),
      account(
          "type-3", 7,
          R"({"introduction":"hi","follow":true,"isGlobal":true,"menu":[{"id":"1","name":"n","url":"u","type":3,"children":[]}]})",
          100),
      account("other-kind", 8, nested, 400),
  })));

  const auto got = read_all();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "nested");
  ASSERT_EQ((*got)[0].menu.size(), 1u);
  ASSERT_EQ((*got)[0].menu[0].children.size(), 1u);
  EXPECT_EQ((*got)[0].menu[0].children[0].name, "inner");
  EXPECT_TRUE((*got)[0].is_global);
  // One bad part discards the settings as a whole: the introduction "hi" and follow = true were in
  // the text, yet the defaults appear. The account is still listed, with its name and category
  // from the row itself.
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE((*got)[i].id);
    EXPECT_EQ((*got)[i].introduction, "");
    EXPECT_TRUE((*got)[i].menu.empty());
    EXPECT_FALSE((*got)[i].follow);
    EXPECT_FALSE((*got)[i].is_global);
    EXPECT_EQ((*got)[i].name, "name-" + (*got)[i].id);
    EXPECT_EQ((*got)[i].conv_type, ConversationType(ConversationType::AppPublicService));
  }
  EXPECT_EQ((*got)[1].update_time, 200);

  EXPECT_EQ(read_one("nested"), One((*got)[0]));
  // An account that is not stored, or is of another category, is a success without a value; only a
  // malformed id is an error.
  EXPECT_EQ(read_one("unstored"), One(std::nullopt));
  EXPECT_EQ(read_one("other-kind"), One(std::nullopt));
  EXPECT_EQ(read_one(""), One(std::unexpected(EngineError::InvalidArgumentTargetId)));
  EXPECT_EQ(read_one(std::string(65, 'x')),
            One(std::unexpected(EngineError::InvalidArgumentTargetId)));
  // These reads write no records of their own.
  EXPECT_TRUE(records("P-get_local_all_public_services-T").empty());
}

class ChatroomApiUnconnected : public EngineFixture {};

// No user is connected, so there is no open database. The id "svc" is well formed, which leaves
// the database as the only reason for the second read to fail.
TEST_F(ChatroomApiUnconnected, PublicServicesNeedTheUsersDatabase) {
  OneResult<Result<std::vector<PublicServiceInfo>>> all;
  engine().get_local_all_public_services(all.callback());
  EXPECT_EQ(all.get().error(), EngineError::DatabaseNotOpened);
  OneResult<Result<std::optional<PublicServiceInfo>>> one;
  engine().get_local_public_service("svc", one.callback());
  EXPECT_EQ(one.get().error(), EngineError::DatabaseNotOpened);
}

}  // namespace
}  // namespace vlim::test
