// The two downloads of the HTTP client: a whole file in one stream, and one
// ranged part of a file. Both run on the streamed GET; their files are
// opened once the head is in and written on the libcurl thread.

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "common/http_text.h"
#include "engine/src/network/http/curl_driver.h"
#include "engine/src/network/http/download/download_io.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/http_log.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

namespace {

namespace dev_log = common::dev_log;
using download_io::UniqueFd;

// What the head told, shared between the libcurl thread and the coroutine.
struct HeadSeen {
  std::atomic<bool> seen{false};
  std::atomic<std::uint64_t> declared{0};
  // A ranged answer that is not a range of the file asked for.
  std::atomic<bool> file_changed{false};
  // Refused: its body is in a content coding, not the file's own bytes.
  std::atomic<bool> coded{false};
  // A ranged request's answer taken as the whole current file.
  std::atomic<bool> whole{false};
};

// Held by the head choice and by the sink it makes: once the libcurl thread
// has let go of both, the file is written no more and the waiting side of
// the release hears it.
struct Released {};
using ReleaseHold = std::shared_ptr<OneShotSender<Released>>;

// The move of a first answer's file to its saved name as its body ends
// whole (FirstDownload::save_as), on the libcurl thread that wrote it, also
// while that thread serves other transfers: one rename in the folder it has
// just written the file into costs them less than the hand-over to the pool
// and back that the caller's move would take. A name that is taken leaves
// the file where it is, for the caller's move to find a free one.
class SaveAtEnd {
 public:
  SaveAtEnd() = default;
  SaveAtEnd(std::filesystem::path from, FirstDownload& files, std::shared_ptr<FirstHead> head)
      : from_(std::move(from)),
        to_(std::move(files.save_as)),
        on_saved_(std::move(files.on_saved)),
        head_(std::move(head)) {}

  // `single_block`: the body came in one block.
  void operator()(bool single_block) {
    if (to_.empty() || download_io::move_no_replace(from_.c_str(), to_.c_str()) != 0) {
      return;
    }
    head_->saved = true;
    if (single_block && on_saved_) on_saved_();
  }

 private:
  std::filesystem::path from_;
  std::filesystem::path to_;
  UniqueFunction<void()> on_saved_;
  std::shared_ptr<FirstHead> head_;
};

// The whole body into a file made for it. With a length known (`expected`
// not 0), the body is the file only at exactly that length: a byte past it,
// or an end before it (a close-delimited answer that the server or a proxy
// broke off), fails the transfer.
class FileSink final : public BodySink {
 public:
  FileSink(UniqueFd fd, ReleaseHold hold, std::uint64_t expected, SaveAtEnd save)
      : hold_(std::move(hold)), fd_(std::move(fd)), expected_(expected), save_(std::move(save)) {}
  Result<void> write(std::span<const char> block) override {
    if (expected_ != 0 && block.size() > expected_ - written_) {
      return std::unexpected(EngineError::HttpReqFailed);
    }
    if (!download_io::write_all(fd_.get(), block)) {
      return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    }
    written_ += block.size();
    ++blocks_;
    return {};
  }
  Result<void> finish() override {
    if (!fd_.close()) return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    if (expected_ != 0 && written_ != expected_) return std::unexpected(EngineError::HttpReqFailed);
    // Only a body of a declared length is known whole here.
    if (expected_ != 0) save_(blocks_ == 1);
    return {};
  }

