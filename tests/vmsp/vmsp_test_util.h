#pragma once
// Helpers shared by the link-protocol tests.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/vmsp/request/request.h"

namespace vlim::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes 4..11 of MD5, computed here rather than by the code under test.
inline Bytes md5_middle(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_md5(), nullptr);
  return Bytes(md + 4, md + 12);
}

// A request whose body is fixed and which ignores its answer.
class BodyRequest final : public Request {
 public:
  explicit BodyRequest(Bytes body) : body_(std::move(body)) {}
  // Its packages are made by hand, with their own topic and QoS.
  [[nodiscard]] std::string_view get_method() const override { return {}; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 0; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext>, EngineError, std::int64_t, std::vector<std::uint8_t>,
      std::optional<std::vector<std::uint8_t>>) override {
    co_return;
  }

 private:
  Bytes body_;
};

inline std::unique_ptr<Request> body_request(Bytes body) {
  return std::make_unique<BodyRequest>(std::move(body));
}

}  // namespace vlim::test
