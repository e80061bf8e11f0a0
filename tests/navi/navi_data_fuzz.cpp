// Feeds arbitrary bytes to both navigation readers. Whatever the answer reader
// accepts must keep its invariants and survive the cached form unchanged
// (apart from the call token, which is never cached).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/navi/navi_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vlim::NaviData;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)NaviData::from_json_str(text);
  auto navi = NaviData::from_navi_str(text);
  if (!navi) return 0;
  if (navi->upload_video_time_limit == 0) std::abort();
  if (navi->server_addr_vec != navi->origin_server_addr_vec) std::abort();
  const auto cached = navi->to_json_string();
  if (!cached) std::abort();
  auto back = NaviData::from_json_str(*cached);
  if (!back) std::abort();
  navi->jwt_token.reset();
  if (!(*back == *navi)) std::abort();
  return 0;
}
