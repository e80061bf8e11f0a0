#pragma once
// The stored public-service accounts the host reads back: those the account
// pull stored as the app's own (category 7), never those of category 8.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/module/public_service/public_service_info.h"

namespace vlim {

class EngineContext;

namespace public_service {

// Every stored account, newest first.
boost::asio::awaitable<Result<std::vector<PublicServiceInfo>>> get_local_all_public_services(
    std::shared_ptr<EngineContext> engine);

// The stored account `target_id` (1 to 64 bytes), none when not stored.
boost::asio::awaitable<Result<std::optional<PublicServiceInfo>>> get_local_public_service(
    std::shared_ptr<EngineContext> engine, std::string target_id);

}  // namespace public_service
}  // namespace vlim