 private:
  ReleaseHold hold_;  // declared first: let go only after the file is closed
  UniqueFd fd_;
  std::uint64_t expected_;
  std::uint64_t written_ = 0;
  std::uint64_t blocks_ = 0;
  SaveAtEnd save_;
};

// One part's bytes, each at its place in the part file.
class PartSink final : public BodySink {
 public:
  // `answer_left`: what the answer's Content-Range announces; `part_left`:
  // what the part lacks (at least `answer_left`).
  PartSink(UniqueFd fd, ReleaseHold hold, std::uint64_t offset, std::uint64_t answer_left,
           std::uint64_t part_left, SaveAtEnd save = {})
      : hold_(std::move(hold)),
        fd_(std::move(fd)),
        offset_(offset),
        answer_left_(answer_left),
        part_left_(part_left),
        save_(std::move(save)) {}
  Result<void> write(std::span<const char> block) override {
    if (block.size() > answer_left_) return std::unexpected(EngineError::HttpReqFailed);
    if (!download_io::pwrite_all(fd_.get(), block, offset_)) {
      return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    }
    offset_ += block.size();
    answer_left_ -= block.size();
    part_left_ -= block.size();
    ++blocks_;
    return {};
  }
  Result<void> finish() override {
    if (!fd_.close()) return std::unexpected(EngineError::InvalidArgumentFileStoragePath);
    // A body that stopped short of the part: its bytes are kept and counted,
    // the part fails and a later run goes on from there.
    if (part_left_ != 0) return std::unexpected(EngineError::HttpReqFailed);
    save_(blocks_ == 1);
    return {};
  }

 private:
  ReleaseHold hold_;  // declared first: let go only after the file is closed
  UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t answer_left_;
  std::uint64_t part_left_;
  std::uint64_t blocks_ = 0;
  SaveAtEnd save_;
};

// A decimal number that fills `text` exactly.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> length;  // none for "*"
};

// "bytes <first>-<last>/<length or *>".
std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = number(value.substr(0, dash));
  const auto last = number(value.substr(dash + 1, slash - dash - 1));
  const auto total = value.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  std::optional<std::uint64_t> length;
  if (total != "*") {
    length = number(total);
    if (!length || *last >= *length) return std::nullopt;
  }
  return ContentRange{*first, *last, length};
}

// True when a 206 does not prove that it carries bytes of the file `range`
// asks for: it gives another length, or not the same strong ETag (a server
// that ignores If-Range answers 206 whatever file it now has).
bool names_other_file(const DownloadRange& range, const AnswerHeaders& headers,
                      const ContentRange& answer) {
  if (range.file_size != 0 && answer.length && *answer.length != range.file_size) return true;
  return file_validator(headers) != range.validator;
}

// A download asks for the file's own bytes: an answer in a content coding
// all the same is refused before anything is written, since its bytes, and
// the length it declares, are the coded data's.
HeadChoice refuse_coded(HeadSeen& head) {
  head.coded.store(true);
  return HeadChoice::fail(EngineError::HttpReqFailed);
}

// The length a whole answer must have: its own Content-Length, else the
// one the server declared for the file earlier (`file_size`, 0 when none).
HeadChoice choose_single(std::uint16_t status, const AnswerHeaders& headers,
                         std::optional<std::uint64_t> declared, std::uint64_t file_size,
                         const std::filesystem::path& path, HeadSeen& head, const ReleaseHold& hold,
                         SaveAtEnd save = {}) {
  const std::uint64_t expected = declared.value_or(file_size);
  head.declared.store(expected);
  head.seen.store(true);
  if (status != 200) return HeadChoice::text();
  if (carries_content_coding(headers)) return refuse_coded(head);
  UniqueFd fd = download_io::open_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!fd) return HeadChoice::fail(EngineError::InvalidArgumentFileStoragePath);
  return HeadChoice::into(
      std::make_unique<FileSink>(std::move(fd), hold, expected, std::move(save)));
}

