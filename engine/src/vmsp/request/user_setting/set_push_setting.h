#pragma once
// One of the user's push switches, written on the server and, once accepted,
// mirrored into the local settings table with the version the server gives.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbSetPushSettingRequest;
}

// Which switch (engine/src/vmsp/protobuf/media_bodies.h).
enum class PushSettingKind : std::uint8_t;

class SetPushSettingRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<void>)>;

  // The switch travels and is stored as "1" (on) or "0" (off).
  SetPushSettingRequest(PushSettingKind kind, bool on, std::int64_t version, Callback callback);
  ~SetPushSettingRequest() override;

  [[nodiscard]] std::string_view get_method() const override;
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, time-out or lost link gives its status and stores nothing;
  // a success without a body that decodes gives NetDataParserFailed and
  // stores nothing. Otherwise the row is stored (its outcome is not looked
  // at: the server has the setting) and the callback gets success.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  PushSettingKind kind_;
  std::unique_ptr<pb::PbSetPushSettingRequest> body_;
  std::string value_;
  Callback callback_;
};

}  // namespace vlim
