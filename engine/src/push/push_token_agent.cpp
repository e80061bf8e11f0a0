/*
 * Stores the host's push-token list and reports it, signed and encrypted, to the statistics
 * service. A new list enters through set_push_token_info_vec, which turns it into the list text,
 * compares that with the stored text and may spawn a report; post_push_token_info_if_needed starts
 * one from the stored text instead. Both lead to report_push_token_info, which runs the attempts
 * and writes the success flag. The stored text and its flag, kept per app key and device id, are
 * the shared state: a changed text must lose the old flag before it counts as waiting. Tokens go
 * into log records as fingerprints.
 */
#include "engine/src/push/push_token_agent.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <random>
#include <source_location>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/base64.h"
#include "common/http_text.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/md5_hex.h"
#include "common/utf8.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/push/report_rules.h"
#include "engine/src/push/request_url_handle.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/error_record.h"
#include "logger/src/log/logger.h"

namespace vlim::push_token_agent {
namespace {

// Also the key length of AES-128, so encrypt checks both key and IV against it.
constexpr std::size_t kAesBlock = 16;
// report_key joins two halves of this size, which gives exactly the 16 bytes that encrypt demands.
constexpr std::size_t kKeyHalf = 8;

const report::ReportRules kPushTokenRules{
    .target = kPushTokenAgentLogTarget,
    .failed = "report push token failed",
    .retrying = "report push token failed",
    .bad_status = EngineError::HttpReqFailed,
    .bad_code = EngineError::HttpReqFailed,
};

std::uint32_t draw_nonce() {
  // One generator per thread, because mt19937 has no locking and reports may run on several
  // threads. It is seeded once, at the thread's first draw.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>{0, kMaxNonce}(gen);
}

// `text`, valid UTF-8, with its characters in reverse order.
std::string reverse_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t end = text.size();
  while (end > 0) {
    // Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a character moves
    // as a unit. For "aé", bytes 61 C3 A9, the first round steps from A9 to C3 and appends C3 A9,
    // the second appends 61, giving "éa".
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    out.append(text.substr(start, end - start));
    end = start;
  }
  return out;
}

// The document that is encrypted, for one attempt.
std::string report_document(std::string_view device_id, const EngineBuilderParam& param,
                            const common::json::Value& token_list) {
  nlohmann::ordered_json doc;
  doc["deviceId"] = device_id;
  doc["osVersion"] = param.device_model;
  doc["sdkVersion"] = param.sdk_version;
  doc["packageName"] = param.package_name;
  doc["os"] = param.device_manufacturer;
  // Inserted as a JSON array, not as a quoted string; this is why the caller parses the list text
  // first.
  doc["tokenList"] = common::json::to_ordered_json(token_list);
  return common::json::dump(doc);
}

// One attempt, with its own nonce, timestamp, signature and key. Failures before the request
// (parsing, signing, key, encryption) all come back as JsonParserFailed, and the retry loop
// repeats them like network failures.
asio::awaitable<Result<void>> request_report_push_token_info(EngineContext& engine,
                                                             const HttpClient& client,
                                                             const std::string& device_id,
                                                             const std::string& list_text) {
  constexpr auto kTarget = kPushTokenAgentLogTarget;
  const auto list = common::json::parse(list_text);
  if (!list) co_return std::unexpected(record_error(kTarget, EngineError::JsonParserFailed));
  const EngineBuilderParam& param = engine.engine_config().builder_param;
  const std::string nonce = std::to_string(draw_nonce());
  // This one text goes into the signature, the key and the Timestamp header. Reading the clock
  // separately for each could give different milliseconds, and the header would no longer match
  // the key and signature made from it.
  const std::string timestamp = std::to_string(engine.env().clock().now_ms());
  const auto signed_with = signature(param.app_key, nonce, timestamp);
  const auto key = report_key(param.app_key, timestamp);
  // Empty for an app key that is not valid UTF-8 (signature) or is shorter than 8 bytes
  // (report_key).
  if (!signed_with || !key) {
    co_return std::unexpected(record_error(kTarget, EngineError::JsonParserFailed));
  }
  auto body = encrypt(*key, *key, report_document(device_id, param, *list));
  if (!body) co_return std::unexpected(record_error(kTarget, EngineError::JsonParserFailed));
  HeaderMap headers{
      {"App-Key", param.app_key},
      {"Nonce", nonce},
      {"Timestamp", timestamp},
      {"Signature", std::move(*signed_with)},
      {"User-Agent", std::string(report::kUserAgent)},
      {"Content-Type", std::string(report::kFormContentType)},
  };
  const std::string server = co_await engine.engine_config().get_statistic_server(engine.env());
  // No server names no host (see the device report).
  if (server.empty()) {
    co_return report::judge_answer(kPushTokenRules, std::unexpected(HttpError::RequestFailed));
  }
  auto answer =
      co_await client.post(request_url_handle::complete_request_url(server, kPushTokenPath),
                           std::move(headers), std::move(*body));
  // Recorded before the answer is judged, so a refused answer appears here too. A request that got
  // no answer has nothing to show and is recorded by judge_answer alone.
  if (answer) {
    log_fields(engine, LogLevel::Debug, "P-retry_request_report_push_token_info-S", "code|msg",
               {unsigned{answer->status}, report::cut_for_record(answer->text)});
  }
  co_return report::judge_answer(kPushTokenRules, answer);
}

}  // namespace

