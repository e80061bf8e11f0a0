#pragma once
// The user-settings pull as the post-connect sequence, the "s_us" push and
// the remote conversation list start it.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vlim {

class EngineContext;
class UserLogin;

namespace conversation {

// Asks for the settings changed since the stored "user_setting.sync_time"
// (everything when user.kv is not open) and returns once the query is handed
// over; the answer is the request's own business. `update_offline_state`
// makes the answer re-evaluate the offline-too-long flag. The pull is that
// of `login` (for none, of the login open now): read from and answered into
// its files only.
boost::asio::awaitable<void> pull_user_settings(std::shared_ptr<EngineContext> engine,
                                                bool update_offline_state,
                                                std::shared_ptr<UserLogin> login = nullptr);

}  // namespace conversation

}  // namespace vlim
