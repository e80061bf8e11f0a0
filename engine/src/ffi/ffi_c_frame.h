#pragma once
// The frame every exported function follows: argument errors reported through
// the return value or through a job on the process-wide pool (never on the
// calling thread), no exception ever reaching the host, and blocking calls
// refused on the engine's own threads.
//
// Threads: CB_POOL is 3 threads over one FIFO queue, made on first use and
// never shut down; it is no engine's. It runs the argument-error deliveries
// of queued functions and the results re-posted from the engine's callback
// pool. No lock of the library is held while a host callback runs.

#include <cstdint>
#include <exception>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine/src/engine_sync/callback_pool.h"
#include "engine/src/platform/unique_function.h"

namespace vlim::ffi {

// The process-wide pool; the first call makes it.
[[nodiscard]] CallbackPool& cb_pool();

// The argument-error record, "Error: <code name>, <backtrace>" at error level
// under the exported functions' target, written only when the developer log
// admits errors (the backtrace is captured only then).
void write_argument_error(std::int32_t code);

// Where an argument error's record is written.
enum class ErrorRecord : std::uint8_t {
  OnPool,  // by the delivery job, on the CB_POOL thread, before the callback
  None,    // not at all: the caller wrote it already, or the function writes none
};

// Queues on CB_POOL the delivery of `code` to `callback`: (context, code)
// and an empty value for every further parameter (null pointers, zeros).
// A null callback is not called; the record is still written.
template <class... Rest>
void deliver_error(void* context, void (*callback)(void*, std::int32_t, Rest...), std::int32_t code,
                   ErrorRecord record = ErrorRecord::OnPool) {
  cb_pool().post([context, callback, code, record] {
    if (record == ErrorRecord::OnPool) write_argument_error(code);
    if (callback != nullptr) callback(context, code, Rest{}...);
  });
}

// An argument error of a synchronous function: the record on the calling
// thread, then the code to return.
inline std::int32_t fail_now(std::int32_t code) {
  write_argument_error(code);
  return code;
}

// True on a thread that drives an engine's runtime (its job thread, where
// the local operations call back, or a runtime worker): a blocking function
// there would wait for itself, so it is refused with NotSupportedYet.
[[nodiscard]] bool blocking_refused() noexcept;

namespace frame_detail {
// The developer record of an exception that escaped `function`.
void log_escaped(std::string_view function, std::exception_ptr error) noexcept;
}  // namespace frame_detail

// Runs a synchronous function's body; an exception that escapes it becomes
// NotSupportedYet (99999) with a record naming `function`. Memory exhaustion
// ends the process.
template <class Body>
std::int32_t sync_call(std::string_view function, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    frame_detail::log_escaped(function, std::current_exception());
    return 99999;
  }
}

// Runs a queued function's body; an exception that escapes it is delivered
// as NotSupportedYet (99999) through CB_POOL, with a record naming
// `function`. The body must not have handed the callback over when it
// throws (it hands it over last).
template <class Body, class... Rest>
void queued_call(std::string_view function, void* context,
                 void (*callback)(void*, std::int32_t, Rest...), Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    frame_detail::log_escaped(function, std::current_exception());
    try {
      deliver_error(context, callback, 99999, ErrorRecord::None);
    } catch (...) {
      std::terminate();
    }
  }
}

// A blocking synchronous function: refused at once on an engine thread
// (99999 after its argument-error record, nothing queued), otherwise run as
// by sync_call.
template <class Body>
std::int32_t blocking_call(std::string_view function, Body&& body) noexcept {
  if (blocking_refused()) return sync_call(function, [] { return fail_now(99999); });
  return sync_call(function, std::forward<Body>(body));
}

// A queued function whose conversion blocks (a message record's content
// look-up): refused on an engine thread by delivering 99999 through CB_POOL
// with its argument-error record, nothing queued on the engine; otherwise
// run as by queued_call.
template <class Body, class... Rest>
void blocking_queued_call(std::string_view function, void* context,
                          void (*callback)(void*, std::int32_t, Rest...), Body&& body) noexcept {
  if (blocking_refused()) {
    queued_call(function, context, callback, [&] { deliver_error(context, callback, 99999); });
    return;
  }
  queued_call(function, context, callback, std::forward<Body>(body));
}

}  // namespace vlim::ffi
