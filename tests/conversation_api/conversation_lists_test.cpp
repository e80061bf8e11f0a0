// The handle's conversation lookup, paged and unread lists, clearing, removal
// and search, against a real connected engine and the link test server.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/conversation_api/conversation_api_util.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {
namespace {

using Convs = Result<std::vector<Conversation>>;
using Count = Result<std::uint64_t>;
using Types = std::vector<ConversationType>;

// A failed list gives an empty vector, just as an empty one does. Checks that must tell an error
// from no match compare the whole Convs instead.
std::vector<std::string> targets(const Convs& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& c : *list) out.push_back(c.target_id);
  }
  return out;
}

// The wrappers turn the handle's callback calls into blocking ones through call, which also checks
// that the result came exactly once and on the callback pool. Each test starts with the user
// already connected, because ConnectedEngine's SetUp does that.
class ConversationLists : public ConnectedEngine {
 protected:
  // The default channel is the empty string, which selects conversations without a channel. An
  // absent channel is different: it lists conversations of every channel. The other defaults put
  // pinned conversations first and filter neither by pin nor by mute level.
  Convs page(Types types, std::optional<std::int64_t> timestamp, std::optional<std::uint64_t> count,
             std::optional<std::string> channel = std::string(), bool top_priority = true,
             std::optional<bool> is_pinned = std::nullopt,
             std::vector<PushNotificationMuteLevel> levels = {}) {
    // The lambda runs inside call, before page returns, so it can capture the parameters by
    // reference and move them out.
    return call<Convs>([&](auto cb) {
      engine().get_local_conversations_by_types(std::move(types), channel, top_priority, timestamp,
                                                count, is_pinned, std::move(levels), std::move(cb));
    });
  }
  Convs search(Types types, std::string channel, std::vector<std::string> names,
               std::string keyword) {
    return call<Convs>([&](auto cb) {
      engine().search_local_conversations(std::move(types), std::move(channel), std::move(names),
                                          std::move(keyword), std::move(cb));
    });
  }
  Count remove(std::vector<ConversationIdentifier> ids) {
    return call<Count>(
        [&](auto cb) { engine().remove_conversations(std::move(ids), std::move(cb)); });
  }
  Count clear(Types types) {
    return call<Count>(
        [&](auto cb) { engine().clear_local_conversations(std::move(types), std::move(cb)); });
  }
  // A received text message of `id`, unread, stored with its conversation.
  std::int64_t store_message(const ConversationIdentifier& id, std::string text, std::int64_t sent,
                             std::string object_name = "") {
    // The assignments below make the message one that the other side sent: it is received, counts
    // as unread, and has the target itself as its sender, for a group or chat room too.
    auto m = text_message(id.target_id, std::move(text));
    m.conv_type = id.conv_type;
    m.channel_id = id.channel_id;
    m.sender_id = id.target_id;
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.is_mark_unread_count = true;
    m.sent_time = sent;
    m.object_name = std::move(object_name);
    // Counted up before use, so the first message of a test gets UID-1 and cuid 1, and no two
    // messages of a test share either.
    ++stored_messages_;
    m.message_uid = "UID-" + std::to_string(stored_messages_);
    m.message_cuid = stored_messages_;
    auto stored = run(db().insert_local_message(std::move(m)));
    // An EXPECT, since gtest's ASSERT macros return without a value and need a void function. A
    // failed insert is reported here and the caller gets id 0.
    EXPECT_TRUE(stored);
    return stored ? stored->message_id : 0;
  }

  // Starts at 0 for each test, because gtest builds a new fixture object for every one.
  std::int64_t stored_messages_ = 0;
};

