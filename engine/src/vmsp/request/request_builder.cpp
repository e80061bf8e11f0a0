/*
 * Turns plain arguments into packages ready for the link: a builder makes the request object,
 * which supplies the body and takes the answer, and wraps it with topic, target, quality of
 * service and timeout. The signalling, post and recall builders assemble their package themselves;
 * the others reach query(). Signalling and heartbeat packages also carry a cancel id. Such an id
 * is issued by next_cancel_id, may be marked by add_cancel_req, is consumed by take_cancel_req and
 * is forgotten by release_cancel_id. The sets behind this, issued_ and cancelled_, are shared
 * between callers and guarded by mutex_.
 */
#include "engine/src/vmsp/request/request_builder.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/call_bodies.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/request/connection/report_version.h"
#include "engine/src/vmsp/request/conversation/conversation_status.h"
#include "engine/src/vmsp/request/rtc/rtc_heartbeat.h"
#include "engine/src/vmsp/request/rtc/rtc_pull_message.h"
// Remote conversations, user settings and public services.
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/request/conversation/pull_remote_conversation.h"
#include "engine/src/vmsp/request/public_service/pull_public_service.h"
#include "engine/src/vmsp/request/user_setting/pull_settings.h"

namespace vlim {

// `last_cancel_id` is the id before the first one handed out: started at 0, the builder issues 1,
// 2, 3 and so on.
RequestBuilder::RequestBuilder(const Timeouts& timeouts, std::uint64_t last_cancel_id)
    : timeouts_(timeouts), last_cancel_id_(last_cancel_id) {}

// Notes a cancel for whoever later asks take_cancel_req; it stops nothing by itself.
void RequestBuilder::add_cancel_req(std::uint64_t cancel_id) {
  if (cancel_id == 0) return;
  std::lock_guard lock(mutex_);
  // Only an id that is issued and not yet released is noted. A cancel that comes after the release
  // would otherwise stay in cancelled_ with nobody left to take it. Check and insert share one
  // lock, so a release cannot slip in between.
  if (issued_.contains(cancel_id)) cancelled_.insert(cancel_id);
}

// Tells whether a cancel was noted and uses it up in the same step: after one cancel, the first
// call gives true and the next false. The id stays in issued_, so it can be cancelled again until
// it is released.
bool RequestBuilder::take_cancel_req(std::uint64_t cancel_id) {
  if (cancel_id == 0) return false;
  std::lock_guard lock(mutex_);
  return cancelled_.erase(cancel_id) > 0;
}

// Hands out the next id and registers it as issued. The counter is advanced atomically outside the
// lock, so two threads calling at once get different ids; the lock is needed for the set alone.
std::uint64_t RequestBuilder::next_cancel_id() {
  // Two increments when the first one wraps: 0 names no request.
  std::uint64_t id = last_cancel_id_.fetch_add(1) + 1;
  // With the counter at 2^64 - 1 the first increment gives 0 and leaves the counter at 0; the
  // second then gives 1. The unsigned wrap is well defined.
  if (id == 0) id = last_cancel_id_.fetch_add(1) + 1;
  std::lock_guard lock(mutex_);
  // Registered before the caller learns the id, so a cancel sent as soon as the id is known is
  // accepted by add_cancel_req.
  issued_.insert(id);
  return id;
}

// Ends an id's life. Until this is called the id stays in issued_ and cancels for it are still
// accepted, so each issued id needs a release once its request is over.
void RequestBuilder::release_cancel_id(std::uint64_t cancel_id) {
  if (cancel_id == 0) return;
  std::lock_guard lock(mutex_);
  issued_.erase(cancel_id);
  // A cancel nobody took goes with the id. Erasing from both sets under one lock keeps cancelled_
  // a subset of issued_.
  cancelled_.erase(cancel_id);
}

// The number of cancels noted but neither taken nor released. It is a snapshot: other threads may
// change it as soon as the lock is gone.
std::size_t RequestBuilder::cancelled_count() const {
  std::lock_guard lock(mutex_);
  return cancelled_.size();
}

// The common way to a query package: topic and quality of service come from the request itself, so
// they cannot drift from its class. The timeout is the general request timeout; a builder that
// needs another one, or a cancel id, sets it on the returned package, as build_rtc_heartbeat does.
VmspQuery RequestBuilder::query(std::unique_ptr<Request> request, std::string target_id) const {
  // Read before the request moves into the package.
  std::string topic(request->get_method());
  const std::uint8_t qos = request->get_qos();
  // The request moves in here, so `request` is null afterwards; anything needed from it must be
  // read above.
  VmspQuery package(std::move(topic), std::move(target_id), std::move(request), qos);
  package.timeout = timeouts_.request;
  return package;
}

VmspQuery RequestBuilder::build_report_sdk_versions(
    const std::map<std::string, std::string>& sdk_versions, std::string_view app_version) const {
  return query(std::make_unique<ReportVersionsRequest>(sdk_versions, app_version), "");
}

VmspQuery RequestBuilder::build_get_upload_token(std::int32_t file_type, std::string_view file_name,
                                                 std::string_view http_method,
                                                 std::string_view query_info, std::string_view url,
                                                 std::string_view ext, std::int64_t size,
                                                 GetUploadTokenRequest::Callback callback) const {
  return query(
      std::make_unique<GetUploadTokenRequest>(
          make_upload_token_body(file_type, file_name, http_method, query_info, url, ext, size),
          std::move(callback)),
      "");
}

// `store_kind` does not go into the body: it is handed to the request beside it, while the other
// arguments make up what the server is asked.
VmspQuery RequestBuilder::build_get_download_url(std::int32_t file_type, std::string_view key,
                                                 std::string_view file_name, std::string_view ext,
                                                 std::uint8_t store_kind,
                                                 GetDownloadUrlRequest::Callback callback) const {
  return query(
      std::make_unique<GetDownloadUrlRequest>(
          make_download_url_body(file_type, key, file_name, ext), store_kind, std::move(callback)),
      "");
}

// The login is handed over as the request is made, so a pull asked while an earlier answer is
// being handled stays with that answer's login instead of the one open when it is sent.
VmspQuery RequestBuilder::build_pull_message(std::int64_t send_time, std::int64_t recv_time,
                                             std::int64_t broadcast_time,
                                             std::shared_ptr<UserLogin> login) const {
  // The three times share one type, and the parameters come in another order than the struct's
  // fields; naming the fields keeps them from being swapped unnoticed.
  return query(
      std::make_unique<PullMessageRequest>(
          make_pull_message_body(
              {.recv_time = recv_time, .send_time = send_time, .broadcast_time = broadcast_time}),
          std::move(login)),
      "");
}

namespace {

// The host's seconds in 64 bits: the largest value is a deadline that never
// comes in practice, and nothing overflows.
std::chrono::milliseconds rtc_timeout(std::uint32_t seconds) {
  // Widened before the multiplication: in 32 bits, 4294968 seconds would already overflow, while
  // the largest input, 4294967295, gives 4294967295000 milliseconds here.
  return std::chrono::milliseconds(std::int64_t{seconds} * 1000);
}

// Either package of a signalling request; the cancel id goes into both.
template <class Package>
Package rtc_signaling_package(std::string room_id, std::string method_name,
                              std::vector<std::uint8_t> body, std::uint32_t timeout_seconds,
                              std::uint64_t cancel_id, SendRtcSignalingRequest::Callback callback,
                              boost::asio::any_io_executor callback_executor) {
  // Room id and method name go in as copies because the package below needs both again; body,
  // callback and executor are used only here and are moved.
  auto request =
      std::make_unique<SendRtcSignalingRequest>(room_id, method_name, std::move(body), cancel_id,
                                                std::move(callback), std::move(callback_executor));
  // The last uses of the two strings, so they can move. The quality of service is a fixed 1 for
  // both package kinds, and is not asked of the request as query() does.
  Package package(std::move(method_name), std::move(room_id), std::move(request), 1);
  package.timeout = rtc_timeout(timeout_seconds);
  package.cancel_id = cancel_id;
  return package;
}

}  // namespace

// Not const, unlike the builders without a cancel id, because it issues one. The caller can read
// that id from the returned package's cancel_id, and it stays issued until release_cancel_id is
// called with it.
VmspQuery RequestBuilder::build_query_send_rtc_signaling(
    std::string room_id, std::string method_name, std::vector<std::uint8_t> body,
    std::uint32_t timeout_seconds, SendRtcSignalingRequest::Callback callback,
    boost::asio::any_io_executor callback_executor) {
  // The order in which the arguments are evaluated does not matter: next_cancel_id touches none of
  // the values being moved.
  return rtc_signaling_package<VmspQuery>(std::move(room_id), std::move(method_name),
                                          std::move(body), timeout_seconds, next_cancel_id(),
                                          std::move(callback), std::move(callback_executor));
}

// Same steps as the query form, with a publish as the package. Both draw from one counter, so a
// query and a publish under way together have different cancel ids.
VmspPublish RequestBuilder::build_publish_send_rtc_signaling(
    std::string room_id, std::string method_name, std::vector<std::uint8_t> body,
    std::uint32_t timeout_seconds, SendRtcSignalingRequest::Callback callback,
    boost::asio::any_io_executor callback_executor) {
  return rtc_signaling_package<VmspPublish>(std::move(room_id), std::move(method_name),
                                            std::move(body), timeout_seconds, next_cancel_id(),
                                            std::move(callback), std::move(callback_executor));
}

// The target id only addresses the package; the body is made from key and value alone.
VmspQuery RequestBuilder::build_rtc_set_kv_signaling(
    std::string target_id, std::string_view key, std::string_view value,
    RtcSetKVSignalingRequest::Callback callback) const {
  return query(std::make_unique<RtcSetKVSignalingRequest>(make_rtc_set_kv_body(key, value),
                                                          std::move(callback)),
               std::move(target_id));
}

VmspQuery RequestBuilder::build_rtc_heartbeat(std::string room_id, std::uint32_t timeout_seconds) {
  // Drawn once and kept, because request and package must carry the same id: a cancel aimed at the
  // package's id would otherwise miss the request's.
  const std::uint64_t cancel_id = next_cancel_id();
  // The room id is copied into both places. Moving it in one argument could leave the other
  // reading an emptied string, as the order of evaluation is not fixed. query() has set the
  // general timeout by then, and the caller's own replaces it below.
  auto package = query(std::make_unique<RtcHeartbeatRequest>(room_id, cancel_id), room_id);
  package.timeout = rtc_timeout(timeout_seconds);
  package.cancel_id = cancel_id;
  return package;
}

// Sent with an empty target: only the time and version go into the body, and no room is named.
// There is no callback either, so the result shows only in what the request does with the answer.
VmspQuery RequestBuilder::build_rtc_pull_message(std::int64_t max_time,
                                                 std::string_view version) const {
  return query(
      std::make_unique<RtcPullMessageRequest>(make_rtc_pull_message_body(max_time, version)), "");
}

VmspQuery RequestBuilder::build_set_no_disturbing(std::string_view start_time,
                                                  std::uint32_t minutes, std::int8_t level,
                                                  SetNoDisturbingRequest::Callback callback) const {
  return query(std::make_unique<SetNoDisturbingRequest>(
                   make_set_no_disturbing_body(start_time, minutes, level), std::move(callback)),
               "");
}

VmspQuery RequestBuilder::build_unset_no_disturbing(
    UnSetNoDisturbingRequest::Callback callback) const {
  return query(std::make_unique<UnSetNoDisturbingRequest>(std::move(callback)), "");
}

VmspQuery RequestBuilder::build_get_no_disturbing(GetNoDisturbingRequest::Callback callback) const {
  return query(std::make_unique<GetNoDisturbingRequest>(std::move(callback)), "");
}

// One request class serves the different push settings: `kind` tells which one `on` applies to.
VmspQuery RequestBuilder::build_push_setting(PushSettingKind kind, bool on, std::int64_t version,
                                             SetPushSettingRequest::Callback callback) const {
  return query(std::make_unique<SetPushSettingRequest>(kind, on, version, std::move(callback)), "");
}

VmspQuery RequestBuilder::build_pull_conversation_status(std::int64_t sync_time) const {
  return query(std::make_unique<PullConversationStatusRequest>(sync_time), "");
}

// The flags and the sync time are handed to the request unchanged; nothing is checked here, so an
// empty `ids` list still yields a package.
VmspQuery RequestBuilder::build_pin_conversations(
    std::vector<ConversationIdentifier> ids, bool is_pinned, bool need_created,
    bool need_update_time, std::int64_t sync_time,
    ConversationSettingRequest::Callback callback) const {
  return query(
      std::make_unique<PinConversationsRequest>(std::move(ids), is_pinned, need_created,
                                                need_update_time, sync_time, std::move(callback)),
      "");
}

VmspQuery RequestBuilder::build_mute_conversations(
    std::vector<ConversationIdentifier> ids, PushNotificationMuteLevel level,
    std::int64_t sync_time, ConversationSettingRequest::Callback callback) const {
  return query(std::make_unique<MuteConversationsRequest>(std::move(ids), level, sync_time,
                                                          std::move(callback)),
               "");
}

VmspQuery RequestBuilder::build_batch_delete_conversation(
    std::vector<ConversationIdentifier> ids,
    ConversationBatchDeleteRequest::Callback callback) const {
  return query(
      std::make_unique<ConversationBatchDeleteRequest>(std::move(ids), std::move(callback)), "");
}

// `exclude_local` stays out of the body: it is given to the request, not to the server. The target
// id, in contrast, is used twice, in the body and as the package's address.
VmspQuery RequestBuilder::build_pull_history_message(
    ConversationType conv_type, std::string target_id, std::string_view channel_id,
    std::int64_t record_time, std::int32_t count, std::uint8_t order, bool exclude_local,
    PullHistoryMessageRequest::Callback callback) const {
  // Built before the target id moves into the package.
  auto request = std::make_unique<PullHistoryMessageRequest>(
      conv_type, make_pull_history_body(target_id, channel_id, record_time, count, order),
      exclude_local, std::move(callback));
  // The request is a statement of its own for a reason: made inside this call, its body could be
  // built after the target id had been moved away, and would then name no target.
  return query(std::move(request), std::move(target_id));
}

VmspQuery RequestBuilder::build_clean_history_message(
    ConversationType conv_type, std::string target_id, std::string_view channel_id,
    std::int64_t le_send_time, CleanHistoryMessageRequest::Callback callback) const {
  // The conversation type is needed twice, in the body and in the request itself. As in
  // build_pull_history_message, the body must read the target id before the return statement moves
  // it.
  auto request = std::make_unique<CleanHistoryMessageRequest>(
      conv_type, make_clean_history_body(conv_type, target_id, channel_id, le_send_time),
      std::move(callback));
  return query(std::move(request), std::move(target_id));
}

// The package is sent with an empty target although a target id is given: the id goes into the
// request together with the messages. `delete_local` travels the same way.
VmspQuery RequestBuilder::build_delete_remote_message(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<MessageBox> messages, bool delete_local,
    DeleteRemoteMessageRequest::Callback callback) const {
  return query(std::make_unique<DeleteRemoteMessageRequest>(
                   conv_type, std::move(target_id), std::move(channel_id), std::move(messages),
                   delete_local, std::move(callback)),
               "");
}

// The form for callers that want no report of the outcome.
VmspQuery RequestBuilder::build_delete_remote_message(ConversationType conv_type,
                                                      std::string target_id, std::string channel_id,
                                                      std::vector<MessageBox> messages,
                                                      bool delete_local) const {
  // The sixth argument selects the overload with a callback, so this does not call itself; nullptr
  // gives an empty callback.
  return build_delete_remote_message(conv_type, std::move(target_id), std::move(channel_id),
                                     std::move(messages), delete_local, nullptr);
}

// The target addresses the package, while channel and message UIDs go to the request;
// build_get_read_v2_readers splits its arguments in the same way.
VmspQuery RequestBuilder::build_send_read_v2(std::string target_id, std::string_view channel_id,
                                             std::vector<std::string> msg_uids,
                                             SendReadV2Request::Callback callback) const {
  return query(
      std::make_unique<SendReadV2Request>(channel_id, std::move(msg_uids), std::move(callback)),
      std::move(target_id));
}

VmspQuery RequestBuilder::build_get_read_v2_readers(
    std::string target_id, std::string_view channel_id, std::string msg_uid,
    GetReadV2ReadersRequest::Callback callback) const {
  return query(std::make_unique<GetReadV2ReadersRequest>(std::move(msg_uid), channel_id,
                                                         std::move(callback)),
               std::move(target_id));
}

VmspQuery RequestBuilder::build_pull_remote_conversation(std::int32_t first_type,
                                                         std::int32_t second_type,
                                                         std::int64_t version,
                                                         std::int32_t order) const {
  return query(std::make_unique<PullRemoteConversationRequest>(
                   make_pull_remote_conversations_body(first_type, second_type, version, order)),
               "");
}

// `update_offline_state` is passed on beside the sync time. With no callback to report to, the
// request has to act on the answer itself.
VmspQuery RequestBuilder::build_pull_user_settings(std::int64_t sync_time,
                                                   bool update_offline_state) const {
  return query(std::make_unique<PullSettingsRequest>(sync_time, update_offline_state), "");
}

// Without a stored account `latest` is empty and is passed on as it is; the request makes its own
// body from it.
VmspQuery RequestBuilder::build_pull_public_service(
    const std::optional<LatestPublicService>& latest) const {
  return query(std::make_unique<PullPublicServiceRequest>(latest), "");
}

// Builds a publish, so it cannot use query() and repeats its steps: read topic, target and quality
// of service from the request, move the request in, set the general timeout.
VmspPublish RequestBuilder::build_post_message(MessageBox message, std::string content,
                                               const std::optional<SendMessageOption>& option,
                                               std::shared_ptr<UserLogin> login,
                                               PostMessageRequest::Callback callback,
                                               PostMessageRequest::Settled settled) const {
  // The message moves into the request here, so `message` must not be read afterwards; the target
  // id is asked of the request instead.
  auto request = std::make_unique<PostMessageRequest>(std::move(message), std::move(content),
                                                      option, std::move(login), std::move(callback),
                                                      std::move(settled));
  std::string topic(request->get_method());
  std::string target_id = request->target_id();
  const std::uint8_t qos = request->get_qos();
  // Topic, target and quality of service were copied out above because the request is gone from
  // this function once it moves in here.
  VmspPublish package(std::move(topic), std::move(target_id), std::move(request), qos);
  package.timeout = timeouts_.request;
  return package;
}

VmspPublish RequestBuilder::build_recall_message(std::string channel_id, std::int64_t message_id,
                                                 std::int64_t sent_time, std::string object_name,
                                                 std::string content_json, MessageContent content,
                                                 MessageContent recall,
                                                 const std::optional<PushConfig>& push_config,
                                                 std::vector<std::string> user_ids,
                                                 RecallMessageRequest::Callback callback) const {
  // Named fields keep the message id and the sent time apart, which are both 64-bit integers.
  // `recall` and `push_config` are only read while the request makes its body, so they are not
  // moved.
  auto request = std::make_unique<RecallMessageRequest>(
      RecalledMessage{.channel_id = std::move(channel_id),
                      .message_id = message_id,
                      .sent_time = sent_time,
                      .object_name = std::move(object_name),
                      .content_json = std::move(content_json)},
      std::move(content), recall, push_config, std::move(user_ids), std::move(callback));
  // Topic and quality of service are written out here and must stay equal to what
  // RecallMessageRequest's get_method and get_qos return. The target is empty: the channel id is
  // carried in the body.
  VmspPublish package("recallMsg", "", std::move(request), 1);
  package.timeout = timeouts_.request;
  return package;
}

VmspQuery RequestBuilder::build_pull_chatroom_msg(std::string room_id, std::int64_t pull_time,
                                                  std::int32_t count) const {
  // The room id is needed by the request and as the package's target. With a copy made first, both
  // can be moved in one statement without either depending on the order of evaluation. The
  // chatroom builders below that keep the room id in their request do the same.
  std::string target = room_id;
  return query(std::make_unique<PullChatroomMessageRequest>(std::move(room_id), pull_time, count),
               std::move(target));
}

// Both flags are handed to the request as the caller gave them; no check is made here that they
// fit together.
VmspQuery RequestBuilder::build_join_existing_chatroom(
    std::string room_id, std::uint64_t msg_pull_count, bool is_rejoin, bool is_exist,
    JoinChatroomRequest::Callback callback) const {
  std::string target = room_id;
  return query(std::make_unique<JoinChatroomRequest>(std::move(room_id), msg_pull_count, is_rejoin,
                                                     is_exist, std::move(callback)),
               std::move(target));
}

VmspQuery RequestBuilder::build_quit_chatroom(std::string room_id,
                                              QuitChatroomRequest::Callback callback) const {
  std::string target = room_id;
  return query(std::make_unique<QuitChatroomRequest>(std::move(room_id), std::move(callback)),
               std::move(target));
}

VmspQuery RequestBuilder::build_get_chatroom_info(std::string room_id, std::int32_t count,
                                                  bool ascending,
                                                  GetChatroomInfoRequest::Callback callback) const {
  std::string target = room_id;
  return query(std::make_unique<GetChatroomInfoRequest>(std::move(room_id), count, ascending,
                                                        std::move(callback)),
               std::move(target));
}

// Has no callback: `notify_synced` is the caller's one say in how the outcome is made known.
VmspQuery RequestBuilder::build_sync_chatroom_kv(std::string room_id, std::int64_t version,
                                                 bool notify_synced) const {
  std::string target = room_id;
  return query(std::make_unique<ChatroomSyncKvRequest>(std::move(room_id), version, notify_synced),
               std::move(target));
}

VmspQuery RequestBuilder::build_set_chatroom_kv(std::string room_id,
                                                std::vector<ChatroomKvInfo> entries,
                                                std::vector<std::int64_t> versions, bool flag_bit_1,
                                                bool flag_bit_2,
                                                ChatroomSetKvRequest::Callback callback) const {
  std::string target = room_id;
  // Room id and entries are moved, but `versions` is passed as it is, so it is still whole after
  // the request is made. The two flags stand side by side with the same type: swapping them would
  // compile.
  return query(
      std::make_unique<ChatroomSetKvRequest>(std::move(room_id), std::move(entries), versions,
                                             flag_bit_1, flag_bit_2, std::move(callback)),
      std::move(target));
}

// Takes `flag_bit_2` alone, where build_set_chatroom_kv takes both flags.
VmspQuery RequestBuilder::build_delete_chatroom_kv(
    std::string room_id, std::vector<ChatroomKvInfo> entries, std::vector<std::int64_t> versions,
    bool flag_bit_2, ChatroomDeleteKvRequest::Callback callback) const {
  std::string target = room_id;
  return query(std::make_unique<ChatroomDeleteKvRequest>(std::move(room_id), std::move(entries),
                                                         versions, flag_bit_2, std::move(callback)),
               std::move(target));
}

VmspQuery RequestBuilder::build_get_chatroom_kv(std::string room_id,
                                                ChatroomGetKvRequest::Callback callback) const {
  // The request takes only the callback, so the room id is used once, as the target, and can move
  // without a copy.
  return query(std::make_unique<ChatroomGetKvRequest>(std::move(callback)), std::move(room_id));
}

}  // namespace vlim
