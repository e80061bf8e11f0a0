// The engine handle's connection calls: connect and disconnect are queued,
// the status, user-id, version and device-id calls block.

#include <memory>
#include <utility>

#include "engine/src/engine_sync/engine_sync.h"

namespace vlim {

void EngineSync::connect(std::string token, std::uint32_t timeout_s,
                         UniqueFunction<void(Result<std::string>)> callback) const {
  post([async = async_, token = std::move(token), timeout_s,
        done = cb_pool_once<Result<std::string>>(std::move(callback))]() mutable {
    return async->connect(std::move(token), timeout_s, std::move(done));
  });
}

void EngineSync::disconnect(DisconnectMode mode, UniqueFunction<void(EngineError)> callback) const {
  // On the pool like every other result: a host that reads the final status
  // from its callback makes a blocking call there, which a runtime thread
  // would refuse.
  post([async = async_, mode, done = cb_pool_once<EngineError>(std::move(callback))]() mutable {
    return async->disconnect(mode,
                             [done = std::move(done)]() mutable { done(EngineError::Success); });
  });
}

Result<ConnectionStatus> EngineSync::get_connection_status() const {
  return invoke("get_connection_status",
                [async = async_] { return async->get_connection_status(); });
}

Result<std::optional<std::string>> EngineSync::get_user_id() const {
  return invoke("get_user_id", [async = async_] { return async->get_user_id(); });
}

Result<std::string> EngineSync::get_sdk_version() const {
  return invoke("get_sdk_version", [async = async_]() -> boost::asio::awaitable<std::string> {
    co_return async->get_sdk_version();
  });
}

Result<void> EngineSync::set_device_id(std::string device_id) const {
  return invoke("set_device_id", [async = async_, id = std::move(device_id)]() mutable {
    return async->set_device_id(std::move(id));
  });
}

}  // namespace vlim
