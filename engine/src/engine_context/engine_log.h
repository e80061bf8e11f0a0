#pragma once
// Structured records through the engine's logger, for code that should not
// pull the JSON library into its own translation unit (the coroutine-heavy
// link code): contents are built from field names joined by "|" and plain
// text or integer values.

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace vlim {

class EngineContext;

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// A field value: text, integer or boolean.
class LogValue {
 public:
  LogValue(std::string_view text) : value_(text) {}                      // NOLINT: implicit
  LogValue(const char* text) : value_(std::string_view(text)) {}         // NOLINT: implicit
  LogValue(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT: implicit
  LogValue(std::int64_t number) : value_(number) {}                      // NOLINT: implicit
  LogValue(std::uint64_t number) : value_(number) {}                     // NOLINT: implicit
  LogValue(int number) : value_(std::int64_t{number}) {}                 // NOLINT: implicit
  LogValue(unsigned number) : value_(std::uint64_t{number}) {}           // NOLINT: implicit
  LogValue(bool flag) : value_(flag) {}                                  // NOLINT: implicit

  [[nodiscard]] const std::variant<std::string_view, std::int64_t, std::uint64_t, bool>& get() const {
    return value_;
  }

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool> value_;
};

// One record: content {"name": value, ...} in the order given.
void log_fields(const EngineContext& engine, LogLevel level, std::string_view tag,
                std::string_view names, std::initializer_list<LogValue> values,
                std::int64_t trace_id = 0,
                std::source_location where = std::source_location::current());

// One record with the content {"description": text}.
void log_description(const EngineContext& engine, LogLevel level, std::string_view tag,
                     std::string_view description, std::int64_t trace_id = 0,
                     std::source_location where = std::source_location::current());

}  // namespace vlim
