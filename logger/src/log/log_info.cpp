#include "logger/src/log/log_info.h"

#include <fmt/format.h>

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

std::string LogInfo::to_csv() const {
  std::string line;
  line.reserve(session_id.size() + tag.size() + content.size() + 48);
  fmt::format_to(std::back_inserter(line), "{},{},{},{},{},\"", session_id, create_time,
                 log_type_name(log_type), level, tag);
  for (const char c : content) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line += "\"\n";
  return line;
}

}  // namespace vlim::logging
