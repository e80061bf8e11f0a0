#include "engine/src/network/http/http_client.h"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "common/dev_log.h"
#include "common/http_text.h"
#include "common/tls_profile.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/answer_text.h"
#include "engine/src/network/http/curl_driver.h"
#include "engine/src/network/http/http_log.h"
#include "engine/src/network/http/submit_gate.h"
#include "engine/src/platform/race.h"

namespace vlim {

namespace {

namespace dev_log = common::dev_log;
namespace http_text = common::http_text;
using http_detail::CurlDriver;
using http_detail::CurlTransfer;
using http_detail::log_not_ok;
using http_detail::TransferOutcome;

bool headers_ok(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (!http_text::header_name_ok(name) || !http_text::header_value_ok(value)) return false;
  }
  return true;
}

bool has_header(const HeaderMap& headers, std::string_view name) {
  for (const auto& entry : headers) {
    if (http_text::names_equal(entry.first, name)) return true;
  }
  return false;
}

// Logs a request that got no answer and tells how it failed.
HttpError print_error(std::string_view url, CURLcode code, std::string_view detail) {
  const std::string shown = http_text::redact_url(url);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    dev_log::warn(kHttpClientLogTarget, "http request timeout, url = {}", shown);
    return HttpError::RequestTimeout;
  }
  if (detail.empty()) {
    dev_log::warn(kHttpClientLogTarget, "http request failed, url = {}, err = {}", shown,
                  curl_easy_strerror(code));
  } else {
    dev_log::warn(kHttpClientLogTarget, "http request failed, url = {}, err = {} ({})", shown,
                  curl_easy_strerror(code), detail);
  }
  return HttpError::RequestFailed;
}

HttpError print_error(std::string_view url, const TransferOutcome& outcome) {
  return print_error(url, outcome.code, outcome.error_detail);
}

// The answer's text, or "no response!" when its body could not be read.
std::string answer_text(const TransferOutcome& outcome) {
  if (!outcome.body_complete) return std::string(kNoResponseText);
  const std::string* type = outcome.headers.first("Content-Type");
  return decode_answer_text(outcome.body, type != nullptr ? *type : std::string_view());
}

std::expected<HttpAnswer, HttpError> unwrap_upload_resp(const TransferOutcome& outcome,
                                                        std::string_view url) {
  HttpAnswer answer{outcome.status, answer_text(outcome)};
  if (answer.status >= 200 && answer.status <= 299) return answer;
  log_not_ok(url, answer.status, answer.text);
  return std::unexpected(HttpError::RequestFailed);
}

