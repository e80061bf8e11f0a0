#pragma once
// The host's short-video compression, asked through the listener registry.
// Declared apart from the registry so that callers need not compile it.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

class StatusManager;

// Calls the short-video compression callback with the two sizes, the video's
// path and a reply, and waits at most `wait` for the compressed file's path;
// the slot's permit is kept throughout, so replacing the callback waits
// for the pending answer. None without a callback, on time-out, or when the
// host releases the reply unanswered (that ends the wait at once). `on_late`
// runs when an answer comes after the wait ended.
asio::awaitable<std::optional<std::string>> compress_sight_with_host(
    StatusManager& status, std::uint32_t width, std::uint32_t height, std::string path, Millis wait,
    UniqueFunction<void()> on_late);

}  // namespace vlim
