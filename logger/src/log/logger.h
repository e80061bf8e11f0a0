#pragma once
// The engine's structured log. Every subsystem writes records (level, tag,
// JSON content, trace id, source position) through one shared Logger; the
// logger stamps them with its session id and the wall-clock time and hands
// them, without waiting, to the log database writer and to its dispatch
// thread, which passes them to the host's log listener through a level filter.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "logger/src/log/log_cmd.h"
#include "logger/src/log/log_info.h"
#include "logger/src/log/shared_log_info.h"
#include "logger/src/platform/blocking_channel.h"

namespace vlim::logging {

class DBLog;

// The host's log listener; runs on the logger's dispatch thread only.
using LogListener = std::function<void(LogInfo)>;

// Messages of the dispatch channel, processed strictly in queue order.
struct ChannelData {
  struct SetListener {
    std::optional<LogListener> listener;  // absent removes the current one
  };
  struct SetFilter {
    std::uint8_t level;
  };
  // Set once everything queued before it has been handled.
  struct Reached {
    std::promise<void> reached;
  };
  std::variant<SharedLogInfo, SetListener, SetFilter, Reached> data;
};

// Filter level of a new dispatch loop: admits error, warn, info and debug.
inline constexpr std::uint8_t kDefaultLogFilter = kLevelDebug;

// "file:line:column" of the caller, the form records carry as location.
[[nodiscard]] std::string log_location(
    std::source_location where = std::source_location::current());

class Logger {
 public:
  // Starts the dispatch thread (filter 4, no listener). `db` receives a copy
  // of every record; a logger without one only dispatches.
  Logger(std::string session_id, std::shared_ptr<DBLog> db);
  // Closes the dispatch channel: records queued so far are still delivered,
  // then the listener is released, and waits for the thread to end, so that
  // no listener runs once the logger is gone. Run on the dispatch thread
  // itself (a listener let go of the last reference) it cannot wait for
  // itself: the thread then ends on its own after the call in progress.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] const std::string& get_session_id() const noexcept { return session_id_; }
  [[nodiscard]] const std::shared_ptr<DBLog>& db() const noexcept { return db_; }

  // Next trace id of the process: 1 first, shared by every logger, never 0.
  [[nodiscard]] static std::uint64_t generate_trace_id();

  // Records of the engine's own. The texts are copied into a pooled record:
  // a call allocates nothing once records of that size have been written.
  void error(std::string_view tag, std::string_view content, std::int64_t trace_id,
             std::string_view location);
  void warn(std::string_view tag, std::string_view content, std::int64_t trace_id,
            std::string_view location);
  void info(std::string_view tag, std::string_view content, std::int64_t trace_id,
            std::string_view location);
  void debug(std::string_view tag, std::string_view content, std::int64_t trace_id,
             std::string_view location);

  // Stamps the record and queues it for the writer, then for dispatch. Also
  // the entry for records the host inserts. Never waits, never fails.
  void flush(InsertLogInfo info);

  // Content JSON of a record without fields: "{}".
  [[nodiscard]] static std::string create_log_content();
  // Content JSON from field names joined by "|" and the values at the same
  // positions: compact, in insertion order; a repeated name keeps its first
  // position and takes the later value; names without a value and values
  // without a name are dropped. Invalid UTF-8 in values is replaced.
  [[nodiscard]] static std::string create_log_content(std::string_view names,
                                                      const std::vector<nlohmann::json>& values);

  // A log command the engine accepted from the server: stored and queued for
  // the log upload (DBLog::insert_log_cmd). Returns at once.
  void handle_recv_log_cmd_msg(LogCmd cmd);

  // A listener or filter change is queued behind the records queued before
  // it, so it applies to every record queued after it and to none before.
  // Both return at once.
  void set_log_listener(std::optional<LogListener> listener);
  void set_log_filter(std::uint8_t level);
  // Returns once the dispatch thread has handled everything queued before
  // this call: the records logged before it have had their listener's
  // calls, and the changes queued before it are in force. At once on the
  // dispatch thread itself, which cannot wait for itself, and when that
  // thread never started.
  void wait_dispatched();
  // True on the thread that calls the host's log listener.
  [[nodiscard]] bool on_dispatch_thread() const noexcept;
  // That thread's id; none when it could not start.
  [[nodiscard]] std::thread::id dispatch_thread_id() const noexcept { return dispatch_id_; }

 private:
  void write(std::string_view tag, std::string_view content, std::int64_t trace_id,
             std::string_view location, std::uint8_t level);
  void queue(SharedLogInfo record);

  // Set before the sender is made: whether the dispatch thread started.
  bool dispatch_started_ = false;
  std::thread dispatch_thread_;
  std::thread::id dispatch_id_;
  ChannelSender<ChannelData> dispatch_;
  // Whether records go to the dispatch thread. While no listener is set it
  // would only drop them, so they are not sent; always true when the thread
  // never started, so that each record still reports the closed channel.
  std::atomic<bool> dispatching_;
  // Keeps dispatching_ in step with the last listener queued.
  std::mutex listener_mutex_;
  std::string session_id_;
  std::shared_ptr<DBLog> db_;
};

// Milliseconds since the Unix epoch of the wall clock, truncated.
[[nodiscard]] std::int64_t wall_clock_ms() noexcept;

}  // namespace vlim::logging
