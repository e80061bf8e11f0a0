#pragma once
// What the message request tests share: an engine connected to the strict
// test server as "test-user", with the user's encrypted database and
// "user.kv" opened by the connect, and blocking calls into its stores.

#include <optional>
#include <string>
#include <vector>

#include "common/sql/connection.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/request/request_test_util.h"

namespace vlim::test {

using Messages = std::vector<MessageBox>;

// A stored message of the private conversation with bob.
inline MessageBox text_of(std::string uid, std::int64_t sent_time,
                          MessageDirection direction = MessageDirection::Receive) {
  MessageBox m =
      MessageBox::new_(ConversationType::Private, "bob", "",
                       UndefMessage::new_content(text_type(), R"({"content":")" + uid + R"("})"));
  m.direction = direction;
  m.sender_id = direction == MessageDirection::Receive ? "bob" : "test-user";
  m.sent_time = sent_time;
  m.message_uid = std::move(uid);
  return m;
}

// A message as the server lists it in a history page.
inline pb::PbMessage wire_message(std::string uid, std::int64_t send_time,
                                  std::string object_name = "VL:TxtMsg",
                                  std::int32_t conversation_type = 1) {
  pb::PbMessage m;
  m.set_sender_id("bob");
  m.set_conversation_type(conversation_type);
  m.set_target_id("someone-else");
  m.set_object_name(std::move(object_name));
  m.set_content(R"({"content":")" + uid + R"("})");
  m.set_send_time(send_time);
  m.set_attr_status(0);
  m.set_msg_uid(std::move(uid));
  return m;
}

class MessagePeer : public ServerPeer {
 public:
  explicit MessagePeer(Timeouts timeouts = test_timeouts()) : ServerPeer(timeouts, true) {
    fx.engine->set_runtime(fx.runtime.executor());
    fx.engine->message_context.register_message_type(text_type());
    fx.engine->message_context.register_message_type(
        MessageType{"VL:RcCmd", MessageFlag::None, false, true, false});
    if (!fx.connect_user()) throw std::runtime_error("the test user did not connect");
  }

  // Stores `messages` as they are; their local ids.
  std::vector<std::int64_t> store(Messages messages) {
    auto stored = run(
        fx.engine->db_agent().for_host_call().insert_messages(std::move(messages), false, false));
    EXPECT_TRUE(stored);
    std::vector<std::int64_t> ids;
    for (const auto& m : stored.value_or(Messages{})) ids.push_back(m.message_id);
    return ids;
  }
  std::optional<MessageBox> stored(std::string uid) {
    auto got = run(fx.engine->db_agent().for_host_call().get_message_by_uid(std::move(uid)));
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  }
  // How many rows hold `uid`.
  std::int64_t rows_of(const std::string& uid) {
    auto conn = connect();
    return conn
        .query_one<std::int64_t>("SELECT COUNT(*) FROM vlt_message WHERE extra_column5 = ?", uid)
        .value();
  }
  // The read-receipt column of the row of `uid`, as stored.
  std::optional<std::string> raw_receipt(const std::string& uid) {
    auto conn = connect();
    return conn
        .query_one<std::optional<std::string>>(
            "SELECT extra_column4 FROM vlt_message WHERE extra_column5 = ?", uid)
        .value();
  }

  void set_navi(std::optional<bool> history_message) {
    NaviData navi;
    navi.history_message = history_message;
    run(fx.engine->env().set_navi_data(fx.engine->status_manager(), std::move(navi)));
  }

 private:
  // A second connection to the engine's user database.
  common::sql::Connection connect() const {
    auto conn = fx.open_user_db();
    if (!conn) throw std::runtime_error("opening the user database: " + conn.error().debug());
    return std::move(*conn);
  }
};

}  // namespace vlim::test
