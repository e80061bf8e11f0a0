/*
 * Writes the developer error record for an HTTP answer with an unwanted status, passing the URL
 * through redact_url and the text through recorded.
 */
#include "engine/src/network/http/http_log.h"

#include "common/dev_log.h"
#include "common/http_text.h"
#include "common/utf8.h"
#include "engine/src/network/http/http_client.h"

namespace vlim::http_detail {

namespace dev_log = common::dev_log;
namespace http_text = common::http_text;

std::string_view recorded(std::string_view text) {
  if (text.size() <= kMaxRecordedText) return text;
  const auto head = text.substr(0, kMaxRecordedText);
  // The byte limit can fall inside a multi-byte character, so its leading bytes are dropped too.
  // The view still points into the caller's buffer.
  return head.substr(0, common::utf8::valid_prefix(head));
}

void log_not_ok(std::string_view url, std::uint16_t status, std::string_view text) {
  if (!dev_log::enabled()) return;
  std::string_view phrase = http_text::reason_phrase(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  dev_log::error(kHttpClientLogTarget,
                 "http response is not 200(OK), url: {}, code = {} {}, text = {}",
                 http_text::redact_url(url), status, phrase, recorded(text));
}

}  // namespace vlim::http_detail
