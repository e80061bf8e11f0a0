#pragma once
// Standard Base64 (alphabet with "+" and "/", padded with "="), written on
// one line without breaks.

#include <string>
#include <string_view>

namespace vlim::common {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace vlim::common
