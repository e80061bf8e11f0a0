/*
 * Builds the engine's shared context and answers small questions about the device and about which
 * messages are stored. try_new opens the log database and the global store first, so a failure
 * returns an error before a context exists, then passes both on. The shorter constructors delegate
 * to the longest one, which fills in whatever was not supplied. The runtime is not known at
 * construction: it arrives through set_runtime and is read through runtime(), both under one
 * mutex.
 */
#include "engine/src/engine_context/engine_context.h"

#include <unistd.h>

#include <chrono>
#include <random>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/status_reports.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/db_log.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

// Statements and file work of one engine run on this many threads.
constexpr std::size_t kBlockingThreads = 4;

}  // namespace

// Joins process id, wall-clock milliseconds and a draw from 0 to 9999, as in "812_5000_37". The
// draw is not zero-padded; it tells apart engines created by one process within the same
// millisecond, though a clash remains possible.
std::string EngineContext::make_session_stamp() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::random_device seed;
  std::uniform_int_distribution<int> draw(0, 9999);
  return std::to_string(::getpid()) + "_" + std::to_string(ms) + "_" + std::to_string(draw(seed));
}

Result<std::shared_ptr<EngineContext>> EngineContext::try_new(
    EngineConfig config, Timeouts timeouts, std::shared_ptr<const WallClock> clock) {
  const std::string store_path = config.store_path;
  const std::string session = make_session_stamp();
  auto log_db = logging::DBLog::try_open(config.builder_param.app_key, store_path,
                                         config.builder_param.platform == Platform::HarmonyOS,
                                         config.trusted_roots_pem);
  if (!log_db) return std::unexpected(EngineError::from(log_db.error()));
  // Opened before anything that starts a thread of this engine.
  auto global_store = GlobalStore::try_new(store_path);
  // Returning here also drops the log database opened above, as the logger that would own it is
  // not built yet.
  if (!global_store) return std::unexpected(global_store.error());
  auto logger = std::make_shared<logging::Logger>(session, std::move(*log_db));
  // The store goes in already open, so EngineContext::global_store() finds it and does not open
  // the path a second time.
  return std::make_shared<EngineContext>(
      std::move(logger), InnerMessageContentRegister::support_message_type(), std::move(config),
      timeouts, std::move(clock), std::make_shared<BlockingPool>(kBlockingThreads),
      std::make_unique<GlobalStore>(std::move(*global_store)));
}

EngineContext::EngineContext(std::shared_ptr<logging::Logger> logger,
                             SupportedMessageTypes message_types,
                             std::shared_ptr<const WallClock> clock)
    : EngineContext(std::move(logger), std::move(message_types), EngineConfig{}, Timeouts{},
                    std::move(clock)) {}

// Passes no pool and no store: the pool is made in the constructor below, while the store stays
// null until global_store() first opens it from the config's path.
EngineContext::EngineContext(std::shared_ptr<logging::Logger> logger,
                             SupportedMessageTypes message_types, EngineConfig config,
                             Timeouts timeouts, std::shared_ptr<const WallClock> clock)
    : EngineContext(std::move(logger), std::move(message_types), std::move(config), timeouts,
                    std::move(clock), nullptr, nullptr) {}

// Parameters share names with members, so initialisers write this-> to read the member; the logger
// parameter, for one, has been moved from by then. Members are initialised in the order the class
// declares them, not the order listed here, so logger, timeouts and the others read through this->
// must stay declared ahead of what is built from them. A null clock means the system wall clock.
EngineContext::EngineContext(std::shared_ptr<logging::Logger> logger,
                             SupportedMessageTypes message_types, EngineConfig config,
                             Timeouts timeouts, std::shared_ptr<const WallClock> clock,
                             std::shared_ptr<BlockingPool> blocking,
                             std::unique_ptr<GlobalStore> global_store)
    : message_context(std::move(message_types)),
      logger(std::move(logger)),
      timeouts(timeouts),
      request_builder(this->timeouts),
      engine_config_(std::make_unique<const EngineConfig>(std::move(config))),
      status_manager_(std::make_unique<StatusManager>(this->timeouts.searchable_words_answer)),
      typing_manager_(TypingMessageManager::new_(this->timeouts.typing_disappear)),
      db_agent_(std::make_unique<DbAgent>()),
      global_store_(std::move(global_store)),
      user_store_(std::make_unique<UserStore>()),
      connect_context_(std::make_unique<ConnectContext>()),
      destruct_context_(std::make_unique<DestructContext>()),
      resend_store_(std::make_unique<ResendStore>()),
      chatroom_context_(std::make_unique<ChatroomContext>(this->logger)),
      status_reports_(std::make_shared<ConnectionStatusReports>()),
      blocking_(blocking ? std::move(blocking) : std::make_shared<BlockingPool>(kBlockingThreads)),
      env_(std::make_unique<EngineEnv>(clock ? std::move(clock) : system_wall_clock())) {}

// Defined here because deleting the unique_ptr members needs their complete types, which the
// includes above provide.
EngineContext::~EngineContext() = default;

void EngineContext::set_runtime(asio::any_io_executor runtime) {
  // The caller's executor is often a strand (a race side runs on one of its
  // own). The runtime proper is the io_context under it: tasks spawned there
  // and their races would otherwise wrap strand in strand, one level more
  // with every database open after a reconnect.
  runtime = context_executor(runtime);
  std::lock_guard lock(runtime_mutex_);
  runtime_ = std::move(runtime);
}

// Returns a copy, empty until set_runtime has been called. Callers such as reconnect() then fall
// back on their own executor.
std::optional<asio::any_io_executor> EngineContext::runtime() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_;
}

std::string EngineContext::get_device_info_for_log() const {
  const auto& p = engine_config_->builder_param;
  return p.device_manufacturer + "|" + p.device_model + "|" + p.os_version;
}

asio::awaitable<std::string> EngineContext::get_device_info() const {
  const auto& p = engine_config_->builder_param;
  const auto network = co_await env_->get_network_type();
  const bool pc = p.platform == Platform::Windows || p.platform == Platform::MacOS ||
                  p.platform == Platform::Linux;
  std::string out = pc ? std::string("PC") : std::string(to_string(p.platform));
  // The network is the fourth field, and its separators are written even when it is unknown, so
  // the field count stays the same. For a desktop with maker A, model B and system 10 the result
  // is "PC-A|B|10|||" without a network.
  out += "-" + p.device_manufacturer + "|" + p.device_model + "|" + p.os_version + "|";
  if (network) out += network_type_name(*network);
  out += "||";
  co_return out;
}

asio::awaitable<bool> EngineContext::check_msg_storable(
    const MessageBox& message, const std::shared_ptr<UserLogin>& login) const {
  const MessageFlag flag = message.content.msg_type().flag;
  // Any other flag is refused first, whatever the conversation type. Conversations other than the
  // two public-service types then pass without a database lookup.
  if (flag != MessageFlag::Save && flag != MessageFlag::Count) co_return false;
  const std::int32_t type = message.conv_type.to_i32();
  if (type != ConversationType(ConversationType::AppPublicService).to_i32() &&
      type != ConversationType(ConversationType::PublicService).to_i32()) {
    co_return true;
  }
  // Until the public services are synced, the table cannot tell an unknown account from one not
  // fetched yet, so the answer is no without asking it.
  if (!env_->public_service_synced()) co_return false;
  auto stored = co_await db_agent_->of(login).is_public_service_exist(type, message.target_id);
  // A failed lookup counts as not storable, the same as an account that is not in the table.
  co_return stored&&* stored;
}

}  // namespace vlim
