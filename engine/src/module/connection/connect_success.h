#pragma once
// What follows a successful connect: the resend of stored failed command
// messages and the pulls that bring the local state up to date, handed to the
// link one after the other so that the server receives them in this order:
// conversation status, public services, remote conversations or user
// settings and offline messages, call messages. Only the hand-over is
// awaited; the answers are the requests' own business.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vlim {

namespace asio = boost::asio;

class EngineContext;
class UserLogin;

// Developer-log target of the post-connect requests.
inline constexpr std::string_view kConnectSuccessLogTarget =
    "vlim::module::connection::connect_success";

// Runs the whole sequence, in the login open now: each request reads from
// and is answered into that login's files only; reports no error (a store
// that cannot be read gives the defaults, a request without a live link is
// dropped).
asio::awaitable<void> send_default_request_on_connect_success(
    std::shared_ptr<EngineContext> engine);

// Hands over the offline-message pull with the three stored pull times (0
// for a time that is absent or cannot be read), of `login` (for none, of the
// login open now).
asio::awaitable<void> pull_offline_message(std::shared_ptr<EngineContext> engine,
                                           std::shared_ptr<UserLogin> login = nullptr);

}  // namespace vlim
