#pragma once
// The records of the engine's API calls: "P-<action>-T" when a call starts,
// with its arguments, and "P-<action>-R" (or "-E" for an error) with its
// outcome, both under one trace id drawn for the call, also when the outcome
// comes later on another thread; "P-<action>-O" for one-shot calls (getters,
// setters, notices), under trace id 0.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "engine/src/engine_context/engine_log.h"

namespace vlim {

class EngineContext;

class ApiCall {
 public:
  // Draws the call's trace id.
  ApiCall(std::shared_ptr<EngineContext> engine, std::string_view action);

  [[nodiscard]] std::int64_t trace_id() const noexcept { return trace_id_; }
  // None once the engine has ended.
  [[nodiscard]] std::shared_ptr<EngineContext> engine() const noexcept { return engine_.lock(); }
  [[nodiscard]] const std::string& action() const noexcept { return action_; }

  // "P-<action>-T", info.
  void call(std::string_view names, std::initializer_list<LogValue> values,
            std::source_location where = std::source_location::current()) const;
  // "P-<action>-R", info.
  void result(std::string_view names, std::initializer_list<LogValue> values,
              std::source_location where = std::source_location::current()) const;
  // "P-<action>-E", error.
  void error(std::string_view names, std::initializer_list<LogValue> values,
             std::source_location where = std::source_location::current()) const;

 private:
  void write(char phase, LogLevel level, std::string_view names,
             std::initializer_list<LogValue> values, std::source_location where) const;

  // Weak: a call's result closure often waits inside the engine (in a
  // request the link holds), and must not keep the engine alive from there.
  // Records written after the engine ended go nowhere.
  std::weak_ptr<EngineContext> engine_;
  std::string action_;
  std::int64_t trace_id_;
};

// "P-<action>-O", info, trace id 0.
void log_once(const EngineContext& engine, std::string_view action, std::string_view names,
              std::initializer_list<LogValue> values,
              std::source_location where = std::source_location::current());

}  // namespace vlim
