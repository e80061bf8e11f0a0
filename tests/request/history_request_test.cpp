// The remote history pull against the strict test server with the user's
// encrypted database: the page's order, the conversation it is filed under,
// what is stored (once) and what comes back, and the answers that store
// nothing.
#include <gtest/gtest.h>

#include <map>

#include "engine/src/storage/sqldb/models.h"
#include "tests/request/message_peer_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

using Pages = Outcomes<Messages>;

std::vector<std::string> page_uids(const Messages& page) {
  std::vector<std::string> out;
  for (const auto& m : page) out.push_back(m.message_uid);
  return out;
}

pb::PbPullMessageResponse page_of(std::vector<pb::PbMessage> messages) {
  pb::PbPullMessageResponse page;
  for (auto& m : messages) *page.add_message_list() = std::move(m);
  page.set_recv_time(1);
  return page;
}

class HistoryPull : public ::testing::Test {
 protected:
  // The history of bob, as the server lists it (not in time order).
  HistoryPull() {
    peer.fx.server.on_query("qryPMsg", Answer{.body = body_of(page_of({
                                                  wire_message("h3", 30),
                                                  wire_message("h1", 10),
                                                  wire_message("c1", 20, "VL:RcCmd"),
                                                  wire_message("h2", 20),
                                              }))});
  }

  Result<Messages> pull(const std::string& key, std::uint8_t order, bool exclude_local) {
    peer.send(peer.builder().build_pull_history_message(ConversationType::Private, "bob", "", 5, 20,
                                                        order, exclude_local, pages.callback(key)));
    const auto got = pages.wait_for(key);
    EXPECT_TRUE(got) << key;
    EXPECT_EQ(pages.count(key), 1u) << key;
    return got.value_or(std::unexpected(EngineError::NotSupportedYet));
  }

  MessagePeer peer;
  Pages pages;
};

// The page is sorted by sent time in the order asked for, whatever the
// server's order; every message is filed under the conversation asked for;
// a stored message is never stored again, and with the exclude-local flag
// its stored copy comes back too. Equal sent times keep the stored message
// before the one that is not stored.
TEST_F(HistoryPull, OrderTargetAndStoredOnce) {
  peer.store({text_of("h2", 20)});

  const struct {
    std::string key;
    std::uint8_t order;
    bool exclude_local;
    std::vector<std::string> uids;
  } cases[] = {
      {"first, ascending", 1, false, {"h1", "c1", "h3"}},
      {"again, descending", 0, false, {"c1"}},
      {"again, with the stored copies", 0, true, {"h3", "h2", "c1", "h1"}},
      {"again, ascending with the stored copies", 1, true, {"h1", "h2", "c1", "h3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto page = pull(c.key, c.order, c.exclude_local);
    ASSERT_TRUE(page);
    EXPECT_EQ(page_uids(*page), c.uids);
    for (const auto& m : *page) {
      EXPECT_EQ(m.target_id, "bob") << m.message_uid;
      EXPECT_EQ(m.conv_type, ConversationType::Private);
      EXPECT_EQ(m.message_id > 0, m.message_uid != "c1") << m.message_uid;
    }
  }
  for (const std::string uid : {"h1", "h2", "h3"}) EXPECT_EQ(peer.rows_of(uid), 1) << uid;
  EXPECT_EQ(peer.rows_of("c1"), 0);
  EXPECT_EQ(peer.stored("h1")->target_id, "bob");

  const auto sent = peer.frames("qryPMsg");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target_id, "bob");
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_EQ(decode_raw(sent[0].body), "1: \"bob\"\n2: 5\n3: 20\n4: 1\n5: \"\"\n");
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// Answers that store nothing: the failure reaches the callback once.
TEST_F(HistoryPull, AnswersThatStoreNothing) {
  const std::map<std::string, Answer> answers = {
      {"refused", Answer{.status = 20607}},
      {"cut short", Answer{.body = {0x0A, 0x05, 0x0A}}},
      {"empty page", Answer{}},
  };
  peer.fx.server.on_query(
      "qryGMsg", [answers](const ReceivedFrame& frame) { return answers.at(frame.target_id); });
  const struct {
    std::string target;
    Result<Messages> expected;
  } cases[] = {
      {"refused", std::unexpected(EngineError::RequestOverFrequency)},
      {"cut short", std::unexpected(EngineError::NetDataParserFailed)},
      {"empty page", Messages{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    peer.send(peer.builder().build_pull_history_message(ConversationType::Group, c.target, "", 0,
                                                        20, 0, true, pages.callback(c.target)));
    const auto got = pages.wait_for(c.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.expected.has_value());
    if (!c.expected) EXPECT_EQ(got->error(), c.expected.error());
    if (*got) EXPECT_TRUE((*got)->empty());
    EXPECT_EQ(pages.count(c.target), 1u);
  }
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A public-service message is stored only once the accounts have been
// pulled and its account is among them; before that it is returned only.
TEST_F(HistoryPull, PublicServiceMessagesWaitForTheAccounts) {
  peer.fx.server.on_query("qryMPMsg", Answer{.body = body_of(page_of({
                                                 wire_message("p1", 10, "VL:TxtMsg", 8),
                                             }))});
  TableUser account;
  account.target_id = "svc";
  account.conv_type = 8;
  ASSERT_TRUE(
      peer.run(peer.fx.engine->db_agent().for_host_call().insert_public_services({account})));

  const auto pull_svc = [this](const std::string& key) {
    peer.send(peer.builder().build_pull_history_message(ConversationType::PublicService, "svc", "",
                                                        0, 20, 0, false, pages.callback(key)));
    const auto got = pages.wait_for(key);
    EXPECT_TRUE(got && *got);
    return got && *got ? page_uids(**got) : std::vector<std::string>{};
  };
  EXPECT_EQ(pull_svc("before the accounts"), std::vector<std::string>{"p1"});
  EXPECT_EQ(peer.rows_of("p1"), 0);

  peer.fx.engine->env().set_public_service_synced(true);
  EXPECT_EQ(pull_svc("after the accounts"), std::vector<std::string>{"p1"});
  EXPECT_EQ(peer.rows_of("p1"), 1);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
