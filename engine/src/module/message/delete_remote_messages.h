#pragma once
// The server-side delete of messages that burned after reading.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vlim {

class ConversationType;
class EngineContext;
class UserLogin;
struct MessageBox;

namespace message {

// Asks the server to delete `messages` of one conversation and, once it has
// accepted, the local copies too; the answer is not waited for. Nothing is
// sent for a conversation that fails the common checks (chat rooms are
// refused), while the link is not Connected, or when the navigation data
// is missing or keeps no history in the cloud. A failure is recorded in the
// developer log and reported to nobody: a burn goes on with its local
// delete whatever happens here. The query is `login`'s, the login of the
// burn: nothing is sent, and nothing recorded, once it has ended, and its
// answer deletes only in that login's files.
boost::asio::awaitable<void> delete_remote_messages(EngineContext& engine,
                                                    std::shared_ptr<UserLogin> login,
                                                    ConversationType conv_type,
                                                    std::string target_id, std::string channel_id,
                                                    std::vector<MessageBox> messages);

}  // namespace message
}  // namespace vlim
