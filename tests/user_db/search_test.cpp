// Local search: keywords that must match only themselves, the conditions of
// the single- and multi-conversation searches, and the conversation search.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::TestUserDb;
using Messages = std::vector<MessageBox>;

struct Stored {
  std::string text;
  std::int64_t sent = 0;
  std::string target = "peer";
  ConversationType type = ConversationType::Private;
  std::string channel;
  std::string sender = "someone";
  std::string object_name;  // the content's own when empty
};

std::int64_t store(TestUserDb& t, const Stored& s) {
  auto box = test::text_message(s.target, s.text);
  box.conv_type = s.type;
  box.channel_id = s.channel;
  box.sent_time = s.sent;
  box.sender_id = s.sender;
  box.object_name = s.object_name;
  return t.run(t.db().insert_message(box)).value();
}

// A conversation row with only its key.
void store_conversation(TestUserDb& t, const std::string& target, ConversationType type,
                        const std::string& channel = "") {
  t.connect()
      .execute("INSERT INTO vlt_conversation (target_id, category_id, channel_id) VALUES (?, ?, ?)",
               target, type.to_i32(), channel)
      .value();
}

std::vector<std::int64_t> sent_times(const DbResult<Messages>& found) {
  EXPECT_TRUE(found) << found.error();
  std::vector<std::int64_t> out;
  if (found) {
    for (const auto& m : *found) out.push_back(m.sent_time);
  }
  return out;
}

std::vector<std::string> texts(TestUserDb& t, const DbResult<Messages>& found) {
  EXPECT_TRUE(found) << found.error();
  std::vector<std::string> out;
  if (!found) return out;
  auto conn = t.connect();
  for (const auto& m : *found) {
    out.push_back(conn.query_one<std::string>("SELECT extra_column6 FROM vlt_message WHERE id = ?",
                                              m.message_id)
                      .value());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UserDbSearch, KeywordsMatchOnlyTheirOwnCharacters) {
  TestUserDb t({.encrypted = false});
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xe4\xb8\xad";  // U+4E2D, three bytes
  const std::string narrower = wide.substr(3);
  const std::vector<std::string> corpus = {
      "cost 50% off", "cost 50 off", "50x",    "it's mine",   "its mine", "path a/b_c here",
      "path ab_c",    "path a/bxc",  "a//b_c", wide + " end", narrower};
  std::int64_t sent = 1000;
  for (const auto& text : corpus) store(t, {.text = text, .sent = sent++});
  store_conversation(t, "peer", ConversationType::Private);

  struct Case {
    std::string keyword;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"50%", {"cost 50% off"}},
      {"it's", {"it's mine"}},
      {"a/b_c", {"path a/b_c here"}},
      {"%", {"cost 50% off"}},
      {"_", {"a//b_c", "path a/b_c here", "path ab_c"}},
      {"/", {"a//b_c", "path a/b_c here", "path a/bxc"}},
      {wide, {wide + " end"}},
      {"COST 50", {"cost 50 off", "cost 50% off"}},  // LIKE ignores ASCII case
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto single =
        t.run(t.db().search_local_messages(ConversationType::Private, "peer", "", c.keyword, 0, 0));
    EXPECT_EQ(texts(t, single), c.found);
    auto multi = t.run(t.db().search_messages_by_multiple_conversations(
        {ConversationType::Private}, {}, {}, {}, c.keyword, 0, 0, false));
    EXPECT_EQ(texts(t, multi), c.found);
    auto conversations = t.run(t.db().search_local_conversations(c.keyword, {}, {}, "")).value();
    if (c.found.empty()) {
      EXPECT_TRUE(conversations.empty());
    } else {
      ASSERT_EQ(conversations.size(), 1u);
      EXPECT_EQ(conversations[0].match_count, c.found.size());
    }
  }
}

