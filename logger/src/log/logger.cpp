#include "logger/src/log/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "common/json/json_writer.h"
#include "common/stack_capture.h"
#include "common/thread_name.h"
#include "logger/src/log/db_log.h"

namespace vlim::logging {

namespace {

constexpr std::string_view kLoggerTarget = "vlim::logging::logger";

std::atomic<std::uint64_t> g_trace_id_index{0};

void report_send_failure(const char* prefix) {
  std::fprintf(stderr, "%s\"%s\"\n", prefix, kClosedChannel);
}

// The dispatch thread takes what gathered in this long at once: a wake-up
// per record would cost every logging call a system call, and the host's
// listener can wait that long.
constexpr std::chrono::milliseconds kDispatchLinger{2};
constexpr std::size_t kDispatchBatch = 4096;

// State of the dispatch thread: the filter and the listener it owns.
class Dispatch {
 public:
  void handle(ChannelData& message) {
    if (auto* record = std::get_if<SharedLogInfo>(&message.data)) {
      if (listener_ && (*record)->level <= filter_) {
        try {
          listener_(**record);
        } catch (...) {
          // A throwing listener must not end delivery of later records.
        }
      }
    } else if (auto* set = std::get_if<ChannelData::SetListener>(&message.data)) {
      // The old listener is released before the new one takes its place.
      listener_ = nullptr;
      if (set->listener) listener_ = std::move(*set->listener);
    } else if (auto* filter = std::get_if<ChannelData::SetFilter>(&message.data)) {
      filter_ = filter->level;
    } else {
      std::get<ChannelData::Reached>(message.data).reached.set_value();
    }
  }

 private:
  std::uint8_t filter_ = kDefaultLogFilter;
  LogListener listener_;  // empty: none
};

void run_dispatch(ChannelReceiver<ChannelData> receiver) {
  common::set_thread_name("vlim-log");
  std::vector<ChannelData> batch;
  {
    Dispatch dispatch;
    while (receiver.recv_batch_lingering(batch, kDispatchBatch, kDispatchLinger)) {
      for (auto& message : batch) dispatch.handle(message);
      batch.clear();
    }
  }  // releases the listener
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

namespace {

// A logger never fails to be made. When its thread cannot start, the error
// is reported as the log writer's is, and the logger goes on without its
// dispatch loop: records still reach the log database, and each send to the
// closed channel reports itself on standard error.
ChannelSender<ChannelData> start_dispatch(bool& started, std::thread& thread) {
  auto [sender, receiver] = make_channel<ChannelData>();
  try {
    thread = std::thread(run_dispatch, std::move(receiver));
    started = true;
  } catch (const std::system_error& e) {
    if (common::dev_log::enabled()) {
      common::dev_log::error(kLoggerTarget, "Error: cannot start the log dispatch thread: {}, {}",
                             e.what(), common::capture_stack());
    }
  }
  return std::move(sender);
}

}  // namespace

Logger::Logger(std::string session_id, std::shared_ptr<DBLog> db)
    : dispatch_(start_dispatch(dispatch_started_, dispatch_thread_)),
      dispatching_(!dispatch_started_),
      session_id_(std::move(session_id)),
      db_(std::move(db)) {
  dispatch_id_ = dispatch_thread_.get_id();
}

Logger::~Logger() {
  // The last sender goes: the thread delivers what is queued, then ends.
  { [[maybe_unused]] auto closing = std::move(dispatch_); }
  if (!dispatch_thread_.joinable()) return;
  if (on_dispatch_thread()) {
    dispatch_thread_.detach();
  } else {
    dispatch_thread_.join();
  }
}

bool Logger::on_dispatch_thread() const noexcept {
  return dispatch_id_ != std::thread::id() && dispatch_id_ == std::this_thread::get_id();
}

std::uint64_t Logger::generate_trace_id() {
  return g_trace_id_index.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Logger::write(std::string_view tag, std::string_view content, std::int64_t trace_id,
                   std::string_view location, std::uint8_t level) {
  queue(SharedLogInfo::make({.session_id = session_id_,
                             .tag = tag,
                             .content = content,
                             .location = location,
                             .trace_id = trace_id,
                             .create_time = wall_clock_ms(),
                             .log_type = 0,
                             .level = level,
                             .source = LogSource::Nucore}));
}

void Logger::error(std::string_view tag, std::string_view content, std::int64_t trace_id,
                   std::string_view location) {
  write(tag, content, trace_id, location, kLevelError);
}

void Logger::warn(std::string_view tag, std::string_view content, std::int64_t trace_id,
                  std::string_view location) {
  write(tag, content, trace_id, location, kLevelWarn);
}

void Logger::info(std::string_view tag, std::string_view content, std::int64_t trace_id,
                  std::string_view location) {
  write(tag, content, trace_id, location, kLevelInfo);
}

void Logger::debug(std::string_view tag, std::string_view content, std::int64_t trace_id,
                   std::string_view location) {
  write(tag, content, trace_id, location, kLevelDebug);
}

void Logger::flush(InsertLogInfo info) {
  queue(SharedLogInfo::make(LogInfo::from_insert(std::move(info), session_id_, wall_clock_ms())));
}

void Logger::queue(SharedLogInfo record) {
  if (!dispatching_.load(std::memory_order_acquire)) {
    if (db_) db_->send_2_writer(std::move(record));
    return;
  }
  if (db_) db_->send_2_writer(record);
  if (dispatch_.send(ChannelData{std::move(record)})) report_send_failure("print log err: ");
}

void Logger::handle_recv_log_cmd_msg(LogCmd cmd) {
  if (db_) db_->insert_log_cmd(std::move(cmd), *this);
}

void Logger::set_log_listener(std::optional<LogListener> listener) {
  // Records go to the dispatch thread from before a listener is queued
  // until after its removal is: a record logged after this call returns
  // reaches the dispatch thread exactly when it would reach a listener.
  std::lock_guard lock(listener_mutex_);
  const bool setting = listener.has_value();
  if (setting) dispatching_.store(true, std::memory_order_release);
  if (dispatch_.send(ChannelData{ChannelData::SetListener{std::move(listener)}})) {
    report_send_failure("set log listener err: ");
  }
  if (!setting && dispatch_started_) dispatching_.store(false, std::memory_order_release);
}

void Logger::set_log_filter(std::uint8_t level) {
  if (dispatch_.send(ChannelData{ChannelData::SetFilter{level}})) {
    report_send_failure("set log filter err: ");
  }
}

void Logger::wait_dispatched() {
  if (!dispatch_started_ || on_dispatch_thread()) return;
  ChannelData::Reached mark;
  std::future<void> reached = mark.reached.get_future();
  // A mark the thread drops unhandled (its channel gone) ends the wait too.
  if (dispatch_.send(ChannelData{std::move(mark)})) return;
  reached.wait();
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
  return common::json::dump(object);
}

}  // namespace vlim::logging
