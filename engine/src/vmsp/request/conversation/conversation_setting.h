#pragma once
// Pin and no-disturb changes ("setSeAtt"), stamped with the user's
// conversation-status sync time. When the server accepts, the change is
// applied locally, then its new sync time stored; the callback gets the
// conversations the database changed. When it refuses the sync time
// (SettingSyncFailed), the change is sent again, the same but for the sync
// time, once a newer one is known: at once when the stored one already
// differs, else when the next one is stored (a status pull is handed over to
// fetch it). Such a change waits at most Timeouts::setting_resync_wait, and
// no longer than the connection stays Connected and the user's files stay
// open; then its callback gets SettingSyncFailed. The logout of its login
// ends it first, with ConnectionClosed. Every callback runs once.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class RequestBuilder;
struct VmspQuery;

class ConversationSettingRequest : public Request {
 public:
  using Callback = UniqueFunction<void(Result<std::vector<ConversationIdentifier>>)>;

  [[nodiscard]] std::string_view get_method() const final { return "setSeAtt"; }
  [[nodiscard]] std::uint8_t get_qos() const final { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const final { return body_; }

  // A refusal other than SettingSyncFailed, a time-out or a lost link gives
  // its status; a success without a body that decodes JsonParserFailed; a
  // change that cannot be applied its error (ConnectionClosed once its login
  // has ended), and then the sync time stays. A sync time that cannot be
  // stored after the change is logged: the next status pull brings the
  // change again.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) final;

 protected:
  // Builds the same change again with another sync time and callback.
  using Rebuild = UniqueFunction<VmspQuery(const RequestBuilder&, std::int64_t, Callback)>;

  ConversationSettingRequest(std::vector<ConversationIdentifier> ids, std::int64_t sync_time,
                             std::vector<std::uint8_t> body, Callback callback);

  virtual void record_answer(EngineContext& engine, EngineError status, std::int64_t time) const;
  [[nodiscard]] virtual Rebuild rebuild() const = 0;
  // The local change once the server accepted it at `time`.
  virtual boost::asio::awaitable<Result<std::vector<ConversationIdentifier>>> apply(
      EngineContext& engine, std::int64_t time) = 0;

  std::vector<ConversationIdentifier> ids_;

 private:
  boost::asio::awaitable<void> defer(std::shared_ptr<EngineContext> engine);

  std::int64_t sync_time_;
  std::vector<std::uint8_t> body_;
  Callback callback_;
};

class PinConversationsRequest final : public ConversationSettingRequest {
 public:
  PinConversationsRequest(std::vector<ConversationIdentifier> ids, bool is_pinned,
                          bool need_created, bool need_update_time, std::int64_t sync_time,
                          Callback callback);

 private:
  // The debug record "P-ping_conv_result-S" of every answer.
  void record_answer(EngineContext& engine, EngineError status, std::int64_t time) const override;
  [[nodiscard]] Rebuild rebuild() const override;
  boost::asio::awaitable<Result<std::vector<ConversationIdentifier>>> apply(
      EngineContext& engine, std::int64_t time) override;

  bool is_pinned_;
  bool need_created_;
  bool need_update_time_;
};

class MuteConversationsRequest final : public ConversationSettingRequest {
 public:
  MuteConversationsRequest(std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level,
                           std::int64_t sync_time, Callback callback);

 private:
  [[nodiscard]] Rebuild rebuild() const override;
  boost::asio::awaitable<Result<std::vector<ConversationIdentifier>>> apply(
      EngineContext& engine, std::int64_t time) override;

  PushNotificationMuteLevel level_;
};

}  // namespace vlim
