/*
 * Points the engine's hooks at code of the modules above it: two are set here directly as function
 * addresses, the push handler is installed through publish_handler.
 */
#include "engine/src/module/connection/engine_hooks.h"

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/connection/reconnect.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

void install_engine_hooks(EngineContext& engine) {
  engine.set_reconnect_attempt(&reconnect_task);
  publish_handler::install_push_dispatch(engine);
  engine.set_message_send(&message::send_and_wait);
}

}  // namespace vlim
