#include "logger/src/log/log_info.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace vlim::logging {

std::string_view log_source_name(LogSource source) noexcept {
  switch (source) {
    case LogSource::Nucore: return "Nucore";
    case LogSource::FFI: return "FFI";
    case LogSource::Parllib: return "Parllib";
    case LogSource::Parlkit: return "Parlkit";
    case LogSource::Wavelib: return "Wavelib";
    case LogSource::Ringlib: return "Ringlib";
    case LogSource::Zephon: return "Zephon";
  }
  return "Zephon";
}

std::string_view log_type_name(std::uint8_t log_type) noexcept {
  return log_type == 0 ? "IM" : "RTC";
}

LogInfo LogInfo::from_insert(InsertLogInfo info, std::string session_id, std::int64_t create_time) {
  LogInfo out;
  out.session_id = std::move(session_id);
  out.tag = std::move(info.tag);
  out.content = std::move(info.content);
  out.location = info.location ? std::move(*info.location) : std::string();
  out.trace_id = info.trace_id;
  out.create_time = create_time;
  out.log_type = info.log_type;
  out.level = info.level;
  out.source = info.source;
  return out;
}

std::string log_csv_line(std::string_view session_id, std::int64_t create_time,
                         std::string_view log_type, int level, std::string_view tag,
                         std::string_view content) {
  std::string line;
  line.reserve(session_id.size() + tag.size() + content.size() + 48);
  fmt::format_to(std::back_inserter(line), "{},{},{},{},{},\"", session_id, create_time, log_type,
                 level, tag);
  for (const char c : content) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line += "\"\n";
  return line;
}

std::string LogInfo::to_csv() const {
  return log_csv_line(session_id, create_time, log_type_name(log_type), level, tag, content);
}

namespace {

// Length of the CSV line without building it.
std::size_t csv_length(const LogInfo& info) {
  std::size_t quotes = 0;
  for (const char c : info.content) quotes += c == '"' ? 1 : 0;
  return fmt::formatted_size("{},{},{},{},{},\"\"\n", info.session_id, info.create_time,
                             log_type_name(info.log_type), info.level, info.tag) +
         info.content.size() + quotes;
}

}  // namespace

std::vector<LogInfo> LogInfo::slice(LogInfo info) {
  std::vector<LogInfo> out;
  if (csv_length(info) <= kLogSliceThreshold) {
    out.push_back(std::move(info));
    return out;
  }
  // Pieces are cut at scalar boundaries; bytes that are not UTF-8 (possible
  // only in host records) are replaced first so no piece splits a sequence.
  std::string content = common::utf8::is_valid(info.content)
                            ? std::move(info.content)
                            : common::utf8::to_valid_lossy(info.content);
  const auto pieces = common::utf8::slice_by_scalars(content, kLogSliceScalars);
  if (pieces.size() <= 1) {
    // The line is long for another reason (a huge tag): cutting the content
    // cannot shorten it, and dropping the record would lose it.
    info.content = std::move(content);
    out.push_back(std::move(info));
    return out;
  }
  info.content.clear();
  out.reserve(pieces.size());
  for (const auto piece : pieces) {
    LogInfo part = info;
    part.content.assign(piece);
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace vlim::logging
