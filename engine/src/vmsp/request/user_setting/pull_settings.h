#pragma once
// The user-settings pull ("pullUS"): every setting changed since the stored
// settings version, mirrored into the local settings table in ascending
// version, and the answer's version kept as the next pull's start. On request
// the answer also re-evaluates whether the user was offline longer than the
// server keeps offline messages. It reports through that state only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

class PullSettingsRequest final : public Request {
 public:
  // `sync_time`: the stored "user_setting.sync_time" (0 when none).
  PullSettingsRequest(std::int64_t sync_time, bool update_offline_state);

  [[nodiscard]] std::string_view get_method() const override { return "pullUS"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // A refusal, time-out or lost link only runs the offline-duration update
  // (from the stored "OffMsgDur"). No body, or one that does not decode,
  // changes nothing. Otherwise the items are applied in one transaction,
  // then the version stored, and the offline-duration update run with the
  // answer's last "OffMsgDur" value. Items that cannot be stored leave the
  // version where it was and run the update from the stored value; nothing
  // at all once the login that asked has ended.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

  // Nothing unless the request was built to update the offline state. Then:
  // an offline message pull when the navigation data's "repairHisMsg" is
  // above 0 (handed over, not awaited), and the offline-too-long flag
  // recomputed from `offline_duration`.
  boost::asio::awaitable<void> update_offline_duration_state(
      std::string offline_duration, std::shared_ptr<EngineContext> engine) const;

 private:
  std::vector<std::uint8_t> body_;
  bool update_offline_state_;
};

// Sets the engine's offline-too-long flag from `offline_duration` (days; the
// stored "OffMsgDur" setting when empty), the connect acknowledgement's time
// and the stored last pong time (0 when it cannot be read). Without a text
// (none given, none stored, or the database unreadable) the flag keeps its
// value. Read from the files of `login` (for none, those open), and set
// only while it lasts.
boost::asio::awaitable<void> update_offline_message_duration_state(
    std::shared_ptr<EngineContext> engine, std::string offline_duration,
    std::shared_ptr<UserLogin> login = nullptr);

}  // namespace vlim