TEST_F(ConversationLists, LookupFindsOneStoredConversationAndSaysSo) {
  const auto peer = private_id("peer");
  auto lookup = [&](const ConversationIdentifier& id) {
    return call<Result<std::optional<Conversation>>>([&](auto cb) {
      engine().get_local_conversation(id.conv_type, id.target_id, id.channel_id, std::move(cb));
    });
  };
  // A conversation that is not stored is a success holding nullopt, not an error. The result
  // record tells the two apart as well: "count 0" here, an error's name for a refused argument.
  EXPECT_EQ(lookup(peer), Result<std::optional<Conversation>>(std::nullopt));
  expect_content("P-get_conversation-R", R"({"result":"count 0"})");
  expect_content("P-get_conversation-T",
                 R"({"conv_type":"Private","target_id":"peer","channel_id":""})");

  store(peer, 500);
  const auto found = lookup(peer);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->target_id, "peer");
  EXPECT_EQ((*found)->last_time, 500);
  // expect_content looks at the latest record of the tag, so the "count 0" left by the first
  // lookup cannot satisfy this.
  expect_content("P-get_conversation-R", R"({"result":"count 1"})");

  // Without an error the arguments are valid and the lookup succeeds, finding nothing, since none
  // of these ids is stored.
  struct Case {
    ConversationIdentifier id;
    std::optional<EngineError> error;
  };
  // The first case sits on both limits, a target of 64 bytes and a channel of 20. One byte more is
  // refused for either, and so is an empty target, while an empty channel is allowed.
  const Case cases[] = {
      {private_id(std::string(64, 't'), std::string(20, 'c')), std::nullopt},
      {private_id(std::string(65, 't')), EngineError::InvalidArgumentTargetId},
      {private_id(""), EngineError::InvalidArgumentTargetId},
      {private_id("t", std::string(21, 'c')), EngineError::InvalidArgumentChannelId},
      {{ConversationType::not_supported_yet(13), "t", ""},
       EngineError::InvalidArgumentConversationType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.target_id.size());
    const auto got = lookup(c.id);
    if (c.error) {
      EXPECT_EQ(got, Result<std::optional<Conversation>>(std::unexpected(*c.error)));
      // The record carries the name of the same error that the callback received.
      expect_content("P-get_conversation-R",
                     std::string(R"({"result":")") + std::string(c.error->name()) + "\"}");
    } else {
      EXPECT_EQ(got, Result<std::optional<Conversation>>(std::nullopt));
    }
  }
}

