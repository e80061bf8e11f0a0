#pragma once
// The server's pushes: each one is acknowledged when its header asks for it,
// then handled by its topic, one at a time inside the package loop. A push
// handler never ends the loop: what it cannot use it logs and drops.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/vmsp/package/publish.h"

namespace vlim {

class EngineContext;
class RepostCache;
class UserLogin;
struct MessageBox;
struct VmspPublishAck;

namespace pb {
class PbRequestNotifyPullMessage;
}

namespace publish_handler {

inline constexpr std::string_view kPublishHandlerTag = "P-publish_handler-S";
inline constexpr std::string_view kNoticeTag = "P-publish_handler_ntf-S";

// Puts `handle_publish` into the engine's push slot and `handle_repost_ack`
// into its slot for the acknowledgements of reposts.
void install_push_dispatch(EngineContext& engine);

// Records of the push handling: {"description": text} at debug or error level.
void publish_handler_log(const EngineContext& engine, std::string_view text);
void publish_handler_log_e(const EngineContext& engine, std::string_view text);

// Acknowledges the push (QoS above 0 and dup clear; nothing without a live
// link), then hands it to the handler of its topic. `reposts` are those of
// the socket the push came on. What concerns the user's files is handled in
// the login of that socket's link (CmpTables::login), and only while it
// lasts: a push of a login that has not begun or has ended writes nothing,
// and its cursors stay below it, so that login's next pull brings it.
boost::asio::awaitable<void> handle_publish(std::shared_ptr<EngineContext> engine,
                                            VmspPublish publish, RepostCache reposts);

// The login a push of `reposts`' socket is handled in: its link's (for a
// link no connect made, the login whose files are open). Null when the
// push is to write nothing: that login has not begun or has ended.
boost::asio::awaitable<std::shared_ptr<UserLogin>> push_login(EngineContext& engine,
                                                              const RepostCache& reposts);

// Whether messages of the content's kind are stored (Save or Count).
[[nodiscard]] bool is_stored_kind(const MessageBox& message);

// One received message ("s_msg"): stored with its conversation when its kind
// is stored, the pull cursor moved once the offline pull has finished, the
// sender's typing status ended, and the message handed to the command
// handling or to the host (received_message.cpp).
boost::asio::awaitable<void> handle_s_msg(std::shared_ptr<EngineContext> engine,
                                          VmspPublish publish, std::shared_ptr<UserLogin> login);

// One of the account's own messages sent from another device, pushed under
// the topic of its post ("pgMsg", "recallMsg", ...): stored as a sent message
// of the current user, then handed to the command handling (a recall), kept
// in `reposts` until the server acknowledges it (a push with the dup flag),
// or handed to the command handling or the host (publish_handler_repost.cpp).
boost::asio::awaitable<void> handle_repost_msg(std::shared_ptr<EngineContext> engine,
                                               VmspPublish publish, RepostCache reposts,
                                               std::shared_ptr<UserLogin> login);

// The server's acknowledgement (a PublishAck with the dup flag) of a repost
// kept in `reposts`: its final UID and time are stored, or its row deleted
// when the server gives no time, and the message is passed on
// (publish_handler_repost.cpp).
boost::asio::awaitable<void> handle_repost_ack(std::shared_ptr<EngineContext> engine,
                                               RepostCache reposts, VmspPublishAck ack);

// Chat-room notices (a notify type other than 1), key/value changes and the
// end of a room (publish_handler_chatroom.cpp).
// Each acts for `login`, the push's (push_login).
boost::asio::awaitable<void> handle_room_notice(std::shared_ptr<EngineContext> engine,
                                                const pb::PbRequestNotifyPullMessage& notice,
                                                std::shared_ptr<UserLogin> login);
// A joined room's key/value entries changed on the server: synchronised
// from the stored version when the change is newer.
boost::asio::awaitable<void> handle_room_kv_changed(std::shared_ptr<EngineContext> engine,
                                                    const pb::PbRequestNotifyPullMessage& command,
                                                    std::shared_ptr<UserLogin> login);
boost::asio::awaitable<void> handle_room_destroyed(std::shared_ptr<EngineContext> engine,
                                                   const pb::PbRequestNotifyPullMessage& command,
                                                   std::shared_ptr<UserLogin> login);

}  // namespace publish_handler

}  // namespace vlim
