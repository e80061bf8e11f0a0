#pragma once
// The engine's HTTP client: every HTTP exchange of the engine (navigation,
// reports, object-store uploads, media downloads) runs through it.
//
// An HttpClient is a small value made per operation: a shared handle to a TLS
// profile (the trusted roots) plus the time-out that each request made through
// it carries. The requests themselves run on one process-wide libcurl thread
// (network/http/curl_driver.h) whose multi handle is the one connection cache,
// so connections are reused across requests, operations and engines.
//
// Common rules of every operation:
// - Header names must be tokens and values may hold no control character but
//   tab (common/http_text.h). A refused header ends the operation before
//   anything is made or sent, and writes no record.
// - The client's time-out covers the whole exchange, reading of the body
//   included.
// - Only http and https, also on redirects (at most 10 are followed). A
//   redirect never leads from https to http: the request then fails as one
//   without an answer (RequestFailed, logged by print_error). An
//   Authorization header goes only to the original scheme, host and port.
// - TLS always verifies the chain and the host name.
// - Every body carries Content-Length; no "Expect: 100-continue" is sent.
// - Cancelling the awaiting coroutine (race, with_timeout) ends the operation
//   at once with boost::system::system_error(operation_aborted): the request
//   is abandoned on the libcurl thread, its connection is closed, and no
//   callback of the operation runs afterwards.
// - Log records show URLs through common::http_text::redact_url and answer
//   texts cut to kMaxRecordedText bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/platform.h"
#include "engine/src/network/http/http_error.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

struct EngineConfig;
namespace common {
class TlsProfile;
}

// Developer-log target of the client's records.
inline constexpr std::string_view kHttpClientLogTarget = "vlim::network::http::http_client";

// Longest answer body read as text; a longer one counts as a body that could
// not be read.
inline constexpr std::size_t kMaxAnswerText = 4u * 1024 * 1024;
// Longest piece of an answer text written into a log record.
inline constexpr std::size_t kMaxRecordedText = 1024;
// The text of an answer whose body could not be read.
inline constexpr std::string_view kNoResponseText = "no response!";

// Request headers, name to value. Names are matched by servers without case.
using HeaderMap = std::map<std::string, std::string>;

// One header of an answer. The value is kept as received: the blanks after
// ":" are skipped and nothing else is trimmed.
struct HeaderField {
  std::string name;
  std::string value;
};

// The headers of the final answer, in arrival order.
struct AnswerHeaders {
  std::vector<HeaderField> fields;

  // The first value under `name`, compared without case; null when absent.
  [[nodiscard]] const std::string* first(std::string_view name) const noexcept;
};

// (status, text) of an answer.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string text;
  bool operator==(const HttpAnswer&) const = default;
};

// (status, ETag) of a part upload; the ETag exactly as the server sent it.
struct PartAnswer {
  std::uint16_t status = 0;
  std::string etag;
  bool operator==(const PartAnswer&) const = default;
};

// The longest validator (a strong ETag) a download keeps.
inline constexpr std::size_t kMaxValidatorBytes = 256;

// What proves that the bytes of two answers of one URL are of the same
// file: the answer's strong ETag, exactly as sent; empty when it gives none
// in a usable form. A weak ETag or a Last-Modified date proves nothing of
// the bytes (a file replaced within the same second, or copied with its
// date kept, has the same date), so neither is a validator; nor is a strong
// tag made only of the file's metadata, which static servers give by
// default and which is the date in other letters:
// - two or three numbers (its runs of ASCII letters and digits, whatever
//   separates them), all in one base (hex, decimal or base 36): the time,
//   the length, in either order, and at most one more of any value (an
//   inode); or one run, in base 36, of the time followed by the length. The
//   length is the one the answer gives for the file (its Content-Range
//   total, else its Content-Length), any when it gives none;
// - IIS's "<hex time>:<decimal change number>", with no length.
// The time counts seconds, milliseconds, microseconds or nanoseconds since
// 1970, or 100 ns ticks since 1601 (Windows' FILETIME), and reads as a
// moment from 2000 up to 2100, or within a day of the answer's
// Last-Modified (an IMF-fixdate), whatever that date is: a server may
// stamp its tag a second or hours off its date. An answer that gives
// neither a date nor a length has nothing a tag could be checked against,
// and its tag is kept unless it is of IIS's form. Any other strong tag (of
// the bytes: an MD5 or SHA digest in hex or Base64, an object store's
// "<md5>-<parts>", an opaque tag) is taken as the server's word, and so is
// a tag that hashes the file's metadata into a number that reads as
// neither time nor length: it cannot be told from a digest of the bytes. A
// value longer than kMaxValidatorBytes, or holding a byte outside
// printable ASCII, is not used.
[[nodiscard]] std::string file_validator(const AnswerHeaders& headers);