TEST(UserDbSearch, SingleConversationConditions) {
  TestUserDb t({.encrypted = false});
  // The conversation searched: send times 100 … 600; the others must never
  // show up.
  for (std::int64_t sent : {100, 200, 300, 400, 500, 600}) {
    store(t, {.text = sent % 200 == 0 ? "even hit" : "odd hit",
              .sent = sent,
              .sender = sent <= 300 ? "alice" : "bob",
              .object_name = sent == 500 ? "VL:ImgMsg" : ""});
  }
  store(t, {.text = "even hit", .sent = 250, .target = "other"});
  store(t, {.text = "even hit", .sent = 250, .type = ConversationType::Group});
  store(t, {.text = "even hit", .sent = 250, .channel = "c1"});

  using Search = std::function<DbResult<Messages>(const DbSqlite&, TestUserDb&)>;
  const auto plain = [](std::string keyword, std::int64_t count, std::int64_t start) -> Search {
    return [=](const DbSqlite& db, TestUserDb& t) {
      return t.run(
          db.search_local_messages(ConversationType::Private, "peer", "", keyword, count, start));
    };
  };
  const auto by_time = [](std::int64_t count, std::int64_t start, std::int64_t end,
                          std::int64_t offset) -> Search {
    return [=](const DbSqlite& db, TestUserDb& t) {
      return t.run(db.search_local_messages_by_time(ConversationType::Private, "peer", "", "hit",
                                                    count, start, end, offset));
    };
  };
  const auto by_names = [](std::vector<std::string> names) -> Search {
    return [=](const DbSqlite& db, TestUserDb& t) {
      return t.run(db.search_local_messages_by_object_name(ConversationType::Private, "peer", "",
                                                           "hit", names, 0, 0));
    };
  };
  const auto by_user = [](std::string user, std::int64_t count, std::int64_t start) -> Search {
    return [=](const DbSqlite& db, TestUserDb& t) {
      return t.run(db.search_local_messages_by_user_id(ConversationType::Private, "peer", "", user,
                                                       count, start));
    };
  };
  struct Case {
    const char* name;
    Search search;
    std::vector<std::int64_t> sent;
  };
  const std::vector<Case> cases = {
      {"empty keyword: the whole conversation", plain("", 0, 0), {600, 500, 400, 300, 200, 100}},
      {"keyword", plain("even", 0, 0), {600, 400, 200}},
      {"start is an exclusive upper bound", plain("hit", 2, 500), {400, 300}},
      {"start 0: the newest", plain("hit", 2, 0), {600, 500}},
      {"time window, both ends included", by_time(0, 200, 400, 0), {400, 300, 200}},
      {"no end: before start", by_time(0, 300, 0, 0), {200, 100}},
      {"end without start", by_time(0, 0, 250, 0), {200, 100}},
      {"offset", by_time(2, 0, 600, 1), {500, 400}},
      {"offset without a count", by_time(0, 0, 600, 4), {200, 100}},
      {"negative offset is none", by_time(1, 0, 600, -3), {600}},
      {"no object names: all", by_names({}), {600, 500, 400, 300, 200, 100}},
      {"object names", by_names({"VL:ImgMsg", "VL:FileMsg"}), {500}},
      {"sender", by_user("alice", 0, 0), {300, 200, 100}},
      {"sender before start", by_user("bob", 1, 600), {500}},
      {"sender is no keyword", by_user("hit", 0, 0), {}},
  };
  const DbSqlite& db = t.db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_times(c.search(db, t)), c.sent);
  }
}

