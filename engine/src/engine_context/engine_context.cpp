#include "engine/src/engine_context/engine_context.h"

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/chatroom_rejoin.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/status_reports.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_store.h"
#include "logger/src/log/logger.h"

namespace vlim {

EngineContext::EngineContext(std::shared_ptr<logging::Logger> logger,
                             SupportedMessageTypes message_types,
                             std::shared_ptr<const WallClock> clock)
    : EngineContext(std::move(logger), std::move(message_types), EngineConfig{}, Timeouts{},
                    std::move(clock)) {}

EngineContext::EngineContext(std::shared_ptr<logging::Logger> logger,
                             SupportedMessageTypes message_types, EngineConfig config,
                             Timeouts timeouts, std::shared_ptr<const WallClock> clock)
    : message_context(std::move(message_types)),
      logger(std::move(logger)),
      timeouts(std::move(timeouts)),
      engine_config_(std::make_unique<const EngineConfig>(std::move(config))),
      status_manager_(std::make_unique<StatusManager>(this->timeouts.searchable_words_answer)),
      env_(std::make_unique<EngineEnv>(clock ? std::move(clock) : system_wall_clock())),
      connect_context_(std::make_unique<ConnectContext>()),
      user_store_(std::make_unique<UserStore>()),
      resend_store_(std::make_unique<ResendStore>()),
      db_agent_(std::make_unique<DbAgent>()),
      chatroom_rejoin_(std::make_unique<ChatroomRejoinSlot>()),
      status_reports_(std::make_shared<ConnectionStatusReports>()) {}

EngineContext::~EngineContext() = default;

}  // namespace vlim