// True when an answer carries a content coding other than identity
// (Content-Encoding, every field and every coding of its lists): its body is
// not the file's own bytes.
[[nodiscard]] bool carries_content_coding(const AnswerHeaders& headers);

// Makes `headers` ask for the file's own bytes: "Accept-Encoding: identity"
// in place of any Accept-Encoding of the caller's (names without case).
void ask_identity(HeaderMap& headers);

// A request body pulled from its source while the request is sent.
//
// libcurl sends a request again when the kept-alive connection it reused
// turns out to have been closed by the server before any answer (servers
// close idle connections whenever they like), and when a redirect asks for
// the body again. Such a resend needs the body from its first byte: a source
// that can start again (a file, bytes in memory) says so with `rewind`; a
// request whose source cannot fails instead (HttpError::RequestFailed, with
// libcurl's reason in the record).
struct UploadBody {
  // Sent as Content-Length. A source that ends before this many bytes fails
  // the request; bytes past it are never asked for.
  std::uint64_t length = 0;
  // Fills the front of `buf` and gives how many bytes it wrote (0 only when
  // the source has ended), or none on a read error, which fails the request.
  // Runs on the libcurl thread: it may read a file but must not wait for
  // anything else, nor call engine or host code.
  UniqueFunction<std::optional<std::size_t>(std::span<char> buf)> read;
  // Optional: puts the source back to its first byte, so that the next
  // `read` starts the body again; false (or an exception) when it cannot,
  // which fails the request. Runs on the libcurl thread under the rules of
  // `read`. Left empty, the body cannot be sent twice.
  UniqueFunction<bool()> rewind;
  // Optional: told the length of every piece handed to the connection, in
  // order. Each byte of the body is counted once: after a resend the bytes
  // sent before are not told again, so the counts rise steadily and add up
  // to `length` when the whole body went out. Runs on the awaiting
  // coroutine's executor; every call happens before the operation returns.
  UniqueFunction<void(std::uint64_t)> on_sent;
};

struct FormField {
  std::string name;
  std::string value;  // sent unchanged; may be empty
};

// A multipart/form-data body: text fields in order, then one streamed file
// part with no file name and no content type of its own. The form's total
// length is known, so it is sent with Content-Length. The form can be sent
// again exactly when `file` can (UploadBody::rewind); `file.on_sent` counts
// the file's bytes only.
struct MultipartForm {
  std::vector<FormField> fields;
  std::string file_field = "file";
  UploadBody file;
};

// Where a streamed GET's body goes. Runs on the libcurl thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // One block of the body, in order. An error ends the transfer and becomes
  // the operation's result.
  virtual Result<void> write(std::span<const char> block) = 0;
  // The whole body has arrived (close a file here). An error becomes the
  // operation's result.
  virtual Result<void> finish() { return {}; }
};

// What a streamed GET does with the body, decided once the final head is in.
class HeadChoice {
 public:
  enum class Kind : std::uint8_t { Text, Sink, Stop, Fail };

  // Read the body as text (at most `cap` bytes), as post() does.
  static HeadChoice text(std::size_t cap = kMaxAnswerText) {
    return HeadChoice(Kind::Text, cap, nullptr, EngineError::Success);
  }
  // Hand every block to `sink` on the libcurl thread.
  static HeadChoice into(std::unique_ptr<BodySink> sink) {
    return HeadChoice(Kind::Sink, 0, std::move(sink), EngineError::Success);
  }
  // End the exchange now; the answer comes back without its body.
  static HeadChoice stop() { return HeadChoice(Kind::Stop, 0, nullptr, EngineError::Success); }
  // End the exchange now and fail the operation with `reason`.
  static HeadChoice fail(EngineError reason) { return HeadChoice(Kind::Fail, 0, nullptr, reason); }

  Kind kind;
  std::size_t cap;
  std::unique_ptr<BodySink> sink;
  EngineError reason;

