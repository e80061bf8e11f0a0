#pragma once
// The engine's request factory, one per engine. Every builder makes the
// operation's request and wraps it in its package: the topic and QoS are the
// request's own (get_method, get_qos), the time-out is the engine's request
// time-out, read when the package is built. The factory also holds the ids of
// requests cancelled before they were sent (the connection manager asks for
// each id once, when the request's turn comes, and then sends nothing) and
// hands out fresh cancel ids.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/src/vmsp/request/message/get_download_url.h"
#include "engine/src/vmsp/request/message/get_upload_token.h"
#include "engine/src/vmsp/request/message/pull_message.h"
// Calls and settings.
#include "engine/src/vmsp/request/conversation/no_disturbing.h"
#include "engine/src/vmsp/request/rtc/rtc_set_kv_signaling.h"
#include "engine/src/vmsp/request/rtc/send_rtc_signaling.h"
#include "engine/src/vmsp/request/user_setting/set_push_setting.h"
// Conversation status, pin, mute and server-side removal.
#include "engine/src/vmsp/request/conversation/batch_delete.h"
#include "engine/src/vmsp/request/conversation/conversation_setting.h"
// Message send and recall.
#include "engine/src/vmsp/request/message/post_message.h"
#include "engine/src/vmsp/request/message/recall_message.h"
// Chat rooms.
#include "engine/src/vmsp/request/chatroom/pull_chatroom_message.h"
// Chat-room join, quit and member page.
#include "engine/src/vmsp/request/chatroom/join_chatroom.h"
#include "engine/src/vmsp/request/chatroom/quit_chatroom.h"
// Chat-room key/value entries.
#include "engine/src/vmsp/request/chatroom/chatroom_kv.h"
#include "engine/src/vmsp/request/chatroom/sync_chatroom_kv.h"
// Remote history, clean and delete on the server, group read receipts.
#include "engine/src/vmsp/request/message/clean_history_message.h"
#include "engine/src/vmsp/request/message/delete_remote_message.h"
#include "engine/src/vmsp/request/message/pull_history_message.h"
#include "engine/src/vmsp/request/message/read_receipt_v2.h"

namespace vlim {

class UserLogin;
struct Timeouts;
struct VmspQuery;
class MessageContent;
struct VmspPublish;
struct LatestPublicService;

class RequestBuilder {
 public:
  // `timeouts` must outlive the factory (both are members of the engine
  // context). `last_cancel_id` is where the cancel-id counter starts.
  explicit RequestBuilder(const Timeouts& timeouts, std::uint64_t last_cancel_id = 0);

  // Marks `cancel_id` as cancelled. Only an id handed out by next_cancel_id
  // and not yet released names a request that can still be cancelled; any
  // other (0, an id never handed out, one whose request has completed) is
  // ignored, so the set never outgrows the requests outstanding.
  void add_cancel_req(std::uint64_t cancel_id);

  // Whether `cancel_id` was cancelled, forgetting it; false for 0.
  [[nodiscard]] bool take_cancel_req(std::uint64_t cancel_id);

  // A fresh cancel id: 1, 2, 3 …; after the largest value comes 1, never 0.
  // The id stays cancellable until release_cancel_id.
  [[nodiscard]] std::uint64_t next_cancel_id();

  // The request of `cancel_id` has completed: the id is forgotten, also as
  // cancelled.
  void release_cancel_id(std::uint64_t cancel_id);

  // How many ids are marked cancelled.
  [[nodiscard]] std::size_t cancelled_count() const;

  // The version report sent once after each connect the host asked for:
  // topic "reportsdk", no target, QoS 1.
  [[nodiscard]] VmspQuery build_report_sdk_versions(
      const std::map<std::string, std::string>& sdk_versions, std::string_view app_version) const;

  // "qnTkn": store credentials for one upload step, or a private cloud's
  // download authorisation. `size` in bytes (-1 for none) is sent in whole
  // KiB; `ext` only when not empty.
  [[nodiscard]] VmspQuery build_get_upload_token(std::int32_t file_type, std::string_view file_name,
                                                 std::string_view http_method,
                                                 std::string_view query_info, std::string_view url,
                                                 std::string_view ext, std::int64_t size,
                                                 GetUploadTokenRequest::Callback callback) const;

  // The download URL of an uploaded object, on the topic of `store_kind`.
  [[nodiscard]] VmspQuery build_get_download_url(std::int32_t file_type, std::string_view key,
                                                 std::string_view file_name, std::string_view ext,
                                                 std::uint8_t store_kind,
                                                 GetDownloadUrlRequest::Callback callback) const;

  // "pullMsg": the messages after the three stored pull times, one page per
  // answer; no target, QoS 1. Bound to `login` when given, as a pull of its
  // current link (PullMessageRequest).
  [[nodiscard]] VmspQuery build_pull_message(std::int64_t send_time, std::int64_t recv_time,
                                             std::int64_t broadcast_time,
                                             std::shared_ptr<UserLogin> login = nullptr) const;

