#include "engine/src/network/http/curl_driver.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/thread_name.h"
#include "common/tls_profile.h"
#include "common/tls_roots.h"

namespace vlim::http_detail {

namespace {

// Upper bound of one wait for activity; libcurl shortens it to its own timers.
constexpr int kPollMs = 1000;
// Idle connections older than this are closed instead of reused.
constexpr long kMaxIdleSeconds = 90;
// Connections the cache keeps for reuse.
constexpr long kMaxCachedConnections = 32;

std::atomic<std::uint64_t> g_next_id{1};

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t';
}

// "HTTP/1.1 200 OK" gives 200; 0 when the line holds no status.
std::uint16_t status_of(std::string_view line) noexcept {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  unsigned value = 0;
  const char* begin = line.data() + space + 1;
  const auto [end, ec] = std::from_chars(begin, begin + 3, value);
  if (ec != std::errc() || end != begin + 3) return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

CurlTransfer::CurlTransfer(Mode mode) : mode_(mode), id_(g_next_id.fetch_add(1)) {
  common::tls_roots::curl_global_init_once();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  common::set_transfer_rules(easy_);
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

CurlTransfer::~CurlTransfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (mime_ != nullptr) curl_mime_free(mime_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

void CurlTransfer::add_header(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ");
    line.append(value);
  }
  header_lines_.push_back(std::move(line));
}

void CurlTransfer::add_header_line(std::string line) {
  header_lines_.push_back(std::move(line));
}

CURLcode CurlTransfer::apply_headers() {
  for (const auto& line : header_lines_) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return CURLE_OUT_OF_MEMORY;
    header_list_ = next;
  }
  return curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

void CurlTransfer::set_upload(UploadBody body) {
  upload_left_ = body.length;
  upload_ = std::move(body);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlTransfer::on_read);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  // Without a seek callback libcurl fails a resend at once ("necessary data
  // rewind wasn't possible").
  if (upload_.rewind) {
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &CurlTransfer::on_seek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
  }
}

CURLcode CurlTransfer::set_form(MultipartForm form) {
  mime_ = curl_mime_init(easy_);
  if (mime_ == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const auto& field : form.fields) {
    curl_mimepart* part = curl_mime_addpart(mime_);
    if (part == nullptr) return CURLE_OUT_OF_MEMORY;
    if (const auto rc = curl_mime_name(part, field.name.c_str()); rc != CURLE_OK) return rc;
    if (const auto rc = curl_mime_data(part, field.value.data(), field.value.size());
        rc != CURLE_OK) {
      return rc;
    }
  }
  curl_mimepart* file = curl_mime_addpart(mime_);
  if (file == nullptr) return CURLE_OUT_OF_MEMORY;
  if (const auto rc = curl_mime_name(file, form.file_field.c_str()); rc != CURLE_OK) return rc;
  upload_left_ = form.file.length;
  upload_ = std::move(form.file);
  if (const auto rc =
          curl_mime_data_cb(file, static_cast<curl_off_t>(upload_left_), &CurlTransfer::on_read,
                            upload_.rewind ? &CurlTransfer::on_seek : nullptr, nullptr, this);
      rc != CURLE_OK) {
    return rc;
  }
  return curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
}

std::size_t CurlTransfer::on_header_unguarded(char* data, std::size_t size, std::size_t count,
                                              void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const std::size_t length = size * count;
  t->touch();
  if (t->head_done_) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim one): its own headers.
    t->headers_.fields.clear();
    t->status_ = status_of(line);
    return length;
  }
  if (line.empty()) return t->end_of_head() ? length : 0;
  auto& fields = t->headers_.fields;
  if (is_blank(line.front())) {
    // A folded continuation of the previous value.
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (!fields.empty()) {
      fields.back().value.push_back(' ');
      fields.back().value.append(line);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  fields.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return length;
}

bool CurlTransfer::head_is_final() const {
  if (status_ < 200) return false;
  if (status_ >= 300 && status_ < 400) {
    // libcurl follows every redirect that names a location.
    const std::string* location = headers_.first("Location");
    if (location != nullptr && !location->empty()) return false;
  }
  return true;
}

bool CurlTransfer::end_of_head() {
  if (!head_is_final()) {
    const std::string* location = headers_.first("Location");
    if (location == nullptr) return true;
    downgrade_ = common::downgrading_redirect(easy_, status_, *location);
    return !downgrade_;
  }
  head_done_ = true;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0) {
    declared_length_ = static_cast<std::uint64_t>(declared);
  }
  switch (mode_) {
    case Mode::Text: return true;
    case Mode::StopAtHead: stopped_ = true; return false;
    case Mode::Stream: break;
  }
  HeadChoice choice = on_head_ ? on_head_(status_, headers_, declared_length_) : HeadChoice::text();
  on_head_ = nullptr;
  switch (choice.kind) {
    case HeadChoice::Kind::Text: cap_ = choice.cap; return true;
    case HeadChoice::Kind::Sink:
      sink_ = std::move(choice.sink);
      if (sink_ == nullptr) {
        stopped_ = true;  // nowhere to put the body
        return false;
      }
      return true;
    case HeadChoice::Kind::Stop: stopped_ = true; return false;
    case HeadChoice::Kind::Fail:
      stopped_ = true;
      failure_ = choice.reason;
      return false;
  }
  return false;
}

std::size_t CurlTransfer::on_write_unguarded(char* data, std::size_t size, std::size_t count,
                                             void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const std::size_t length = size * count;
  t->touch();
  if (!t->head_done_) return length;  // a body of an answer that libcurl follows past
  if (t->sink_) {
    if (auto written = t->sink_->write(std::span<const char>(data, length)); !written) {
      t->failure_ = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->sunk_ += length;
    // The block that ends a body of a declared length is told with the
    // transfer's end, a moment later: the awaiting side wakes once for both.
    if (t->declared_length_ && t->sunk_ == *t->declared_length_) {
      t->held_count_ = length;
    } else if (t->progress) {
      (void)t->progress->try_send(length);
    }
    return length;
  }
  if (length > t->cap_ - t->body_.size()) return CURL_WRITEFUNC_ERROR;  // too long to keep
  t->body_.append(data, length);
  return length;
}

std::size_t CurlTransfer::on_read_unguarded(char* buf, std::size_t size, std::size_t count,
                                            void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->upload_left_));
  if (want == 0) return 0;
  if (!t->upload_.read) return CURL_READFUNC_ABORT;
  t->touch();
  const auto got = t->upload_.read(std::span<char>(buf, want));
  // A source that fails, ends before its declared length or overfills the
  // buffer must not leave the server with a silently different body.
  if (!got || *got == 0 || *got > want) return CURL_READFUNC_ABORT;
  t->upload_left_ -= *got;
  t->upload_at_ += *got;
  // A resend reads the body again: only bytes past what an earlier attempt
  // reached are progress.
  if (t->upload_at_ > t->upload_told_) {
    if (t->progress) (void)t->progress->try_send(t->upload_at_ - t->upload_told_);
    t->upload_told_ = t->upload_at_;
  }
  return *got;
}

