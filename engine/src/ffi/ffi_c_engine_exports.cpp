// The engine's own functions: destroy, connect and disconnect, the status
// and identity reads, the host's notices and push tokens, the connection,
// database and protocol-send listeners, and both log streams.

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/push/push_token_agent.h"
#include "engine/src/status/app_state.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "logger/src/dev_log/dev_log.h"
#include "logger/src/log/logger.h"

namespace {

using vlim::ffi::blocking_call;
using vlim::ffi::fail_now;
using vlim::ffi::sync_call;

constexpr std::int32_t kSuccess = 0;

std::int32_t code_of(const vlim::Result<void>& result) {
  return result ? kSuccess : vlim::ffi::to_c_error(result.error());
}

// The engine's network numbering puts the mobile kinds first.
std::optional<vlim::NetworkType> engine_network(std::int32_t value) {
  using vlim::NetworkType;
  switch (value) {
    case VlimNetworkType_None: return NetworkType::None;
    case VlimNetworkType_Wifi: return NetworkType::Wifi;
    case VlimNetworkType_Wired: return NetworkType::Wired;
    case VlimNetworkType_Mobile2G: return NetworkType::Net2G;
    case VlimNetworkType_Mobile3G: return NetworkType::Net3G;
    case VlimNetworkType_Mobile4G: return NetworkType::Net4G;
    case VlimNetworkType_Mobile5G: return NetworkType::Net5G;
    default: return std::nullopt;
  }
}

// The database status as the host numbers it: the known numbers as they
// are, anything else 127.
std::int32_t c_database_status(vlim::DatabaseStatus status) {
  const auto number = static_cast<std::int32_t>(status);
  return number <= 5 ? number : 127;
}

// The handle's logger; none once the engine has ended.
vlim::logging::Logger* logger_of(VlimEngine& handle) {
  const auto& context = handle.sync.context();
  return context ? context->logger.get() : nullptr;
}

// True on a thread that is running the host's developer-log callback: a
// record written there goes to standard output only, so a callback that
// calls into the library cannot recurse without end.
thread_local bool t_in_dev_log_callback = false;

}  // namespace

extern "C" {

int32_t vlim_destroy_engine(VlimEngine* engine) {
  return sync_call("vlim_destroy_engine", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    vlim::ffi::destroy_engine_handle(engine);
    return kSuccess;
  });
}

int32_t vlim_engine_get_sdk_version(VlimEngine* engine, char** out) {
  return blocking_call("vlim_engine_get_sdk_version", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (out == nullptr) return fail_now(VlimEngineError_InvalidArgumentVersion);
    auto version = engine->sync.get_sdk_version();
    if (!version) return vlim::ffi::to_c_error(version.error());
    *out = vlim::ffi::to_cstring(*version);
    return kSuccess;
  });
}

int32_t vlim_engine_get_user_id(VlimEngine* engine, char** out) {
  return blocking_call("vlim_engine_get_user_id", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (out == nullptr) return fail_now(VlimEngineError_InvalidArgumentOutUserId);
    auto user = engine->sync.get_user_id();
    if (!user) return vlim::ffi::to_c_error(user.error());
    *out = *user ? vlim::ffi::to_cstring(**user) : nullptr;
    return kSuccess;
  });
}

int32_t vlim_engine_get_connection_status(VlimEngine* engine, VlimConnectionStatus* out) {
  return blocking_call("vlim_engine_get_connection_status", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (out == nullptr) return fail_now(VlimEngineError_InvalidArgumentConnectionStatus);
    auto status = engine->sync.get_connection_status();
    if (!status) return vlim::ffi::to_c_error(status.error());
    *out = static_cast<VlimConnectionStatus>(vlim::ffi::to_c(*status));
    return kSuccess;
  });
}

int32_t vlim_engine_get_delta_time(VlimEngine* engine, int64_t* out) {
  return sync_call("vlim_engine_get_delta_time", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (out == nullptr) return fail_now(VlimEngineError_NotSupportedYet);
    const auto& async = engine->sync.engine();
    if (!async) return VlimEngineError_EngineDropped;
    *out = async->get_delta_time();
    return kSuccess;
  });
}

int32_t vlim_engine_set_device_id(VlimEngine* engine, const char* device_id) {
  return blocking_call("vlim_engine_set_device_id", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    auto id = vlim::ffi::to_cow(device_id);
    if (!id) return fail_now(VlimEngineError_InvalidArgumentDeviceId);
    (void)engine->sync.set_device_id(std::move(*id));
    return kSuccess;
  });
}

