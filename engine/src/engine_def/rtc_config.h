#pragma once
// Call settings taken from the navigation answer.

#include <string>

namespace vlim {

struct NaviData;

struct RtcConfig {
  std::string log_server;
  std::string data_center;
  std::string jwt_token;  // a credential: never log or store it in the clear
  bool open_gzip = false;
  std::string voip_call_info;

  // Takes the navigation data over; absent texts become empty, an absent
  // flag false.
  [[nodiscard]] static RtcConfig from(NaviData navi);

  bool operator==(const RtcConfig&) const = default;
};

}  // namespace vlim