  // Call signalling on the host's topic `method_name` to `room_id`, with the
  // host's bytes unchanged, a fresh cancel id (in the package and the
  // request) and the host's time-out; the callback runs on
  // `callback_executor`. The publish form is QoS 1 whatever the topic.
  [[nodiscard]] VmspQuery build_query_send_rtc_signaling(
      std::string room_id, std::string method_name, std::vector<std::uint8_t> body,
      std::uint32_t timeout_seconds, SendRtcSignalingRequest::Callback callback,
      boost::asio::any_io_executor callback_executor);
  [[nodiscard]] VmspPublish build_publish_send_rtc_signaling(
      std::string room_id, std::string method_name, std::vector<std::uint8_t> body,
      std::uint32_t timeout_seconds, SendRtcSignalingRequest::Callback callback,
      boost::asio::any_io_executor callback_executor);
  // "reqCall" to `target_id`.
  [[nodiscard]] VmspQuery build_rtc_set_kv_signaling(
      std::string target_id, std::string_view key, std::string_view value,
      RtcSetKVSignalingRequest::Callback callback) const;
  // "rtcPing" to `room_id` with a fresh cancel id and the caller's time-out.
  [[nodiscard]] VmspQuery build_rtc_heartbeat(std::string room_id, std::uint32_t timeout_seconds);
  // "pullKvMsg": the call entries newer than `max_time`.
  [[nodiscard]] VmspQuery build_rtc_pull_message(std::int64_t max_time,
                                                 std::string_view version) const;

  // Quiet hours: `level` is sent sign-extended.
  [[nodiscard]] VmspQuery build_set_no_disturbing(std::string_view start_time,
                                                  std::uint32_t minutes, std::int8_t level,
                                                  SetNoDisturbingRequest::Callback callback) const;
  [[nodiscard]] VmspQuery build_unset_no_disturbing(
      UnSetNoDisturbingRequest::Callback callback) const;
  [[nodiscard]] VmspQuery build_get_no_disturbing(GetNoDisturbingRequest::Callback callback) const;

  // A push switch on the topic of `kind`, with the local settings version.
  [[nodiscard]] VmspQuery build_push_setting(PushSettingKind kind, bool on, std::int64_t version,
                                             SetPushSettingRequest::Callback callback) const;

  // Conversation status, pin, mute and server-side removal; no target, QoS 1.
  // "pullSeAtts": the status changes after `sync_time`.
  [[nodiscard]] VmspQuery build_pull_conversation_status(std::int64_t sync_time) const;
  // "setSeAtt": pins or unpins `ids`, stamped with the status sync time.
  [[nodiscard]] VmspQuery build_pin_conversations(
      std::vector<ConversationIdentifier> ids, bool is_pinned, bool need_created,
      bool need_update_time, std::int64_t sync_time,
      ConversationSettingRequest::Callback callback) const;
  // "setSeAtt": sets the no-disturb level of `ids`.
  [[nodiscard]] VmspQuery build_mute_conversations(
      std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level,
      std::int64_t sync_time, ConversationSettingRequest::Callback callback) const;
  // "delRelationBatch": removes `ids` on the server, then locally.
  [[nodiscard]] VmspQuery build_batch_delete_conversation(
      std::vector<ConversationIdentifier> ids,
      ConversationBatchDeleteRequest::Callback callback) const;

  // Remote history, clean and delete on the server, group read receipts;
  // QoS 1.
  // The history query of `conv_type` to `target_id`: `count` messages from
  // `record_time` on, `order` 1 ascending, 0 descending.
  [[nodiscard]] VmspQuery build_pull_history_message(
      ConversationType conv_type, std::string target_id, std::string_view channel_id,
      std::int64_t record_time, std::int32_t count, std::uint8_t order, bool exclude_local,
      PullHistoryMessageRequest::Callback callback) const;
  // The clean topic of `conv_type` to `target_id`: the server drops the
  // messages sent up to `le_send_time`.
  [[nodiscard]] VmspQuery build_clean_history_message(
      ConversationType conv_type, std::string target_id, std::string_view channel_id,
      std::int64_t le_send_time, CleanHistoryMessageRequest::Callback callback) const;
  // "delMsg" ("delUgMsg" for an ultra group), no target. The form without a
  // callback reports to nobody.
  [[nodiscard]] VmspQuery build_delete_remote_message(
      ConversationType conv_type, std::string target_id, std::string channel_id,
      std::vector<MessageBox> messages, bool delete_local,
      DeleteRemoteMessageRequest::Callback callback) const;
  [[nodiscard]] VmspQuery build_delete_remote_message(ConversationType conv_type,
                                                      std::string target_id, std::string channel_id,
                                                      std::vector<MessageBox> messages,
                                                      bool delete_local) const;
  // "rrMsg" and "rrList" to the conversation's `target_id`.
  [[nodiscard]] VmspQuery build_send_read_v2(std::string target_id, std::string_view channel_id,
                                             std::vector<std::string> msg_uids,
                                             SendReadV2Request::Callback callback) const;
  [[nodiscard]] VmspQuery build_get_read_v2_readers(
      std::string target_id, std::string_view channel_id, std::string msg_uid,
      GetReadV2ReadersRequest::Callback callback) const;

