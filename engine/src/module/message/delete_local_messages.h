#pragma once
// Deleting stored messages, and with them what their media downloads left:
// by local id for the host's delete and for the end of a burn-after-reading
// countdown, and the steps every other delete of message rows shares.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/storage/sqldb/message_rows.h"

namespace vlim {

class EngineContext;
class UserLogin;

namespace message {

// The most ids one delete takes.
inline constexpr std::size_t kMaxDeleteMessageIds = 1000;

// Deletes the stored messages `ids` in one transaction, then stops each
// one's media download (cancel_downloads_of_deleted): a running download
// ends with RequestCanceled and what interrupted downloads left is removed,
// so nothing of a download outlives its row. Ids without a row are passed
// over. Refused before anything happens: an empty list or more than
// kMaxDeleteMessageIds ids (InvalidArgumentMessageIdVec), an id below 0
// (InvalidArgumentMessageId). When the delete fails, no download is
// touched: the messages are still there.
boost::asio::awaitable<Result<void>> delete_local_messages_by_ids(
    std::shared_ptr<EngineContext> engine, std::vector<std::int64_t> ids);

// Every delete of message rows: `rows` of `login`'s store go, in one
// transaction with the read of the media messages among them (their
// downloads' files are named after them: read in the delete's transaction,
// they are exactly the media rows that went, none stored meanwhile left
// out), and once they have gone cancel_downloads_of_deleted ends those
// downloads before this returns. When the delete fails, no download is
// touched. For Types the number of conversation rows removed, else 0.
boost::asio::awaitable<Result<std::uint64_t>> delete_message_rows(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login,
    sqldb::MessageRows rows);

}  // namespace message
}  // namespace vlim