// libcurl's rewind before it sends the body again (for the file part of a
// form, the form's own rewind calls it).
int CurlTransfer::on_seek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(self);
  // Only a restart from the first byte is ever asked for (no resumed uploads).
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
  try {
    if (!t->upload_.rewind || !t->upload_.rewind()) return CURL_SEEKFUNC_FAIL;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->upload_left_ = t->upload_.length;
  t->upload_at_ = 0;
  return CURL_SEEKFUNC_OK;
}

// No exception may unwind through libcurl: one thrown by a head choice, a
// sink or a source (or an allocation) fails the transfer instead.
std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  try {
    return on_header_unguarded(data, size, count, self);
  } catch (...) {
    static_cast<CurlTransfer*>(self)->failure_ = EngineError::HttpReqFailed;
    return 0;
  }
}

std::size_t CurlTransfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  try {
    return on_write_unguarded(data, size, count, self);
  } catch (...) {
    static_cast<CurlTransfer*>(self)->failure_ = EngineError::HttpReqFailed;
    return CURL_WRITEFUNC_ERROR;
  }
}

std::size_t CurlTransfer::on_read(char* buf, std::size_t size, std::size_t count, void* self) {
  try {
    return on_read_unguarded(buf, size, count, self);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

TransferOutcome CurlTransfer::finish(CURLcode code) {
  TransferOutcome out;
  out.error_detail = error_buffer_;
  out.code = code;
  if (stalled_) {
    out.error_detail = "no byte moved for " + std::to_string(stall_limit_.count()) + " ms";
  }
  if (downgrade_) {
    out.code = common::kDowngradeCode;
    out.error_detail = common::downgrade_text(*downgrade_);
  }
  if (code == CURLE_OK && !head_done_) {
    // An answer the header callback saw no end of: take libcurl's status.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    status_ = static_cast<std::uint16_t>(status);
    head_done_ = true;
  }
  out.head_received = head_done_;
  if (stopped_) {
    out.stopped = true;
    out.code = CURLE_OK;
  } else if (code == CURLE_OK) {
    out.body_complete = true;
    if (sink_) {
      try {
        if (auto finished = sink_->finish(); !finished) failure_ = finished.error();
      } catch (...) {
        failure_ = EngineError::HttpReqFailed;
      }
      if (failure_) out.body_complete = false;
    }
  }
  out.failure = failure_;
  out.to_sink = sink_ != nullptr;
  out.status = status_;
  out.headers = std::move(headers_);
  out.declared_length = declared_length_;
  out.body = std::move(body_);
  return out;
}

CurlDriver& CurlDriver::instance() {
  // Never freed: a coroutine frame destroyed late may still cancel through
  // it. The thread itself is joined at exit, before libcurl's and OpenSSL's
  // own clean-up, so it never runs while they tear down.
  static CurlDriver* driver = [] {
    common::tls_roots::curl_global_init_once();
    return new CurlDriver;
  }();
  static const bool joined_at_exit = std::atexit([] { driver->stop(); }) == 0;
  (void)joined_at_exit;
  return *driver;
}

CurlDriver::CurlDriver() : multi_(curl_multi_init()) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  thread_ = std::thread([this] {
    common::set_thread_name("vlim-http");
    run();
  });
}

void CurlDriver::submit(std::unique_ptr<CurlTransfer> transfer) {
  std::lock_guard lock(mu_);
  if (stopping_) return;  // released here; its receiver sees the end
  incoming_.push_back(std::move(transfer));
  curl_multi_wakeup(multi_);
}

void CurlDriver::cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  cancels_.push_back(id);
  curl_multi_wakeup(multi_);
}