 private:
  HeadChoice(Kind k, std::size_t c, std::unique_ptr<BodySink> s, EngineError r)
      : kind(k), cap(c), sink(std::move(s)), reason(r) {}
};

// Runs on the libcurl thread once the final head has arrived: must not wait
// for anything, nor call engine or host code.
using OnHead = UniqueFunction<HeadChoice(std::uint16_t status, const AnswerHeaders& headers,
                                         std::optional<std::uint64_t> declared_length)>;

// The final answer of a streamed GET.
struct StreamAnswer {
  std::uint16_t status = 0;
  AnswerHeaders headers;
  std::optional<std::uint64_t> declared_length;  // Content-Length, when declared
  std::string text;            // HeadChoice::text: the decoded body, or "no response!"
  bool body_complete = false;  // the whole body arrived (false after stop())
};

// Where the parts of a ranged run may take a whole answer: the server's
// answer to an If-Range that is no longer its file's is the whole current
// file, which is the download, taken by the first part that gets one.
struct WholeAnswer {
  std::filesystem::path file;            // created new for it
  std::atomic<int> taker{-1};            // the part number that took one
  std::atomic<std::uint64_t> length{0};  // its declared length; 0: none (chunked)
};

// Remote bytes [first, last] of a ranged download, written into `file` from
// byte `file_offset` on, of the server file whose strong ETag is
// `validator` and whose length is `file_size` (not checked when 0); the
// part `part` of its plan. With `whole`, a whole answer may be taken there.
struct DownloadRange {
  std::filesystem::path file;
  std::uint64_t file_offset = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string validator;
  std::uint64_t file_size = 0;
  int part = 0;
  std::shared_ptr<WholeAnswer> whole;
};

// How a ranged GET was answered when it did not fail.
enum class RangeAnswer : std::uint8_t {
  Served,       // the range, of the file asked for
  FileChanged,  // not the range of that file: the server has another file now
  Whole,        // the server's whole current file, into DownloadRange::whole
};

// The version of the file an answer names: its ETag as sent (weak or
// strong) and its Last-Modified, when it gives them.
struct FileVersion {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  [[nodiscard]] static FileVersion of(const AnswerHeaders& headers);
  // False when both name their versions in a way that differs: tags by
  // their opaque text, a "W/" aside (weak comparison), dates as written.
  [[nodiscard]] bool agrees_with(const FileVersion& other) const;
};

// What the first answer of a download was used for (HttpClient::first_download).
enum class FirstUse : std::uint8_t {
  None,   // no 200 answer came
  Whole,  // the body went into the whole file: nothing proves its bytes to a later resume
  Part,   // the body went into the part file from byte 0: a strongly tagged file
          // that serves byte ranges, which a later start may resume
  Parts,  // stopped at its head: a strongly tagged ranged file longer than split_above
};

// Where the first answer of a download may go.
struct FirstDownload {
  std::filesystem::path whole;  // created new, as download_file's file
  std::filesystem::path part;   // created or emptied; empty: never a part
  std::uint64_t split_above = 0;
  // Not empty: a Whole or Part body that ends at exactly its declared length
  // is moved here on the libcurl thread as it ends (never over anything at
  // this name), which spares a small download a hand-over for its move.
  std::filesystem::path save_as;
  // Run on the libcurl thread just after that move when the body came in a
  // single block (no progress of it can have been recorded).
  UniqueFunction<void()> on_saved;
};

// What the first answer's head told, once it came: the use made of it, the
// declared length (0 when none), the file's validator (file_validator), and
// whether its body has no end of its own (neither a length nor chunks: it
// ends where its connection closes, so an answer cut there looks whole).
struct FirstHead {
  FirstUse use = FirstUse::None;
  std::uint64_t length = 0;
  std::string validator;
  FileVersion version;  // of a 200
  bool unframed = false;
  bool saved = false;  // the body is at FirstDownload::save_as
};

// Why a streamed GET failed: no answer (HttpError, logged by the client), or
// the reason that HeadChoice::fail or the sink gave (EngineError, not logged).
// A sink whose body breaks off fails with HttpError::RequestFailed, without a
// record.
using StreamError = std::variant<HttpError, EngineError>;

class SubmitGate;

