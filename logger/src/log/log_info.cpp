#include "logger/src/log/log_info.h"

#include <algorithm>
#include <charconv>
#include <limits>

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

void append_log_csv_line(std::string& out, std::string_view session_id, std::int64_t create_time,
                         std::string_view log_type, int level, std::string_view tag,
                         std::string_view content) {
  // Written piece by piece: this runs for every exported row.
  char number[24];
  out.append(session_id);
  out.push_back(',');
  out.append(number, std::to_chars(number, number + sizeof number, create_time).ptr);
  out.push_back(',');
  out.append(log_type);
  out.push_back(',');
  out.append(number, std::to_chars(number, number + sizeof number, level).ptr);
  out.push_back(',');
  out.append(tag);
  out.append(",\"");
  // Runs between quotes are copied whole: most contents are JSON with many.
  for (std::size_t at = 0;;) {
    const std::size_t quote = content.find('"', at);
    if (quote == std::string_view::npos) {
      out.append(content.substr(at));
      break;
    }
    out.append(content.substr(at, quote + 1 - at));
    out.push_back('"');
    at = quote + 1;
  }
  out += "\"\n";
}

std::string log_csv_line(std::string_view session_id, std::int64_t create_time,
                         std::string_view log_type, int level, std::string_view tag,
                         std::string_view content) {
  std::string line;
  line.reserve(session_id.size() + tag.size() + content.size() + 48);
  append_log_csv_line(line, session_id, create_time, log_type, level, tag, content);
  return line;
}

std::string LogInfo::to_csv() const {
  return log_csv_line(session_id, create_time, log_type_name(log_type), level, tag, content);
}

namespace {

std::size_t decimal_width(std::int64_t value) {
  // Magnitude without overflow for the most negative value.
  const std::uint64_t magnitude =
      value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  std::size_t width = value < 0 ? 2 : 1;
  // Comparisons, not divisions: this runs for every stored record.
  for (std::uint64_t bound = 10; width < 21 && magnitude >= bound; bound *= 10) {
    ++width;
    if (bound > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  return width;
}

}  // namespace

std::size_t LogInfo::csv_size() const {
  constexpr std::size_t kPunctuation = 8;  // five commas, two quotes, a line feed
  const auto quotes = static_cast<std::size_t>(std::count(content.begin(), content.end(), '"'));
  return session_id.size() + decimal_width(create_time) + log_type_name(log_type).size() +
         decimal_width(level) + tag.size() + content.size() + quotes + kPunctuation;
}

std::vector<LogInfo> LogInfo::slice(LogInfo info) {
  std::vector<LogInfo> out;
  if (info.csv_size() <= kLogSliceThreshold) {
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
