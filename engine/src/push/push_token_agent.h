#pragma once
// The push-token report: the host's push tokens (one per push service) go to
// the statistics service, signed and AES-encrypted, whenever the list changes
// and again at each connection attempt until a report of the list succeeded.
// "global.kv" keeps, per app key and device, the list last set and whether
// its report succeeded. A report runs as a task nobody waits for; its outcome
// is logged and stored as that flag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;

namespace push_token_agent {

namespace asio = boost::asio;

inline constexpr std::string_view kPushTokenAgentLogTarget = "vlim::push::push_token_agent";
inline constexpr std::string_view kPushTokenPath = "/setandroidpushtoken.json";
// The Nonce header: drawn uniformly from 0 to this, inclusive.
inline constexpr std::uint32_t kMaxNonce = 1'000'000'000;

// One push token: the push service's kind as the host names it, and the token.
struct PushTokenInfo {
  std::string type;
  std::string token;
  bool operator==(const PushTokenInfo&) const = default;
};

// The list text: a compact JSON array of {"type":...,"token":...} in list
// order. None when a text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> serialize_push_token_info_vec(
    const std::vector<PushTokenInfo>& list);

// The list text as a record shows it: every token replaced by its length and
// hash prefix, the types kept. A text that is no such list is shown whole as
// length and hash prefix.
[[nodiscard]] std::string push_token_info_for_record(std::string_view list_text);

// The Signature header: lower-case hex SHA-1 of the app key with its
// characters in reverse order, then `nonce`, then `timestamp`. None when the
// app key is not valid UTF-8.
[[nodiscard]] std::optional<std::string> signature(std::string_view app_key, std::string_view nonce,
                                                   std::string_view timestamp);

// The 16-byte AES key (and IV) of one attempt: the first 8 bytes of the app
// key and the last 8 characters of the Timestamp text. None when either is
// shorter than 8.
[[nodiscard]] std::optional<std::string> report_key(std::string_view app_key,
                                                    std::string_view timestamp);

// AES-128-CBC with PKCS#7 padding, as Base64 without line breaks. None for a
// key or IV that is not 16 bytes, or when the cipher fails.
[[nodiscard]] std::optional<std::string> encrypt(std::string_view key, std::string_view iv,
                                                 std::string_view data);

// Decides whether `list_text` is to be reported: the stored list equal and
// its flag true gives false; otherwise a different list is stored and its
// flag removed, and the result is true. A store failure gives its error.
asio::awaitable<Result<bool>> update_push_token_info_and_result_cache_if_needed(
    EngineContext& engine, const std::string& list_text);

// A record's content for `list`: {"push_token": the list}, each token
// shown only by its length and hash prefix.
[[nodiscard]] std::string push_token_record_content(const std::vector<PushTokenInfo>& list);

// What the host's new list led to.
struct PushTokenPost {
  bool need_post = false;     // a report was due
  bool request_post = false;  // and it started
};

// The host's new list: stored, and reported on the engine's runtime when it
// needs a report and navigation data is in use (otherwise the next
// connection attempt reports it). Records "P-set_push_token_info-T" before
// the decision and "P-set_push_token_info-S" (both flags and the outcome)
// after it, under a trace id of their own. JsonParserFailed when the list
// cannot be written, a store failure as its error; neither flag is set then.
asio::awaitable<Result<PushTokenPost>> set_push_token_info_vec(
    std::shared_ptr<EngineContext> engine, std::vector<PushTokenInfo> list);

// At a connection attempt: reports the stored list unless its report
// succeeded. Gives whether a report started.
asio::awaitable<bool> post_push_token_info_if_needed(std::shared_ptr<EngineContext> engine);

// Starts the report of `list_text` on `ex` and returns at once; the task
// keeps `engine`.
void handle_report_push_token_info_on_child_thread(const asio::any_io_executor& ex,
                                                   std::shared_ptr<EngineContext> engine,
                                                   std::string list_text);

// The report itself, as the task runs it: records "P-post_push_token_info-T",
// up to three attempts, the flag of `list_text` (written only while it is
// still the stored list), then "P-post_push_token_info-R".
asio::awaitable<Result<void>> report_push_token_info(std::shared_ptr<EngineContext> engine,
                                                     std::string list_text);

}  // namespace push_token_agent
}  // namespace vlim
