#pragma once
// Deleting stored messages by local id, for the host's delete and for the
// end of a burn-after-reading countdown.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;

namespace message {

// The most ids one delete takes.
inline constexpr std::size_t kMaxDeleteMessageIds = 1000;

// Deletes the stored messages `ids` in one transaction, after stopping each
// one's media download (one after another, in list order; an id that has
// none, or no message, is passed over): a running download ends with
// RequestCanceled and what interrupted downloads left is removed, so no
// download writes a path into a row that is gone. Ids without a row are
// passed over. Refused before anything happens: an empty list or more than
// kMaxDeleteMessageIds ids (InvalidArgumentMessageIdVec), an id below 0
// (InvalidArgumentMessageId). When the delete itself fails the downloads
// stay stopped.
boost::asio::awaitable<Result<void>> delete_local_messages_by_ids(
    std::shared_ptr<EngineContext> engine, std::vector<std::int64_t> ids);

}  // namespace message
}  // namespace vlim
