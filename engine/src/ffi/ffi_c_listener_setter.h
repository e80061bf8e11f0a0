#pragma once
// What the setters of the host's event listeners share, one file per family
// of listeners (messages, conversations and chat rooms, calls): the
// forwarding wrapper is handed to the engine (once, or at every call of a
// setter whose engine call writes a record), the engine's values are
// converted into C records that live for the call, the host is called with
// its context first, and what was converted is released when the call
// returns. Every wrapper goes through the listener's cell, so a replaced or
// closed listener is never called.

#include <cstdint>
#include <exception>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_event_listeners.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "vlim.h"

namespace vlim::ffi::listener_detail {

// Whether a null engine handle writes its argument-error record.
enum class NullHandleRecord : bool { Write, Skip };

// How often a setter hands the engine its forwarding wrapper.
enum class EngineCalls : bool {
  // Once, before the first listener takes effect; the engine's setter
  // writes no record, and later calls only change the host's listener.
  First,
  // At every call, setting or clearing (a null listener's wrapper calls
  // nothing, like a cleared slot): the engine's setter writes its record
  // for each call, in order behind the jobs queued before it.
  Every,
};

// The common shape of every setter: the forwarding wrapper is handed to the
// engine (through `install(engine, slot)`) as `calls` says, then the host's
// listener is put in force.
template <class Fn, class Install>
std::int32_t set_listener(std::string_view function, VlimEngine* engine, void* context, Fn listener,
                          SharedSlot<Fn> CEventListeners::*member, Install&& install,
                          NullHandleRecord record = NullHandleRecord::Write,
                          EngineCalls calls = EngineCalls::First) {
  return blocking_call(function, [&]() -> std::int32_t {
    if (engine == nullptr) {
      if (record == NullHandleRecord::Skip) return VlimEngineError_InvalidArgumentEngineSync;
      return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    }
    const SharedSlot<Fn> slot = engine->listeners.events.*member;
    const auto installer = [&] { return install(engine->sync, slot).has_value(); };
    if (calls == EngineCalls::Every) {
      const bool taken = slot->install_then_replace(context, listener, installer);
      return taken || listener == nullptr ? 0 : VlimEngineError_EngineDropped;
    }
    if (listener != nullptr && !slot->ensure_installed(installer)) {
      return VlimEngineError_EngineDropped;
    }
    slot->replace(context, listener);
    return 0;
  });
}

// Calls the slot's listener; a conversion that throws is recorded and the
// event dropped, so nothing escapes into the engine's task.
template <class Fn, class Call>
void deliver(const SharedSlot<Fn>& slot, std::string_view kind, Call&& call) {
  try {
    slot->with(std::forward<Call>(call));
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    frame_detail::log_escaped(kind, std::current_exception());
  }
}

// A record filled from an engine value, released when it leaves scope.
template <class Record>
struct Converted {
  Record record{};
  template <class Engine>
  explicit Converted(Engine&& value) {
    to_c(std::forward<Engine>(value), record);
  }
  ~Converted() { release_c(record); }
  Converted(const Converted&) = delete;
  Converted& operator=(const Converted&) = delete;
};

struct FillC {
  template <class Engine, class Record>
  void operator()(Engine&& value, Record& record) const {
    to_c(std::forward<Engine>(value), record);
  }
};
struct ReleaseC {
  template <class Record>
  void operator()(Record& record) const {
    release_c(record);
  }
};

// Exactly one C record per engine value; null for none.
template <class Record, class Engine>
struct ConvertedArray {
  explicit ConvertedArray(std::vector<Engine>& values) : array(values.size(), ReleaseC{}) {
    FillC fill;
    array.fill_from(values, fill);
  }
  context_detail::CArray<Record, ReleaseC> array;
};

// Texts of a conversation.
struct CConversation {
  explicit CConversation(const ConversationIdentifier& id)
      : type(id.conv_type.to_i32()),
        target(to_owned_cstring(id.target_id)),
        channel(to_owned_cstring(id.channel_id)) {}
  std::int32_t type;
  CString target;
  CString channel;
};

}  // namespace vlim::ffi::listener_detail
