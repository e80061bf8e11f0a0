/*
 * Splits server address text into host and port, and checks whether a host can name a TLS server.
 * Both splitting functions strip IPv6 brackets and set ip_literal from inet_pton, and
 * is_valid_server_name relies on that flag instead of parsing the host again. The functions share
 * no state.
 */
#include "engine/src/network/socket/socket_def.h"

#include <arpa/inet.h>

#include <charconv>

#include "engine/src/vmsp/message/utils.h"

namespace vlim {

namespace {

bool is_ip(const std::string& host) {
  // Sixteen bytes fit an IPv6 address, the larger of the two results; only the return code is
  // used.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:443", close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port is "443".
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    if (!is_ip(out.host) || out.host.find(':') == std::string::npos) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // An IPv6 address must be written in brackets.
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (out.host.empty() || port.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "80x".
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(value);
  out.ip_literal = is_ip(out.host);
  return out;
}

SocketAddress host_part(std::string_view text) {
  SocketAddress out;
  out.host = get_host(text);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.ip_literal = is_ip(out.host);
  return out;
}

bool is_valid_server_name(const SocketAddress& address) {
  if (address.ip_literal) return true;
  std::string_view name = address.host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // With <=, the empty label after a final dot is still examined: "a.." loses one dot above, then
  // fails here at start 2.
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace vlim
