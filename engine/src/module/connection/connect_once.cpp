#include "engine/src/module/connection/connect_once.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/area/area_profile.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/ping_agent.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_agent.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/push/active_agent.h"
#include "engine/src/push/push_token_agent.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/request/connection/connect.h"
#include "logger/src/log/logger.h"

namespace vlim {
namespace {

// The Connect of version 4 carries the digest trailer the server checks.
constexpr std::uint8_t kProtocolAnti = 4;
constexpr std::uint8_t kProtocolPlain = 3;

// Whitespace and control bytes: nothing a host name holds, everything that
// could split a URL or a request line.
bool is_clean_host(std::string_view host) {
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

void record_no_content(const EngineContext& engine, LogLevel level, std::string_view tag,
                       std::int64_t trace_id) {
  if (!engine.logger) return;
  const std::string content = logging::Logger::create_log_content();
  const std::string where = logging::log_location();
  if (level == LogLevel::Error) {
    engine.logger->error(tag, content, trace_id, where);
  } else {
    engine.logger->info(tag, content, trace_id, where);
  }
}

asio::any_io_executor runtime_of(const EngineContext& engine, const asio::any_io_executor& own) {
  return engine.runtime().value_or(own);
}

// Stage 1: the user id of this account's last successful connect.
asio::awaitable<std::optional<std::string>> cached_user_id(GlobalStore& store) {
  const bool same_account = co_await store.is_equals_account();
  if (!same_account) co_return std::nullopt;
  auto user_id = co_await store.get_login_cache_user_id();
  co_return user_id;
}

// Stage 2: the cached user's database, opened before anything goes out.
asio::awaitable<Result<void>> open_cached_user_db(std::shared_ptr<EngineContext> engine,
                                                  const std::string& user_id) {
  const bool notify = co_await compare_and_get_cache_user_id(engine, user_id);
  const std::string folder = app_store_folder(engine->engine_config());
  auto opened = co_await engine->db_agent().try_open(engine, folder, user_id);
  if (!opened) co_return opened;
  if (notify) co_await notify_database_status(*engine, DatabaseStatus::Opened);
  co_return Result<void>{};
}

// Stage 4, with cached data: starts a background refresh when it is older
// than the refresh age (server-corrected); the attempt does not wait for it.
asio::awaitable<void> refresh_if_expired(std::shared_ptr<EngineContext> engine, GlobalStore& store,
                                         const std::vector<std::string>& urls,
                                         const std::string& token) {
  const auto stamp = co_await store.get_login_cache_navi_timestamp();
  const std::int64_t stored = stamp.value_or(0);
  const std::int64_t elapsed =
      engine->env().clock().now_ms() - stored - engine->env().delta_time();
  if (elapsed <= engine->timeouts.navi_refresh_age.count()) co_return;
  if (engine->logger) {
    engine->logger->debug("P-connect_navi_invalid-S",
                          logging::Logger::create_log_content("is_expired", {true}), 0,
                          logging::log_location());
  }
  const auto ex = runtime_of(*engine, co_await asio::this_coro::executor);
  spawn(ex, fetch_navi(engine, urls, token), "navi refresh");
}

// Stage 4, without cached data: the navigation request, ended early by the
// navigation cancel signal (fetch_navi fires the previous request's signal
// and stores its own).
asio::awaitable<Result<NaviData>> navi_data_of(std::shared_ptr<EngineContext> engine,
                                               GlobalStore& store, std::vector<std::string> urls,
                                               const std::string& token) {
  const auto trace = static_cast<std::int64_t>(logging::Logger::generate_trace_id());
  auto cached = co_await get_valid_cache_navi(engine, trace);
  if (cached) {
    co_await refresh_if_expired(engine, store, urls, token);
    co_return std::move(*cached);
  }
  auto fetched = co_await fetch_navi(engine, std::move(urls), token);
  co_return fetched;
}

void record_servers(const EngineContext& engine, const NaviData& navi) {
  for (const auto& server : navi.server_addr_vec) {
    log_fields(engine, LogLevel::Info, "P-connect_navi-S", "addr|protocol|weight",
               {server.connectable_addr(), server.protocol, server.weight});
  }
}

// Stage 9: the Connect and the wait for its answer.
asio::awaitable<Result<std::string>> send_connect(std::shared_ptr<EngineContext> engine,
                                                  const NaviData& navi, const std::string& token,
                                                  bool reconnect_kick) {
  const EngineConfig& config = engine->engine_config();
  std::string device_info = co_await engine->get_device_info();
  auto [answer_tx, answer_rx] = make_one_shot<Result<std::string>>();
  std::string device_id = co_await config.get_device_id();
  const std::uint8_t version = navi.open_anti.value_or(false) ? kProtocolAnti : kProtocolPlain;
  // The attempt belongs to the host's connects so far: once the host logged
  // out of them, its answer opens none of the user's files.
  auto request = std::make_unique<ConnectRequest>(std::move(answer_tx), version,
                                                  engine->connect_context().connect_generation());
  VmspConnect package(config.builder_param.package_name, config.builder_param.app_key, token,
                      std::move(device_id), std::move(device_info), config.builder_param.sdk_version,
                      navi.server_addr_vec, reconnect_kick ? 1 : 0, std::move(request), version);
  co_await engine->connect(std::move(package));
  auto answer = co_await answer_rx.async_receive();
  if (!answer) {
    if (answer.error() == WaitError::Cancelled) throw_cancelled();
    log_description(*engine, LogLevel::Error, "P-connect-S", "RecvError: connect cancel");
    co_return std::unexpected(EngineError::ConnectionCancel);
  }
  co_return std::move(*answer);
}

}  // namespace

TokenHosts token_navi_hosts(std::string_view token) {
  TokenHosts out;
  const auto at = token.rfind('@');
  if (at == std::string_view::npos) return out;
  std::string_view rest = token.substr(at + 1);
  for (std::size_t index = 0;; ++index) {
    const auto semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    if (is_clean_host(piece)) {
      out.hosts.emplace_back(piece);
    } else {
      out.rejected.push_back({index, piece.size()});
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<std::string> connect_navi_urls(const EngineContext& engine, std::string_view token) {
  TokenHosts from_token = token_navi_hosts(token);
  for (const auto& rejected : from_token.rejected) {
    log_fields(engine, LogLevel::Warn, "P-connect_navi_host_rejected-S", "index|length",
               {static_cast<std::uint64_t>(rejected.index),
                static_cast<std::uint64_t>(rejected.length)});
  }
  const EngineConfig& config = engine.engine_config();
  std::vector<std::string> hosts = std::move(from_token.hosts);
  hosts.insert(hosts.end(), config.navi_servers.begin(), config.navi_servers.end());
  if (config.cloud_type == 1 || config.cloud_type == 2) return complete_private_navi_url(hosts);
  return complete_public_navi_url(hosts);
}

asio::awaitable<bool> compare_and_get_cache_user_id(std::shared_ptr<EngineContext> engine,
                                                    const std::string& cache_user_id) {
  const auto opened = co_await engine->db_agent().get_user_id();
  if (!opened) {
    log_fields(*engine, LogLevel::Debug, "P-connect_fetch_user_failed-S", "user_id",
               {cache_user_id});
    co_return true;
  }
  const bool same = *opened == cache_user_id;
  if (engine->logger) {
    engine->logger->debug(
        "P-connect_fetch_user_success-S",
        logging::Logger::create_log_content("user_id|opened_user_id|is_same_user",
                                            {cache_user_id, *opened, same}),
        0, logging::log_location());
  }
  co_return same;
}

asio::awaitable<std::optional<NaviData>> get_valid_cache_navi(std::shared_ptr<EngineContext> engine,
                                                              std::int64_t trace_id) {
  record_no_content(*engine, LogLevel::Info, "P-connect_navi_cache-T", trace_id);
  auto store = engine->global_store();
  if (!store) co_return std::nullopt;
  const bool same_account = co_await store->is_equals_account();
  if (!same_account) {
    co_await engine->env().clear_navi_data();
    record_no_content(*engine, LogLevel::Error, "P-connect_navi_cache-E", trace_id);
    co_return std::nullopt;
  }
  auto in_memory = co_await engine->env().get_navi_data();
  if (in_memory) {
    record_no_content(*engine, LogLevel::Info, "P-connect_navi_cache-R", trace_id);
    co_return in_memory;
  }
  const auto text = co_await store->get_login_cache_navi_data();
  if (!text) {
    log_description(*engine, LogLevel::Error, "P-connect_navi_cache-E",
                    "failed to get login cache navi data", trace_id);
    co_return std::nullopt;
  }
  auto navi = NaviData::from_json_str(*text);
  if (!navi) {
    log_fields(*engine, LogLevel::Error, "P-connect_navi_cache-E", "code", {"JsonParserFailed"},
               trace_id);
    co_return std::nullopt;
  }
  log_description(*engine, LogLevel::Info, "P-connect_navi_cache-R",
                  "the disk cache data is obtained", trace_id);
  co_await engine->env().set_navi_data(engine->status_manager(), *navi);
  co_return navi;
}

asio::awaitable<Result<std::string>> connect_once(std::shared_ptr<EngineContext> engine,
                                                  std::string token, bool reconnect_kick) {
  // A link a logout left to its own end is let be until it ends (the
  // server's answer to its Disconnect, or that answer's wait): this
  // attempt's link would replace it and cut off the acknowledgements of the
  // sends still on it, and the files this attempt opens would take what
  // comes in on it. Bounded past that wait, after which the attempt goes
  // on; a disconnect cancels the wait with the attempt, leaving the link.
  if (!co_await engine->connect_context().wait_leaving_links(2 * engine->timeouts.disconnect_ack)) {
    common::dev_log::warn(kConnectOnceLogTarget, "a logged-out link outlived its Disconnect wait");
  }
  auto store = engine->global_store();
  if (!store) co_return std::unexpected(store.error());

  auto user_id = co_await cached_user_id(*store);
  if (!user_id) {
    log_description(*engine, LogLevel::Info, "P-connect_fetch_cache_user_failed-S",
                    "cache_user_id_opt is none");
  } else {
    auto opened = co_await open_cached_user_db(engine, *user_id);
    if (!opened) co_return std::unexpected(opened.error());
  }

  auto navi = co_await navi_data_of(engine, *store, connect_navi_urls(*engine, token), token);
  if (!navi) co_return std::unexpected(navi.error());
  record_servers(*engine, *navi);

  // Each check starts its report as a task of its own when it is due.
  const bool push_started = co_await push_token_agent::post_push_token_info_if_needed(engine);
  const bool device_started = co_await active_agent::post_active_device_info_if_needed(engine);
  common::dev_log::debug(kConnectOnceLogTarget, "reports started: push token {}, device {}",
                         push_started, device_started);

  const EngineConfig& config = engine->engine_config();
  // The login cache keeps what the file cannot take (a full disk) in memory
  // and writes it later: the attempt goes on.
  if (auto stored = co_await store->set_login_cache_app_key_and_token_to_disk(
          config.builder_param.app_key, token);
      !stored) {
    common::dev_log::warn(kConnectOnceLogTarget, "login cache not written: {}",
                          stored.error().name());
  }

  // Until the new link's own offline pull has finished, its realtime
  // messages leave the pull cursors alone: a cursor they moved first would
  // skip what came while no link was up. A page of the link before, still
  // being stored, no longer finishes that pull.
  if (auto login = co_await engine->db_agent().login()) login->pull().leave_link();
  const auto ex = runtime_of(*engine, co_await asio::this_coro::executor);
  auto ping = PingAgent::create(engine, ex);
  auto cmp = CmpAgent::create(engine, ex);
  // The link is the login's that its Connect's answer opens the files in:
  // nothing it brings before is written anywhere.
  cmp->tables()->expect_login();
  co_await engine->connect_context().set_connection_context(
      ConnectionContext(std::move(ping), std::move(cmp)));

  auto user = co_await send_connect(std::move(engine), *navi, token, reconnect_kick);
  co_return user;
}

}  // namespace vlim
