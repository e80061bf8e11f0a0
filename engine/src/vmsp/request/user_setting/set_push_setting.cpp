#include "engine/src/vmsp/request/user_setting/set_push_setting.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

SetPushSettingRequest::SetPushSettingRequest(PushSettingKind kind, bool on, std::int64_t version,
                                             Callback callback)
    : kind_(kind),
      body_(std::make_unique<pb::PbSetPushSettingRequest>(make_push_setting_body(version, on))),
      value_(on ? "1" : "0"),
      callback_(std::move(callback)) {}

SetPushSettingRequest::~SetPushSettingRequest() = default;

std::string_view SetPushSettingRequest::get_method() const {
  return push_setting_topic(kind_);
}

std::vector<std::uint8_t> SetPushSettingRequest::get_pb_data() const {
  // Both required fields are set: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> SetPushSettingRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  // The answer has the shape of a pull request; only its first field, the
  // new version, is read, 0 when absent.
  auto answer = read_answer<pb::PbSetPushSettingResponse>(status, body, PbRequired::Allow);
  auto callback = std::move(callback_);
  if (!answer) {
    callback(std::unexpected(answer.error()));
    co_return;
  }
  if (!engine) {
    // Accepted, but there is no database left to store the value in.
    callback(std::unexpected(EngineError::ConnectionClosed));
    co_return;
  }
  // Told 0 only once this device holds the value. A store that refuses it
  // (a full disk: 34303) is told so: the server holds the value, and the
  // next settings pull brings it. Once the login that asked has ended, the
  // value is its no more (30001).
  auto stored = co_await engine->db_agent().of(login()).insert_user_setting(
      "", 1, std::string(push_setting_key(kind_)), value_, answer->recv_time(), 2);
  callback(std::move(stored));
}

}  // namespace vlim
