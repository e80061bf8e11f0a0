/*
 * Moves the call settings out of navigation data taken by value, so a caller that still needs its
 * own must pass a copy.
 */
#include "engine/src/engine_def/rtc_config.h"

#include <utility>

#include "engine/src/navi/navi_data.h"

namespace vlim {

RtcConfig RtcConfig::from(NaviData navi) {
  RtcConfig config;
  config.log_server = std::move(navi.log_server).value_or("");
  config.data_center = std::move(navi.data_center).value_or("");
  config.jwt_token = std::move(navi.jwt_token).value_or("");
  config.open_gzip = navi.open_gzip.value_or(false);
  config.voip_call_info = std::move(navi.voip_call_info).value_or("");
  return config;
}

}  // namespace vlim
