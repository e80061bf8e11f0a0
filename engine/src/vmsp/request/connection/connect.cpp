#include "engine/src/vmsp/request/connection/connect.h"

#include <filesystem>

#include "common/dev_log.h"
#include "common/path_component.h"
#include "common/stack_capture.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/response/connect.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectTarget = "vlim::vmsp::request::connection::connect";

EngineError record_error(EngineError error) {
  if (common::dev_log::enabled()) {
    common::dev_log::error(kConnectTarget, "Error: {}, {}", error.debug(), common::capture_stack());
  }
  return error;
}

// The connecting user's database: kept when it is open already, opened when
// none is; another user's is closed and this attempt fails, so that the next
// one opens it.
asio::awaitable<Result<void>> open_user_db(std::shared_ptr<EngineContext> engine,
                                           const std::string& user_id) {
  DbAgent& agent = engine->db_agent();
  const auto open_user = co_await agent.get_user_id();
  if (open_user == user_id) co_return Result<void>{};
  if (open_user) {
    common::dev_log::warn(kConnectTarget, "db_user_id: ({}) != user_id: ({})", *open_user, user_id);
    co_await agent.close();
    co_await notify_database_status(*engine, DatabaseStatus::OtherUserClosed);
    co_return std::unexpected(record_error(EngineError::DatabaseOpenFailed));
  }
  auto opened = co_await agent.try_open(engine, app_store_folder(engine->engine_config()), user_id);
  if (!opened) co_return opened;
  co_await notify_database_status(*engine, DatabaseStatus::Opened);
  co_return Result<void>{};
}

// What the answer says, with the user's files opened on a login.
asio::awaitable<Result<std::string>> read_answer(std::shared_ptr<EngineContext> engine,
                                                 std::uint8_t protocol_version,
                                                 std::uint64_t generation, EngineError status,
                                                 std::optional<std::vector<std::uint8_t>> body) {
  if (status != EngineError::Success) co_return std::unexpected(record_error(status));
  if (!body) co_return std::unexpected(record_error(EngineError::JsonParserFailed));
  const auto response = ConnectResponse::from_pb_data(*engine, protocol_version, *body);
  if (!response) co_return std::unexpected(EngineError::JsonParserFailed);
  engine->env().set_connect_time(response->connect_time);
  if (response->code != ConnectAckCode::Success) {
    co_return std::unexpected(EngineError::from(response->code));
  }
  // The user id names the user's folder: one that cannot is refused like a
  // malformed answer, before any file work.
  if (!response->user_id || !common::is_plain_path_component(*response->user_id)) {
    co_return std::unexpected(EngineError::JsonParserFailed);
  }
  const std::string& user_id = *response->user_id;
  {
    auto link = co_await engine->connect_context().connection_context();
    if (link->has_value()) (*link)->set_last_message_id(response->last_message_id);
  }
  // The host may have logged out since the Connect went out (its attempt is
  // cancelled then): the files stay closed. A logout that comes now waits
  // until they are open and closes them after.
  const auto unended = co_await engine->connect_context().hold_unended_generation(generation);
  if (!unended) {
    common::dev_log::info(kConnectTarget, "connect answered after a logout: files left closed");
    co_return std::unexpected(EngineError::ConnectionCancel);
  }
  if (auto opened = co_await open_user_db(engine, user_id); !opened) {
    co_return std::unexpected(opened.error());
  }
  const EngineConfig& config = engine->engine_config();
  const auto user_folder =
      std::filesystem::path(config.store_path) / config.builder_param.app_key / user_id;
  // The files of the login the database opened.
  auto login = co_await engine->db_agent().login();
  if (auto kv = co_await engine->user_store().try_open(user_folder, login); !kv) {
    co_return std::unexpected(kv.error());
  }
  if (auto kv = co_await engine->resend_store().try_open(user_folder, login); !kv) {
    co_return std::unexpected(kv.error());
  }
  // What the link brings from here on is this login's (the connecting lock
  // keeps the live link this attempt's). The login's offline pull is this
  // link's from here on: only a page asked after this comes after every
  // push the link dropped for want of its login, so only such a page may
  // finish that pull.
  {
    auto link = co_await engine->connect_context().connection_context();
    if (link->has_value() && (*link)->cmp_agent()) {
      (*link)->cmp_agent()->tables()->set_login(login);
      if (login) login->pull().take_link();
    }
  }
  co_return user_id;
}

}  // namespace

asio::awaitable<void> ConnectRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  auto result =
      co_await read_answer(engine, protocol_version_, connect_generation_, status, std::move(body));
  if (!result_.send(result)) {
    common::dev_log::error(kConnectTarget, "send connect result failed {}",
                           result ? *result : std::string(result.error().debug()));
  }
}

}  // namespace vlim
