#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/dev_log.h"
#include "common/forever.h"
#include "common/http_text.h"
#include "common/tls_profile.h"
#include "common/tls_roots.h"
#include "logger/src/log/log_upload.h"

namespace vlim::logging {

namespace {

namespace dev_log = common::dev_log;

void report_profile_failure(bool harmony, std::string_view error) {
  dev_log::error(kLogDbTarget, "{}{}", kLogDbPrefix,
                 common::tls_profile_failure_text(harmony, error));
}

// The answer's body is not read.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// What the header callback learns of one attempt.
struct HeadState {
  CURL* easy = nullptr;
  std::string location;                  // of the answer being read
  bool answered = false;                 // a 2xx head came
  std::optional<std::string> downgrade;  // a refused redirect target, redacted
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Marks the end of a 2xx answer's head: the answer has come, whatever then
// happens to its body. Ends the transfer at a redirect from https to http.
std::size_t note_head(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  auto* state = static_cast<HeadState*>(user);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    state->location.clear();
  } else if (constexpr std::string_view kLocation = "location:";
             line.size() >= kLocation.size() &&
             common::http_text::names_equal(line.substr(0, kLocation.size()), kLocation)) {
    line.remove_prefix(kLocation.size());
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    state->location = line;
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) state->answered = true;
    state->downgrade = common::downgrading_redirect(state->easy, status, state->location);
    if (state->downgrade) return 0;
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The reporter's handle: one per thread, reset for each attempt, so that its
// connection cache serves the next file and the next attempt.
CURL* reporter_handle() {
  VLIM_EXIT_DESTRUCTOR_ALLOWED_BEGIN
  thread_local std::unique_ptr<CURL, EasyDeleter> easy;
  VLIM_EXIT_DESTRUCTOR_ALLOWED_END
  if (!easy) {
    common::tls_roots::curl_global_init_once();
    easy.reset(curl_easy_init());
  }
  return easy.get();
}

// One POST of the file; true when it was answered 2xx.
bool attempt(const std::string& url, const std::string& field, const std::filesystem::path& path,
             const common::TlsProfile& profile, const LogUploadTimings& timings) {
  CURL* easy = reporter_handle();
  if (easy == nullptr) {
    dev_log::error(kLogDbTarget, "{}send_single_gz_file error: no libcurl handle", kLogDbPrefix);
    return false;
  }
  curl_easy_reset(easy);
  common::set_transfer_rules(easy);
  common::set_trusted_roots(easy, profile);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timings.request.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  HeadState head;
  head.easy = easy;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &note_head);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);

  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(easy));
  curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
  const std::string name = path.filename().string();
  CURLcode code = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, field.c_str());
  // The data is read from the file while the request is sent.
  if (code == CURLE_OK) code = curl_mime_filedata(part, path.string().c_str());
  if (code == CURLE_OK) code = curl_mime_filename(part, name.c_str());
  if (code == CURLE_OK) code = curl_mime_type(part, "application/x-gzip");
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
  // libcurl would wait for "100 Continue" before a large body; servers need not send it.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (code == CURLE_OK) code = curl_easy_perform(easy);
  if (head.downgrade) {
    code = common::kDowngradeCode;
    const std::string text = common::downgrade_text(*head.downgrade);
    std::snprintf(error_buffer, sizeof error_buffer, "%s", text.c_str());
  }
  // The body is not read: a 2xx head whose body then breaks off or stalls is
  // an answer all the same, and the file is not sent again.
  if (code != CURLE_OK && !head.answered) {
    dev_log::error(kLogDbTarget, "{}send_single_gz_file error: {}{}{} ({})", kLogDbPrefix,
                   curl_easy_strerror(code), error_buffer[0] != '\0' ? ": " : "", error_buffer,
                   path.string());
    curl_easy_reset(easy);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  dev_log::info(kLogDbTarget, "{}send_single_gz_file response status: {}, url: {}", kLogDbPrefix,
                status,
                common::http_text::redact_url(effective != nullptr ? effective : url.c_str()));
  // The form and header list go away with this call: the handle must not keep them.
  curl_easy_reset(easy);
  return status >= 200 && status <= 299;
}

}  // namespace

std::shared_ptr<const common::TlsProfile> new_http_client(bool is_harmony_os,
                                                          std::string_view extra_roots_pem) {
  return common::tls_profile(is_harmony_os, extra_roots_pem, &report_profile_failure);
}

bool send_single_gz_file(const std::string& url, std::size_t position,
                         const std::filesystem::path& path, const LogUploadClient& client) {
  const auto profile = new_http_client(client.is_harmony_os, client.extra_roots_pem);
  const std::string field = std::to_string(position) + ".gz";
  const auto& waits = client.timings.retry_waits;
  for (std::size_t attempt_number = 0;; ++attempt_number) {
    if (attempt(url, field, path, *profile, client.timings)) return true;
    if (attempt_number >= waits.size()) break;
    std::this_thread::sleep_for(waits[attempt_number]);
  }
  dev_log::error(kLogDbTarget, "{}send_single_gz_file failed: {}", kLogDbPrefix, path.string());
  return false;
}

}  // namespace vlim::logging
