// Searching stored messages through the handle: by keyword in one
// conversation (with kinds, or a time window and an offset), by sender, and
// across conversations. Results come on the callback pool; the keyword is
// matched literally and never changes the statement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/src/engine_sync/engine_sync.h"
#include "tests/message_api/stored_messages.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

// Checks the engine's five search calls by running them against a fixed corpus and comparing
// message uids with lists worked out from index arithmetic. Before each SearchApi test, SetUp
// connects a user and stores the corpus, so every expected list follows from the remainders in
// corpus_message and changes with them. The helper methods turn each asynchronous call into a
// returned result, which uids_of flattens to uids or to a single error name, so matches and
// refusals compare the same way. Some checks pick log records by position, so the order of calls
// within a test matters. A second fixture never connects and expects each search to fail.
constexpr int kStored = 2000;
// Pasted into a statement as it stands, the leading quote would end the string literal, the middle
// would drop the table that the row count at the end of the literal-match test reads, and the
// dashes would comment out the rest.
const std::string kDropTable = "'; DROP TABLE vlt_message; --";

// Message i: sent at kSent + i by "u<i % 5>", of kind i % 3, in p1, p2, g1
// or g1's channel "ch" by i % 4; every 25th holds "needle"; a few of p1
// hold the texts that a pattern or a statement could mistake.
MessageBox corpus_message(int i) {
  // Read in step with kTargets through i % 4. Private messages are thus those with remainder 0
  // (p1) or 1 (p2), and group messages those with 2 (g1, no channel) or 3 (g1, "ch").
  static const ConversationType kTypes[] = {ConversationType::Private, ConversationType::Private,
                                            ConversationType::Group, ConversationType::Group};
  static const char* const kTargets[] = {"p1", "p2", "g1", "g1"};
  static const char* const kKinds[] = {"", "X:KindB", "X:KindC"};
  std::string text = "note " + std::to_string(i);
  // These indexes are multiples of 4, which puts them in p1, and none is a multiple of 25, so they
  // never show up among the "needle" results. Most come in pairs: one text to be found and a near
  // miss that a wildcard or a dropped quote would also match.
  switch (i) {
    case 104: text = "rate 50% off"; break;
    case 108: text = "rate 50 percent off"; break;
    case 112: text = "path a_b here"; break;
    case 116: text = "path axb here"; break;
    case 120: text = "it's fine"; break;
    case 124: text = "its fine"; break;
    case 128: text = "語 " + kDropTable; break;
    default: break;
  }
  // Together with i % 4 this gives each target its own series of matches: p1 has 0, 100, ... 1900,
  // p2 has 25, 125, ... 1925, g1 without a channel has 50, 150, ... 1950, and "ch" has 75, 175,
  // ... 1975.
  if (i % 25 == 0) text += " needle";
  auto m = text_in(kTypes[i % 4], kTargets[i % 4], i % 4 == 3 ? "ch" : "", kSent + i,
                   "u" + std::to_string(i % 5), "i" + std::to_string(i), text);
  // Replaces whatever name text_in gave. Among p1's needles X:KindB falls on 100, 400, ... 1900,
  // since i % 3 must be 1 there.
  m.object_name = kKinds[i % 3];
  return m;
}

// Keeps the order given, so callers list uids in the order the search should return them.
Texts ids(std::initializer_list<int> indexes) {
  Texts out;
  for (int i : indexes) out.push_back("i" + std::to_string(i));
  return out;
}

// i from `from` down to `to` by `step`.
Texts ids_down(int from, int to, int step) {
  // `to` is included when the steps land on it: (1900, 1500, 100) gives i1900, i1800, i1700,
  // i1600, i1500. The step must be positive, or the loop would not end.
  Texts out;
  for (int i = from; i >= to; i -= step) out.push_back("i" + std::to_string(i));
  return out;
}

std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Fixture for the tests that need a connected user and the full corpus. The wrappers for a single
// conversation all search p1, so their expected lists hold only multiples of 4.
class SearchApi : public EngineFixture {
 protected:
  void SetUp() override {
    dev_log = &DevLogRecorder::install();
    connect_user();
    Messages all;
    for (int i = 0; i < kStored; ++i) all.push_back(corpus_message(i));
    // A fatal failure in SetUp keeps the test body from running, so no search is judged against a
    // partly stored corpus.
    ASSERT_EQ(store(engine(), std::move(all)).size(), static_cast<std::size_t>(kStored));
  }

