#pragma once
// Constants and address handling of the protocol socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlim {

// Protocol value of a server address that speaks TLS; every other value is
// plain TCP.
inline constexpr std::int64_t kTlsProtocol = 2;

// Packages the socket reader may queue for the package loop before it stops
// reading the socket.
inline constexpr std::size_t kPackageChannelCapacity = 32;

// Largest frame payload the socket reader accepts. The largest legitimate
// package, a full pull page of the largest contents, stays well below it; a
// frame that announces more ends the connection before anything is buffered,
// so one hostile length field cannot make the reader hold 256 MiB.
inline constexpr std::size_t kMaxLinkPayload = std::size_t{64} * 1024 * 1024;

// A server address text split into host and port: "host:port", or
// "[v6-address]:port".
struct SocketAddress {
  std::string host;         // without brackets
  std::uint16_t port = 0;   // 1 to 65535
  bool ip_literal = false;  // the host is an IPv4 or IPv6 address
};

// None when the text has no port, an empty host, or a port that is not a
// number from 1 to 65535.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The host part of an address text, also of one that cannot be connected to
// (no port, or a scheme in front): the text after any "://", up to the first
// "/", before the port; an IPv6 address without its brackets. An empty host
// when there is none; the port is left 0.
[[nodiscard]] SocketAddress host_part(std::string_view text);

// Whether `host` can name a TLS server: a DNS name (labels of letters,
// digits, '-' and '_', 1 to 63 bytes each, no label starting or ending with
// '-', at most 253 bytes, one trailing dot allowed) or an IP address.
[[nodiscard]] bool is_valid_server_name(const SocketAddress& address);

}  // namespace vlim
