#pragma once
// The address of a request to the statistics service, from the server text
// the navigation answer or the configuration gives.

#include <string>
#include <string_view>

namespace vlim::request_url_handle {

// `server` followed by `path` when the server text starts with "http://" or
// "https://" in any letter case (kept as written); otherwise "https://", the
// server text and the path. No slash is added or removed, so a server text
// that ends in "/" meets a path that starts with one.
[[nodiscard]] std::string complete_request_url(std::string_view server, std::string_view path);

}  // namespace vlim::request_url_handle