bool etag_ok(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A header value a download may keep and send again.
bool keepable(const std::string* value) {
  return value != nullptr && !value->empty() && value->size() <= kMaxValidatorBytes &&
         etag_ok(*value) && value->find('\t') == std::string::npos;
}

std::expected<PartAnswer, HttpError> unwrap_part_upload_resp(const TransferOutcome& outcome,
                                                             std::string_view url) {
  const std::string* etag = outcome.headers.first("ETag");
  if (etag == nullptr || !etag_ok(*etag)) return std::unexpected(HttpError::RequestFailed);
  if (outcome.status >= 200 && outcome.status <= 299) return PartAnswer{outcome.status, *etag};
  log_not_ok(url, outcome.status, answer_text(outcome));
  return std::unexpected(HttpError::RequestFailed);
}

// A decimal number that fills `text` and fits in 64 bits.
std::optional<std::uint64_t> decimal_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Abandons the transfer on the libcurl thread unless it finished: when the
// awaiting coroutine is cancelled or its frame is destroyed.
class AbandonUnlessDone {
 public:
  AbandonUnlessDone(std::uint64_t id, SubmitGate* gate) : id_(id), gate_(gate) {}
  ~AbandonUnlessDone() {
    if (id_ == 0) return;
    if (gate_ != nullptr) {
      gate_->withdraw(id_);
    } else {
      CurlDriver::instance().cancel(id_);
    }
  }
  AbandonUnlessDone(const AbandonUnlessDone&) = delete;
  AbandonUnlessDone& operator=(const AbandonUnlessDone&) = delete;
  void done() { id_ = 0; }

 private:
  std::uint64_t id_;
  SubmitGate* gate_;
};

TransferOutcome failed_outcome(CURLcode code) {
  TransferOutcome outcome;
  outcome.code = code;
  return outcome;
}

// Runs a prepared transfer on the libcurl thread, sent there through `gate`
// when there is one. Progress counts reach `on_progress` on this
// coroutine's executor, all before the outcome.
asio::awaitable<TransferOutcome> perform(std::unique_ptr<CurlTransfer> transfer,
                                         UniqueFunction<void(std::uint64_t)> on_progress,
                                         std::shared_ptr<SubmitGate> gate = nullptr) {
  auto done = make_one_shot<TransferOutcome>();
  transfer->done = std::move(done.first);
  std::optional<ChanReceiver<std::uint64_t>> progress;
  if (on_progress) {
    auto channel = Chan<std::uint64_t>::unbounded();
    transfer->progress.emplace(std::move(channel.first));
    progress.emplace(std::move(channel.second));
  }
  if (!transfer->ok()) co_return failed_outcome(CURLE_OUT_OF_MEMORY);
  AbandonUnlessDone guard(transfer->id(), gate.get());
  if (gate) {
    gate->offer(std::move(transfer));
  } else {
    CurlDriver::instance().submit(std::move(transfer));
  }
  if (progress) {
    for (;;) {
      // Counts and the end that are in already are taken without a wait.
      auto count = co_await progress->receive();
      if (count) {
        on_progress(*count);
        continue;
      }
      if (count.error() == WaitError::Closed) break;
      throw_cancelled();
    }
  }
  auto outcome = done.second.try_receive();
  if (!outcome && outcome.error() == WaitError::Empty)
    outcome = co_await done.second.async_receive();
  if (!outcome) {
    if (outcome.error() == WaitError::Cancelled) throw_cancelled();
    guard.done();
    auto failed = failed_outcome(CURLE_FAILED_INIT);
    // Dropped by its gate, else the libcurl thread has stopped (the process
    // is ending).
    failed.not_sent = gate && gate->dropped();
    co_return failed;
  }
  guard.done();
  co_return std::move(*outcome);
}

enum class StatusRule : std::uint8_t {
  AnyStatus,  // post: every status is an answer
  Success,    // uploads: 200 to 299 only
};

asio::awaitable<std::expected<HttpAnswer, HttpError>> text_exchange(
    std::unique_ptr<CurlTransfer> transfer, std::string url, StatusRule rule,
    UniqueFunction<void(std::uint64_t)> on_sent) {
  if (!transfer) co_return std::unexpected(HttpError::RequestFailed);
  auto outcome = co_await perform(std::move(transfer), std::move(on_sent));
  if (!outcome.head_received) co_return std::unexpected(print_error(url, outcome));
  if (rule == StatusRule::Success) co_return unwrap_upload_resp(outcome, url);
  HttpAnswer answer{outcome.status, answer_text(outcome)};
  if (answer.status != 200) log_not_ok(url, answer.status, answer.text);
  co_return answer;
}

asio::awaitable<std::expected<PartAnswer, HttpError>> part_exchange(
    std::unique_ptr<CurlTransfer> transfer, std::string url,
    UniqueFunction<void(std::uint64_t)> on_sent) {
  if (!transfer) co_return std::unexpected(HttpError::RequestFailed);
  auto outcome = co_await perform(std::move(transfer), std::move(on_sent));
  if (!outcome.head_received) co_return std::unexpected(print_error(url, outcome));
  co_return unwrap_part_upload_resp(outcome, url);
}

asio::awaitable<std::expected<StreamAnswer, StreamError>> stream_exchange(
    std::unique_ptr<CurlTransfer> transfer, std::string url,
    UniqueFunction<void(std::uint64_t)> on_block, std::shared_ptr<SubmitGate> gate) {
  if (!transfer) co_return std::unexpected(HttpError::RequestFailed);
  auto outcome = co_await perform(std::move(transfer), std::move(on_block), std::move(gate));
  // Held back on purpose: nothing to log.
  if (outcome.not_sent) co_return std::unexpected(EngineError::HttpReqFailed);
  if (outcome.failure) co_return std::unexpected(*outcome.failure);
  if (!outcome.head_received) co_return std::unexpected(print_error(url, outcome));
  // A download that breaks off is no answer; its cause is not logged, as
  // for any body that could not be read.
  if (outcome.to_sink && !outcome.body_complete)
    co_return std::unexpected(HttpError::RequestFailed);
  StreamAnswer answer;
  answer.status = outcome.status;
  answer.declared_length = outcome.declared_length;
  answer.body_complete = outcome.body_complete;
  answer.text = outcome.stopped ? std::string() : answer_text(outcome);
  answer.headers = std::move(outcome.headers);
  co_return answer;
}

}  // namespace