TEST_F(ConversationLists, PagedListChecksItsArgumentsInOrder) {
  store(private_id("peer"), 500);
  const Types hundred(100, ConversationType::Private);
  Types unknown_among_101(101, ConversationType::Private);
  // This list breaks two rules at once, its length and the type at index 50, so the error returned
  // shows which check runs first.
  unknown_among_101[50] = ConversationType::not_supported_yet(13);
  struct Case {
    const char* name;
    Types types;
    std::optional<std::int64_t> timestamp;
    std::optional<std::uint64_t> count;
    std::optional<std::string> channel;
    std::size_t levels;
    std::optional<EngineError> error;
  };
  // The first case takes the largest accepted values together: 100 types, a count of 1000 and 20
  // levels. The others go beyond a limit or below one. For the unknown type among 101 the type's
  // own error is expected, not the list's, so the types are checked before their number.
  const Case cases[] = {
      {"100 types", hundred, 0, 1000, "", 20, std::nullopt},
      {"101 types", Types(101, ConversationType::Private), 0, 10, "", 0,
       EngineError::InvalidArgumentConversationTypeVec},
      {"no types", {}, 0, 10, "", 0, EngineError::InvalidArgumentConversationTypeVec},
      {"unknown type among 101", unknown_among_101, 0, 10, "", 0,
       EngineError::InvalidArgumentConversationType},
      {"count 1001", hundred, 0, 1001, "", 0, EngineError::InvalidArgumentCount},
      {"timestamp -1", hundred, -1, 10, "", 0, EngineError::InvalidArgumentTimestamp},
      {"21 levels", hundred, 0, 10, "", 21,
       EngineError::InvalidArgumentPushNotificationMuteLevelVec},
      {"channel of 21 bytes", hundred, 0, 10, std::string(21, 'c'), 0,
       EngineError::InvalidArgumentChannelId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the number of levels matters to the check, so they are left default-constructed.
    std::vector<PushNotificationMuteLevel> levels(c.levels);
    const auto got = page(c.types, c.timestamp, c.count, c.channel, true, std::nullopt, levels);
    if (c.error) {
      EXPECT_EQ(got, Convs(std::unexpected(*c.error)));
    } else {
      // One hundred copies of the same type still list the conversation once.
      EXPECT_EQ(targets(got), std::vector<std::string>{"peer"});
    }
  }
  // A count of 0 is valid and gives an empty list. The comparison is with a Convs because targets
  // would hide an error here.
  EXPECT_EQ(page({ConversationType::Private}, 0, 0), Convs(std::vector<Conversation>{}));
  expect_content("P-get_conversations_by_types-R", R"({"result":""})");
  // Absent arguments are written as null.
  page({ConversationType::Private}, std::nullopt, std::nullopt, std::nullopt, false);
  // The page's result is ignored above; only the trace record is under test. It holds the number
  // of types and levels, not their values.
  expect_content(
      "P-get_conversations_by_types-T",
      R"({"conv_type_count":1,"top_priority":false,"timestamp":null,"count":null,"is_pinned":null,"mute_level_count":0})");
}

TEST_F(ConversationLists, PinnedFirstPagesKeepTheirOrderAcrossTheCursor) {
  // Pinned: p1 (400), p2 (100); unpinned: u1 (500), u2 (300), u3 (200).
  const std::pair<const char*, std::int64_t> stored_times[] = {
      {"p1", 400}, {"p2", 100}, {"u1", 500}, {"u2", 300}, {"u3", 200}};
  for (const auto& [target, time] : stored_times) store(private_id(target), time);
  // Pinned straight in the store, so the host's own pin call plays no part in the order tested.
  ASSERT_TRUE(
      run(db().pin_conversations({private_id("p1"), private_id("p2")}, 0, true, false, false)));
  // Another channel never shows in the host's lists, which pass the empty one.
  store(private_id("elsewhere", "chan"), 900);
  const Types types{ConversationType::Private};

  // Timestamp 0 starts from the top. Pinned conversations come first whatever their time: p2 at
  // 100 is ahead of u1 at 500.
  EXPECT_EQ(targets(page(types, 0, 2)), (std::vector<std::string>{"p1", "p2"}));
  // The cursor is the last_time of the previous page's last row, here p2's 100. No pinned one is
  // older, so the page goes on with the unpinned from their newest. Keeping only rows older than
  // 100 would lose u1 (500) and u2 (300).
  EXPECT_EQ(targets(page(types, 100, 2)), (std::vector<std::string>{"u1", "u2"}));
  // The cursor 300 is u2's, an unpinned row, so only u3 (200) is left. The pinned p2 is older than
  // 300 too, but was already listed and must not come back.
  EXPECT_EQ(targets(page(types, 300, 2)), (std::vector<std::string>{"u3"}));
  EXPECT_EQ(targets(page(types, 0, 100)), (std::vector<std::string>{"p1", "p2", "u1", "u2", "u3"}));
  // With no channel given, "elsewhere" appears too. At 900 it is the newest unpinned conversation,
  // yet it stays behind both pinned ones.
  EXPECT_EQ(targets(page(types, 0, 100, std::nullopt)),
            (std::vector<std::string>{"p1", "p2", "elsewhere", "u1", "u2", "u3"}));
  // The pinned list and the muted list.
  EXPECT_EQ(targets(page(types, 0, 100, "", false, true)), (std::vector<std::string>{"p1", "p2"}));
  ASSERT_TRUE(
      run(db().mute_conversations({private_id("u2")}, *PushNotificationMuteLevel::from_i32(2))));
  // Only u2 was muted at this level, so the filter drops the pinned conversations as well, even
  // with pinned first.
  EXPECT_EQ(targets(page(types, 0, 100, "", true, std::nullopt,
                         {*PushNotificationMuteLevel::from_i32(2)})),
            std::vector<std::string>{"u2"});
}

TEST_F(ConversationLists, UnreadListHoldsOnlyConversationsWithUnreadMessages) {
  // The unread count defaults to 0, which is what keeps this one out of the list.
  store(private_id("read"), 100);
  store(private_id("unread"), 200, 3);
  store({ConversationType::Group, "group", ""}, 300, 1);
  auto unread = [&](Types types) {
    return call<Convs>(
        [&](auto cb) { engine().get_local_unread_conversation(std::move(types), std::move(cb)); });
  };
  // Newest first across the types: the group at 300, then the private one at 200. The order of the
  // requested types and the unread counts have no influence.
  EXPECT_EQ(targets(unread({ConversationType::Private, ConversationType::Group})),
            (std::vector<std::string>{"group", "unread"}));
  expect_content("P-get_local_unread_conversation-R", R"({"result":""})");
  // Chatroom is a known type, but this call does not accept it and answers with the list's error.
  EXPECT_EQ(unread({ConversationType::Chatroom}),
            Convs(std::unexpected(EngineError::InvalidArgumentConversationTypeVec)));
  // An unknown type gives the list's error too, where the paged list gives
  // InvalidArgumentConversationType.
  EXPECT_EQ(unread({ConversationType::not_supported_yet(13)}),
            Convs(std::unexpected(EngineError::InvalidArgumentConversationTypeVec)));
  expect_content("P-get_local_unread_conversation-R",
                 R"({"result":"InvalidArgumentConversationTypeVec"})");
}

TEST_F(ConversationLists, ClearDeletesTheTypesWithTheirMessagesAndNothingElse) {
  const auto peer = private_id("peer");
  const ConversationIdentifier group{ConversationType::Group, "group", ""};
  store_message(peer, "hello", kSent);
  store_message(group, "hello", kSent);

  // Too long by one and with an unknown type in front. The second clear below expects the type's
  // error, so an unknown type is reported before the excess length.
  Types unknown_among_301(301, ConversationType::Group);
  unknown_among_301[0] = ConversationType::not_supported_yet(13);
  EXPECT_EQ(clear(Types(301, ConversationType::Group)),
            Count(std::unexpected(EngineError::InvalidArgumentCount)));
  EXPECT_EQ(clear(unknown_among_301),
            Count(std::unexpected(EngineError::InvalidArgumentConversationTypeVec)));
  // One type that cannot be cleared refuses the whole call: the private conversation is still
  // stored afterwards, although its type was in the list.
  EXPECT_EQ(clear({ConversationType::Private, ConversationType::UltraGroup}),
            Count(std::unexpected(EngineError::InvalidArgumentConversationType)));
  expect_content("P-clear_local_conversations-R",
                 R"({"result":"InvalidArgumentConversationType"})");
  EXPECT_TRUE(stored(peer));

  // 300 types is the largest accepted list. The result counts the conversations deleted, not the
  // types given, so 300 copies of Private give 1.
  EXPECT_EQ(clear(Types(300, ConversationType::Private)), Count(1));
  expect_content("P-clear_local_conversations-R", R"({"result":""})");
  EXPECT_FALSE(stored(peer));
  // The messages are looked up by conversation in the store, since a missing conversation row
  // alone would not show that they were deleted too.
  EXPECT_TRUE(run(db().get_message_ids_by_conversation(ConversationType::Private, "peer", ""))
                  .value()
                  .empty());
  EXPECT_TRUE(stored(group));
  EXPECT_EQ(run(db().get_message_ids_by_conversation(ConversationType::Group, "group", ""))
                .value()
                .size(),
            1u);
}

TEST_F(ConversationLists, RemovalChecksBeforeSendingAndRemovesWhatTheServerRemoved) {
  const auto peer = private_id("peer");
  const ConversationIdentifier room{ConversationType::Chatroom, "room", ""};
  const auto peer_msg = store_message(peer, "hello", kSent);
  const auto room_msg = store_message(room, "hello", kSent);
  // The server refuses a request whose first relation is "refused" and accepts any other. Only the
  // first relation is read, so that target has to lead its request.
  vmsp.on_query("delRelationBatch", [](const ReceivedFrame& frame) {
    pb::PbConversationBatchDeleteRequest body;
    EXPECT_TRUE(body.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
    return body.relation(0).conversationid() == "refused" ? Answer{.status = 20607} : Answer{};
  });

  EXPECT_EQ(remove(std::vector<ConversationIdentifier>(21, peer)),
            Count(std::unexpected(EngineError::InvalidArgumentCount)));
  // Both ids are invalid, each for its own reason; the first one's target is what gets reported.
  EXPECT_EQ(remove({private_id(std::string(65, 't')), {ConversationType::UltraGroup, "u", ""}}),
            Count(std::unexpected(EngineError::InvalidArgumentTargetId)));
  EXPECT_EQ(remove({peer, {ConversationType::UltraGroup, "u", ""}}),
            Count(std::unexpected(EngineError::InvalidArgumentConversationType)));
  // None of the three refused calls reached the server, not even the last one, whose first id was
  // valid.
  EXPECT_TRUE(queries("delRelationBatch").empty());

  // This id passes the local checks, so the error is the server's status 20607 as the host sees
  // it.
  EXPECT_EQ(remove({private_id("refused")}),
            Count(std::unexpected(EngineError::RequestOverFrequency)));
  // Two conversations of which one is stored: the server removed both.
  EXPECT_EQ(remove({peer, room, private_id("never-stored")}), Count(2));
  expect_content("P-remove_conversations-R", R"({"result":""})");
  expect_content("P-remove_conversations-T", R"({"conv_vec_count":3})");
  EXPECT_FALSE(stored(peer));
  EXPECT_FALSE(stored(room));
  // The messages stay; read, but for the chat room's.
  const auto kept = run(db().get_message_by_id(peer_msg)).value();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->received_status.is_read);
  const auto kept_room = run(db().get_message_by_id(room_msg)).value();
  ASSERT_TRUE(kept_room);
  EXPECT_FALSE(kept_room->received_status.is_read);
  // One query for the refused removal and one for all three ids together.
  EXPECT_EQ(queries("delRelationBatch").size(), 2u);

  disconnect();
  // Without a link the removal fails before a query is sent, so the server's total stays at 2.
  EXPECT_EQ(remove({peer}), Count(std::unexpected(EngineError::ConnectionClosed)));
  expect_content("P-remove_conversations-R", R"({"result":"ConnectionClosed"})");
  EXPECT_EQ(queries("delRelationBatch").size(), 2u);
}

TEST_F(ConversationLists, SearchMatchesTheKeywordLiterallyAndBindsTheChannel) {
  const auto percent = private_id("percent");
  const auto quote = private_id("quote");
  const auto plain = private_id("plain");
  const auto channel = private_id("channel", "c1");
  // The sent times rise by one per message, which fixes the order of the results below.
  store_message(percent, "cost 50% off", kSent + 1);
  store_message(plain, "cost 50 off", kSent + 2);
  store_message(quote, "it's mine", kSent + 3);
  store_message(channel, "it's in a channel", kSent + 4, "VL:Other");
  const Types types{ConversationType::Private};

  // As an SQL LIKE wildcard the percent sign would also match "cost 50 off". Only the text with a
  // real percent sign may be found.
  const auto found = search(types, "", {}, "50%");
  EXPECT_EQ(targets(found), std::vector<std::string>{"percent"});
  ASSERT_TRUE(found && found->size() == 1);
  EXPECT_EQ((*found)[0].query_extra, 1u);
  EXPECT_EQ((*found)[0].latest_content.find("50%") != std::string::npos, true);
  expect_content("P-search_local_conversations-R", R"({"result":""})");
  // A quote pasted into the statement would end its string literal. The channel's message holds
  // the same keyword but belongs to c1, so it is absent here and is the only hit of the next
  // search.
  EXPECT_EQ(targets(search(types, "", {}, "it's")), std::vector<std::string>{"quote"});
  EXPECT_EQ(targets(search(types, "c1", {}, "it's")), std::vector<std::string>{"channel"});
  // The message in c1 was stored as VL:Other, so a filter on another object name leaves nothing.
  EXPECT_EQ(targets(search(types, "c1", {"VL:TxtMsg"}, "it's")), std::vector<std::string>{});
  // Newest first: plain was sent at kSent + 2, percent at kSent + 1.
  EXPECT_EQ(targets(search(types, "", {}, "cost")), (std::vector<std::string>{"plain", "percent"}));

  // Outside text stays text.
  EXPECT_EQ(targets(search(types, "a'b", {}, "it's")), std::vector<std::string>{});
  EXPECT_EQ(targets(search(types, "", {}, "'; DROP TABLE vlt_conversation; --")),
            std::vector<std::string>{});
  // Shows that the table named in the keyword still exists and still holds its rows.
  EXPECT_TRUE(stored(percent));

  // 256 characters of three bytes pass; 257 do not.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xE5\xAD\x97";
  // The keyword is 768 bytes long and passes, so the limit of 256 counts characters, not bytes. A
  // valid keyword without a match is an empty success, not an error.
  EXPECT_EQ(search(types, "", {}, wide), Convs(std::vector<Conversation>{}));
  EXPECT_EQ(search(types, "", {}, wide + "\xE5\xAD\x97"),
            Convs(std::unexpected(EngineError::InvalidArgumentKeyword)));
  EXPECT_EQ(search(types, "", {}, ""), Convs(std::unexpected(EngineError::InvalidArgumentKeyword)));
  EXPECT_EQ(search(Types(301, ConversationType::Private), "", {}, "x"),
            Convs(std::unexpected(EngineError::InvalidArgumentCount)));
  EXPECT_EQ(search({ConversationType::not_supported_yet(13)}, "", {}, "x"),
            Convs(std::unexpected(EngineError::InvalidArgumentConversationTypeVec)));
  EXPECT_EQ(search(types, std::string(21, 'c'), {}, "x"),
            Convs(std::unexpected(EngineError::InvalidArgumentChannelId)));
  EXPECT_EQ(search(types, "", std::vector<std::string>(301, "VL:TxtMsg"), "x"),
            Convs(std::unexpected(EngineError::InvalidArgumentObjectNameVec)));

  // A conversation removed earlier is no longer found through its messages.
  ASSERT_TRUE(run(db().remove_conversations({quote})));
  EXPECT_EQ(targets(search(types, "", {}, "it's")), std::vector<std::string>{});
}

// Before any user connected no database is open.
class ConversationListsUnconnected : public EngineFixture {};

// This fixture never calls connect_user, so the arguments are all valid and the missing database
// is the only reason to fail.
TEST_F(ConversationListsUnconnected, EveryReadNeedsTheUsersDatabase) {
  OneResult<Result<std::optional<Conversation>>> lookup;
  engine().get_local_conversation(ConversationType::Private, "peer", "", lookup.callback());
  EXPECT_EQ(lookup.get().error(), EngineError::DatabaseNotOpened);
  OneResult<Convs> paged;
  engine().get_local_conversations_by_types({ConversationType::Private}, "", true, 0, 10,
                                            std::nullopt, {}, paged.callback());
  EXPECT_EQ(paged.get().error(), EngineError::DatabaseNotOpened);
  OneResult<Convs> unread;
  engine().get_local_unread_conversation({ConversationType::Private}, unread.callback());
  EXPECT_EQ(unread.get().error(), EngineError::DatabaseNotOpened);
  for (const char* action :
       {"get_conversation", "get_conversations_by_types", "get_local_unread_conversation"}) {
    const std::string tag = std::string("P-") + action;
    // Waits for the result record before taking both lists; the call's own trace record must be
    // there by then.
    EXPECT_TRUE(testing::wait_until([&] { return records(tag + "-R").size() == 1; }));
    const auto t = records(tag + "-T");
    const auto r = records(tag + "-R");
    // Asserted, not just expected, because the lines below index the first element of each list.
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(r.size(), 1u);
    // The shared trace id is what ties a call's arguments to its result in the log, also when the
    // call fails.
    EXPECT_EQ(t[0].trace_id, r[0].trace_id);
    EXPECT_EQ(r[0].content, R"({"result":"DatabaseNotOpened"})");
  }
}

}  // namespace
}  // namespace vlim::test
