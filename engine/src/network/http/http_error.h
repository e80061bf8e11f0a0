#pragma once
// How one HTTP exchange failed. The client classifies a failed send by whether
// it timed out; callers convert it with EngineError::from.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace vlim {

enum class HttpError : std::uint8_t {
  RequestTimeout,  // the request timed out
  RequestFailed,   // any other failure to send the request or receive its answer
};

// Text and debug form: the bare variant name.
[[nodiscard]] constexpr std::string_view to_string(HttpError e) noexcept {
  switch (e) {
    case HttpError::RequestTimeout: return "RequestTimeout";
    case HttpError::RequestFailed: return "RequestFailed";
  }
  return "RequestFailed";
}

inline std::ostream& operator<<(std::ostream& os, HttpError e) {
  return os << to_string(e);
}

}  // namespace vlim
