#pragma once
// The log database: a plain SQLite file "vl-log.db" (WAL journal) in the
// folder <store path>/<app key>, holding the ring of stored records (`vllog`)
// and the pending log commands (`log_cmd`). One DBLog per app key per
// process, shared by every engine with that key and alive until the process
// ends; its writer thread stores what the loggers queue.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sql/migration.h"
#include "common/sql/pool.h"
#include "logger/src/log/log_cmd.h"
#include "logger/src/log/log_db_error.h"
#include "logger/src/log/log_info.h"
#include "logger/src/log/log_upload.h"
#include "logger/src/log/shared_log_info.h"
#include "logger/src/platform/blocking_channel.h"
#include "logger/src/platform/progress_counter.h"

namespace vlim::logging {

class Logger;

inline constexpr std::string_view kLogDbFileName = "vl-log.db";
inline constexpr std::string_view kLogTmpDirName = "tmp";
inline constexpr std::chrono::seconds kLogDbCheckoutTimeout{30};
// What is reported when a record meets a log channel that is already closed.
inline constexpr const char* kClosedChannel = "sending on a closed channel";

// The log database's schema, one migration.
[[nodiscard]] const std::vector<common::sql::Migration>& log_db_migrations();

class DBLog {
 public:
  // The shared DBLog of `app_key`: the first call of the process for a key
  // opens (and if needed creates and migrates) the file, starts the writer
  // and the upload reporter and queues the stored log commands; later calls
  // return the same object whatever their other arguments. The rest is for
  // the log upload: the HarmonyOS flag and the host's extra roots (PEM)
  // choose the trusted roots. TLS is always verified.
  [[nodiscard]] static std::expected<std::shared_ptr<DBLog>, LogDbError> try_open(
      std::string_view app_key, std::string_view store_path, bool is_harmony_os,
      std::string extra_roots_pem, LogUploadTimings timings = {});

  ~DBLog();
  DBLog(const DBLog&) = delete;
  DBLog& operator=(const DBLog&) = delete;

  // Queues one record for the writer; never waits.
  void send_2_writer(LogInfo info);
  void send_2_writer(SharedLogInfo info);

  // Stores a server's log command and queues it for the upload, without
  // waiting: a short thread of its own inserts the row (a log_id that is
  // stored already is left as it is) and then queues the command, so that
  // the upload, which deletes the row when done, always comes after it. When
  // nobody can receive the command, the row is still stored for the next
  // start and the failure is written to `logger` as "P-send_log_cmd_msg-E".
  void insert_log_cmd(LogCmd cmd, Logger& logger);

  // Queues a command for the log upload; false when nobody can receive it.
  bool send_log_cmd(LogCmd cmd);

  // The receiving end of the log-command queue, for the upload reporter: the
  // first call takes it, later calls get nullopt.
  [[nodiscard]] std::optional<ChannelReceiver<LogCmd>> take_log_cmd_receiver();

  // Waits until the writer has handled `count` records since the open
  // (stored or failed); false when `timeout` passes first.
  bool wait_until_written(std::uint64_t count, std::chrono::milliseconds timeout);
  // Waits until the reporter has finished `count` commands since the open
  // (uploaded or given up); false when `timeout` passes first.
  bool wait_until_reported(std::uint64_t count, std::chrono::milliseconds timeout);

  [[nodiscard]] const std::shared_ptr<common::sql::ConnectionPool>& pool() const noexcept {
    return pool_;
  }
  [[nodiscard]] const std::string& app_key() const noexcept { return app_key_; }
  [[nodiscard]] const std::filesystem::path& tmp_dir() const noexcept { return tmp_dir_; }
  [[nodiscard]] bool is_harmony_os() const noexcept { return is_harmony_os_; }
  [[nodiscard]] const std::string& extra_roots_pem() const noexcept { return extra_roots_pem_; }

 private:
  struct Private {};

 public:
  DBLog(Private, std::string app_key, std::filesystem::path tmp_dir, bool is_harmony_os,
        std::string extra_roots_pem, std::shared_ptr<common::sql::ConnectionPool> pool,
        ChannelSender<SharedLogInfo> writer, std::thread writer_thread,
        std::shared_ptr<ProgressCounter> written);

 private:
  // Declared before the sender, whose initialiser fills it.
  std::optional<ChannelReceiver<LogCmd>> log_cmd_receiver_;
  std::mutex log_cmd_mutex_;
  ChannelSender<SharedLogInfo> writer_;
  ChannelSender<LogCmd> log_cmd_sender_;
  std::shared_ptr<common::sql::ConnectionPool> pool_;
  std::thread writer_thread_;
  std::shared_ptr<ProgressCounter> written_;
  std::shared_ptr<ProgressCounter> reported_ = std::make_shared<ProgressCounter>();
  std::string app_key_;
  std::filesystem::path tmp_dir_;
  bool is_harmony_os_;
  std::string extra_roots_pem_;
};

// Body of the writer thread: stores each received record (sliced when large)
// at the next ring id, until the channel closes. `seed` is the last ring id
// used (-1 for an empty ring).
void run_log_writer(ChannelReceiver<SharedLogInfo> receiver,
                    std::shared_ptr<common::sql::ConnectionPool> pool, std::int32_t seed,
                    std::shared_ptr<ProgressCounter> written);

}  // namespace vlim::logging
