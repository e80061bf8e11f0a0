#pragma once
// Options of one send. A send without options has no SendMessageOption.

#include <string>
#include <utility>
#include <vector>

namespace vlim {

struct SendMessageOption {
  std::vector<std::string> user_id_vec;  // directed to these users; empty for none
  bool voip_flag = false;                // post request: bit value 1 of voip_push
  bool middle_flag = false;              // never set through the C interface
  bool option_flag = false;              // post request: bit value 16 of msg_flag

  void set_user_id_vec(std::vector<std::string> ids) { user_id_vec = std::move(ids); }

  bool operator==(const SendMessageOption&) const = default;
};

}  // namespace vlim
