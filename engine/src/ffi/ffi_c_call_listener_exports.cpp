// The setters of the host's call listeners: the call settings, room
// heartbeats and their results, room events and call key/value entries.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_event_listeners.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/ffi/ffi_c_listener_setter.h"
#include "vlim.h"

using vlim::ffi::CEventListeners;
using vlim::ffi::CString;
using vlim::ffi::to_owned_cstring;
using vlim::ffi::listener_detail::Converted;
using vlim::ffi::listener_detail::ConvertedArray;
using vlim::ffi::listener_detail::deliver;
using vlim::ffi::listener_detail::EngineCalls;
using vlim::ffi::listener_detail::NullHandleRecord;
using vlim::ffi::listener_detail::set_listener;

extern "C" {

int32_t vlim_engine_set_voip_call_info_listener(VlimEngine* engine, void* context,
                                                VlimVoipCallInfoListener listener) {
  return set_listener(
      "vlim_engine_set_voip_call_info_listener", engine, context, listener,
      &CEventListeners::voip_call_info, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_voip_call_info_listener([slot](vlim::RtcConfig config) {
          deliver(slot, "the call-settings listener", [&](void* c, VlimVoipCallInfoListener l) {
            Converted<VlimRtcConfig> record(std::move(config));
            l(c, &record.record);
          });
        });
      });
}

int32_t vlim_engine_set_rtc_heartbeat_send_listener(VlimEngine* engine, void* context,
                                                    VlimRtcHeartbeatSendListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_heartbeat_send_listener", engine, context, listener,
      &CEventListeners::rtc_heartbeat_send,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_heartbeat_send_listener(
            [slot](std::string room_id, std::int64_t cancel_id) {
              deliver(slot, "the heartbeat listener", [&](void* c, VlimRtcHeartbeatSendListener l) {
                const CString room = to_owned_cstring(room_id);
                l(c, room.get(), cancel_id);
              });
            });
      },
      NullHandleRecord::Skip);
}

int32_t vlim_engine_set_rtc_heartbeat_send_result_listener(
    VlimEngine* engine, void* context, VlimRtcHeartbeatSendResultListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_heartbeat_send_result_listener", engine, context, listener,
      &CEventListeners::rtc_heartbeat_send_result,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_heartbeat_send_result_listener(
            [slot](vlim::EngineError error, std::string room_id, std::int64_t cancel_id,
                   std::int64_t version) {
              deliver(slot, "the heartbeat result listener",
                      [&](void* c, VlimRtcHeartbeatSendResultListener l) {
                        const CString room = to_owned_cstring(room_id);
                        l(c, vlim::ffi::to_c_error(error), room.get(), cancel_id, version);
                      });
            });
      },
      NullHandleRecord::Skip);
}

int32_t vlim_engine_set_rtc_room_event_listener(VlimEngine* engine, void* context,
                                                VlimRtcRoomEventListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_room_event_listener", engine, context, listener,
      &CEventListeners::rtc_room_event,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_room_event_listener([slot](std::vector<std::uint8_t> bytes) {
          deliver(slot, "the room-event listener", [&](void* c, VlimRtcRoomEventListener l) {
            l(c, bytes.empty() ? nullptr : bytes.data(), static_cast<std::int32_t>(bytes.size()));
          });
        });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

int32_t vlim_engine_set_rtc_kv_signaling_listener(VlimEngine* engine, void* context,
                                                  VlimRtcKvSignalingListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_kv_signaling_listener", engine, context, listener,
      &CEventListeners::rtc_kv_signaling,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_kv_signaling_listener([slot](std::vector<vlim::RtcKvInfo> entries) {
          deliver(slot, "the call key/value listener", [&](void* c, VlimRtcKvSignalingListener l) {
            ConvertedArray<VlimRtcKvInfo, vlim::RtcKvInfo> records(entries);
            l(c, records.array.data(), records.array.count());
          });
        });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

}  // extern "C"