// This text is also what the stored list is compared with, byte for byte. Entry order and member
// order therefore matter: the same tokens in another order count as a changed list.
std::optional<std::string> serialize_push_token_info_vec(const std::vector<PushTokenInfo>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& info : list) {
    nlohmann::ordered_json entry;
    entry["type"] = info.type;
    entry["token"] = info.token;
    array.push_back(std::move(entry));
  }
  auto text = common::json::dump_exact(array);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string push_token_info_for_record(std::string_view list_text) {
  const auto list = common::json::parse(list_text);
  const common::json::Array* entries = list ? list->as_array() : nullptr;
  if (entries == nullptr) return common::secret_fingerprint(list_text);
  auto shown = nlohmann::ordered_json::array();
  for (const auto& entry : *entries) {
    const auto* object = entry.as_object();
    // One entry that is no object discards what was collected so far and masks the whole text,
    // since an unknown shape gives no hint where a token may be.
    if (object == nullptr) return common::secret_fingerprint(list_text);
    nlohmann::ordered_json item;
    for (const auto& member : object->members) {
      const std::string* text = member.value.as_string();
      // Readable only as a string named "type"; a "type" holding a number or an object is masked
      // like the rest.
      if (member.key == "type" && text != nullptr) {
        item[member.key] = *text;
      } else {
        // Anything else may be a token, or hold one.
        item[member.key] = common::secret_fingerprint(
            text != nullptr ? *text : common::json::to_text(member.value));
      }
    }
    shown.push_back(std::move(item));
  }
  return common::json::dump(shown);
}

std::optional<std::string> signature(std::string_view app_key, std::string_view nonce,
                                     std::string_view timestamp) {
  // reverse_characters relies on valid UTF-8 to find the character borders, so the check has to
  // come first.
  if (!common::utf8::is_valid(app_key)) return std::nullopt;
  // Only the app key is reversed: key "ab1", nonce "7" and timestamp "1000" are hashed as
  // "1ba71000".
  return common::sha1_hex({reverse_characters(app_key), nonce, timestamp});
}

std::optional<std::string> report_key(std::string_view app_key, std::string_view timestamp) {
  if (app_key.size() < kKeyHalf || timestamp.size() < kKeyHalf) return std::nullopt;
  // App key "abcdefghij" and timestamp "1700000000123" give "abcdefgh" + "00000123". The end of
  // the timestamp is used because it changes from one attempt to the next, while the leading
  // digits hardly move.
  std::string key(app_key.substr(0, kKeyHalf));
  key.append(timestamp.substr(timestamp.size() - kKeyHalf));
  return key;
}

std::optional<std::string> encrypt(std::string_view key, std::string_view iv,
                                   std::string_view data) {
  if (key.size() != kAesBlock || iv.size() != kAesBlock) return std::nullopt;
  // OpenSSL takes the length as an int. Leaving one block spare keeps the padded length within
  // that range as well.
  if (data.size() > static_cast<std::size_t>(INT32_MAX) - kAesBlock) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_bytes, iv_bytes) != 1) {
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes, so one extra block is always enough: 16 bytes of data become 32,
  // and 5 bytes become 16 in a buffer of 21.
  std::string cipher(data.size() + kAesBlock, '\0');
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &last) != 1) {
    return std::nullopt;
  }
  // Cuts the unused tail before encoding; otherwise zero bytes would follow the ciphertext in the
  // Base64 text.
  cipher.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return common::base64::encode(cipher);
}

asio::awaitable<Result<bool>> update_push_token_info_and_result_cache_if_needed(
    EngineContext& engine, const std::string& list_text) {
  auto store = engine.global_store();
  if (!store) co_return std::unexpected(store.error());
  const std::string& app_key = engine.engine_config().builder_param.app_key;
  const std::string device_id = co_await engine.engine_config().get_device_id();
  const auto stored = co_await store->get_report_cache_push_token(app_key, device_id);
  // With no stored list the comparison is false, so a first list takes the path of a changed one.
  if (stored == list_text) {
    const auto reported = co_await store->get_report_cache_push_token_result(app_key, device_id);
    // A missing flag counts like false: the list was set, but no success is known, so setting the
    // same list again makes it due.
    co_return reported != true;
  }
  if (auto set = co_await store->set_report_cache_push_token(app_key, device_id, list_text); !set) {
    co_return std::unexpected(set.error());
  }
  // The flag still describes the former list. Left at true, it would make
  // post_push_token_info_if_needed skip the new one.
  if (auto removed = co_await store->remove_report_cache_push_token_result(app_key, device_id);
      !removed) {
    co_return std::unexpected(removed.error());
  }
  co_return true;
}