class HttpClient {
 public:
  // A client on the TLS profile of the platform with `extra_roots_pem` (PEM
  // certificates the host trusts besides the system's). HarmonyOS adds the
  // device's certificate set. The cloud type does not change TLS: every
  // profile verifies. The profile is built on first use, once per process;
  // later calls only take a reference. Never fails.
  [[nodiscard]] static HttpClient new_(Platform platform, std::uint8_t cloud_type, Millis timeout,
                                       std::string_view extra_roots_pem = {});
  // The same with the platform, cloud type and extra roots of an engine.
  [[nodiscard]] static HttpClient for_engine(const EngineConfig& config, Millis timeout);

  [[nodiscard]] Millis timeout() const noexcept { return timeout_; }

  // The same client whose requests also end when no byte moves (none
  // received, none sent; connecting counts as none) for `limit`: a
  // time-out, as that of the client (a request with no head yet fails with
  // RequestTimeout, a body that stops is a body that broke off). 0: no such
  // limit (the default).
  [[nodiscard]] HttpClient with_stall_limit(Millis limit) const {
    HttpClient client = *this;
    client.stall_limit_ = limit;
    return client;
  }
  [[nodiscard]] Millis stall_limit() const noexcept { return stall_limit_; }

  // The same client whose streamed GET (get_stream and the downloads on it)
  // waits at `gate` to be sent; one such request per gate. One the gate
  // drops fails with HttpReqFailed, nothing logged.
  [[nodiscard]] HttpClient with_gate(std::shared_ptr<SubmitGate> gate) const {
    HttpClient client = *this;
    client.gate_ = std::move(gate);
    return client;
  }

  // POST `body` byte for byte, with only the caller's headers (no content
  // type of its own). Gives (status, text) for every status; any status but
  // 200 writes the error record "http response is not 200(OK), url: ...". A
  // body that cannot be read gives the text "no response!". Fails only with no
  // answer (logged, see print_error) or a refused header (not logged).
  asio::awaitable<std::expected<HttpAnswer, HttpError>> post(std::string url, HeaderMap headers,
                                                             std::string body) const;

  // Uploads: `method` is a token such as "POST" or "PUT". A status from 200
  // to 299 succeeds with (status, text); any other writes the record of post()
  // and fails with RequestFailed.
  asio::awaitable<std::expected<HttpAnswer, HttpError>> upload_file_with_multipart(
      std::string method, std::string url, HeaderMap headers, MultipartForm form) const;
  asio::awaitable<std::expected<HttpAnswer, HttpError>> upload_file_with_body(
      std::string method, std::string url, HeaderMap headers, UploadBody body) const;
  // One part of a multipart upload: (status, ETag). An answer without a
  // usable ETag (absent, or not printable ASCII and tabs) fails with
  // RequestFailed and no record, whatever its status.
  asio::awaitable<std::expected<PartAnswer, HttpError>> upload_part_file_with_body(
      std::string method, std::string url, HeaderMap headers, UploadBody body) const;

  // The length of the file behind `url` as the server states it, asked
  // without its body (ask_identity, "Connection: close"): a GET with
  // "Range: bytes=0-0" gives the total of its Content-Range (206, or 416
  // with "bytes */<length>") or the Content-Length of a 200 (a server that
  // serves no ranges); when that answer states none (a total of "*", a 416
  // or a 200 without it), a HEAD gives its Content-Length. None: the server
  // states the length in no form. A request without an answer (a stall and
  // a time-out included, logged as print_error), any other status (logged
  // as post()'s), an answer in a content coding or with a length that
  // cannot be read, and a refused header fail with HttpReqFailed. So does
  // an answer that states a length of another version than `of`: its ETag
  // differs (compared weakly) or its Last-Modified does, where both give
  // one.
  asio::awaitable<Result<std::optional<std::uint64_t>>> stated_file_length(
      std::string url, HeaderMap headers, FileVersion of = {}) const;

  // A GET whose body goes where `on_head` says. `on_block`, optional, is told
  // the length of every block the sink took, on the awaiting coroutine's
  // executor, all before the operation returns.
  asio::awaitable<std::expected<StreamAnswer, StreamError>> get_stream(
      std::string url, HeaderMap headers, OnHead on_head,
      UniqueFunction<void(std::uint64_t)> on_block = {}) const;

