#pragma once
// The server's pushes: each one is acknowledged when its header asks for it,
// then handled by its topic, one at a time inside the package loop. A push
// handler never ends the loop: what it cannot use it logs and drops.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/vmsp/package/publish.h"

namespace vlim {

class EngineContext;

namespace pb {
class PbRequestNotifyPullMessage;
}

namespace publish_handler {

inline constexpr std::string_view kPublishHandlerTag = "P-publish_handler-S";
inline constexpr std::string_view kNoticeTag = "P-publish_handler_ntf-S";

// Puts `handle_publish` into the engine's push slot.
void install_push_dispatch(EngineContext& engine);

// Records of the push handling: {"description": text} at debug or error level.
void publish_handler_log(const EngineContext& engine, std::string_view text);
void publish_handler_log_e(const EngineContext& engine, std::string_view text);

// Acknowledges the push (QoS above 0 and dup clear; nothing without a live
// link), then hands it to the handler of its topic.
boost::asio::awaitable<void> handle_publish(std::shared_ptr<EngineContext> engine,
                                            VmspPublish publish);

// One received message ("s_msg"): stored with its conversation when its kind
// is stored, the pull cursor moved once the offline pull has finished, the
// sender's typing status ended, and the message handed to the command
// handling or to the host (received_message.cpp).
boost::asio::awaitable<void> handle_s_msg(std::shared_ptr<EngineContext> engine,
                                          VmspPublish publish);

// Chat-room notices (a notify type other than 1), key/value changes and the
// end of a room (publish_handler_chatroom.cpp).
boost::asio::awaitable<void> handle_room_notice(std::shared_ptr<EngineContext> engine,
                                                const pb::PbRequestNotifyPullMessage& notice);
// A joined room's key/value entries changed on the server: synchronised
// from the stored version when the change is newer.
boost::asio::awaitable<void> handle_room_kv_changed(std::shared_ptr<EngineContext> engine,
                                                    const pb::PbRequestNotifyPullMessage& command);
boost::asio::awaitable<void> handle_room_destroyed(std::shared_ptr<EngineContext> engine,
                                                   const pb::PbRequestNotifyPullMessage& command);

}  // namespace publish_handler

}  // namespace vlim