// The first answer of a download: stopped, into the part file or into the
// whole file, as FirstDownload says.
HeadChoice choose_first(std::uint16_t status, const AnswerHeaders& headers,
                        std::optional<std::uint64_t> declared, FirstDownload& files,
                        const std::shared_ptr<FirstHead>& shared, HeadSeen& head,
                        const ReleaseHold& hold) {
  FirstHead& first = *shared;
  // A coded answer is refused there, before it is put to any use.
  if (status != 200 || carries_content_coding(headers)) {
    return choose_single(status, headers, declared, 0, files.whole, head, hold);
  }
  first.length = declared.value_or(0);
  first.validator = file_validator(headers);
  first.version = FileVersion::of(headers);
  const std::string* coding = headers.first("Transfer-Encoding");
  first.unframed = !declared && (coding == nullptr || coding->find("chunked") == std::string::npos);
  const std::string* ranges = headers.first("Accept-Ranges");
  const bool ranged = first.length > 0 && !first.validator.empty() && ranges != nullptr &&
                      *ranges == "bytes" && !files.part.empty();
  if (!ranged) {
    first.use = FirstUse::Whole;
    return choose_single(status, headers, declared, 0, files.whole, head, hold,
                         SaveAtEnd(files.whole, files, shared));
  }
  head.declared.store(first.length);
  head.seen.store(true);
  if (first.length > files.split_above) {
    first.use = FirstUse::Parts;
    return HeadChoice::stop();
  }
  first.use = FirstUse::Part;
  UniqueFd fd =
      download_io::open_file(files.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!fd) return HeadChoice::fail(EngineError::InvalidArgumentFileStoragePath);
  return HeadChoice::into(std::make_unique<PartSink>(
      std::move(fd), hold, 0, first.length, first.length, SaveAtEnd(files.part, files, shared)));
}