  // Downloads `url` into a new file at `path`, created with mode 0666 once a
  // 200 answer is in (an existing entry at `path`, a symbolic link included,
  // fails it with InvalidArgumentFileStoragePath). Any other status writes
  // the record of post() and fails with HttpReqFailed. The request asks for
  // the file's own bytes (ask_identity): a 200 that carries a content
  // coding all the same fails with HttpReqFailed before anything is made.
  // The answer is the file only at its length: its own Content-Length, else
  // `file_size` (what the server declared for the file before; 0 when it
  // declared nothing, and then any complete body is taken). A body that ends before that length
  // (also a close-delimited one cut off) or brings more fails with
  // HttpReqFailed. `progress` hears whole percentages of that length (100 at
  // the first block when none is known): 0 first, then only rises, 100 at
  // the end of a complete body. No answer: HttpReqTimeout or HttpReqFailed;
  // a body that breaks off: HttpReqFailed; a file that cannot be written:
  // InvalidArgumentFileStoragePath. Cancelled, it ends (with
  // operation_aborted) only once the file is written no more.
  asio::awaitable<Result<void>> download_file(std::string url, HeaderMap headers,
                                              std::filesystem::path path,
                                              UniqueFunction<void(std::uint8_t)> progress,
                                              std::uint64_t file_size = 0) const;

  // The first request of a download: a GET of the whole file whose answer
  // is used. A 200 that declares a length, serves byte ranges ("Accept-Ranges:
  // bytes") and carries a strong tag is a file that can go in parts: longer
  // than `files.split_above` it is stopped at its head (Parts; nothing is
  // written), else its body goes into `files.part` (Part). Any other 200 goes
  // into `files.whole` as download_file's does (Whole). A Part body must hold
  // exactly the declared length: a longer or shorter one fails with
  // HttpReqFailed once the bytes it brought are written. `head`, filled once
  // the head is in, may be read once this returns or throws; `on_block`,
  // optional, is told the length of every block once it is written, on the
  // awaiting coroutine's executor. Statuses, errors, progress and
  // cancellation as download_file's.
  asio::awaitable<Result<void>> first_download(
      std::string url, HeaderMap headers, FirstDownload files, std::shared_ptr<FirstHead> head,
      UniqueFunction<void(std::uint8_t)> progress,
      UniqueFunction<void(std::uint64_t)> on_block = {}) const;

  // Fetches one ranged part ("Range: bytes=<first>-<last>", "If-Range:
  // <validator>" and ask_identity's header added; a range without a
  // validator is refused with HttpReqFailed before anything is asked, since
  // nothing could prove its bytes are of the file the other parts are of).
  // An answer that is not a range of that file gives FileChanged before the
  // file is touched: a 200 (the server's answer to an If-Range that is not
  // its file's), a 416, or a 206 that does not carry the same strong ETag
  // or, in its Content-Range, gives another length than `file_size`. A 200
  // with its own end (a Content-Length, or chunks), in no content coding,
  // is instead taken whole into `range.whole` when given and no other part
  // took one: Whole once it has ended at its length (a body that breaks
  // off, or brings more than its Content-Length, fails with HttpReqFailed,
  // its file left for the caller to remove).
  // Otherwise only a 206 whose Content-Range starts at `first` and ends at
  // or before `last` (with a Content-Length that matches it, when one is
  // given), in no content coding, counts; anything else fails with
  // HttpReqFailed before the file is touched. The file is then opened
  // (created with mode 0666 when missing, never through a symbolic link),
  // cut to `file_offset` bytes (a file shorter than that fails with
  // InvalidArgumentMediaLocalPath), and each block is written at its place
  // on the libcurl thread; `on_block` is told each block's length once it is
  // written. A body that ends before `last`, or carries more bytes than its
  // Content-Range, fails with HttpReqFailed after the bytes it brought are
  // written. Cancelled, it ends (with operation_aborted) only once the file
  // is written no more.
  asio::awaitable<Result<RangeAnswer>> chunk_download_file(
      std::string url, HeaderMap headers, DownloadRange range,
      UniqueFunction<void(std::uint64_t)> on_block) const;

 private:
  friend struct HttpClientAccess;
  HttpClient(std::shared_ptr<const common::TlsProfile> profile, Millis timeout)
      : profile_(std::move(profile)), timeout_(timeout) {}

  std::shared_ptr<const common::TlsProfile> profile_;
  Millis timeout_;
  Millis stall_limit_{0};
  std::shared_ptr<SubmitGate> gate_;
};

}  // namespace vlim