TEST(UserDbSearch, MultipleConversationConditions) {
  TestUserDb t({.encrypted = false});
  store(t, {.text = "hit", .sent = 100, .target = "a"});
  store(t, {.text = "hit", .sent = 200, .target = "b", .channel = "c1"});
  store(t, {.text = "hit", .sent = 300, .target = "a", .channel = "c1"});
  store(t, {.text = "miss", .sent = 400, .target = "b"});
  store(t, {.text = "hit", .sent = 500, .target = "g", .type = ConversationType::Group});
  store(t, {.text = "hit", .sent = 600, .target = "a", .object_name = "VL:ImgMsg"});

  struct Case {
    const char* name;
    std::vector<ConversationType> types;
    std::vector<std::string> targets;
    std::vector<std::string> channels;
    std::vector<std::string> names;
    std::string keyword;
    std::int64_t count;
    std::int64_t start;
    bool ascending;
    std::vector<std::int64_t> sent;
  };
  const std::vector<ConversationType> priv = {ConversationType::Private};
  const std::vector<Case> cases = {
      {"no types: nothing", {}, {}, {}, {}, "hit", 0, 0, false, {}},
      {"every conversation of the types",
       priv,
       {},
       {},
       {},
       "hit",
       0,
       0,
       false,
       {600, 300, 200, 100}},
      {"two types",
       {ConversationType::Private, ConversationType::Group},
       {},
       {},
       {},
       "hit",
       0,
       0,
       false,
       {600, 500, 300, 200, 100}},
      {"ascending from 0: oldest first", priv, {}, {}, {}, "hit", 2, 0, true, {100, 200}},
      {"ascending after start", priv, {}, {}, {}, "hit", 0, 200, true, {300, 600}},
      {"descending before start", priv, {}, {}, {}, "hit", 0, 300, false, {200, 100}},
      {"lists are not pairs", priv, {"a", "b"}, {"c1"}, {}, "hit", 0, 0, false, {300, 200}},
      {"targets", priv, {"b"}, {}, {}, "", 0, 0, false, {400, 200}},
      {"object names", priv, {}, {}, {"VL:ImgMsg"}, "hit", 0, 0, false, {600}},
      {"empty keyword: no condition", priv, {"a"}, {}, {}, "", 0, 0, false, {600, 300, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        sent_times(t.run(t.db().search_messages_by_multiple_conversations(
            c.types, c.targets, c.channels, c.names, c.keyword, c.count, c.start, c.ascending))),
        c.sent);
  }
}

TEST(UserDbSearch, ConversationsByTheirMessages) {
  TestUserDb t({.encrypted = false});
  const std::int64_t a_newest = store(t, {.text = "hit", .sent = 900, .target = "a"});
  // Stored later with an earlier send time: the match of the largest id.
  const std::int64_t a_largest_id = store(t, {.text = "a hit", .sent = 100, .target = "a"});
  store(t, {.text = "miss", .sent = 950, .target = "a"});
  const std::int64_t b_text = store(t, {.text = "hit", .sent = 500, .target = "b"});
  store(t, {.text = "hit", .sent = 990, .target = "no row"});
  const std::int64_t g_only =
      store(t, {.text = "hit", .sent = 700, .target = "g", .type = ConversationType::Group});
  const std::int64_t a_c1 = store(t, {.text = "hit", .sent = 800, .target = "a", .channel = "c1"});
  const std::int64_t b_image =
      store(t, {.text = "hit", .sent = 600, .target = "b", .object_name = "VL:ImgMsg"});
  store_conversation(t, "a", ConversationType::Private);
  store_conversation(t, "b", ConversationType::Private);
  store_conversation(t, "g", ConversationType::Group);
  store_conversation(t, "a", ConversationType::Private, "c1");
  ASSERT_LT(a_newest, a_largest_id);

  struct Expected {
    std::string target;
    std::int64_t latest_id;
    std::uint32_t count;
  };
  struct Case {
    const char* name;
    std::vector<ConversationType> types;
    std::vector<std::string> names;
    std::string channel;
    std::vector<Expected> found;
  };
  const std::vector<Case> cases = {
      {"every type of the channel, newest match first, no row left out",
       {},
       {},
       "",
       {{"a", a_largest_id, 2}, {"g", g_only, 1}, {"b", b_image, 2}}},
      {"types", {ConversationType::Private}, {}, "", {{"a", a_largest_id, 2}, {"b", b_image, 2}}},
      {"object names",
       {},
       {"VL:TxtMsg"},
       "",
       {{"a", a_largest_id, 2}, {"g", g_only, 1}, {"b", b_text, 1}}},
      {"another channel", {}, {}, "c1", {{"a", a_c1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = t.run(t.db().search_local_conversations("hit", c.types, c.names, c.channel));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), c.found.size());
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      const auto& got = (*found)[i];
      EXPECT_EQ(got.conversation.target_id, c.found[i].target);
      EXPECT_EQ(got.conversation.channel_id, c.channel);
      EXPECT_EQ(got.match_count, c.found[i].count);
      ASSERT_TRUE(got.latest_match);
      EXPECT_EQ(got.latest_match->id, c.found[i].latest_id);
    }
  }
  EXPECT_TRUE(t.run(t.db().search_local_conversations("nowhere", {}, {}, "")).value().empty());
}

TEST(UserDbSearch, ManyConversationsAllGetTheirMatchedMessage) {
  TestUserDb t({.encrypted = false});
  t.db();
  // More conversations than one statement reads matched messages for.
  constexpr int kConversations = 1201;
  t.connect()
      .execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kConversations) +
                     ") INSERT INTO vlt_message (target_id, category_id, send_time, extra_column6)"
                     " SELECT 'c' || i, 1, i, 'hit' FROM n;"
                     "INSERT INTO vlt_conversation (target_id, category_id)"
                     " SELECT DISTINCT target_id, category_id FROM vlt_message;")
      .value();
  const auto found = t.run(t.db().search_local_conversations("hit", {}, {}, "")).value();
  ASSERT_EQ(found.size(), static_cast<std::size_t>(kConversations));
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Newest first: c1201 … c1.
    EXPECT_EQ(found[i].conversation.target_id, "c" + std::to_string(kConversations - i));
    ASSERT_TRUE(found[i].latest_match) << i;
    EXPECT_EQ(found[i].latest_match->target_id, found[i].conversation.target_id);
  }
}

TEST(UserDbSearch, MessageSearchesNeedTheEngineConversationSearchDoesNot) {
  TestUserDb t({.encrypted = false});
  store(t, {.text = "hit", .sent = 1});
  store_conversation(t, "peer", ConversationType::Private);
  const DbSqlite& db = t.db();
  t.engine.reset();
  const DbError dropped = DbError::of(DbError::Kind::EngineDropped);
  const auto priv = ConversationType::Private;
  EXPECT_EQ(t.run(db.search_local_messages(priv, "peer", "", "hit", 0, 0)).error(), dropped);
  EXPECT_EQ(
      t.run(db.search_local_messages_by_object_name(priv, "peer", "", "hit", {}, 0, 0)).error(),
      dropped);
  EXPECT_EQ(t.run(db.search_local_messages_by_time(priv, "peer", "", "hit", 0, 0, 0, 0)).error(),
            dropped);
  EXPECT_EQ(t.run(db.search_local_messages_by_user_id(priv, "peer", "", "someone", 0, 0)).error(),
            dropped);
  EXPECT_EQ(
      t.run(db.search_messages_by_multiple_conversations({priv}, {}, {}, {}, "hit", 0, 0, false))
          .error(),
      dropped);
  EXPECT_EQ(t.run(db.search_local_conversations("hit", {}, {}, "")).value().size(), 1u);
}

}  // namespace
}  // namespace vlim
