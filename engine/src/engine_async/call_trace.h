#pragma once
// The records of one API call whose outcome comes later, from whatever
// thread ends it: "P-<action>-T" when it starts, "P-<action>-R" with its
// result, and steps in between, all under the trace id drawn for the call.
// Holds the engine weakly: a result closure kept by a pending request or
// send must not keep alive the engine that holds them.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class CallTrace {
 public:
  // Draws the call's trace id.
  CallTrace(const std::shared_ptr<EngineContext>& engine, std::string_view action);

  [[nodiscard]] std::int64_t trace_id() const noexcept { return trace_id_; }

  // "P-<action>-T", info.
  void call(std::string_view names, std::initializer_list<LogValue> values) const;
  // "P-<action>-R" {"result": text}, info.
  void result(std::string_view text) const;
  // Any other record of the call, info, under its trace id.
  void write(std::string_view tag, std::string_view names,
             std::initializer_list<LogValue> values) const;

 private:
  std::weak_ptr<EngineContext> engine_;
  std::string action_;
  std::int64_t trace_id_;
};

// A host callback behind the call's result record: writes
// "P-<action>-R" {"result": ""|name}, then hands the result on.
template <class T>
UniqueFunction<void(Result<T>)> logged_result(CallTrace trace,
                                              UniqueFunction<void(Result<T>)> host) {
  return [trace = std::move(trace), host = std::move(host)](Result<T> outcome) mutable {
    trace.result(outcome ? std::string_view() : outcome.error().name());
    host(std::move(outcome));
  };
}

}  // namespace vlim
