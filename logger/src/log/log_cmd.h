#pragma once
// A server's request for the logs of a time window, as stored in the log
// database's log_cmd table until its upload has finished.

#include <cstdint>
#include <string>

namespace vlim::logging {

struct LogCmd {
  std::string log_id;       // primary key; names the command's upload folder
  std::int64_t start_time;  // first instant of the window, ms since the Unix epoch
  std::int64_t end_time;    // last instant of the window, inclusive
  std::string platform;
  std::string uri;  // address of the log service
  std::string user_id;
  std::string sdk_ver;
  std::string device_id;
  std::string device_info;

  // LogCmd { log_id: "…", start_time: 1, … } with every field in order.
  [[nodiscard]] std::string debug() const;

  bool operator==(const LogCmd&) const = default;
};

}  // namespace vlim::logging
