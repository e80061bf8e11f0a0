#include "engine/src/push/request_url_handle.h"

#include "common/http_text.h"

namespace vlim::request_url_handle {

std::string complete_request_url(std::string_view server, std::string_view path) {
  std::string url;
  if (!common::http_text::has_http_scheme(server)) url = "https://";
  url.append(server).append(path);
  return url;
}

}  // namespace vlim::request_url_handle