int32_t vlim_engine_set_push_token(VlimEngine* engine, const VlimPushTokenInfo* tokens,
                                   int32_t count) {
  return blocking_call("vlim_engine_set_push_token", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (tokens == nullptr || count < 1)
      return fail_now(VlimEngineError_InvalidArgumentPushTokenVec);
    for (std::int32_t i = 0; i < count; ++i) {
      if (tokens[i].push_type == nullptr) return fail_now(VlimEngineError_InvalidArgumentPushType);
      if (tokens[i].token == nullptr) return fail_now(VlimEngineError_InvalidArgumentPushToken);
    }
    std::vector<vlim::push_token_agent::PushTokenInfo> list;
    list.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) list.push_back(vlim::ffi::to_engine(tokens[i]));
    return code_of(engine->sync.set_push_token_info_vec(std::move(list)));
  });
}

int32_t vlim_engine_notify_app_state_changed(VlimEngine* engine, int32_t state) {
  return blocking_call("vlim_engine_notify_app_state_changed", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (state < VlimAppState_Foreground || state > VlimAppState_Terminate) {
      return fail_now(VlimEngineError_InvalidEnumOutOfRange);
    }
    (void)engine->sync.notify_app_state_changed(static_cast<vlim::AppState>(state));
    return kSuccess;
  });
}

int32_t vlim_engine_notify_network_changed(VlimEngine* engine, int32_t network) {
  return blocking_call("vlim_engine_notify_network_changed", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    const auto type = engine_network(network);
    if (!type) return fail_now(VlimEngineError_InvalidEnumOutOfRange);
    (void)engine->sync.notify_network_changed(*type);
    return kSuccess;
  });
}

// Each call goes to the engine, whose record says whether a listener was
// given: the forwarding wrapper for a listener, none for a null one.
int32_t vlim_engine_set_connection_status_listener(VlimEngine* engine, void* context,
                                                   VlimConnectionStatusListener listener) {
  return blocking_call("vlim_engine_set_connection_status_listener", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    const auto slot = engine->listeners.connection_status;
    const bool taken = slot->install_then_replace(context, listener, [&] {
      std::optional<vlim::host_listener::ConnectionStatusChanged> forward;
      if (listener != nullptr) {
        forward = [slot](vlim::ConnectionStatus status) {
          slot->with(
              [&](void* c, VlimConnectionStatusListener l) { l(c, vlim::ffi::to_c(status)); });
        };
      }
      return engine->sync.set_connection_status_listener(std::move(forward)).has_value();
    });
    return taken || listener == nullptr ? kSuccess : VlimEngineError_EngineDropped;
  });
}

// Queued in the engine, at every call (its job writes the record): the
// forwarding wrapper takes effect when its job runs; the host's listener is
// in force (and the old one closed) at once.
int32_t vlim_engine_set_database_status_listener(VlimEngine* engine, void* context,
                                                 VlimDatabaseStatusListener listener) {
  return sync_call("vlim_engine_set_database_status_listener", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    const auto slot = engine->listeners.database_status;
    slot->install_then_replace(context, listener, [&] {
      engine->sync.set_database_status_listener([slot](vlim::DatabaseStatus status) {
        slot->with([&](void* c, VlimDatabaseStatusListener l) { l(c, c_database_status(status)); });
      });
      return true;
    });
    return kSuccess;
  });
}

int32_t vlim_engine_set_cmp_send_listener(VlimEngine* engine, void* context,
                                          VlimCmpSendListener listener) {
  return blocking_call("vlim_engine_set_cmp_send_listener", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    const auto slot = engine->listeners.cmp_send;
    if (listener != nullptr) {
      const bool installed = slot->ensure_installed([&] {
        return engine->sync
            .set_cmp_send_listener([slot](std::int32_t kind) {
              slot->with([&](void* c, VlimCmpSendListener l) { l(c, kind); });
            })
            .has_value();
      });
      if (!installed) return VlimEngineError_EngineDropped;
    }
    slot->replace(context, listener);
    return kSuccess;
  });
}

