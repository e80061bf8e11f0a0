#pragma once
// Log upload on a server log command. The log database's reporter thread
// takes one command at a time: it exports the stored records of the
// command's time window as gzip CSV chunks into a folder of its own under
// "tmp", uploads each chunk with a multipart POST (three attempts) to the log
// service the command names, then removes the folder and the command's row.
//
// An export is written into "<folder>.part~" and renamed when complete, so a
// command folder only ever holds a whole export; a leftover ".part~" folder
// is removed and the window exported again. An export that fails keeps the
// command's row, so that the next open of the log database exports it again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sql/pool.h"
#include "logger/src/log/log_cmd.h"
#include "logger/src/platform/blocking_channel.h"
#include "logger/src/platform/progress_counter.h"

namespace vlim::common {
class TlsProfile;
}

namespace vlim::logging {

// Developer-log target and prefix of the log database module, which the
// upload's records share.
inline constexpr std::string_view kLogDbTarget = "vlim::logging::log_db";
inline constexpr std::string_view kLogDbPrefix = "log_db -> ";

// A chunk holds less than this many bytes of CSV text.
inline constexpr std::size_t kLogChunkLimit = 20 * 1024 * 1024;
// Rows read per checkout of the connection during an export.
inline constexpr std::size_t kLogExportPage = 1000;
// The only chunk of a window without rows.
inline constexpr std::string_view kNoDataChunk = "no-data";
// Appended to a command folder's name while its export is written.
inline constexpr std::string_view kPartialSuffix = ".part~";

// The upload's durations; tests shorten them.
struct LogUploadTimings {
  // Whole request, connection to answer.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // Before the second and the third attempt of a file.
  std::array<std::chrono::milliseconds, 2> retry_waits{std::chrono::seconds(5),
                                                       std::chrono::seconds(10)};
};

// The client settings of the uploads: which roots are trusted and how long
// each step may take.
struct LogUploadClient {
  bool is_harmony_os = false;
  std::string extra_roots_pem;
  LogUploadTimings timings;
};

// Everything the reporter thread keeps for its life.
struct LogReporter {
  ChannelReceiver<LogCmd> commands;
  std::filesystem::path tmp_dir;
  std::string app_key;
  std::shared_ptr<common::sql::ConnectionPool> pool;
  LogUploadClient client;
  std::shared_ptr<ProgressCounter> finished;  // commands handled
};

// Body of the reporter thread: handles each received command until the
// channel closes. Its starter writes "start log reporter thread" first: a
// thread that is never joined writes nothing until it has work, so that it
// never writes while the process is ending.
void start_log_reporter(LogReporter reporter);

// The folder name of a command: `log_id` itself when it matches
// [A-Za-z0-9._-]{1,64} and is not "." or "..", otherwise the lower-case hex
// MD5 of `log_id`. None only when the digest cannot be computed.
[[nodiscard]] std::optional<std::string> command_folder_name(std::string_view log_id);

// Exports the command's window into `folder` (made when missing): files
// "0.gz", "1.gz", … each one gzip member of whole CSV lines, below
// kLogChunkLimit bytes of text each; "no-data" alone when the window has no
// row. Reads kLogExportPage rows per checkout and releases the connection
// before it renders and compresses them. False, with an error record, when
// the rows cannot be read or a file cannot be written.
bool create_log_tmp_files(const std::filesystem::path& folder, common::sql::ConnectionPool& pool,
                          const LogCmd& cmd);

// The upload URL: `uri` as given when it starts with "http://" or "https://"
// (a plain http:// service is reached as it is named), else "https://" in
// front of it; then the seven query keys with percent-encoded values.
[[nodiscard]] std::string format_service_url(std::string_view app_key, const LogCmd& cmd);

// The files of a command folder to upload: regular files named "<digits>.gz",
// in the order of their numbers. None when the folder cannot be listed.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> list_chunk_files(
    const std::filesystem::path& folder);

// The TLS profile of the uploads: the system's roots, the HarmonyOS set on
// HarmonyOS, and the host's extra roots; built once per combination.
[[nodiscard]] std::shared_ptr<const common::TlsProfile> new_http_client(
    bool is_harmony_os, std::string_view extra_roots_pem);

// Uploads one file as the multipart field "<position>.gz" with up to three
// attempts. True when an attempt was answered 2xx.
bool send_single_gz_file(const std::string& url, std::size_t position,
                         const std::filesystem::path& path, const LogUploadClient& client);

}  // namespace vlim::logging
