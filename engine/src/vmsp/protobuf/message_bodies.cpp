/*
 * Turns outgoing messages, recalls, deletions and read receipts into protobuf requests, and
 * decides what received messages, notices and pull pages mean for the client. A notice is first
 * compared with the stored times to see whether a pull is due; each page pulled then moves the
 * checkpoints forward and says whether to continue, and the next request starts from those
 * checkpoints. The functions keep no state, so the caller must store the checkpoints and the
 * highest notice time between calls. The odd-direction test, the push bits and the message flag
 * bits are shared conventions that several functions here must apply alike.
 */
#include "engine/src/vmsp/protobuf/message_bodies.h"

#include <algorithm>

#include "engine/src/engine_def/conversation.h"

namespace vlim {
namespace {

// Command contents that still travel without the command bit.
bool is_uncounted_command(std::string_view object_name) noexcept {
  return object_name == "VL:MsgExMsg" || object_name == "VL:RcCmd" || object_name == "VL:SRSMsg";
}

// Uses bits 4 and 8 only, so both switches give 12 and bit 1 stays free for the voip flag that a
// post adds. Recalls send these bits alone.
std::int32_t push_bits(const PushConfigFields& push) noexcept {
  return (push.disable_push_title ? 4 : 0) | (push.force_show_detail_content ? 8 : 0);
}

// The bit test also holds for negative odd numbers, for which a remainder compared with 1 would
// fail.
bool is_odd(std::int32_t direction) noexcept {
  return (direction & 1) != 0;
}

}  // namespace

// Combines independent bits into one number: a mention with notifications disabled and neither
// Save nor Count gives 4 + 32 = 36. Bits 32 and 64 are read back by read_reposted_message, so both
// places must change together.
std::int32_t post_msg_flag(const PostMessageInput& input) {
  std::int32_t flag = 0;
  // Any other content flag value adds nothing to the wire flag.
  if (input.content_flag == MessageFlag::Save || input.content_flag == MessageFlag::Count)
    flag = static_cast<std::int32_t>(input.content_flag);
  if (input.content_has_mention) flag |= 4;
  // The same choice of name as in make_post_message_body, so the command bit is judged by the name
  // that is really sent.
  const std::string_view object_name =
      input.own_object_name.empty() ? input.content_object_name : input.own_object_name;
  if (input.content_is_command && !is_uncounted_command(object_name)) flag |= 8;
  if (input.send_options && input.send_options->option_flag) flag |= 16;
  if (input.notification_disabled) flag |= 32;
  if (input.expansion_supported) flag |= 64;
  return flag;
}

PostBody make_post_message_body(const PostMessageInput& input) {
  PostBody out;
  pb::PbPostMessageRequest& body = out.body;
  body.set_msg_flag(post_msg_flag(input));
  body.set_object_name(input.own_object_name.empty() ? input.content_object_name
                                                     : input.own_object_name);
  body.set_msg_content(input.msg_content);
  // Collected from two optional sources and written once after both. A disabled push title (4)
  // with the voip flag (1) gives 5; with neither source 0 is sent.
  std::int32_t voip_push = 0;
  if (input.push_config) {
    const PushConfigFields& push = *input.push_config;
    if (push.push_content) body.set_push_content(*push.push_content);
    if (push.push_data) body.set_push_data(*push.push_data);
    voip_push |= push_bits(push);
    // Taking the mutable sub-message creates it, so a push configuration with no title, id or
    // template still puts an empty one in the body.
    pb::PbPushConfig& config = *body.mutable_push_config();
    if (push.push_title) config.set_push_title(*push.push_title);
    if (push.android_notification_id) config.set_push_id(*push.android_notification_id);
    if (push.platform_config) config.set_platform_config(*push.platform_config);
    if (push.template_id) config.set_template_id(*push.template_id);
  }
  if (input.send_options) {
    for (const auto& user : input.send_options->user_ids) body.add_specified_users(user);
    if (input.send_options->voip_flag) voip_push |= 1;
  }
  // The uid and time go out only as a pair, and only for content with a delete mark that already
  // has both. Otherwise neither field is set.
  if (input.content_has_delete_mark && !input.server_uid.empty() && input.send_time > 0) {
    body.set_send_time(input.send_time);
    body.set_msg_uid(input.server_uid);
  }
  body.set_voip_push(voip_push);
  body.set_msg_cuid(input.client_msg_id);
  // Expansion text without the supported flag is not sent, so the body never holds it without bit
  // 64.
  if (input.expansion_supported && !input.expansion_json.empty())
    body.set_ext_msg(input.expansion_json);
  body.set_channel_id(input.channel_id);
  // A system message carries its target inside the body and leaves the returned target id alone.
  // Other types return it beside the body. read_reposted_message undoes this split.
  if (input.conversation_type == ConversationType::System) {
    body.set_system_id(input.target_id);
  } else {
    out.target_id = input.target_id;
  }
  return out;
}

// The suffix match is case-sensitive, and a topic shorter than the suffix gets 1.
std::uint8_t post_qos(std::string_view topic) noexcept {
  return topic.ends_with("MsgS") ? 0 : 1;
}

// Unlike a post, the recall flag is cast to the wire without adding bits, and voip_push is set
// only when there is a push configuration.
pb::PbRecallMessageRequest make_recall_message_body(const RecallMessageInput& input) {
  pb::PbRecallMessageRequest body;
  body.set_msg_flag(static_cast<std::int32_t>(input.recall_flag));
  body.set_object_name(input.recall_object_name);
  body.set_msg_content(input.recall_content);
  if (input.push_config) {
    const PushConfigFields& push = *input.push_config;
    if (push.push_content) body.set_push_content(*push.push_content);
    if (push.push_data) body.set_push_data(*push.push_data);
    body.set_voip_push(push_bits(push));
    pb::PbPushConfig& config = *body.mutable_push_config();
    if (push.push_title) config.set_push_title(*push.push_title);
    // A recall names the push template in push_id, and only when it has one.
    if (push.template_id) config.set_push_id(*push.template_id);
    if (push.platform_config) config.set_platform_config(*push.platform_config);
  }
  for (const auto& user : input.specified_users) body.add_specified_users(user);
  body.set_channel_id(input.channel_id);
  return body;
}

PbMessageAttributes read_message_attributes(const pb::PbMessage& message, bool history) {
  const std::int64_t attr = message.attr_status();
  PbMessageAttributes out;
  out.sent_by_self = is_odd(message.direction());
  // The order of these tests matters. History is read whatever its bits say, and the retrieved bit
  // outranks the user's own direction, so an own message with that bit is Retrieved. A live
  // received message without the bit keeps the default state.
  if (history) {
    out.received = ReceivedState::Read;
  } else if (attr & kAttrRetrieved) {
    out.received = ReceivedState::Retrieved;
  } else if (out.sent_by_self) {
    out.received = ReceivedState::Read;
  }
  out.notification_disabled = (attr & kAttrNotificationDisabled) != 0;
  out.expansion_supported = (attr & kAttrExpansionSupported) != 0;
  // Own and history messages keep the default mention kind even if the bit is set.
  if (!history && !out.sent_by_self && (attr & kAttrMentioned)) {
    // Takes bits 4 and 5 of ext_status: 0x10 gives 1, 0x20 gives 2, while 0x30 gives 3 and is
    // stored as 0.
    const std::int64_t kind = (message.ext_status() >> 4) & 3;
    out.mention_kind = kind == 1 || kind == 2 ? static_cast<std::int32_t>(kind) : 0;
  }
  // The count bit matters only together with the save bit; alone it leaves the flag at its
  // default.
  if (attr & kAttrFlagSave)
    out.unregistered_content_flag =
        (attr & kAttrFlagCount) ? MessageFlag::Count : MessageFlag::Save;
  return out;
}

// For these types the target id names the conversation. Conversation::from_pb uses the sender's id
// for all others.
bool is_target_named_conversation(ConversationType type) noexcept {
  switch (type.kind()) {
    case ConversationType::Discussion:
    case ConversationType::Group:
    case ConversationType::Chatroom:
    case ConversationType::UltraGroup:
    case ConversationType::RtcRoom: return true;
    default: return false;
  }
}

// Recovers the message from a body laid out by make_post_message_body. The package's target id is
// ignored for system messages, whose target is in the body.
RepostedMessage read_reposted_message(const pb::PbPostMessageRequest& body,
                                      ConversationType conversation_type,
                                      std::string_view package_target_id) {
  RepostedMessage out;
  out.target_id = conversation_type == ConversationType::System ? body.system_id()
                                                                : std::string(package_target_id);
  out.channel_id = body.channel_id();
  out.object_name = body.object_name();
  out.content = body.msg_content();
  out.client_msg_id = body.msg_cuid();
  out.expansion_json = body.ext_msg();
  out.notification_disabled = (body.msg_flag() & 32) != 0;
  out.expansion_supported = (body.msg_flag() & 64) != 0;
  return out;
}

UserNoticeAction user_notice_action(const pb::PbRequestNotifyPullMessage& notice,
                                    std::int64_t stored_recv_time, bool pulling) noexcept {
  // An equal time also counts as already covered. During a running pull a newer notice only raises
  // the highest notice time, which pull_page_outcome later compares with the page to decide on
  // another pull.
  if (stored_recv_time >= notice.ntf_time()) return UserNoticeAction::Ignore;
  return pulling ? UserNoticeAction::RaiseMaxNtfTime : UserNoticeAction::StartPull;
}

RoomNoticeDecision room_notice_action(const pb::PbRequestNotifyPullMessage& notice,
                                      std::int64_t room_pull_time, std::int64_t local_time,
                                      bool ack_pending) noexcept {
  // The later of the two times counts, and a notice that is not newer gets the default decision
  // even while an acknowledgement is pending.
  const std::int64_t pull_time = std::max(room_pull_time, local_time);
  if (pull_time >= notice.ntf_time()) return {};
  if (ack_pending) return {RoomNoticeAction::RecordPending, 0};
  // With no earlier time the pull starts from the notice itself: times 0 and 0 with a notice at
  // 500 pull from 500, while 300 and 400 pull from 400.
  return {RoomNoticeAction::Pull, pull_time == 0 ? notice.ntf_time() : pull_time};
}

// Known types that need no action are kept apart from unknown ones, so 6 is Ignored but 5 is
// Unsupported.
ServerCommand server_command(const pb::PbRequestNotifyPullMessage& command) noexcept {
  switch (command.notify_type()) {
    case 1:
    case 6:
    case 7:
    case 65535: return ServerCommand::Ignored;
    case 2: return ServerCommand::ChatroomKvChanged;
    case 3: return ServerCommand::ConversationStatusChanged;
    case 4: return ServerCommand::ChatroomDestroyed;
    default: return ServerCommand::Unsupported;
  }
}

std::int32_t chatroom_destroy_kind(const pb::PbRequestNotifyPullMessage& command) noexcept {
  // Only 0 and 3 can result; every event type other than 0 is folded into 3.
  return command.event_type() == 0 ? 0 : 3;
}

// Asks for the user's own sent messages too, which is why send_time travels beside recv_time;
// pull_page_outcome moves the two separately.
pb::PbPullMessageRequest make_pull_message_body(const PullCheckpoints& stored) {
  pb::PbPullMessageRequest body;
  body.set_recv_time(stored.recv_time);
  body.set_is_polling(false);
  body.set_is_pull_send(true);
  body.set_send_time(stored.send_time);
  body.set_broadcast_time(stored.broadcast_time);
  return body;
}

PullPageOutcome pull_page_outcome(const pb::PbPullMessageResponse& page,
                                  const PullCheckpoints& stored, std::int64_t max_ntf_time) {
  // Own and received messages have separate maxima, since each feeds its own checkpoint. No value
  // means the page had no message of that direction.
  std::optional<std::int64_t> own_max, received_max;
  for (const auto& message : page.message_list()) {
    auto& slot = is_odd(message.direction()) ? own_max : received_max;
    slot = std::max(slot.value_or(message.send_time()), message.send_time());
  }
  PullPageOutcome out;
  out.checkpoints = stored;
  if (own_max && *own_max > 0 && *own_max > stored.send_time) out.checkpoints.send_time = *own_max;
  // Received messages take priority over the page's own time. With 100 stored, messages at 120 and
  // 150 and a page time of 200, the checkpoint becomes 150; without received messages it becomes
  // 200. No checkpoint ever moves back.
  if (received_max && *received_max > stored.recv_time) {
    out.checkpoints.recv_time = *received_max;
  } else if (page.recv_time() > stored.recv_time) {
    out.checkpoints.recv_time = page.recv_time();
  }
  if (page.broadcast_time() > stored.broadcast_time)
    out.checkpoints.broadcast_time = page.broadcast_time();

  // An unfinished page leads to the next one only if it held messages, so an empty page cannot
  // keep the client asking for more by itself.
  if (page.is_finished() != 1 && page.message_list_size() > 0) {
    out.next = PullNext::NextPage;
  } else if (max_ntf_time > page.recv_time()) {
    // A notice came in that is later than this page's time, so one more pull is needed to reach
    // its message.
    out.next = PullNext::PullAgain;
  }
  out.first_pull_finished = page.is_finished() == 1;
  return out;
}

bool is_offline_message(std::int64_t send_time, std::optional<std::int64_t> engine_online_time,
                        const pb::PbPullMessageResponse& page) noexcept {
  // The engine's online time replaces the page's when there is one. A message sent exactly at that
  // time is not offline.
  return send_time < engine_online_time.value_or(page.online_time());
}

pb::PbPullHistoryMessageRequest make_pull_history_body(std::string_view target_id,
                                                       std::string_view channel_id,
                                                       std::int64_t record_time, std::int32_t count,
                                                       std::uint8_t order) {
  pb::PbPullHistoryMessageRequest body;
  body.set_target_id(std::string(target_id));
  body.set_record_time(record_time);
  body.set_count(count);
  body.set_order(order);
  body.set_channel_id(std::string(channel_id));
  return body;
}

pb::PbCleanHistoryMessageRequest make_clean_history_body(ConversationType conversation_type,
                                                         std::string_view target_id,
                                                         std::string_view channel_id,
                                                         std::int64_t le_send_time) {
  pb::PbCleanHistoryMessageRequest body;
  body.set_target_id(std::string(target_id));
  body.set_le_send_time(le_send_time);
  body.set_conv_type(conversation_type.to_i32());
  body.set_channel_id(std::string(channel_id));
  return body;
}

// Each entry carries uid, send time and direction; an empty span still gives a request with type,
// target and channel but no entries.
pb::PbDeleteMessageRequest make_delete_message_body(ConversationType conversation_type,
                                                    std::string_view target_id,
                                                    std::string_view channel_id,
                                                    std::span<const DeleteTarget> messages) {
  pb::PbDeleteMessageRequest body;
  body.set_conv_type(conversation_type.to_i32());
  body.set_target_id(std::string(target_id));
  for (const auto& message : messages) {
    pb::PbDeleteMessage& entry = *body.add_delete_msg_list();
    entry.set_msg_uid(message.server_uid);
    entry.set_send_time(message.send_time);
    entry.set_is_receive(message.received);
  }
  body.set_channel_id(std::string(channel_id));
  return body;
}

std::string_view delete_message_topic(ConversationType conversation_type) noexcept {
  return conversation_type == ConversationType::UltraGroup ? "delUgMsg" : "delMsg";
}

pb::PbSendReadV2Request make_send_read_v2_body(std::string_view channel_id,
                                               std::span<const std::string> msg_uids) {
  pb::PbSendReadV2Request body;
  for (const auto& uid : msg_uids) body.add_msg_uid_list(uid);
  body.set_channel_id(std::string(channel_id));
  return body;
}

pb::PbGetReadV2ReadersRequest make_get_readers_body(std::string_view msg_uid,
                                                    std::string_view channel_id) {
  pb::PbGetReadV2ReadersRequest body;
  body.set_msg_uid(std::string(msg_uid));
  body.set_channel_id(std::string(channel_id));
  return body;
}

ReadReceiptV2Readers read_readers(const pb::PbGetReadV2ReadersResponse& answer) {
  ReadReceiptV2Readers out;
  // Copied from the answer rather than counted from the list, so it may differ from the number of
  // readers.
  out.total_count = answer.total_count();
  out.readers.reserve(static_cast<std::size_t>(answer.reader_info_vec_size()));
  for (const auto& reader : answer.reader_info_vec())
    out.readers.push_back({reader.user_id(), reader.read_time()});
  return out;
}

// Builds the conversation as this single message leaves it, so both counters are 0 or 1.
Conversation Conversation::from_pb(const pb::PbMessage& message, const MessageType& msg_type) {
  Conversation c;
  c.conv_type = ConversationType::from_i32(message.conversation_type());
  c.target_id =
      is_target_named_conversation(c.conv_type) ? message.target_id() : message.sender_id();
  c.channel_id = message.channel_id();
  c.latest_sent_time = message.send_time();
  // Received as the message itself reads its direction: an odd one is the
  // user's own, so the counters and the stored message agree.
  const bool received = !is_odd(message.direction());
  // Counting follows the flag of the given message type, not the attribute bits. A mention in the
  // next line needs no Count flag, so a message can add a mention without being unread.
  c.unread_count = received && msg_type.flag == MessageFlag::Count ? 1 : 0;
  c.mention_count = received && (message.attr_status() & kAttrMentioned) != 0 ? 1 : 0;
  return c;
}

}  // namespace vlim