  // Returns the whole Delivered, not just its value, so that a test can also check the thread role
  // of the callback. A start of 0 sets no time bound.
  Delivered<ListResult> plain(std::string keyword, std::uint64_t count, std::int64_t start = 0,
                              std::string channel = "") {
    return await_result<ListResult>([&](auto cb) {
      engine().search_local_messages(ConversationType::Private, "p1", channel, keyword, count,
                                     start, std::move(cb));
    });
  }
  ListResult by_names(std::string keyword, Texts names, std::uint64_t count) {
    return await_result<ListResult>([&](auto cb) {
             engine().search_local_messages_by_object_name(ConversationType::Private, "p1", "",
                                                           keyword, std::move(names), count, 0,
                                                           std::move(cb));
           })
        .value;
  }
  // An end of 0 leaves the window open at the top: the offset case passes 0 for both times and
  // still gets matches.
  ListResult by_time(std::string keyword, std::uint64_t count, std::int64_t start, std::int64_t end,
                     std::int64_t offset) {
    return await_result<ListResult>([&](auto cb) {
             engine().search_local_messages_by_time(ConversationType::Private, "p1", "", keyword,
                                                    count, start, end, offset, std::move(cb));
           })
        .value;
  }
  ListResult by_user(std::string user, std::uint64_t count) {
    return await_result<ListResult>([&](auto cb) {
             engine().search_local_messages_by_user_id(ConversationType::Private, "p1", "", user,
                                                       count, 0, std::move(cb));
           })
        .value;
  }
  // The defaults filter nothing and ask for the newest first; order = true asks for the oldest
  // first.
  Delivered<ListResult> across(std::vector<ConversationType> types, std::string keyword,
                               std::uint64_t count, Texts targets = {}, Texts channels = {},
                               Texts names = {}, bool order = false, std::int64_t start = 0) {
    // The lists are moved out of the parameters, so this lambda is good for one call only.
    return await_result<ListResult>([&](auto cb) {
      engine().search_local_messages_by_multiple_conversations(
          std::move(types), std::move(targets), std::move(channels), std::move(names), keyword,
          count, start, order, std::move(cb));
    });
  }

  DevLogRecorder* dev_log = nullptr;
};

