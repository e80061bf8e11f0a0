#pragma once
// What the tests of the remote conversation list, the user-settings pull and
// the public-service pull share: a connected engine with an encrypted user
// database, a strict test server, direct runs of an answer handler, and
// blocking reads of the stores.

#include <chrono>
#include <string>
#include <thread>

#include "common/sql/connection.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/request/conversation_request_util.h"

namespace vlim::test {

// Whether `holds()` becomes true within the test wait, polling.
template <class F>
bool eventually(F holds) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis{5});
  }
  return true;
}

class SyncPeer : public ConversationPeer {
 public:
  SyncPeer() : ConversationPeer(conversation_timeouts(), true) {
    fx.engine->message_context.register_message_type(text_type());
    fx.engine->message_context.register_message_type(
        MessageType{"VL:RcCmd", MessageFlag::None, false, true, false});
  }

  // Runs the answer handler of `query`'s request as the link settles it.
  void answer(VmspQuery query, EngineError status, std::optional<Bytes> body) {
    run(query.request->deal_with_response(fx.engine, status, 0, {}, std::move(body)));
  }

  void set_navi(NaviData navi) {
    run(fx.engine->env().set_navi_data(fx.engine->status_manager(), std::move(navi)));
  }

  // Runs `sql` on the user database through a connection of its own.
  void exec_sql(const std::string& sql) {
    auto conn = fx.open_user_db();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(sql)) << sql;
  }

  std::optional<std::string> setting(const std::string& target, std::int32_t type,
                                     const std::string& key) {
    return run(fx.engine->db_agent().for_host_call().get_user_setting(target, type, key))
        .value_or(std::nullopt);
  }
  void store_setting(const std::string& target, std::int32_t type, const std::string& key,
                     const std::string& value) {
    ASSERT_TRUE(run(
        fx.engine->db_agent().for_host_call().insert_user_setting(target, type, key, value, 1, 0)));
  }
  std::int64_t stored_setting_time() {
    return run(fx.engine->user_store().get_user_setting_sync_time()).value_or(-1);
  }

  std::optional<TableConversation> conversation(const ConversationIdentifier& id) {
    auto found = run(fx.engine->db_agent().for_host_call().get_conversation(
        id.conv_type, id.target_id, id.channel_id));
    if (!found || !*found) return std::nullopt;
    return (*found)->conversation;
  }
  std::size_t message_count(const ConversationIdentifier& id) {
    return run(fx.engine->db_agent().for_host_call().get_message_ids_by_conversation(
                   id.conv_type, id.target_id, id.channel_id))
        .value_or(DbOps::Ids{})
        .size();
  }
  std::optional<MessageBox> message_by_uid(const std::string& uid) {
    return run(fx.engine->db_agent().for_host_call().get_message_by_uid(uid))
        .value_or(std::nullopt);
  }
};

}  // namespace vlim::test
