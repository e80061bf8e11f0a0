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

class DbOps;
class EngineContext;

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

// Every delete of message rows: the media messages among `rows` of `db`
// are read first (their downloads' files are named after them, and the
// rows are gone after the delete), then the delete runs, and once it has
// succeeded cancel_downloads_of_deleted stops their downloads:
//
//   auto media = co_await media_to_delete(*engine, db, rows);
//   auto deleted = co_await db.delete_...(...);
//   if (deleted) co_await cancel_downloads_of_deleted(engine, login, std::move(media));
//
// A failed read gives none (the delete meets the failure itself), as does
// an engine without media kinds.
boost::asio::awaitable<std::vector<sqldb::StoredMedia>> media_to_delete(const EngineContext& engine,
                                                                        DbOps db,
                                                                        sqldb::MessageRows rows);

}  // namespace message
}  // namespace vlim