TEST_F(SearchApi, SearchesOneConversationByKeyword) {
  dev_log->take();
  // Made ahead of the table because its role is checked too. It is therefore the first search call
  // of the test and owns record 0 below.
  const auto all = plain("needle", 0);
  EXPECT_EQ(all.role, ThreadRole::CallbackPool);
  struct Case {
    const char* name;
    ListResult got;
    Texts want;
  };
  // Entries of a braced list are evaluated left to right, so the searches run in the order written
  // and the record positions used below hold. The limit on the keyword counts characters, not
  // bytes: 256 of three bytes each (768 bytes) pass, 257 do not.
  const std::vector<Case> cases = {
      {"count 0: every match, newest first", all.value, ids_down(1900, 0, 100)},
      {"count 5", plain("needle", 5).value, ids_down(1900, 1500, 100)},
      {"before a time, not at it", plain("needle", 0, kSent + 1000).value, ids_down(900, 0, 100)},
      {"count 101", plain("needle", 101).value, Texts{"InvalidArgumentCount"}},
      {"negative start", plain("needle", 1, -1).value, Texts{"InvalidArgumentTimestamp"}},
      {"empty keyword", plain("", 1).value, Texts{"InvalidArgumentKeyword"}},
      {"256 three-byte characters", plain(repeated("語", 256), 0).value, Texts{}},
      {"257 three-byte characters", plain(repeated("語", 257), 0).value,
       Texts{"InvalidArgumentKeyword"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uids_of(c.got), c.want);
  }
  // The message gives the length in bytes, 257 * 3 = 771, although the limit is in characters.
  EXPECT_TRUE(has_dev_text(dev_log->take(), "invalid 'keyword' length: 771"));
  // The keyword is not written; success has an empty result whatever came.
  EXPECT_EQ(contents("P-search_local_messages-T").front(),
            R"({"conv_type":"Private","target_id":"p1","channel_id":"","count":0,"start_time":0})");
  // Position 0 is the call before the table, so table entry n has record n + 1: 3 is "count 101"
  // and 6 is the keyword of 256 characters, which succeeds with no match. A case added above these
  // shifts them.
  const auto results = contents("P-search_local_messages-R");
  EXPECT_EQ(results.front(), R"({"result":""})");
  EXPECT_EQ(results[3], R"({"result":"InvalidArgumentCount"})");
  EXPECT_EQ(results[6], R"({"result":""})");
}

TEST_F(SearchApi, MatchesKeywordsAndIdsLiterally) {
  struct Case {
    std::string keyword;
    Texts want;
  };
  // As a pattern, "50%" would also find 108 and "a_b" would also find 116. The lone quote finds
  // both texts that contain one, 120 and 128.
  const std::vector<Case> cases = {
      {"50%", ids({104})}, {"a_b", ids({112})},      {"it's", ids({120})},
      {"語", ids({128})},  {kDropTable, ids({128})}, {"'", ids({120, 128})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    Texts got = uids_of(plain(c.keyword, 0).value);
    // Matches arrive newest first while the wanted lists ascend, which matters for the case with
    // two matches.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  // A statement in the keyword or a channel id finds nothing and changes
  // nothing.
  EXPECT_EQ(uids_of(across({ConversationType::Private}, kDropTable + "x", 0).value), Texts{});
  // As patterns, "c%" and "c_" would both match "ch", which holds needles such as 1975, so an
  // empty result shows that the id is compared as plain text.
  EXPECT_EQ(uids_of(across({ConversationType::Group}, "needle", 0, {}, {"c%"}).value), Texts{});
  EXPECT_EQ(uids_of(across({ConversationType::Group}, "needle", 0, {}, {"c_"}).value), Texts{});
  EXPECT_EQ(uids_of(across({ConversationType::Group}, "needle", 0, {"g'1"}).value), Texts{});
  // The full count shows that none of the searches above removed a row.
  EXPECT_EQ(query_int(engine(), "SELECT count(*) FROM vlt_message"), kStored);
}

TEST_F(SearchApi, SearchesByKindTimeAndSender) {
  dev_log->take();
  const std::string long_user(65, 'u');
  struct Case {
    const char* name;
    ListResult got;
    Texts want;
  };
  // Cases that break two rules at once pin the order of the checks: keyword before offset, count
  // before start time. With offset 10 and count 5 the search skips 1900 to 1000 and returns 900 to
  // 500. Sender u0 has every p1 index divisible by both 4 and 5, hence the steps of 20.
  const std::vector<Case> cases = {
      {"no names: as the plain search", by_names("needle", {}, 0), ids_down(1900, 0, 100)},
      {"one kind", by_names("needle", {"X:KindB"}, 0),
       ids({1900, 1600, 1300, 1000, 700, 400, 100})},
      {"301 names", by_names("needle", Texts(301, "X:KindB"), 0),
       Texts{"InvalidArgumentObjectNameVec"}},
      {"window, both ends in", by_time("needle", 0, kSent + 100, kSent + 200, 0), ids({200, 100})},
      {"window upside down", by_time("needle", 0, kSent + 200, kSent + 100, 0),
       Texts{"InvalidArgumentTimestamp"}},
      {"negative end", by_time("needle", 0, 0, -1, 0), Texts{"InvalidArgumentTimestamp"}},
      {"offset 10, count 5", by_time("needle", 5, 0, 0, 10), ids_down(900, 500, 100)},
      {"negative offset", by_time("needle", 0, 0, 0, -1), Texts{"InvalidArgumentOffset"}},
      {"keyword before offset", by_time("", 0, 0, 0, -1), Texts{"InvalidArgumentKeyword"}},
      {"count before start", by_time("needle", 101, -1, 0, 0), Texts{"InvalidArgumentCount"}},
      {"by sender", by_user("u0", 3), ids({1980, 1960, 1940})},
      {"every message of the sender", by_user("u0", 0), ids_down(1980, 0, 20)},
      {"sender of 64 bytes", by_user(std::string(64, 'u'), 0), Texts{}},
      {"sender of 65 bytes", by_user(long_user, 0), Texts{"InvalidParameterUserId"}},
      {"empty sender", by_user("", 0), Texts{"InvalidParameterUserId"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uids_of(c.got), c.want);
  }
  const auto texts = dev_log->take();
  EXPECT_TRUE(has_dev_text(texts, "invalid 'end_time': less than 0"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'user_id' length: 65"));
  // The user id searched for is not written.
  EXPECT_EQ(contents("P-search_local_messages_by_user-T").front(),
            R"({"conv_type":"Private","target_id":"p1","channel_id":"","count":3,"start_time":0})");
  // The first call by time is the window case, so the record shows kSent + 100 and kSent + 200.
  EXPECT_EQ(contents("P-search_local_messages_by_time-T").front(),
            R"({"conv_type":"Private","target_id":"p1","channel_id":"","count":0,)"
            R"("start_time":1700000000100,"end_time":1700000000200,"offset":0})");
}

TEST_F(SearchApi, SearchesAcrossConversations) {
  dev_log->take();
  const std::vector<ConversationType> both = {ConversationType::Private, ConversationType::Group};
  // A failed search counts as 0, so an error shows up as a wrong size and is never dereferenced.
  auto size_of = [](const ListResult& r) { return r ? r->size() : 0u; };
  // Without a keyword every message matches: 0 stands for 100, 1000 pass.
  EXPECT_EQ(size_of(across({ConversationType::Private}, "", 0).value), 100u);
  EXPECT_EQ(size_of(across(both, "", 1000).value), 1000u);
  struct Case {
    const char* name;
    Delivered<ListResult> got;
    Texts want;
  };
  // Both private targets take part here, so the oldest needles are 0 (p1), 25 (p2) and 100 (p1),
  // while 50 and 75 belong to g1. For X:KindC the index must be a multiple of 25 with remainder 2
  // by 3: 1925, then 1850. The case without types also has a count and a target that are too
  // large, and the missing type is still what gets reported.
  const std::vector<Case> cases = {
      {"oldest first", across({ConversationType::Private}, "needle", 3, {}, {}, {}, true),
       ids({0, 25, 100})},
      {"one channel", across({ConversationType::Group}, "needle", 2, {}, {"ch"}),
       ids({1975, 1875})},
      {"an empty channel id filters nothing",
       across({ConversationType::Group}, "needle", 2, {}, {""}), ids({1975, 1950})},
      {"targets without repeats", across(both, "needle", 2, {"p2", "p2", ""}), ids({1925, 1825})},
      {"a kind", across(both, "needle", 2, {}, {}, {"X:KindC"}), ids({1925, 1850})},
      {"count 1001", across(both, "needle", 1001), Texts{"InvalidArgumentCount"}},
      {"object name of 21 bytes", across(both, "needle", 1, {}, {}, {std::string(21, 'n')}),
       Texts{"InvalidArgumentChannelId"}},
      {"channel of 21 bytes", across(both, "needle", 1, {}, {std::string(21, 'c')}),
       Texts{"InvalidArgumentChannelId"}},
      {"target of 65 bytes", across(both, "needle", 1, {std::string(65, 't')}),
       Texts{"InvalidArgumentTargetId"}},
      {"no type comes first", across({}, "needle", 5000, {std::string(65, 't')}),
       Texts{"InvalidArgumentConversationTypeVec"}},
      {"an unknown type",
       across({ConversationType::Private, ConversationType::not_supported_yet(99)}, "needle", 1),
       Texts{"InvalidArgumentConversationTypeVec"}},
      {"negative start", across(both, "needle", 1, {}, {}, {}, false, -1),
       Texts{"InvalidArgumentTimestamp"}},
      {"keyword of 257 characters", across(both, repeated("x", 257), 1),
       Texts{"InvalidArgumentKeyword"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.role, ThreadRole::CallbackPool);
    EXPECT_EQ(uids_of(c.got.value), c.want);
  }
  const auto texts = dev_log->take();
  // An object name and a channel id that are too long end in the same error code, so this text is
  // what tells which list was refused.
  EXPECT_TRUE(has_dev_text(texts, "invalid 'obj_name' length: 21"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'conv_type_vec': is empty"));
  EXPECT_TRUE(has_dev_text(texts, "invalid 'conv_type': is NotSupportedYet"));
  // The lists are counted as given.
  const auto calls = contents("P-search_local_messages_by_multiple_conversations-T");
  // Position 5 is the targets case: two size checks and three table entries come before it. Its
  // repeated and empty targets are still counted, giving 3.
  EXPECT_EQ(calls[5],
            R"({"conv_type_count":2,"target_id_count":3,"channel_id_count":0,"obj_name_count":0})");
}

// Adds no SetUp, so no user is connected when the searches run.
class SearchApiUnconnected : public EngineFixture {};

TEST_F(SearchApiUnconnected, EverySearchNeedsTheUserDatabase) {
  const Texts closed = {"DatabaseNotOpened"};
  // Takes a generic lambda because each search has its own argument list; await_result supplies
  // the callback, and the outcome comes back as uids or one error name.
  auto run = [&](auto call) { return uids_of(await_result<ListResult>(call).value); };
  EXPECT_EQ(run([&](auto cb) {
              engine().search_local_messages(ConversationType::Private, "p1", "", "x", 0, 0,
                                             std::move(cb));
            }),
            closed);
  EXPECT_EQ(run([&](auto cb) {
              engine().search_local_messages_by_object_name(ConversationType::Private, "p1", "",
                                                            "x", {}, 0, 0, std::move(cb));
            }),
            closed);
  EXPECT_EQ(run([&](auto cb) {
              engine().search_local_messages_by_time(ConversationType::Private, "p1", "", "x", 0, 0,
                                                     0, 0, std::move(cb));
            }),
            closed);
  EXPECT_EQ(run([&](auto cb) {
              engine().search_local_messages_by_user_id(ConversationType::Private, "p1", "", "u", 0,
                                                        0, std::move(cb));
            }),
            closed);
  EXPECT_EQ(run([&](auto cb) {
              // An empty keyword is valid for this search, unlike the single-conversation ones, so
              // the closed database is the only reason left for it to fail.
              engine().search_local_messages_by_multiple_conversations(
                  {ConversationType::Private}, {}, {}, {}, "", 0, 0, false, std::move(cb));
            }),
            closed);
}

}  // namespace
}  // namespace vlim::test
