#include "engine/src/vmsp/request/public_service/pull_public_service.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace {

constexpr std::string_view kPublicServiceTarget = "vlim::vmsp::request::public_service";

}  // namespace

TableUser public_service_row(const PublicServiceAccount& account) {
  TableUser row;
  row.target_id = account.id;
  row.conv_type = account.conversation_type.to_i32();
  row.user_name = account.name;
  row.portrait_url = account.portrait;
  row.update_time = account.time;
  row.user_settings = account.extra;
  return row;
}

PullPublicServiceRequest::PullPublicServiceRequest(const std::optional<LatestPublicService>& latest)
    // Both required fields are set: the encoding cannot fail.
    : body_(pb_encode(make_pull_public_service_body(latest)).value_or(PbBytes{})) {}

boost::asio::awaitable<void> PullPublicServiceRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (status != EngineError::Success) {
    record_error(kPublicServiceTarget, status);
    co_return;
  }
  if (!body) {
    record_error(kPublicServiceTarget, EngineError::JsonParserFailed);
    co_return;
  }
  // Absent fields count as 0 or empty.
  auto answer =
      pb_decode_lenient<pb::PbPullPublicServiceResponse>(std::span<const std::uint8_t>(*body));
  if (!answer) {
    record_error(kPublicServiceTarget, EngineError::JsonParserFailed);
    co_return;
  }
  // Only 1 means changed; any other value leaves the stored list.
  const bool changed = answer->is_changed() == 1;
  std::vector<TableUser> rows;
  const auto accounts = read_public_services(*answer);
  rows.reserve(accounts.size());
  for (const auto& account : accounts) rows.push_back(public_service_row(account));
  // The accounts, and with a changed list the clean-up of those no longer
  // listed, all or nothing: the next pull asks from the newest stored
  // account, and a clean-up after accounts that could not be stored would
  // take the conversations and messages of accounts still listed. A failure
  // is logged by the agent.
  DbOps::Statement<void> sync = [rows = std::move(rows), changed](const DbSqlite& db) mutable {
    return db.sync_public_services({ConversationType::AppPublicService}, std::move(rows), changed);
  };
  (void)co_await engine->db_agent().of(login()).run<void>(std::move(sync));
  // Whatever that gave: the messages of the accounts stored are stored from
  // here on. Not for a login that has ended: a later login syncs its own.
  if (!of_ended_login()) engine->env().set_public_service_synced(true);
}

}  // namespace vlim