  // Remote conversations, user settings and public services; no target,
  // QoS 1, no callback: their answers report through the stores.
  // "qrySessions": the server's conversation list, of `first_type` (of
  // `second_type` when the first is 0), ordered after `version` by `order`.
  [[nodiscard]] VmspQuery build_pull_remote_conversation(std::int32_t first_type,
                                                         std::int32_t second_type,
                                                         std::int64_t version,
                                                         std::int32_t order) const;
  // "pullUS": the settings changed after `sync_time`; the answer recomputes
  // the offline-too-long flag when `update_offline_state` is set.
  [[nodiscard]] VmspQuery build_pull_user_settings(std::int64_t sync_time,
                                                   bool update_offline_state) const;
  // "pullMp": the public-service accounts after `latest`, the newest stored.
  [[nodiscard]] VmspQuery build_pull_public_service(
      const std::optional<LatestPublicService>& latest) const;
  // The send of `message` on the topic of its conversation type and content
  // flag, with `content` (the content's text for sending) and the send's
  // options; the target is the conversation's, empty for a System
  // conversation. `login`: the login the send was asked in, whose files
  // alone its answer writes to.
  [[nodiscard]] VmspPublish build_post_message(MessageBox message, std::string content,
                                               const std::optional<SendMessageOption>& option,
                                               std::shared_ptr<UserLogin> login,
                                               PostMessageRequest::Callback callback,
                                               PostMessageRequest::Settled settled = nullptr) const;
  // "recallMsg", no target, QoS 1: withdraws the stored message `message_id`
  // with the recall command content `recall`; `push_config` and `user_ids`
  // are the recalled message's.
  [[nodiscard]] VmspPublish build_recall_message(std::string channel_id, std::int64_t message_id,
                                                 std::int64_t sent_time, std::string object_name,
                                                 std::string content_json, MessageContent content,
                                                 MessageContent recall,
                                                 const std::optional<PushConfig>& push_config,
                                                 std::vector<std::string> user_ids,
                                                 RecallMessageRequest::Callback callback) const;

  // Chat rooms; the room id is the target, QoS 1.
  // "chrmPull": `count` messages of the room sent after `pull_time`.
  [[nodiscard]] VmspQuery build_pull_chatroom_msg(std::string room_id, std::int64_t pull_time,
                                                  std::int32_t count) const;

  // Chat-room join, quit and member page; the room id is the target, QoS 1.
  // The join for every caller: "joinChrmR" when `is_exist`, else
  // "joinChrm". `callback` may be empty.
  [[nodiscard]] VmspQuery build_join_existing_chatroom(
      std::string room_id, std::uint64_t msg_pull_count, bool is_rejoin, bool is_exist,
      JoinChatroomRequest::Callback callback = nullptr) const;
  // "exitChrm".
  [[nodiscard]] VmspQuery build_quit_chatroom(std::string room_id,
                                              QuitChatroomRequest::Callback callback) const;
  // "queryChrmI": the member count and `count` members, oldest first when
  // `ascending`.
  [[nodiscard]] VmspQuery build_get_chatroom_info(std::string room_id, std::int32_t count,
                                                  bool ascending,
                                                  GetChatroomInfoRequest::Callback callback) const;

  // Chat-room key/value entries; the room id is the target, QoS 1.
  // "pullKV": the room's entries changed since `version` (its complete set
  // when the server says so), applied to the stored ones; `notify_synced`
  // marks the first synchronisation after a join.
  [[nodiscard]] VmspQuery build_sync_chatroom_kv(std::string room_id, std::int64_t version,
                                                 bool notify_synced) const;
  // "setKVS": writes `entries`, each sent with its element of `versions`
  // (the stored version, 0 past the list's end) and the flag of the two
  // options.
  [[nodiscard]] VmspQuery build_set_chatroom_kv(std::string room_id,
                                                std::vector<ChatroomKvInfo> entries,
                                                std::vector<std::int64_t> versions, bool flag_bit_1,
                                                bool flag_bit_2,
                                                ChatroomSetKvRequest::Callback callback) const;
  // "delKVS": deletes the keys of `entries`, each with its own first flag
  // and the option as the second.
  [[nodiscard]] VmspQuery build_delete_chatroom_kv(
      std::string room_id, std::vector<ChatroomKvInfo> entries, std::vector<std::int64_t> versions,
      bool flag_bit_2, ChatroomDeleteKvRequest::Callback callback) const;
  // "pullKV" from version 0: every entry of the room, for the caller only.
  [[nodiscard]] VmspQuery build_get_chatroom_kv(std::string room_id,
                                                ChatroomGetKvRequest::Callback callback) const;

 private:
  // `request` in a query with its own topic and QoS and the request time-out.
  [[nodiscard]] VmspQuery query(std::unique_ptr<Request> request, std::string target_id) const;

  const Timeouts& timeouts_;
  std::atomic<std::uint64_t> last_cancel_id_;
  mutable std::mutex mutex_;
  // Handed out and not released.
  std::unordered_set<std::uint64_t> issued_;
  std::unordered_set<std::uint64_t> cancelled_;
};

}  // namespace vlim
