#pragma once
// The user's push switches: written to the server, mirrored into the local
// settings table once the server accepted them, and read from that table.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/request/user_setting/set_push_setting.h"

namespace vlim {

class EngineContext;

namespace user_setting {

// Sends the switch `kind` as `on` with the stored settings version (0 when
// none is stored). `done` hears the outcome exactly once: a failed check
// (not Connected, no navigation data, the navigation's user settings off, an
// unreadable version) before this returns, else the server's answer.
boost::asio::awaitable<void> set_push_setting(EngineContext& engine, PushSettingKind kind, bool on,
                                              SetPushSettingRequest::Callback done);

// The stored switch `kind`: true only for the stored text "1"; false for any
// other text and when nothing is stored.
boost::asio::awaitable<Result<bool>> get_push_setting(EngineContext& engine, PushSettingKind kind);

}  // namespace user_setting
}  // namespace vlim
