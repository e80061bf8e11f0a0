// The public-service pull: the accounts of an answer as user rows, the
// rebuild of a changed list, and the synchronised flag, against the strict
// test server with real user files.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "tests/request/setting_request_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

// Rows built here go straight into the user table to set the scene. Their update time of 1 is
// older than the 40 that add_info gives, so a row written from an answer can be told apart.
TableUser account(std::string id, std::int32_t type, std::string name = "n") {
  TableUser row;
  row.target_id = std::move(id);
  row.conv_type = type;
  row.user_name = std::move(name);
  row.update_time = 1;
  return row;
}

// The returned pointer belongs to the answer, so a caller can add a portrait or extra text before
// the body is serialised, but must not keep it longer than the answer lives.
pb::PbPublicServiceInfo* add_info(pb::PbPullPublicServiceResponse& answer, const std::string& id,
                                  std::optional<std::string> conv_type) {
  auto* info = answer.add_info_vec();
  info->set_id(id);
  info->set_name("name " + id);
  // With nullopt the field stays absent from the body, which is a different input from an empty
  // string.
  if (conv_type) info->set_conv_type(*conv_type);
  info->set_time(40);
  return info;
}

class PublicServicePull : public ::testing::Test {
 protected:
  // The stored accounts as (type, id), ascending.
  std::vector<std::pair<std::int32_t, std::string>> accounts() {
    // The table is probed id by id, not listed, so an account outside these six ids goes
    // unnoticed; a test using a new id must add it here, in order. A query that fails counts as
    // not stored.
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const std::int32_t type : {7, 8}) {
      for (const std::string id : {"a", "b", "p", "x", "y", "z"}) {
        if (peer.run(peer.fx.engine->db_agent().for_host_call().is_public_service_exist(type, id))
                .value_or(false)) {
          out.emplace_back(type, id);
        }
      }
    }
    return out;
  }
  bool synced() const { return peer.fx.engine->env().public_service_synced(); }

  SyncPeer peer;
};

using Accounts = std::vector<std::pair<std::int32_t, std::string>>;

TEST_F(PublicServicePull, AChangedEmptyListRemovesTheAppAccountsAndTheirData) {
  ASSERT_TRUE(peer.run(peer.fx.engine->db_agent().for_host_call().insert_public_services(
      {account("a", 7), account("b", 7), account("p", 8)})));
  const ConversationIdentifier app{ConversationType::AppPublicService, "a", ""};
  peer.add_conversation(app);
  // The flag has to start out false, otherwise the wait below would end before the answer had been
  // handled.
  EXPECT_FALSE(synced());

  pb::PbPullPublicServiceResponse answer;
  answer.set_is_changed(1);
  peer.fx.server.on_query("pullMp", Answer{.body = body_of(answer)});
  peer.send(peer.builder().build_pull_public_service(std::nullopt));
  // The flag doubles as the signal that the answer is done: the tables are read right after it
  // without another wait.
  ASSERT_TRUE(eventually([&] { return synced(); }));

  // Both accounts of type 7 go, with or without a conversation, while "p" of type 8 stays although
  // the answer does not list it either.
  EXPECT_EQ(accounts(), (Accounts{{8, "p"}}));
  EXPECT_FALSE(peer.has_conversation(app));
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A changed list whose accounts cannot be stored changes nothing: the list
// is not cleared and no account's conversation goes, so the next pull asks
// from the newest stored account again. The flag is set all the same.
TEST_F(PublicServicePull, AChangedListThatCannotBeStoredChangesNothing) {
  ASSERT_TRUE(peer.run(
      peer.fx.engine->db_agent().for_host_call().insert_public_services({account("a", 7)})));
  const ConversationIdentifier app{ConversationType::AppPublicService, "a", ""};
  peer.add_conversation(app);
  // The trigger aborts inserts but not deletes, so a surviving "a" shows that the list was not
  // cleared. It has to come after the insert of "a", which it would refuse as well.
  peer.exec_sql(
      "CREATE TRIGGER refuse_account BEFORE INSERT ON vlt_user BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  pb::PbPullPublicServiceResponse answer;
  answer.set_is_changed(1);
  add_info(answer, "x", "mc");
  peer.fx.server.on_query("pullMp", Answer{.body = body_of(answer)});
  peer.send(peer.builder().build_pull_public_service(std::nullopt));
  ASSERT_TRUE(eventually([&] { return synced(); }));
  EXPECT_EQ(accounts(), (Accounts{{7, "a"}}));
  EXPECT_TRUE(peer.has_conversation(app));
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST_F(PublicServicePull, AnswersAndTheirRows) {
  auto& dev_log = DevLogRecorder::install();
  ASSERT_TRUE(peer.run(peer.fx.engine->db_agent().for_host_call().insert_public_services(
      {account("a", 7), account("p", 8)})));

  // Refused, absent or unreadable: an error record, and nothing changes.
  struct Failure {
    EngineError status;
    std::optional<Bytes> body;
    const char* record;
  };
  // The bytes 0x12 0x05 announce field 2 with a length of five and then end, so the body cannot be
  // decoded. A success without a body is expected to give the same record.
  const Failure failures[] = {
      {EngineError::SocketRecvTimeout, std::nullopt, "Error: SocketRecvTimeout, "},
      {EngineError::Success, std::nullopt, "Error: JsonParserFailed, "},
      {EngineError::Success, Bytes{0x12, 0x05}, "Error: JsonParserFailed, "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.record);
    (void)dev_log.take();
    peer.answer(peer.builder().build_pull_public_service(std::nullopt), f.status, f.body);
    const auto records = dev_log.take();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const DevLogRecord& r) {
      return r.text.find(f.record) != std::string::npos;
    }));
    // The failures have to run before the answers that succeed, since those set the flag and
    // nothing in this test clears it again.
    EXPECT_FALSE(synced());
    EXPECT_EQ(accounts(), (Accounts{{7, "a"}, {8, "p"}}));
  }

  // Not changed (0, or a value other than 1): rows written, nothing removed.
  for (const std::int32_t is_changed : {0, 2}) {
    pb::PbPullPublicServiceResponse answer;
    answer.set_is_changed(is_changed);
    // Each round uses its own id, so the final list shows that both values of is_changed had their
    // rows written.
    auto* app = add_info(answer, is_changed == 0 ? "x" : "y", "mc");
    app->set_portrait("https://p/x.png");
    app->set_extra(R"({"menu":[]})");
    // Type 7 takes the exact text "mc": "MC" in the first round and no type at all in the second
    // both leave "z" under type 8.
    add_info(answer, "z", is_changed == 0 ? "MC" : std::optional<std::string>());
    peer.answer(peer.builder().build_pull_public_service(std::nullopt), EngineError::Success,
                body_of(answer));
    EXPECT_TRUE(synced());
  }
  EXPECT_EQ(accounts(), (Accounts{{7, "a"}, {7, "x"}, {7, "y"}, {8, "p"}, {8, "z"}}));
  const auto row = peer.run(peer.fx.engine->db_agent().for_host_call().get_public_service("x"));
  // Two layers are checked, the query having succeeded and a row having been found, before the row
  // is dereferenced.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->user_name, "name x");
  EXPECT_EQ((*row)->portrait_url, "https://p/x.png");
  EXPECT_EQ((*row)->user_settings, R"({"menu":[]})");
  EXPECT_EQ((*row)->update_time, 40);
  EXPECT_EQ((*row)->channel_id, "");
}

}  // namespace
}  // namespace vlim::test
