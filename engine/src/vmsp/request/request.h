#pragma once
// The operation an outbound query or publish carries: it supplies the body of
// the package and, once the request layer exists, receives the answer.

#include <cstdint>
#include <vector>

namespace vlim {

class Request {
 public:
  virtual ~Request() = default;

  // The Protocol Buffers bytes of the request body, appended to the payload
  // when the package is written.
  [[nodiscard]] virtual std::vector<std::uint8_t> get_pb_data() const = 0;
};

}  // namespace vlim
