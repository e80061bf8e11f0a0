/*
 * Three requests with one shape: each offers a topic, a QoS and a payload for sending, and gives
 * its callback the outcome when the answer comes. Only the setting request carries data from its
 * caller and so owns a protobuf body; the other two hold just their callback and build their
 * payload on demand.
 */
#pragma once
// The user's quiet hours, kept by the server alone: set ("addUnpush"),
// removed ("delUnpush") and read ("qryUnpush"). Nothing is stored locally.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
// A declaration is enough for the pointer member below and keeps the generated protobuf header out
// of this one. Code that constructs the request needs the full type, since the body is passed by
// value.
class PbSetNoDisturbingRequest;
}

// Setting and removing: the answer's status is the whole result.
class SetNoDisturbingRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<void>)>;
  static constexpr std::string_view kTopic = "addUnpush";

  SetNoDisturbingRequest(pb::PbSetNoDisturbingRequest body, Callback callback);
  // Declared without a body: an implicit destructor would be generated where the protobuf type is
  // still incomplete, and `unique_ptr` could not delete it.
  ~SetNoDisturbingRequest() override;

  // The view points at a string literal, so it stays valid even after the request is gone.
  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  // Filled by the constructor and dereferenced by `get_pb_data` without a null check, so it must
  // stay set until the last encoding.
  std::unique_ptr<pb::PbSetNoDisturbingRequest> body_;
  // Must not be empty, as it is called unchecked. `deal_with_response` moves it out, which leaves
  // nothing to call for a second answer.
  Callback callback_;
};

// Holds no protobuf member, so unlike the setting request it can do with the implicit destructor.
class UnSetNoDisturbingRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<void>)>;
  static constexpr std::string_view kTopic = "delUnpush";

  explicit UnSetNoDisturbingRequest(Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  Callback callback_;
};

// Reading: no value when none are set. A success without a body that
// decodes gives NetDataParserFailed; a level outside the known set gives
// InvalidArgumentPushNotificationMuteLevel.
class GetNoDisturbingRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<std::optional<QuietHours>>)>;
  static constexpr std::string_view kTopic = "qryUnpush";

  explicit GetNoDisturbingRequest(Callback callback);

  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  // Hears one of three outcomes: an error, a success holding no value, or a success holding the
  // hours. A caller has to test the result before it tests the optional inside.
  Callback callback_;
};

}  // namespace vlim