void CurlDriver::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    curl_multi_wakeup(multi_);
  }
  thread_.join();
  std::vector<std::unique_ptr<CurlTransfer>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(incoming_);
  }
  dropped.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void CurlDriver::run() {
  for (;;) {
    std::vector<std::unique_ptr<CurlTransfer>> incoming;
    std::vector<std::uint64_t> cancels;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    if (stopping) break;
    for (auto& transfer : incoming) {
      const std::uint64_t id = transfer->id();
      if (curl_multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
        auto done = std::move(transfer->done);
        auto outcome = transfer->finish(CURLE_FAILED_INIT);
        transfer.reset();
        (void)done.send(std::move(outcome));
        continue;
      }
      transfer->touch();
      running_.emplace(id, std::move(transfer));
    }
    for (const auto id : cancels) abandon(id);
    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      complete(reinterpret_cast<CurlTransfer*>(owner)->id(), msg->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, end_stalled(kPollMs), nullptr);
  }
  for (auto& [id, transfer] : running_) curl_multi_remove_handle(multi_, transfer->easy());
  running_.clear();
}

void CurlDriver::complete(std::uint64_t id, CURLcode code) {
  const auto it = running_.find(id);
  if (it == running_.end()) return;
  auto transfer = std::move(it->second);
  running_.erase(it);
  curl_multi_remove_handle(multi_, transfer->easy());
  auto outcome = transfer->finish(code);
  auto done = std::move(transfer->done);
  if (transfer->held_count_ != 0 && transfer->progress) {
    (void)transfer->progress->try_send(transfer->held_count_);
  }
  // Released here, on this thread; dropping its progress sender lets the
  // awaiting side see the end of the progress once it has taken every count.
  transfer.reset();
  (void)done.send(std::move(outcome));
}

int CurlDriver::end_stalled(int longest) {
  const auto now = std::chrono::steady_clock::now();
  auto wait = std::chrono::milliseconds(longest);
  std::vector<std::uint64_t> stalled;
  for (const auto& [id, transfer] : running_) {
    if (transfer->stall_limit_.count() <= 0) continue;
    const auto due = transfer->last_activity_ + transfer->stall_limit_;
    if (due <= now) {
      stalled.push_back(id);
      continue;
    }
    // Rounded up, so the next look comes after the limit, not just before.
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
  }
  for (const auto id : stalled) {
    running_.at(id)->stalled_ = true;
    complete(id, CURLE_OPERATION_TIMEDOUT);
  }
  return static_cast<int>(wait.count());
}

void CurlDriver::abandon(std::uint64_t id) {
  const auto it = running_.find(id);
  if (it == running_.end()) return;
  auto transfer = std::move(it->second);
  running_.erase(it);
  curl_multi_remove_handle(multi_, transfer->easy());
}

}  // namespace vlim::http_detail
