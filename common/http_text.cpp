/*
 * Checks and rewrites HTTP text byte by byte, without locale or shared state. The header checks
 * and the scheme test only answer yes or no, while the URL and form functions build new strings.
 * Both encoders run through escape_bytes and differ only in the bytes they pick; since both pick
 * "%", percent_decode restores the input of either.
 */
#include "common/http_text.h"

namespace vlim::common::http_text {

namespace {

bool is_unreserved(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// `text` with every byte that `escaped` picks written as "%XX".
template <class Pick>
std::string escape_bytes(std::string_view text, Pick escaped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound only: each escaped byte takes three characters, so the string may still grow.
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 even for bytes from 0x80 up:
    // 0xE9 is written as "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (escaped(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// Written as explicit ASCII ranges and a list, so separators such as space, colon and quotes fail,
// as do all bytes from 0x80 up.
bool is_token_char(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool header_name_ok(std::string_view name) noexcept {
  // Without this test the loop would find nothing to refuse and accept an empty name.
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool names_equal(std::string_view a, std::string_view b) noexcept {
  // Also keeps b[i] in range below, as the loop runs over the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      // Only A to Z are folded, by the ASCII distance of 32 ('A' 65 to 'a' 97); other bytes must
      // match exactly.
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_http_scheme(std::string_view url) noexcept {
  const auto starts = [url](std::string_view scheme) {
    return url.size() >= scheme.size() && names_equal(url.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

// An empty value passes. Refusing CR and LF keeps a value from ending its line and starting
// another header.
bool header_value_ok(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out.append(url.substr(0, scheme_end + 3));
    rest = url.substr(scheme_end + 3);
  }
  // Whichever of the two comes first decides: in "/a#b?c" the "?" belongs to the fragment, so no
  // query is reported. With neither present, tail is npos and the substr below keeps everything.
  const auto tail = rest.find_first_of("?#");
  const bool has_query = tail != std::string_view::npos && rest[tail] == '?';
  rest = rest.substr(0, tail);
  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  // The last "@" ends the user information, so a password that itself holds "@" is dropped whole.
  // The search stays within the authority, which leaves an "@" in the path alone.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.append(authority);
  if (path_start != std::string_view::npos) out.append(rest.substr(path_start));
  if (has_query) out.append("?<redacted>");
  return out;
}

// Works on bytes, not characters: a space becomes "%20", and a two-byte UTF-8 letter becomes two
// escapes.
std::string percent_encode(std::string_view text) {
  return escape_bytes(text, [](unsigned char c) { return !is_unreserved(c); });
}

std::string encode_form_value(std::string_view text) {
  return escape_bytes(text, [](unsigned char c) {
    // "%" and "+" are picked so that literal ones are not read back as an escape or a space: "a+b
    // c" becomes "a%2Bb%20c".
    return c < 0x20 || c == 0x7F || c == '%' || c == '&' || c == '+' || c == '=' || c == '#' ||
           c == ' ';
  });
}

// One pass, with decoded bytes never read again: "%2541" gives "%41", not "A". Decoding twice
// would therefore change the meaning.
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow, so a "%" or "%4" at the end is copied as it stands.
    if (text[i] == '%' && text.size() - i >= 3) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>((high << 4) | low));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
        continue;
      }
    }
    // After a failed escape only the "%" is copied, and the next character is looked at afresh:
    // "%%41" gives "%A".
    out.push_back(text[i]);
  }
  return out;
}

// The views point at string literals, so callers may keep them without copying.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace vlim::common::http_text
