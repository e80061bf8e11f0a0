#include "logger/src/log/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace vlim::logging {

namespace {

constexpr const char* kClosedChannel = "sending on a closed channel";

std::atomic<std::uint64_t> g_trace_id_index{0};

void report_send_failure(const char* prefix) {
  std::fprintf(stderr, "%s\"%s\"\n", prefix, kClosedChannel);
}

// Body of the dispatch thread: owns the filter and the listener.
void run_dispatch(ChannelReceiver<ChannelData> receiver) {
  std::uint8_t filter = kDefaultLogFilter;
  std::optional<LogListener> listener;
  while (auto message = receiver.recv()) {
    if (auto* record = std::get_if<LogInfo>(&message->data)) {
      if (listener && *listener && record->level <= filter) {
        try {
          (*listener)(std::move(*record));
        } catch (...) {
          // A throwing listener must not end delivery of later records.
        }
      }
    } else if (auto* set = std::get_if<ChannelData::SetListener>(&message->data)) {
      listener.reset();
      listener = std::move(set->listener);
    } else {
      filter = std::get<ChannelData::SetFilter>(message->data).level;
    }
  }
  listener.reset();
}

}  // namespace

std::string log_location(std::source_location where) {
  std::string out = where.file_name();
  out += ':';
  out += std::to_string(where.line());
  out += ':';
  out += std::to_string(where.column());
  return out;
}

std::int64_t wall_clock_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

Logger::Logger(std::string session_id, std::shared_ptr<DBLog> db)
    : dispatch_([&] {
        auto [sender, receiver] = make_channel<ChannelData>();
        std::thread(run_dispatch, std::move(receiver)).detach();
        return std::move(sender);
      }()),
      session_id_(std::move(session_id)),
      db_(std::move(db)) {}

Logger::~Logger() = default;

std::uint64_t Logger::generate_trace_id() {
  return g_trace_id_index.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

InsertLogInfo engine_record(std::string_view tag, std::string content, std::int64_t trace_id,
                            std::string location, std::uint8_t level) {
  InsertLogInfo info;
  info.tag = std::string(tag);
  info.content = std::move(content);
  info.location = std::move(location);
  info.trace_id = trace_id;
  info.log_type = 0;
  info.level = level;
  info.source = LogSource::Nucore;
  return info;
}

}  // namespace

void Logger::error(std::string_view tag, std::string content, std::int64_t trace_id,
                   std::string location) {
  flush(engine_record(tag, std::move(content), trace_id, std::move(location), kLevelError));
}

void Logger::warn(std::string_view tag, std::string content, std::int64_t trace_id,
                  std::string location) {
  flush(engine_record(tag, std::move(content), trace_id, std::move(location), kLevelWarn));
}

void Logger::info(std::string_view tag, std::string content, std::int64_t trace_id,
                  std::string location) {
  flush(engine_record(tag, std::move(content), trace_id, std::move(location), kLevelInfo));
}

void Logger::debug(std::string_view tag, std::string content, std::int64_t trace_id,
                   std::string location) {
  flush(engine_record(tag, std::move(content), trace_id, std::move(location), kLevelDebug));
}

void Logger::flush(InsertLogInfo info) {
  LogInfo record = LogInfo::from_insert(std::move(info), session_id_, wall_clock_ms());
  if (dispatch_.send(ChannelData{std::move(record)})) report_send_failure("print log err: ");
}

void Logger::set_log_listener(std::optional<LogListener> listener) {
  if (dispatch_.send(ChannelData{ChannelData::SetListener{std::move(listener)}})) {
    report_send_failure("set log listener err: ");
  }
}

void Logger::set_log_filter(std::uint8_t level) {
  if (dispatch_.send(ChannelData{ChannelData::SetFilter{level}})) {
    report_send_failure("set log filter err: ");
  }
}

std::string Logger::create_log_content() {
  return "{}";
}

std::string Logger::create_log_content(std::string_view names,
                                       const std::vector<nlohmann::json>& values) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = names.find('|', start);
    const std::string_view name =
        names.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (index < values.size()) object[std::string(name)] = values[index];
    ++index;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vlim::logging
