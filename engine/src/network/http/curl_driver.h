#pragma once
// The process's one libcurl thread. Transfers are handed over from any thread
// and run on libcurl's multi interface there; the multi handle is the one
// connection cache of the process, so connections are reused across requests,
// operations and engines without any locking inside libcurl.
//
// - New transfers and cancel requests go into a queue under a mutex and wake
//   the thread (curl_multi_wakeup); the thread loops on curl_multi_poll.
// - Read, seek, write and header callbacks run on the thread, so a transfer's own
//   counters need no locks. The thread runs no engine or host code: only the
//   body sources, sinks and head choices of the transfers (documented in
//   http_client.h as running here).
// - Each transfer's outcome goes back through its OneShot; progress counts
//   through an unbounded Chan with try_send, which never blocks the thread.
//   The thread releases a finished or cancelled transfer (handle, body, sink,
//   file) itself. A cancelled transfer sends no outcome.
// Only the HTTP client includes this header.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/src/network/http/http_client.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"

namespace vlim::http_detail {

// What became of one transfer.
struct TransferOutcome {
  CURLcode code = CURLE_OK;    // libcurl's result; CURLE_OK after a deliberate stop
  std::string error_detail;    // libcurl's error buffer
  bool head_received = false;  // the final head arrived; a failure after it is a body failure
  bool stopped = false;        // ended on purpose once the head was in
  std::uint16_t status = 0;
  AnswerHeaders headers;
  std::optional<std::uint64_t> declared_length;
  std::string body;                    // the body kept as text
  bool to_sink = false;                // the body went to a BodySink
  bool body_complete = false;          // the whole body arrived (and the sink finished)
  std::optional<EngineError> failure;  // HeadChoice::fail, or the sink's error
  bool not_sent = false;               // its SubmitGate dropped it unsent
};

class CurlTransfer {
 public:
  enum class Mode : std::uint8_t {
    Text,        // keep the body, up to kMaxAnswerText bytes
    StopAtHead,  // end the exchange once the final head is in
    Stream,      // the on_head function decides
  };

  // Makes the easy handle with the settings every request shares: http and
  // https only (also on redirects, never from https to http), at most 10 redirects, idle
  // connections closed after 90 s, HTTP/1.1, peer and host verification, no signals.
  explicit CurlTransfer(Mode mode);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // False when libcurl could not make the handle.
  [[nodiscard]] bool ok() const noexcept { return easy_ != nullptr; }
  [[nodiscard]] CURL* easy() const noexcept { return easy_; }
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

  // A request header; an empty value is sent as "Name:" with nothing after it
  // (libcurl drops a plain "Name:" line, so it is written "Name;").
  void add_header(std::string_view name, std::string_view value);
  // A raw line for libcurl, such as "Expect:" (removes a header libcurl adds).
  void add_header_line(std::string line);
  // Hands the header lines to libcurl.
  CURLcode apply_headers();

  // The request body, pulled by the read callback; libcurl may start it
  // again through the seek callback when the body has a rewind. The caller
  // sets the method.
  void set_upload(UploadBody body);
  // A multipart/form-data body sent by POST (the caller may change the
  // method); the file part starts again like set_upload's body.
  CURLcode set_form(MultipartForm form);
  void set_on_head(OnHead on_head) { on_head_ = std::move(on_head); }
  // Ends the transfer as timed out when no byte is received or sent for
  // `limit` (0: never), counted from its start on the driver's thread.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }
  // Keeps `owner` (what a NOCOPY option points into) as long as the handle.
  void keep(std::shared_ptr<const void> owner) { kept_ = std::move(owner); }

  OneShotSender<TransferOutcome> done;
  std::optional<ChanSender<std::uint64_t>> progress;

 private:
  friend class CurlDriver;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* buf, std::size_t size, std::size_t count, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);
  static std::size_t on_header_unguarded(char* data, std::size_t size, std::size_t count,
                                         void* self);
  static std::size_t on_write_unguarded(char* data, std::size_t size, std::size_t count,
                                        void* self);
  static std::size_t on_read_unguarded(char* buf, std::size_t size, std::size_t count, void* self);

  // A byte moved (driver thread).
  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  bool head_is_final() const;
  // The end of a head; false ends the transfer.
  bool end_of_head();
  // Driver thread, once libcurl is done with the transfer.
  TransferOutcome finish(CURLcode code);

  const Mode mode_;
  const std::uint64_t id_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::vector<std::string> header_lines_;
  curl_mime* mime_ = nullptr;
  std::shared_ptr<const void> kept_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  UploadBody upload_;
  std::uint64_t upload_left_ = 0;  // bytes of the body still to read in this attempt
  std::uint64_t upload_at_ = 0;    // bytes read since the body last started
  std::uint64_t upload_told_ = 0;  // bytes reported as progress, over every attempt
  OnHead on_head_;

  // Driver thread only.
  std::uint16_t status_ = 0;
  AnswerHeaders headers_;
  bool head_done_ = false;
  bool stopped_ = false;
  std::optional<std::string> downgrade_;  // the refused redirect target, redacted
  std::optional<std::uint64_t> declared_length_;
  std::size_t cap_ = kMaxAnswerText;
  std::string body_;
  std::unique_ptr<BodySink> sink_;
  std::optional<EngineError> failure_;
  std::uint64_t sunk_ = 0;        // body bytes the sink took
  std::uint64_t held_count_ = 0;  // the last block's count, told with the outcome
  std::chrono::milliseconds stall_limit_{0};
  std::chrono::steady_clock::time_point last_activity_{};
  bool stalled_ = false;  // ended by the stall limit
};

class CurlDriver {
 public:
  // The driver, started on first use after libcurl's global initialisation,
  // stopped when the process exits.
  static CurlDriver& instance();

  // Runs `transfer`; its outcome comes through transfer->done. After the
  // driver has stopped the transfer is released at once without an outcome.
  void submit(std::unique_ptr<CurlTransfer> transfer);
  // Abandons the transfer with this id if it has not finished: its connection
  // is closed and it sends no outcome. Unknown ids are ignored.
  void cancel(std::uint64_t id);

  // Joins the thread; transfers still running are released without an
  // outcome. Later submissions are refused.
  void stop();

  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

 private:
  CurlDriver();
  ~CurlDriver() = default;

  void run();
  void complete(std::uint64_t id, CURLcode code);
  void abandon(std::uint64_t id);
  // Ends as timed out each running transfer that moved no byte within its
  // stall limit; the wait until the next one is due, at most `longest`.
  int end_stalled(int longest);

  std::mutex mu_;
  std::vector<std::unique_ptr<CurlTransfer>> incoming_;  // under mu_
  std::vector<std::uint64_t> cancels_;                   // under mu_
  bool stopping_ = false;                                // under mu_
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>> running_;  // driver thread
};

}  // namespace vlim::http_detail