// What the request code needs of a client.
struct HttpClientAccess {
  // A transfer for `url` with the caller's headers and `own_lines` under the
  // client's profile and time-out; null when a header is refused, before
  // anything is made.
  static std::unique_ptr<CurlTransfer> prepare(const HttpClient& client, CurlTransfer::Mode mode,
                                               const std::string& url, const HeaderMap& headers,
                                               std::initializer_list<std::string_view> own_lines) {
    if (!headers_ok(headers)) return nullptr;
    auto transfer = std::make_unique<CurlTransfer>(mode);
    if (!transfer->ok()) return transfer;
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout_.count()));
    if (client.stall_limit_.count() > 0) transfer->set_stall_limit(client.stall_limit_);
    if (client.profile_->ca_blob() != nullptr) {
      common::set_trusted_roots(easy, *client.profile_);
      transfer->keep(client.profile_);
    }
    for (const auto& [name, value] : headers) transfer->add_header(name, value);
    for (const auto line : own_lines) {
      if (!line.empty()) transfer->add_header_line(std::string(line));
    }
    return transfer;
  }
};

namespace {

// Blocks of a streamed body: larger than libcurl's 16 KiB default, so a
// download makes fewer sink writes and progress counts.
constexpr long kStreamBufferBytes = 128 * 1024;

// Stores refuse a body without a length, and a "100 Continue" round trip only
// delays the upload: never ask for one.
constexpr std::string_view kNoExpect = "Expect:";
// Removes libcurl's default application/x-www-form-urlencoded from POST
// bodies whose caller set no content type.
constexpr std::string_view kNoContentType = "Content-Type:";

// Hands the header lines over; drops the transfer when libcurl cannot take
// them (out of memory), which fails the request without a record.
void apply_headers(std::unique_ptr<CurlTransfer>& transfer) {
  if (transfer && transfer->ok() && transfer->apply_headers() != CURLE_OK) transfer.reset();
}

// A body upload: PUT as libcurl's upload, any other method through the POST
// machinery under its own name. Null when the method or a header is refused.
std::unique_ptr<CurlTransfer> prepare_body_upload(const HttpClient& client,
                                                  const std::string& method, const std::string& url,
                                                  const HeaderMap& headers, UploadBody body) {
  if (!http_text::header_name_ok(method)) return nullptr;
  const bool put = method == "PUT";
  const bool typed = put || has_header(headers, "Content-Type");
  auto transfer =
      HttpClientAccess::prepare(client, CurlTransfer::Mode::Text, url, headers,
                                {kNoExpect, typed ? std::string_view() : kNoContentType});
  if (transfer && transfer->ok()) {
    CURL* easy = transfer->easy();
    const auto length = static_cast<curl_off_t>(body.length);
    transfer->set_upload(std::move(body));
    if (put) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, length);
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  apply_headers(transfer);
  return transfer;
}

// The file's length as an answer to a length request states it: a number,
// none (it states none in this form), or an error (it cannot be read).
using Stated = Result<std::optional<std::uint64_t>>;

Stated unusable_length(std::string_view url, std::string_view why) {
  dev_log::warn(kHttpClientLogTarget, "the file's length cannot be told, url = {}, {}",
                http_text::redact_url(url), why);
  return std::unexpected(EngineError::HttpReqFailed);
}

// A Content-Length the answer gives, read as a number.
Stated stated_content_length(const TransferOutcome& answer, std::string_view url) {
  const std::string* value = answer.headers.first("Content-Length");
  if (value == nullptr) return std::nullopt;
  const auto length = decimal_number(*value);
  if (!length) return unusable_length(url, "its Content-Length is not a number");
  return length;
}

// The total of a Content-Range ("bytes <first>-<last>/<total>", or "bytes
// */<total>" in a 416), "*" stating none.
Stated stated_range_total(const std::string& value, std::string_view url) {
  constexpr std::string_view kUnit = "bytes ";
  const auto slash = value.rfind('/');
  if (!value.starts_with(kUnit) || slash == std::string::npos) {
    return unusable_length(url, "its Content-Range cannot be read");
  }
  const std::string_view total = std::string_view(value).substr(slash + 1);
  if (total == "*") return std::nullopt;
  const auto length = decimal_number(total);
  if (!length) return unusable_length(url, "its Content-Range cannot be read");
  return length;
}

// What one answer of the length's states: `ranged`, the answer to "Range:
// bytes=0-0", else to a HEAD.
Stated stated_length(const TransferOutcome& answer, std::string_view url, bool ranged) {
  // A coded answer's Content-Length is that of the coded bytes.
  if (carries_content_coding(answer.headers)) {
    return unusable_length(url, "the answer is in a content coding");
  }
  if (answer.status == 200) return stated_content_length(answer, url);
  if (ranged && (answer.status == 206 || answer.status == 416)) {
    const std::string* range = answer.headers.first("Content-Range");
    if (range != nullptr) return stated_range_total(*range, url);
    // A 416 need not name the length; a 206 of one range always does.
    if (answer.status == 416) return std::nullopt;
    return unusable_length(url, "its 206 has no Content-Range");
  }
  log_not_ok(url, answer.status, {});
  return std::unexpected(EngineError::HttpReqFailed);
}

// The length the answer states, when it is of the version `of`: a length
// of another version proves nothing of the answer that was cut.
Stated stated_by(const TransferOutcome& answer, std::string_view url, bool ranged,
                 const FileVersion& of) {
  Stated stated = stated_length(answer, url, ranged);
  if (stated && *stated && !FileVersion::of(answer.headers).agrees_with(of)) {
    return unusable_length(url, "the answer is of another version of the file");
  }
  return stated;
}

// One request of the length's, stopped once its final head is in: the
// first byte when `ranged`, else a HEAD.
asio::awaitable<Stated> length_request(const HttpClient& client, const std::string& url,
                                       const HeaderMap& headers, bool ranged,
                                       const FileVersion& of) {
  // The answer's connection is of no further use: the body is not read.
  constexpr std::string_view kClose = "Connection: close";
  constexpr std::string_view kFirstByte = "Range: bytes=0-0";
  auto transfer = HttpClientAccess::prepare(client, CurlTransfer::Mode::StopAtHead, url, headers,
                                            {kClose, ranged ? kFirstByte : std::string_view()});
  if (transfer && transfer->ok()) {
    // The length is read here, never the body; libcurl would refuse a head
    // whose length it cannot read before this saw it.
    curl_easy_setopt(transfer->easy(), CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    if (!ranged) curl_easy_setopt(transfer->easy(), CURLOPT_NOBODY, 1L);
  }
  apply_headers(transfer);
  if (!transfer) co_return std::unexpected(EngineError::HttpReqFailed);
  const auto outcome = co_await perform(std::move(transfer), {});
  if (!outcome.head_received) {
    (void)print_error(url, outcome);
    co_return std::unexpected(EngineError::HttpReqFailed);
  }
  co_return stated_by(outcome, url, ranged, of);
}

asio::awaitable<Stated> ask_file_length(HttpClient client, std::string url, HeaderMap headers,
                                        FileVersion of) {
  ask_identity(headers);
  if (!headers_ok(headers)) co_return std::unexpected(EngineError::HttpReqFailed);
  auto stated = co_await length_request(client, url, headers, true, of);
  if (!stated || stated->has_value()) co_return stated;
  co_return co_await length_request(client, url, headers, false, of);
}

// Seconds since the Unix epoch of an IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), the form servers send; none for any other text.
std::optional<std::int64_t> imf_fixdate_seconds(std::string_view text) {
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  constexpr std::string_view kDays = "MonTueWedThuFriSatSun";
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const auto day_name = kDays.find(text.substr(0, 3));
  const auto month_at = kMonths.find(text.substr(8, 3));
  if (day_name == std::string_view::npos || day_name % 3 != 0 ||
      month_at == std::string_view::npos || month_at % 3 != 0) {
    return std::nullopt;
  }
  const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto day = digits(5, 2);
  const auto year = digits(12, 4);
  const auto hour = digits(17, 2);
  const auto minute = digits(20, 2);
  const auto second = digits(23, 2);
  if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  const int month = static_cast<int>(month_at / 3) + 1;
  const std::int64_t y = *year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// The digits of `text` as a number in `base` (digits, then letters of
// either case; no sign), when they are all of it and fit in 64 bits.
std::optional<std::uint64_t> number_in(std::string_view text, int base) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The length of the file an answer carries (or a range of): the total of
// its Content-Range, else its Content-Length; none when it gives neither.
std::optional<std::uint64_t> answer_file_length(const AnswerHeaders& headers) {
  if (const std::string* range = headers.first("Content-Range")) {
    const auto slash = range->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view total = std::string_view(*range).substr(slash + 1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
    if (total.empty() || ec != std::errc() || end != total.data() + total.size()) {
      return std::nullopt;
    }
    return value;
  }
  const std::string* length = headers.first("Content-Length");
  if (length == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
  if (length->empty() || ec != std::errc() || end != length->data() + length->size()) {
    return std::nullopt;
  }
  return value;
}

// What an answer tells of its file that a tag made of the file's metadata
// would spell: the second of its Last-Modified, and the file's length.
struct FileFacts {
  std::optional<std::uint64_t> seconds;
  std::optional<std::uint64_t> length;
};

// The bases servers spell such a tag's numbers in.
constexpr int kTagBases[] = {16, 10, 36};
// The units a tag may count the file's time in since the Unix epoch, as
// parts of a second.
constexpr std::uint64_t kTagTimeUnits[] = {1, 1'000, 1'000'000, 1'000'000'000};
// Windows counts a file's time in 100 ns ticks since 1601-01-01 (UTC)
// (FILETIME), as IIS spells it in its tags; the Unix epoch is this many
// seconds later.
constexpr std::uint64_t kFiletimeTicksPerSecond = 10'000'000;
constexpr std::uint64_t kFiletimeEpochSeconds = 11'644'473'600;
// A time is the date within a day of the answer's Last-Modified: a server
// may stamp its tag at another moment than the date (a second later, or
// hours off in another zone).
constexpr std::uint64_t kTagDateSlackSeconds = 86'400;
// Where the tag's length is checked against the answer's (or there is no
// date), any time from 2000-01-01 up to 2100-01-01 (UTC) is one too,
// whatever the Last-Modified says. A tag with nothing else to check it by
// needs the narrower window: among random 64-bit numbers one in six reads
// as nanoseconds of those years.
constexpr std::uint64_t kEarliestTagSecond = 946'684'800;
constexpr std::uint64_t kLatestTagSecond = 4'102'444'800;
// The digits of a 64-bit number in base 36.
constexpr std::size_t kMaxBase36Digits = 13;
// The numbers of a separated tag: the time, the length and an inode.
constexpr std::size_t kMaxTagNumbers = 3;

// `any_year`: a time of 2000 up to 2100 is the date too.
bool is_date_second(std::uint64_t second, const FileFacts& file, bool any_year) {
  if (any_year && second >= kEarliestTagSecond && second < kLatestTagSecond) return true;
  if (!file.seconds) return false;
  const std::uint64_t date = *file.seconds;
  return second <= date + kTagDateSlackSeconds && second + kTagDateSlackSeconds >= date;
}

bool is_filetime(std::uint64_t value, const FileFacts& file, bool any_year) {
  const std::uint64_t second = value / kFiletimeTicksPerSecond;
  return second >= kFiletimeEpochSeconds &&
         is_date_second(second - kFiletimeEpochSeconds, file, any_year);
}

bool is_file_time(std::uint64_t value, const FileFacts& file) {
  const bool any_year = file.length || !file.seconds;
  for (const std::uint64_t unit : kTagTimeUnits) {
    if (is_date_second(value / unit, file, any_year)) return true;
  }
  return is_filetime(value, file, any_year);
}

bool is_file_length(std::uint64_t value, const FileFacts& file) {
  return !file.length || value == *file.length;
}

bool is_tag_letter(char c) {
  const auto lower = static_cast<char>(c | 0x20);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
}

bool all_of(std::string_view text, int base) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [base](char c) {
    return (c >= '0' && c <= '9') ||
           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// IIS's default tag: "<hex FILETIME>:<change number>", the file's time and
// a count of the server's configuration changes; no length.
bool is_iis_tag(std::string_view tag, const FileFacts& file) {
  const auto colon = tag.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view time = tag.substr(0, colon);
  if (!all_of(time, 16) || !all_of(tag.substr(colon + 1), 10)) return false;
  const auto ticks = number_in(time, 16);
  // Its form is check enough: any year from 2000 up to 2100 is its date.
  return ticks && is_filetime(*ticks, file, true);
}

// True when the text of a tag (without its quotes) is made only of the
// file's metadata, as static servers tag a file by default: other bytes of
// the same length under the same date get the same tag, so it proves no
// more than the date. Its numbers are the runs of letters and digits: two
// or three, all in one base, one the time and one the length in any order,
// a third of any value (an inode); or one run, in base 36, the time
// followed by the length; or IIS's time and change number (is_iis_tag).
// Linear in the tag: at most three runs are read, each once per base.
bool spells_date_and_length(std::string_view tag, const AnswerHeaders& headers) {
  std::string_view runs[kMaxTagNumbers];
  std::size_t count = 0;
  for (std::size_t at = 0; at < tag.size();) {
    if (!is_tag_letter(tag[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < tag.size() && is_tag_letter(tag[end])) ++end;
    if (count == kMaxTagNumbers) return false;
    runs[count++] = tag.substr(at, end - at);
    at = end;
  }
  if (count == 0) return false;

  FileFacts file;
  file.length = answer_file_length(headers);
  // A date it cannot read, or one before 1970, is no date to compare with.
  if (const std::string* modified = headers.first("Last-Modified")) {
    const auto date = imf_fixdate_seconds(*modified);
    if (date && *date >= 0) file.seconds = static_cast<std::uint64_t>(*date);
  }
  // Its form alone says what it is, with a date or without.
  if (is_iis_tag(tag, file)) return true;
  // With neither, nothing in the answer is what the tag could spell, and
  // any short tag of letters and digits reads as some time and length.
  // Such an answer is never one a download keeps: a file of unknown length
  // comes whole, and a range (of an unknown total) carries the tag its
  // file's first answer was judged by.
  if (!file.seconds && !file.length) return false;

  if (count == 1) {
    const std::string_view run = runs[0];
    if (run.size() > 2 * kMaxBase36Digits) return false;
    for (std::size_t cut = 1; cut < run.size(); ++cut) {
      const auto time = number_in(run.substr(0, cut), 36);
      const auto length = number_in(run.substr(cut), 36);
      if (time && length && is_file_time(*time, file) && is_file_length(*length, file)) {
        return true;
      }
    }
    return false;
  }
  for (const int base : kTagBases) {
    std::uint64_t numbers[kMaxTagNumbers] = {};
    bool all = true;
    for (std::size_t i = 0; i < count && all; ++i) {
      const auto number = number_in(runs[i], base);
      all = number.has_value();
      numbers[i] = number.value_or(0);
    }
    if (!all) continue;
    for (std::size_t time = 0; time < count; ++time) {
      if (!is_file_time(numbers[time], file)) continue;
      for (std::size_t length = 0; length < count; ++length) {
        if (length != time && is_file_length(numbers[length], file)) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string file_validator(const AnswerHeaders& headers) {
  // Strong: a quoted tag ("W/" marks a weak one).
  const std::string* etag = headers.first("ETag");
  if (keepable(etag) && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"' &&
      etag->find('"', 1) == etag->size() - 1 &&
      !spells_date_and_length(std::string_view(*etag).substr(1, etag->size() - 2), headers)) {
    return *etag;
  }
  return {};
}

FileVersion FileVersion::of(const AnswerHeaders& headers) {
  FileVersion version;
  if (const std::string* etag = headers.first("ETag")) version.etag = *etag;
  if (const std::string* date = headers.first("Last-Modified")) version.last_modified = *date;
  return version;
}

bool FileVersion::agrees_with(const FileVersion& other) const {
  const auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  if (etag && other.etag && opaque(*etag) != opaque(*other.etag)) return false;
  return !last_modified || !other.last_modified || *last_modified == *other.last_modified;
}

bool carries_content_coding(const AnswerHeaders& headers) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  for (const auto& field : headers.fields) {
    if (!http_text::names_equal(field.name, "Content-Encoding")) continue;
    std::string_view codings = field.value;
    while (!codings.empty()) {
      const auto comma = codings.find(',');
      std::string_view coding = codings.substr(0, comma);
      codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
      while (!coding.empty() && is_blank(coding.front())) coding.remove_prefix(1);
      while (!coding.empty() && is_blank(coding.back())) coding.remove_suffix(1);
      if (!coding.empty() && !http_text::names_equal(coding, "identity")) return true;
    }
  }
  return false;
}

void ask_identity(HeaderMap& headers) {
  std::erase_if(headers, [](const auto& entry) {
    return http_text::names_equal(entry.first, "Accept-Encoding");
  });
  headers.emplace("Accept-Encoding", "identity");
}

const std::string* AnswerHeaders::first(std::string_view name) const noexcept {
  for (const auto& field : fields) {
    if (http_text::names_equal(field.name, name)) return &field.value;
  }
  return nullptr;
}

namespace {

void report_profile_failure(bool harmony, std::string_view error) {
  dev_log::error(kHttpClientLogTarget, "{}", common::tls_profile_failure_text(harmony, error));
}

}  // namespace

HttpClient HttpClient::new_(Platform platform, [[maybe_unused]] std::uint8_t cloud_type,
                            Millis timeout, std::string_view extra_roots_pem) {
  return HttpClient(common::tls_profile(platform == Platform::HarmonyOS, extra_roots_pem,
                                        &report_profile_failure),
                    timeout);
}

HttpClient HttpClient::for_engine(const EngineConfig& config, Millis timeout) {
  return new_(config.builder_param.platform, config.cloud_type, timeout, config.trusted_roots_pem);
}

asio::awaitable<std::expected<HttpAnswer, HttpError>> HttpClient::post(std::string url,
                                                                       HeaderMap headers,
                                                                       std::string body) const {
  const bool typed = has_header(headers, "Content-Type");
  auto transfer =
      HttpClientAccess::prepare(*this, CurlTransfer::Mode::Text, url, headers,
                                {kNoExpect, typed ? std::string_view() : kNoContentType});
  if (transfer && transfer->ok()) {
    CURL* easy = transfer->easy();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data());
  }
  apply_headers(transfer);
  return text_exchange(std::move(transfer), std::move(url), StatusRule::AnyStatus, {});
}

asio::awaitable<std::expected<HttpAnswer, HttpError>> HttpClient::upload_file_with_multipart(
    std::string method, std::string url, HeaderMap headers, MultipartForm form) const {
  auto on_sent = std::move(form.file.on_sent);
  std::unique_ptr<CurlTransfer> transfer;
  if (http_text::header_name_ok(method)) {
    transfer =
        HttpClientAccess::prepare(*this, CurlTransfer::Mode::Text, url, headers, {kNoExpect});
  }
  if (transfer && transfer->ok()) {
    if (method != "POST") curl_easy_setopt(transfer->easy(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (transfer->set_form(std::move(form)) != CURLE_OK) transfer.reset();
  }
  apply_headers(transfer);
  return text_exchange(std::move(transfer), std::move(url), StatusRule::Success,
                       std::move(on_sent));
}

asio::awaitable<std::expected<HttpAnswer, HttpError>> HttpClient::upload_file_with_body(
    std::string method, std::string url, HeaderMap headers, UploadBody body) const {
  auto on_sent = std::move(body.on_sent);
  auto transfer = prepare_body_upload(*this, method, url, headers, std::move(body));
  return text_exchange(std::move(transfer), std::move(url), StatusRule::Success,
                       std::move(on_sent));
}

asio::awaitable<std::expected<PartAnswer, HttpError>> HttpClient::upload_part_file_with_body(
    std::string method, std::string url, HeaderMap headers, UploadBody body) const {
  auto on_sent = std::move(body.on_sent);
  auto transfer = prepare_body_upload(*this, method, url, headers, std::move(body));
  return part_exchange(std::move(transfer), std::move(url), std::move(on_sent));
}

asio::awaitable<Result<std::optional<std::uint64_t>>> HttpClient::stated_file_length(
    std::string url, HeaderMap headers, FileVersion of) const {
  return ask_file_length(*this, std::move(url), std::move(headers), std::move(of));
}

asio::awaitable<std::expected<StreamAnswer, StreamError>> HttpClient::get_stream(
    std::string url, HeaderMap headers, OnHead on_head,
    UniqueFunction<void(std::uint64_t)> on_block) const {
  auto transfer = HttpClientAccess::prepare(*this, CurlTransfer::Mode::Stream, url, headers, {});
  if (transfer && transfer->ok()) {
    transfer->set_on_head(std::move(on_head));
    curl_easy_setopt(transfer->easy(), CURLOPT_BUFFERSIZE, kStreamBufferBytes);
  }
  apply_headers(transfer);
  return stream_exchange(std::move(transfer), std::move(url), std::move(on_block), gate_);
}

}  // namespace vlim
