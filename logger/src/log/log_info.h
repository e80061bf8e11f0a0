#pragma once
// The two structured record values of the logging library: the record a
// writer hands in (InsertLogInfo) and the stamped record every consumer
// receives (LogInfo).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlim::logging {

// Producing component. Values 1..6 arrive only in host-inserted records.
enum class LogSource : std::uint8_t {
  Nucore = 0,
  FFI = 1,
  Parllib = 2,
  Parlkit = 3,
  Wavelib = 4,
  Ringlib = 5,
  Zephon = 6,
};

// Text form stored in the log database; any value above 6 reads "Zephon".
[[nodiscard]] std::string_view log_source_name(LogSource source) noexcept;

// Text form of a record kind: 0 is the messaging engine ("IM"), anything else
// a real-time-communication component ("RTC").
[[nodiscard]] std::string_view log_type_name(std::uint8_t log_type) noexcept;

// Levels the engine writes; host-inserted records may carry any 8-bit value.
inline constexpr std::uint8_t kLevelError = 1;
inline constexpr std::uint8_t kLevelWarn = 2;
inline constexpr std::uint8_t kLevelInfo = 3;
inline constexpr std::uint8_t kLevelDebug = 4;

// Longest CSV line stored as one row, and the piece length (in Unicode
// scalar values) of the content of a longer record.
inline constexpr std::size_t kLogSliceThreshold = 1024 * 1024;
inline constexpr std::size_t kLogSliceScalars = 256 * 1024;

// The CSV line of a record from its written fields (see LogInfo::to_csv);
// shared with the stored rows, which hold the record kind as text already.
[[nodiscard]] std::string log_csv_line(std::string_view session_id, std::int64_t create_time,
                                       std::string_view log_type, int level, std::string_view tag,
                                       std::string_view content);
// The same line appended to `out`.
void append_log_csv_line(std::string& out, std::string_view session_id, std::int64_t create_time,
                         std::string_view log_type, int level, std::string_view tag,
                         std::string_view content);

struct InsertLogInfo {
  std::string tag;                      // operation and phase
  std::string content;                  // JSON object text
  std::optional<std::string> location;  // "file:line:column" of the writer
  std::int64_t trace_id = 0;            // 0 when the record belongs to no call
  std::uint8_t log_type = 0;
  std::uint8_t level = kLevelInfo;
  LogSource source = LogSource::Nucore;
};

struct LogInfo {
  std::string session_id;
  std::string tag;
  std::string content;
  std::string location;  // empty when the insert record had none
  std::int64_t trace_id = 0;
  std::int64_t create_time = 0;  // ms since the Unix epoch
  std::uint8_t log_type = 0;
  std::uint8_t level = kLevelInfo;
  LogSource source = LogSource::Nucore;

  // Stamps an insert record.
  [[nodiscard]] static LogInfo from_insert(InsertLogInfo info, std::string session_id,
                                           std::int64_t create_time);

  // session_id,create_time,IM|RTC,level,tag,"content with quotes doubled"\n
  [[nodiscard]] std::string to_csv() const;
  // Length in bytes of to_csv(), without building it.
  [[nodiscard]] std::size_t csv_size() const;

  // The records to store for `info`: itself when its CSV line is at most
  // kLogSliceThreshold bytes, otherwise one copy per kLogSliceScalars
  // characters of its content, in order, every other field unchanged.
  [[nodiscard]] static std::vector<LogInfo> slice(LogInfo info);

  bool operator==(const LogInfo&) const = default;
};

}  // namespace vlim::logging