HeadChoice choose_part(std::uint16_t status, const AnswerHeaders& headers,
                       std::optional<std::uint64_t> declared, const DownloadRange& range,
                       HeadSeen& head, const ReleaseHold& hold) {
  head.seen.store(true);
  const auto changed = [&head] {
    head.file_changed.store(true);
    return HeadChoice::fail(EngineError::HttpReqFailed);
  };
  // Asked with If-Range, a whole answer is the server's way of saying the
  // file is not the one the range belongs to; a 416 says the file is shorter
  // than the plan. The whole answer is the current file: one with an end of
  // its own is the download, taken by the first part that gets one.
  if (status == 200 && range.whole && !carries_content_coding(headers)) {
    const std::string* coding = headers.first("Transfer-Encoding");
    const bool framed =
        declared || (coding != nullptr && coding->find("chunked") != std::string::npos);
    int none = -1;
    if (framed && range.whole->taker.compare_exchange_strong(none, range.part)) {
      UniqueFd fd = download_io::open_file(range.whole->file.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
      if (!fd) return HeadChoice::fail(EngineError::InvalidArgumentFileStoragePath);
      range.whole->length.store(declared.value_or(0));
      head.whole.store(true);
      return HeadChoice::into(
          std::make_unique<FileSink>(std::move(fd), hold, declared.value_or(0), SaveAtEnd()));
    }
  }
  if (status == 200 || status == 416) return changed();
  if (status != 206) return HeadChoice::fail(EngineError::HttpReqFailed);
  if (carries_content_coding(headers)) return refuse_coded(head);
  const std::string* value = headers.first("Content-Range");
  const auto answer = value != nullptr ? parse_content_range(*value) : std::nullopt;
  if (answer && names_other_file(range, headers, *answer)) return changed();
  if (!answer || answer->first != range.first || answer->last > range.last) {
    return HeadChoice::fail(EngineError::HttpReqFailed);
  }
  const std::uint64_t announced = answer->last - answer->first + 1;
  if (declared && *declared != announced) return HeadChoice::fail(EngineError::HttpReqFailed);
  UniqueFd fd = download_io::open_file(range.file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (!fd) return HeadChoice::fail(EngineError::InvalidArgumentFileStoragePath);
  // Bytes past the recorded position may be from an older plan, or were never
  // recorded: cut them. A file shorter than the record cannot be resumed.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < range.file_offset ||
      ::ftruncate(fd.get(), static_cast<off_t>(range.file_offset)) != 0) {
    return HeadChoice::fail(EngineError::InvalidArgumentMediaLocalPath);
  }
  return HeadChoice::into(std::make_unique<PartSink>(std::move(fd), hold, range.file_offset,
                                                     announced, range.last - range.first + 1));
}

void warn_coded(std::string_view url) {
  dev_log::warn(kHttpClientLogTarget,
                "the answer is in a content coding, not the file's own bytes: refused, url = {}",
                common::http_text::redact_url(url));
}

// The error of a failed download; a body that broke off counts as a failed
// request. Records are written for conversions and file errors.
EngineError download_error(const StreamError& error, const HeadSeen& head, bool record_body) {
  if (const auto* http = std::get_if<HttpError>(&error)) {
    if (!head.seen.load()) return EngineError::from(*http);
    const EngineError converted = EngineError::from(HttpError::RequestFailed);
    return record_body ? record_error(kHttpClientLogTarget, converted) : converted;
  }
  const EngineError reason = std::get<EngineError>(error);
  if (reason == EngineError::InvalidArgumentFileStoragePath) {
    return record_error(kHttpClientLogTarget, reason);
  }
  return reason;
}

// The streamed GET of a download. When the caller is cancelled, it still
// waits until the libcurl thread has let go of the file (an abandoned
// transfer is released there a moment later), so that a stopped download
// writes nothing once it has ended and a new one may take its files over.
asio::awaitable<std::expected<StreamAnswer, StreamError>> stream_into_file(
    HttpClient client, std::string url, HeaderMap headers, OnHead on_head,
    UniqueFunction<void(std::uint64_t)> on_block, OneShotReceiver<Released> released) {
  std::exception_ptr stopped;
  try {
    co_return co_await client.get_stream(std::move(url), std::move(headers), std::move(on_head),
                                         std::move(on_block));
  } catch (...) {
    stopped = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  (void)co_await released.async_receive();
  std::rethrow_exception(stopped);
}

// Whole percentages of a single stream: 0 first, then only rises.
class SingleProgress {
 public:
  SingleProgress(UniqueFunction<void(std::uint8_t)> report, std::shared_ptr<HeadSeen> head)
      : report_(std::move(report)), head_(std::move(head)) {}

  void add(std::uint64_t block) {
    start();
    received_ += block;
    raise(download_io::percent_of(received_, head_->declared.load()));
  }
  void finish() {
    start();
    raise(100);
  }

 private:
  void start() {
    if (last_ >= 0) return;
    last_ = 0;
    if (report_) report_(0);
  }
  void raise(int percent) {
    if (percent <= last_) return;
    last_ = percent;
    if (report_) report_(static_cast<std::uint8_t>(percent));
  }

  UniqueFunction<void(std::uint8_t)> report_;
  std::shared_ptr<HeadSeen> head_;
  std::uint64_t received_ = 0;
  int last_ = -1;
};

// A streamed GET whose body goes where `choose` says, told as a single
// stream's percentages.
using ChooseHead =
    UniqueFunction<HeadChoice(std::uint16_t, const AnswerHeaders&, std::optional<std::uint64_t>,
                              HeadSeen&, const ReleaseHold&)>;

asio::awaitable<Result<void>> single_download(const HttpClient& client, std::string url,
                                              HeaderMap headers, ChooseHead choose,
                                              UniqueFunction<void(std::uint8_t)> progress,
                                              UniqueFunction<void(std::uint64_t)> told = {}) {
  ask_identity(headers);
  auto head = std::make_shared<HeadSeen>();
  auto counter = std::make_shared<SingleProgress>(std::move(progress), head);
  auto [released_tx, released_rx] = make_one_shot<Released>();
  OnHead on_head = [head, choose = std::move(choose),
                    hold = std::make_shared<OneShotSender<Released>>(std::move(released_tx))](
                       std::uint16_t status, const AnswerHeaders& headers,
                       std::optional<std::uint64_t> declared) mutable {
    return choose(status, headers, declared, *head, hold);
  };
  UniqueFunction<void(std::uint64_t)> on_block = [counter,
                                                  told = std::move(told)](std::uint64_t n) mutable {
    counter->add(n);
    if (told) told(n);
  };
  auto answer = co_await stream_into_file(client, url, std::move(headers), std::move(on_head),
                                          std::move(on_block), std::move(released_rx));
  if (head->coded.load()) warn_coded(url);
  if (!answer) co_return std::unexpected(download_error(answer.error(), *head, true));
  if (answer->status != 200) {
    http_detail::log_not_ok(url, answer->status, answer->text);
    co_return std::unexpected(EngineError::HttpReqFailed);
  }
  // Stopped at its head: nothing was fetched, nothing is told.
  if (!answer->body_complete) co_return Result<void>{};
  counter->finish();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> HttpClient::download_file(std::string url, HeaderMap headers,
                                                        std::filesystem::path path,
                                                        UniqueFunction<void(std::uint8_t)> progress,
                                                        std::uint64_t file_size) const {
  ChooseHead choose = [path = std::move(path), file_size](std::uint16_t status,
                                                          const AnswerHeaders& headers,
                                                          std::optional<std::uint64_t> declared,
                                                          HeadSeen& head, const ReleaseHold& hold) {
    return choose_single(status, headers, declared, file_size, path, head, hold);
  };
  return single_download(*this, std::move(url), std::move(headers), std::move(choose),
                         std::move(progress));
}

asio::awaitable<Result<void>> HttpClient::first_download(
    std::string url, HeaderMap headers, FirstDownload files, std::shared_ptr<FirstHead> first,
    UniqueFunction<void(std::uint8_t)> progress,
    UniqueFunction<void(std::uint64_t)> on_block) const {
  ChooseHead choose = [files = std::move(files), first = std::move(first)](
                          std::uint16_t status, const AnswerHeaders& headers,
                          std::optional<std::uint64_t> declared, HeadSeen& head,
                          const ReleaseHold& hold) mutable {
    return choose_first(status, headers, declared, files, first, head, hold);
  };
  return single_download(*this, std::move(url), std::move(headers), std::move(choose),
                         std::move(progress), std::move(on_block));
}

asio::awaitable<Result<RangeAnswer>> HttpClient::chunk_download_file(
    std::string url, HeaderMap headers, DownloadRange range,
    UniqueFunction<void(std::uint64_t)> on_block) const {
  // Bytes of one part are joined to the others' only when the server proves
  // they are of the same file.
  if (range.validator.empty()) co_return std::unexpected(EngineError::HttpReqFailed);
  auto head = std::make_shared<HeadSeen>();
  headers.insert_or_assign(
      "Range", "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
  headers.insert_or_assign("If-Range", range.validator);
  ask_identity(headers);
  auto [released_tx, released_rx] = make_one_shot<Released>();
  OnHead on_head = [head, range = std::move(range),
                    hold = std::make_shared<OneShotSender<Released>>(std::move(released_tx))](
                       std::uint16_t status, const AnswerHeaders& answer_headers,
                       std::optional<std::uint64_t> declared) {
    return choose_part(status, answer_headers, declared, range, *head, hold);
  };
  auto answer = co_await stream_into_file(*this, url, std::move(headers), std::move(on_head),
                                          std::move(on_block), std::move(released_rx));
  if (head->file_changed.load()) co_return RangeAnswer::FileChanged;
  if (head->coded.load()) warn_coded(url);
  if (!answer) co_return std::unexpected(download_error(answer.error(), *head, false));
  if (head->whole.load()) {
    if (answer->status != 200 || !answer->body_complete) {
      co_return std::unexpected(EngineError::HttpReqFailed);
    }
    co_return RangeAnswer::Whole;
  }
  // The head choice let only a 206 through to the file.
  if (answer->status != 206) co_return std::unexpected(EngineError::HttpReqFailed);
  co_return RangeAnswer::Served;
}

}  // namespace vlim