// Each log listener's cell goes to the logger itself, queued behind the
// records logged before it, in the order the slot puts the cells in force:
// the dispatch thread hands a record to the cell that was in force when it
// was logged. The setter then waits until the records queued before the
// change have reached the replaced listener, and closes it: it is never
// called once this has returned. On the dispatch thread itself (a setter
// inside the log listener) that wait would be for itself: the replaced
// listener is closed at once, and the records still queued for it reach no
// listener.
int32_t vlim_engine_set_log_listener(VlimEngine* engine, void* context, VlimLogListener listener) {
  return sync_call("vlim_engine_set_log_listener", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    const auto& slot = engine->listeners.log;
    vlim::logging::Logger* logger = logger_of(*engine);
    if (logger == nullptr) {
      if (listener != nullptr) return VlimEngineError_EngineDropped;
      slot->replace(context, nullptr);
      return kSuccess;
    }
    using Cell = vlim::ffi::ListenerCell<VlimLogListener>;
    const auto old = slot->exchange(context, listener, [logger](const std::shared_ptr<Cell>& cell) {
      if (!cell) {
        logger->set_log_listener(std::nullopt);
        return;
      }
      logger->set_log_listener([cell](vlim::logging::LogInfo info) {
        cell->with([&](void* c, VlimLogListener l) {
          VlimLogInfo record{};
          vlim::ffi::to_c(std::move(info), record);
          struct Release {
            VlimLogInfo& record;
            ~Release() { vlim::ffi::release_c(record); }
          } release{record};
          l(c, &record);
        });
      });
    });
    logger->wait_dispatched();
    if (old) old->close();
    return kSuccess;
  });
}

int32_t vlim_engine_set_log_filter(VlimEngine* engine, uint8_t level) {
  return sync_call("vlim_engine_set_log_filter", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    vlim::logging::Logger* logger = logger_of(*engine);
    if (logger == nullptr) return VlimEngineError_EngineDropped;
    logger->set_log_filter(level);
    return kSuccess;
  });
}

int32_t vlim_engine_insert_log(VlimEngine* engine, const VlimInsertLogInfo* info) {
  return sync_call("vlim_engine_insert_log", [&]() -> std::int32_t {
    if (engine == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    if (info == nullptr) return fail_now(VlimEngineError_InvalidArgumentLogInfo);
    auto record = vlim::ffi::to_engine(*info);
    if (!record) return record.error();
    vlim::logging::Logger* logger = logger_of(*engine);
    if (logger == nullptr) return VlimEngineError_EngineDropped;
    logger->flush(std::move(*record));
    return kSuccess;
  });
}

void vlim_engine_connect(VlimEngine* engine, const char* token, int32_t timeout_seconds,
                         void* context, VlimConnectCallback callback) {
  vlim::ffi::queued_call("vlim_engine_connect", context, callback, [&] {
    if (engine == nullptr) {
      return vlim::ffi::deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto text = vlim::ffi::to_cow(token);
    if (!text)
      return vlim::ffi::deliver_error(context, callback, VlimEngineError_InvalidArgumentToken);
    if (timeout_seconds < 0) {
      return vlim::ffi::deliver_error(context, callback,
                                      VlimEngineError_InvalidArgumentTimeoutSeconds);
    }
    engine->sync.connect(std::move(*text), static_cast<std::uint32_t>(timeout_seconds),
                         vlim::ffi::ContextPtr(context).connect_callback(callback));
  });
}

void vlim_engine_disconnect(VlimEngine* engine, int32_t mode, void* context,
                            VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_disconnect", context, callback, [&] {
    if (engine == nullptr) {
      return vlim::ffi::deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    const auto engine_mode = mode == VlimDisconnectMode_KeepPush ? vlim::DisconnectMode::KeepPush
                                                                 : vlim::DisconnectMode::NoPush;
    engine->sync.disconnect(engine_mode, vlim::ffi::ContextPtr(context).code_callback(callback));
  });
}

void vlim_dev_log_init(VlimDevLogCallback callback) {
  try {
    vlim::logging::init_log([callback](std::uint8_t level, const std::string& text) {
      if (callback == nullptr || t_in_dev_log_callback) return;
      t_in_dev_log_callback = true;
      struct Reset {
        ~Reset() { t_in_dev_log_callback = false; }
      } reset;
      const vlim::ffi::CString copy = vlim::ffi::to_owned_cstring(text);
      callback(level, copy.get());
    });
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    // The stream could not be set up; the host's callback is not called.
  }
}

}  // extern "C"