std::string push_token_record_content(const std::vector<PushTokenInfo>& list) {
  auto shown = nlohmann::ordered_json::array();
  for (const auto& info : list) {
    nlohmann::ordered_json item;
    item["type"] = info.type;
    item["token"] = common::secret_fingerprint(info.token);
    shown.push_back(std::move(item));
  }
  nlohmann::ordered_json content;
  content["push_token"] = std::move(shown);
  return common::json::dump(content);
}

asio::awaitable<Result<PushTokenPost>> set_push_token_info_vec(
    std::shared_ptr<EngineContext> engine, std::vector<PushTokenInfo> list) {
  const auto trace = static_cast<std::int64_t>(logging::Logger::generate_trace_id());
  engine->logger->info("P-set_push_token_info-T", push_token_record_content(list), trace,
                       logging::log_location(std::source_location::current()));
  PushTokenPost post;
  // Starts as success. The branches below replace it on failure, and a list that is not due passes
  // through them all, leaving both flags false.
  Result<void> outcome;
  if (auto text = serialize_push_token_info_vec(list); !text) {
    outcome =
        std::unexpected(record_error(kPushTokenAgentLogTarget, EngineError::JsonParserFailed));
  } else if (auto due = co_await update_push_token_info_and_result_cache_if_needed(*engine, *text);
             !due) {
    outcome = std::unexpected(due.error());
  } else if (*due) {
    post.need_post = true;
    // Without navigation data nothing is spawned, but the list is already stored without a flag,
    // which is the state post_push_token_info_if_needed picks up.
    if (co_await engine->env().get_navi_data()) {
      // A report outlives this call: it runs on the runtime, never on the
      // caller's executor (the engine's job thread).
      const auto runtime = engine->runtime();
      // `engine` is copied here, not moved, because the closing record still needs it.
      handle_report_push_token_info_on_child_thread(
          runtime ? *runtime : co_await asio::this_coro::executor, engine, std::move(*text));
      post.request_post = true;
    }
  }
  log_fields(*engine, LogLevel::Info, "P-set_push_token_info-S", "need_post|request_post|status",
             {post.need_post, post.request_post,
              outcome ? EngineError(EngineError::Success).name() : outcome.error().name()},
             trace);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return post;
}

asio::awaitable<bool> post_push_token_info_if_needed(std::shared_ptr<EngineContext> engine) {
  auto store = engine->global_store();
  if (!store) co_return false;
  const std::string& app_key = engine->engine_config().builder_param.app_key;
  const std::string device_id = co_await engine->engine_config().get_device_id();
  // Just a stored true stops the report; a missing flag or a false one goes on to the list.
  if (co_await store->get_report_cache_push_token_result(app_key, device_id) == true) {
    co_return false;
  }
  auto text = co_await store->get_report_cache_push_token(app_key, device_id);
  // No list was ever stored for this app key and device, so there is nothing to report.
  if (!text) co_return false;
  handle_report_push_token_info_on_child_thread(co_await asio::this_coro::executor,
                                                std::move(engine), std::move(*text));
  co_return true;
}

void handle_report_push_token_info_on_child_thread(const asio::any_io_executor& ex,
                                                   std::shared_ptr<EngineContext> engine,
                                                   std::string list_text) {
  spawn(ex, report_push_token_info(std::move(engine), std::move(list_text)),
        "report push token info");
}

asio::awaitable<Result<void>> report_push_token_info(std::shared_ptr<EngineContext> engine,
                                                     std::string list_text) {
  const auto trace = static_cast<std::int64_t>(logging::Logger::generate_trace_id());
  const EngineConfig& config = engine->engine_config();
  const std::string server = co_await config.get_statistic_server(engine->env());
  log_fields(*engine, LogLevel::Info, "P-post_push_token_info-T", "post_url|push_token_info",
             {common::http_text::redact_url(server), push_token_info_for_record(list_text)}, trace);
  const std::string device_id = co_await config.get_device_id();

  const HttpClient client = HttpClient::for_engine(config, engine->timeouts.http_report);
  EngineContext& ctx = *engine;
  // The attempts borrow the client, device id and list text from this coroutine, which outlives
  // them by awaiting the loop. Nonce and timestamp are left to the attempt, so that a retry is
  // signed and encrypted anew.
  auto result = co_await report::retry_attempts(kPushTokenRules, [&]() {
    return request_report_push_token_info(ctx, client, device_id, list_text);
  });
  // Only while the reported list is still the stored one: a newer list's
  // flag belongs to that list's own report. A failed write is logged by the
  // store and changes nothing else.
  if (auto store = engine->global_store()) {
    (void)co_await store->set_report_cache_push_token_result_if_current(
        config.builder_param.app_key, device_id, list_text, result.has_value());
  }
  log_fields(*engine, LogLevel::Info, "P-post_push_token_info-R", "post_status",
             {result ? std::string_view("Success") : result.error().name()}, trace);
  co_return result;
}

}  // namespace vlim::push_token_agent
