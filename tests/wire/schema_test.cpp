/*
 * Pins the shape of the protobuf schema by walking the descriptors that protoc compiles into the
 * generated code, so no message is built or parsed. Two tests share the file descriptor that
 * schema() returns. One sweeps the descriptors for constructs the schema must stay free of and
 * totals the field labels; the other compares a listing kept in golden_schema() with the
 * descriptors, using label_of() and type_of() to put a descriptor into the listing's terms. The
 * totals written as literals in both tests have to move together with the .proto and the listing.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Reaches the file through PbMessage, but any message declared in the same .proto would lead to
// the same FileDescriptor. The descriptor belongs to protobuf's generated pool, which lives as
// long as the process, so the returned reference may be kept freely.
const FileDescriptor& schema() {
  return *vlim::pb::PbMessage::descriptor()->file();
}

// Covers what the golden listing has no column for: syntax, enums, extensions, nested types,
// oneofs and explicit defaults. The per-field checks are non-fatal, so one run reports all the
// offending fields instead of stopping at the first.
TEST(WireSchema, DeclaresEveryBodyWithItsLabels) {
  const FileDescriptor& file = schema();
  // The name is the path protoc was given relative to its import root, which is why it lacks the
  // directory seen in the #include. Running protoc from a different root changes this string even
  // when the schema is untouched.
  EXPECT_EQ(file.name(), "vmsp_msg.proto");
  // The required label exists in proto2 and not in proto3, and the 134 required fields totalled
  // below depend on it.
  EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO2);
  // Counts top-level enums only. An enum declared inside a message would slip past this line, but
  // a field that uses it lands in the default branch of the type switch below.
  EXPECT_EQ(file.enum_type_count(), 0);
  EXPECT_EQ(file.extension_count(), 0);
  // Fatal, unlike the checks around it: with a different number of messages the label totals at
  // the end would differ too and add nothing but noise. The count takes in top-level messages
  // only, which is enough because nested ones are refused inside the loop.
  ASSERT_EQ(file.message_type_count(), 88);

  // The first three counters split the fields between them, so their sum is the field count of the
  // whole schema: 134 + 184 + 33 = 351, the number the golden test reaches by adding up its
  // listing. The fourth is a subset of repeated.
  int required = 0, optional = 0, repeated = 0, repeated_strings = 0;
  for (int m = 0; m < file.message_type_count(); ++m) {
    const auto* message = file.message_type(m);
    // Also keeps out map fields, since protobuf turns a map into a repeated field of a generated
    // nested entry type. The golden test looks messages up at file level and would not see a
    // nested one.
    EXPECT_EQ(message->nested_type_count(), 0) << message->name();
    // Members of a oneof carry the optional label, so neither the totals nor the golden listing
    // would show that fields had been grouped into one. Grouping changes behaviour, because
    // setting one member clears the others.
    EXPECT_EQ(message->oneof_decl_count(), 0) << message->name();
    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      // True just for a default spelled out in the .proto. Without one, the getter of an absent
      // field returns zero, false or the empty string, and a change to that would alter what
      // readers see for absent fields without changing any number, label or type.
      EXPECT_FALSE(field->has_default_value()) << message->name() << "." << field->name();
      switch (field->type()) {
        // The allowed scalars are all plain varints on the wire, and strings and messages are
        // length-delimited, so the schema uses two wire types. Something like sint32 must fail
        // here although its C++ type is the same as int32's: it encodes -1 as the single byte 1,
        // where int32 takes a ten-byte varint.
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_MESSAGE: break;
        // Reached by bytes, enum, group, floating-point, fixed-width and zigzag types. The failure
        // does not leave the loop, so the label of such a field is still counted below and the
        // totals stay meaningful.
        default: ADD_FAILURE() << "unexpected type of " << message->name() << "." << field->name();
      }
      switch (field->label()) {
        case FieldDescriptor::LABEL_REQUIRED: ++required; break;
        case FieldDescriptor::LABEL_OPTIONAL: ++optional; break;
        // A repeated field holds strings or messages, not scalars. That keeps the choice between
        // packed and unpacked encoding out of the protocol, as packing applies to repeated scalars
        // alone.
        case FieldDescriptor::LABEL_REPEATED:
          ++repeated;
          if (field->type() == FieldDescriptor::TYPE_STRING)
            ++repeated_strings;
          else
            EXPECT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE) << field->full_name();
          break;
      }
    }
  }
  // A relabelled field moves two totals at once: one optional field made required gives 135 and
  // 183. Swapping two field numbers, or replacing a field by another with the same label, leaves
  // the totals alone and is left to the golden test.
  EXPECT_EQ(required, 134);
  EXPECT_EQ(optional, 184);
  EXPECT_EQ(repeated, 33);
  // The six are specified_users in two requests, to_user_id, msg_uid_list, r1 of
  // ChannelInvitationI and s5 of ChannelInfoO. The other 27 repeated fields hold messages.
  EXPECT_EQ(repeated_strings, 6);
}

// The schema as the protocol defines it, written out by hand from the
// protocol's own tables: every message with every field's number, name,
// label and type (a scalar type, or the name of the message it holds). A
// renamed, renumbered, relabelled or retyped field of the .proto fails here.
enum Label { kReq, kOpt, kRep };

// One row of the listing. The string_views own nothing; they point at string literals, which last
// for the whole run, so rows can be copied into vectors without dangling.
struct GoldenField {
  // The field's identity on the wire, and the key by which the test looks the field up.
  int number;
  std::string_view name;
  Label label;
  // Must be spelled as type_of() returns it: a protobuf scalar name such as "int64", or a message
  // name without its package.
  std::string_view type;
};

// The order of the fields carries no meaning, since they are looked up by number, and the numbers
// may have gaps: PbPostMessageRequest goes from 13 straight to 16.
struct GoldenMessage {
  std::string_view name;
  std::vector<GoldenField> fields;
};

// clang-format off
const std::vector<GoldenMessage>& golden_schema() {
  // Built once, on the first call, and then handed out by reference. Adding a field means a new
  // row here, a higher label total in the first test and a higher field total in the last one;
  // adding a message also raises the count of 88 in both tests.
  static const std::vector<GoldenMessage> messages = {
      {"PbRequestNotifyPullMessage", {{1, "notify_type", kReq, "int32"}, {2, "ntf_time", kOpt, "int64"}, {3, "room_id", kOpt, "string"}, {4, "event_type", kOpt, "int32"}}},
      {"PbPushConfig", {{1, "push_title", kOpt, "string"}, {2, "i2", kOpt, "int32"}, {3, "push_id", kOpt, "string"}, {4, "platform_config", kOpt, "string"}, {5, "template_id", kOpt, "string"}}},
      {"PbPullMessageRequest", {{1, "recv_time", kReq, "int64"}, {2, "is_polling", kReq, "bool"}, {3, "is_web", kOpt, "bool"}, {4, "is_pull_send", kOpt, "bool"}, {5, "is_keeping", kOpt, "bool"}, {6, "send_time", kOpt, "int64"}, {7, "broadcast_time", kOpt, "int64"}, {8, "end_time", kOpt, "int64"}}},
      {"PbPostMessageRequest", {{1, "msg_flag", kReq, "int32"}, {2, "object_name", kReq, "string"}, {3, "msg_content", kReq, "string"}, {4, "push_content", kOpt, "string"}, {5, "push_data", kOpt, "string"}, {6, "specified_users", kRep, "string"}, {7, "send_time", kOpt, "int64"}, {8, "msg_uid", kOpt, "string"}, {9, "voip_push", kOpt, "int32"}, {10, "msg_cuid", kOpt, "int64"}, {11, "ext_msg", kOpt, "string"}, {12, "push_config", kOpt, "PbPushConfig"}, {13, "channel_id", kOpt, "string"}, {16, "system_id", kOpt, "string"}}},
      {"PbMessage", {{1, "sender_id", kReq, "string"}, {2, "conversation_type", kReq, "int32"}, {3, "target_id", kOpt, "string"}, {4, "object_name", kReq, "string"}, {5, "content", kReq, "string"}, {6, "send_time", kReq, "int64"}, {7, "attr_status", kReq, "int64"}, {8, "extra", kOpt, "int64"}, {9, "msg_uid", kOpt, "string"}, {10, "direction", kOpt, "int32"}, {11, "platform", kOpt, "int32"}, {12, "is_removed", kOpt, "int32"}, {13, "sender_platform", kOpt, "string"}, {14, "msg_client_uid", kOpt, "int64"}, {15, "ext_content", kOpt, "string"}, {16, "push_content", kOpt, "string"}, {17, "config_flag", kOpt, "int32"}, {18, "push_ext", kOpt, "PbPushConfig"}, {19, "channel_id", kOpt, "string"}, {20, "ext_status", kOpt, "int64"}, {21, "to_user_id", kRep, "string"}, {22, "group_notify_level", kOpt, "int32"}}},
      {"PbRecallMessageRequest", {{1, "msg_flag", kReq, "int32"}, {2, "object_name", kReq, "string"}, {3, "msg_content", kReq, "string"}, {4, "push_content", kOpt, "string"}, {5, "push_data", kOpt, "string"}, {6, "specified_users", kRep, "string"}, {7, "send_time", kOpt, "int64"}, {8, "msg_uid", kOpt, "string"}, {9, "voip_push", kOpt, "int32"}, {10, "msg_cuid", kOpt, "int64"}, {11, "ext_msg", kOpt, "string"}, {12, "push_config", kOpt, "PbPushConfig"}, {13, "channel_id", kOpt, "string"}}},
      {"PbPullHistoryMessageRequest", {{1, "target_id", kOpt, "string"}, {2, "record_time", kOpt, "int64"}, {3, "count", kOpt, "int32"}, {4, "order", kOpt, "int32"}, {5, "channel_id", kOpt, "string"}}},
      {"PbPullMessageResponse", {{1, "message_list", kRep, "PbMessage"}, {2, "recv_time", kReq, "int64"}, {3, "is_finished", kOpt, "int32"}, {4, "broadcast_time", kOpt, "int64"}, {5, "online_time", kOpt, "int64"}}},
      {"PbCleanHistoryMessageRequest", {{1, "target_id", kReq, "string"}, {2, "le_send_time", kReq, "int64"}, {3, "conv_type", kOpt, "int32"}, {4, "channel_id", kOpt, "string"}}},
      {"PbDeleteMessage", {{1, "msg_uid", kOpt, "string"}, {2, "send_time", kOpt, "int64"}, {3, "is_receive", kOpt, "bool"}}},
      {"PbDeleteMessageRequest", {{1, "conv_type", kReq, "int32"}, {2, "target_id", kReq, "string"}, {3, "delete_msg_list", kRep, "PbDeleteMessage"}, {4, "channel_id", kOpt, "string"}}},
      {"PbGetReadV2ReadersRequest", {{1, "msg_uid", kReq, "string"}, {2, "channel_id", kReq, "string"}}},
      {"PbGetReadV2ReadersResponse", {{1, "total_count", kOpt, "int32"}, {2, "reader_info_vec", kRep, "PbReadV2ReaderInfo"}}},
      {"PbReadV2ReaderInfo", {{1, "read_time", kReq, "int64"}, {2, "user_id", kReq, "string"}}},
      {"PbSendReadV2Request", {{1, "msg_uid_list", kRep, "string"}, {2, "channel_id", kOpt, "string"}}},
      {"PbPullConversationStatusRequest", {{1, "sync_time", kReq, "int64"}}},
      {"PbPullConversationStatusResponse", {{1, "sync_time", kReq, "int64"}, {2, "conversation_status_vec", kRep, "PbConversationStatus"}}},
      {"PbConversationBatchDeleteRequest", {{1, "relation", kRep, "PbConversationIdentifier"}}},
      {"PbPinConversationsRequest", {{1, "sync_time", kReq, "int64"}, {2, "conversation_status_vec", kRep, "PbConversationStatus"}}},
      {"PbMuteConversationsRequest", {{1, "sync_time", kReq, "int64"}, {2, "conversation_status_vec", kRep, "PbConversationStatus"}}},
      {"PbConversationIdentifier", {{1, "conversationId", kReq, "string"}, {2, "conversationType", kOpt, "int32"}, {3, "busChannel", kOpt, "string"}}},
      {"PbConversationStatus", {{1, "conversation_type", kReq, "int32"}, {2, "target_id", kOpt, "string"}, {3, "update_time", kOpt, "int64"}, {4, "change_item_list", kRep, "PbConversationStatusChangeItem"}, {5, "channel_id", kOpt, "string"}}},
      {"PbConversationStatusChangeItem", {{1, "changed_type", kReq, "int32"}, {2, "changed_value", kReq, "string"}, {3, "changed_tag_list", kRep, "PbConversationTag"}, {4, "time", kOpt, "int64"}}},
      {"PbConversationTag", {{1, "tag_id", kReq, "string"}, {2, "tag_name", kOpt, "string"}, {3, "create_time", kOpt, "int64"}, {4, "is_top", kOpt, "int32"}}},
      {"PbSetNoDisturbingRequest", {{1, "start_time", kReq, "string"}, {2, "duration", kOpt, "uint32"}, {3, "level", kOpt, "int32"}}},
      {"PbUnsetNoDisturbingRequest", {{1, "place_holder", kReq, "int32"}}},
      {"PbGetNoDisturbingRequest", {{1, "place_holder", kReq, "int32"}}},
      {"PbGetNoDisturbingResponse", {{1, "has_set", kReq, "bool"}, {2, "start_time", kOpt, "string"}, {3, "duration", kOpt, "uint32"}, {4, "level", kOpt, "int32"}}},
      {"RelationsI", {{1, "i1", kReq, "int32"}, {2, "o2", kOpt, "PbMessage"}, {3, "i3", kOpt, "int32"}, {4, "s4", kOpt, "string"}}},
      {"PbPullRemoteConversationsResponse", {{1, "conv_vec", kRep, "PbRemoteConversation"}, {2, "is_end", kOpt, "int32"}, {3, "pull_time", kOpt, "int64"}}},
      {"PbRemoteConversation", {{1, "conv_type", kReq, "int32"}, {2, "target_id", kReq, "string"}, {3, "message", kOpt, "PbMessage"}, {4, "read_time", kOpt, "int64"}, {5, "unread_count", kOpt, "int64"}, {6, "channel_id", kOpt, "string"}, {7, "update_time", kOpt, "int64"}, {8, "unread_mention_count", kOpt, "int64"}, {9, "is_private", kOpt, "int32"}, {10, "first_unread_message", kOpt, "PbCleanHistoryMessageRequest"}, {11, "unread_mention_me_count", kOpt, "int32"}}},
      {"ReadTimeI", {{1, "i1", kReq, "int32"}, {2, "i2", kOpt, "int64"}, {3, "s3", kOpt, "string"}, {4, "s4", kOpt, "string"}}},
      {"PbPullRemoteConversationsRequest", {{1, "conv_type", kOpt, "int32"}, {2, "count", kOpt, "int32"}, {3, "version", kOpt, "int64"}, {4, "order", kOpt, "int32"}, {5, "ignore_content", kOpt, "int32"}}},
      {"SessionTagI", {{1, "i1", kReq, "int64"}, {2, "conversation_tags", kRep, "PbConversationTag"}}},
      {"PbUserSetting", {{1, "target_id", kReq, "string"}, {2, "conv_type", kReq, "int32"}, {3, "s3", kOpt, "string"}, {4, "key", kReq, "string"}, {5, "value", kReq, "string"}, {6, "version", kReq, "int64"}, {7, "status", kReq, "int32"}, {8, "conversation_tags", kRep, "PbConversationTag"}}},
      {"PbUserSettingResponse", {{1, "items", kRep, "PbUserSetting"}, {2, "version", kReq, "int64"}}},
      {"PbJoinChatroomRequest", {{1, "room_mode", kReq, "int32"}}},
      {"PbJoinChatroomResponse", {{1, "place_holder", kReq, "int32"}, {2, "session_id", kOpt, "string"}, {3, "join_time", kOpt, "int64"}, {4, "create_time", kOpt, "int64"}, {5, "member_count", kOpt, "int32"}, {6, "ban_state", kOpt, "int32"}, {7, "whitelist_state", kOpt, "int32"}}},
      {"PbQuitChatroomRequest", {{1, "place_holder", kReq, "int32"}}},
      {"PbGetChatroomInfoRequest", {{1, "query_count", kReq, "int32"}, {2, "order", kOpt, "int32"}}},
      {"PbGetChatroomInfoResponse", {{1, "total_user_count", kOpt, "int32"}, {2, "user_info_vec", kRep, "PbChatroomUserInfo"}}},
      {"PbChatroomUserInfo", {{1, "join_time", kReq, "int64"}, {2, "user_id", kReq, "string"}}},
      {"PbPullChatroomMessageRequest", {{1, "pull_time", kReq, "int64"}, {2, "msg_count", kReq, "int32"}}},
      {"PbChatroomSetKvSuccessItem", {{1, "version", kReq, "int64"}, {2, "key", kReq, "string"}}},
      {"PbChatroomSetKvResponse", {{1, "failure_items", kRep, "PbChatroomSetKvFailureItem"}, {2, "success_items", kRep, "PbChatroomSetKvSuccessItem"}}},
      {"PbChatroomSetKvFailureItem", {{1, "key", kReq, "string"}, {2, "code", kReq, "int32"}}},
      {"PbKvRequest", {{1, "key", kReq, "string"}, {2, "value", kReq, "string"}}},
      {"PbChatroomKvInfo", {{1, "key", kReq, "string"}, {2, "value", kReq, "string"}, {3, "flag", kOpt, "int32"}, {4, "i4", kOpt, "int64"}, {5, "operator", kOpt, "string"}, {6, "version", kOpt, "int64"}}},
      {"SetChrmKv", {{1, "r1", kReq, "PbChatroomKvInfo"}, {2, "i2", kReq, "int32"}, {3, "u3", kOpt, "PbPostMessageRequest"}, {4, "i4", kOpt, "int32"}}},
      {"PbChatroomSetKvRequest", {{1, "kv", kRep, "PbChatroomKvInfo"}, {2, "is_notify", kReq, "int32"}, {3, "u3", kOpt, "PbPostMessageRequest"}, {4, "i4", kOpt, "int32"}}},
      {"PbChatroomGetKvRequest", {{1, "version", kReq, "int64"}}},
      {"PbChatroomGetKvResponse", {{1, "kv_vec", kRep, "PbChatroomKvInfo"}, {2, "is_all", kOpt, "int32"}, {3, "version", kOpt, "int64"}}},
      {"PbGetUploadTokenRequest", {{1, "file_type", kReq, "int32"}, {2, "file_name", kOpt, "string"}, {3, "http_method", kOpt, "string"}, {4, "query_info", kOpt, "string"}, {5, "url", kOpt, "string"}, {6, "ext", kOpt, "string"}, {7, "size", kOpt, "int64"}}},
      {"PbGetUploadTokenResponse", {{1, "time", kReq, "int64"}, {2, "token", kReq, "string"}, {3, "alternative", kOpt, "string"}, {4, "date", kOpt, "string"}, {5, "path", kOpt, "string"}, {6, "oss_token", kOpt, "string"}, {7, "oss_policy", kOpt, "string"}, {8, "oss_signature", kOpt, "string"}, {9, "oss_bucket_name", kOpt, "string"}, {10, "s3_credential", kOpt, "string"}, {11, "s3_algorithm", kOpt, "string"}, {12, "s3_date", kOpt, "string"}, {13, "s3_policy", kOpt, "string"}, {14, "s3_signature", kOpt, "string"}, {15, "s3_bucket_name", kOpt, "string"}, {16, "stc_authorization", kOpt, "string"}, {17, "stc_content_sha256", kOpt, "string"}, {18, "stc_date", kOpt, "string"}, {19, "stc_bucket_name", kOpt, "string"}, {20, "minio_authorization", kOpt, "string"}, {21, "minio_content_sha256", kOpt, "string"}, {22, "minio_date", kOpt, "string"}, {23, "minio_bucket_name", kOpt, "string"}, {24, "download_auth_info", kOpt, "string"}}},
      {"PbGetDownloadUrlRequest", {{1, "file_type", kReq, "int32"}, {2, "mime_key", kReq, "string"}, {3, "file_name", kOpt, "string"}, {4, "ext", kOpt, "string"}}},
      {"PbGetDownloadUrlResponse", {{1, "downloadUrl", kReq, "string"}}},
      {"PbSetPushSettingRequest", {{1, "version", kReq, "int64"}, {2, "value", kReq, "string"}}},
      {"PbSetPushSettingResponse", {{1, "recv_time", kReq, "int64"}, {2, "is_polling", kReq, "bool"}, {3, "is_web", kOpt, "bool"}, {4, "is_pull_send", kOpt, "bool"}, {5, "is_keeping", kOpt, "bool"}, {6, "send_time", kOpt, "int64"}, {7, "broadcast_time", kOpt, "int64"}, {8, "end_time", kOpt, "int64"}}},
      {"PbSetSubscriptionRequest", {{1, "target_id", kReq, "string"}}},
      {"PbSetSubscriptionResponse", {{1, "i1", kReq, "int32"}, {2, "info", kOpt, "PbPublicServiceInfo"}}},
      {"PbPublicServiceInfo", {{1, "id", kReq, "string"}, {2, "name", kReq, "string"}, {3, "conv_type", kReq, "string"}, {4, "time", kReq, "int64"}, {5, "portrait", kOpt, "string"}, {6, "extra", kOpt, "string"}}},
      {"PbPullPublicServiceResponse", {{1, "is_changed", kReq, "int32"}, {2, "info_vec", kRep, "PbPublicServiceInfo"}}},
      {"PbPullPublicServiceRequest", {{1, "time", kReq, "int64"}, {2, "md5", kReq, "string"}}},
      {"PbRtcHeartbeatRequest", {{1, "room_mode", kReq, "int32"}}},
      {"PbRtcHeartbeatResponse", {{1, "i1", kOpt, "int32"}, {2, "version", kOpt, "int64"}}},
      {"PbRtcSetKVRequest", {{1, "key", kReq, "string"}, {2, "value", kReq, "string"}}},
      {"PbRtcSetKVResponse", {{1, "key", kReq, "string"}, {2, "value", kReq, "string"}}},
      {"PbRtcPubCall", {{1, "key", kReq, "string"}, {2, "value", kReq, "string"}, {3, "max_time", kReq, "int64"}}},
      {"PbRtcPullMessageRequest", {{1, "max_time", kReq, "int64"}, {2, "version", kReq, "string"}}},
      {"PbRtcPullMessageResponse", {{1, "max_time", kReq, "int64"}, {2, "values", kRep, "PbRtcSetKVRequest"}}},
      {"ChannelInvitationI", {{1, "r1", kRep, "string"}, {2, "s2", kOpt, "string"}}},
      {"ChannelInfoO", {{1, "i1", kReq, "int32"}, {2, "s2", kReq, "string"}, {3, "s3", kReq, "string"}, {4, "s4", kReq, "string"}, {5, "s5", kRep, "string"}, {6, "i6", kReq, "int32"}}},
      {"UserInfo", {{1, "s1", kReq, "string"}, {2, "s2", kReq, "string"}, {3, "s3", kOpt, "string"}}},
      {"GroupI", {{1, "r1", kRep, "UserInfo"}}},
      {"DeleteMsgI", {{1, "i1", kOpt, "int32"}, {2, "s2", kOpt, "string"}, {3, "r3", kRep, "PbPullHistoryMessageRequest"}, {4, "s4", kOpt, "string"}}},
      {"RtcState", {{1, "s1", kReq, "string"}}},
      {"OperateStatus", {{1, "s1", kReq, "string"}, {2, "i2", kReq, "int32"}, {3, "i3", kReq, "int32"}, {4, "s4", kOpt, "string"}}},
      {"OperateInfo", {{1, "s1", kReq, "string"}, {2, "s2", kOpt, "string"}, {3, "s3", kReq, "string"}, {4, "i4", kReq, "int32"}, {5, "i5", kOpt, "int64"}}},
      {"OperateSummary", {{1, "s1", kReq, "string"}, {2, "s2", kOpt, "string"}, {3, "i3", kOpt, "int32"}, {4, "i4", kOpt, "int32"}}},
      {"OperateStatusNotify", {{1, "i1", kReq, "int32"}, {2, "i2", kReq, "int64"}, {3, "r3", kRep, "OperateInfo"}, {4, "r4", kRep, "OperateSummary"}}},
      {"MsgChangeReq", {{1, "s1", kReq, "string"}, {2, "s2", kReq, "string"}, {3, "i3", kReq, "int32"}, {4, "s4", kReq, "string"}, {5, "i5", kReq, "int64"}, {6, "s6", kOpt, "string"}, {7, "s7", kOpt, "string"}}},
      {"MsgChange", {{1, "s1", kReq, "string"}, {2, "i2", kReq, "int32"}, {3, "i3", kReq, "int64"}, {4, "i4", kReq, "int32"}, {5, "s5", kReq, "string"}, {6, "i6", kReq, "int64"}, {7, "s7", kOpt, "string"}, {8, "i8", kOpt, "bool"}, {9, "i9", kOpt, "bool"}, {10, "s10", kOpt, "string"}, {11, "i11", kOpt, "int32"}, {12, "i12", kOpt, "int32"}}},
      {"MsgChangeList", {{1, "r1", kRep, "MsgChange"}, {2, "i2", kReq, "int64"}, {3, "i3", kOpt, "bool"}}},
      {"MessageQueryInfo", {{1, "i1", kReq, "int64"}, {2, "s2", kReq, "string"}, {3, "s3", kOpt, "string"}}},
      {"MsgQuery", {{1, "s1", kReq, "string"}, {2, "i2", kReq, "int32"}, {3, "r3", kRep, "MessageQueryInfo"}}},
      {"TypeUnpushI", {{1, "i1", kReq, "int32"}, {2, "i2", kOpt, "int64"}, {3, "i3", kOpt, "int32"}}},
      {"S1I2", {{1, "s1", kOpt, "string"}, {2, "i2", kReq, "int32"}}},
      {"RemindListO", {{1, "r1", kRep, "PbCleanHistoryMessageRequest"}}},
  };
  return messages;
}
// clang-format on

Label label_of(const FieldDescriptor& field) {
  // Required and repeated exclude each other, so testing for them in turn leaves optional as the
  // remainder. For PbMessage, sender_id gives kReq, to_user_id gives kRep and extra gives kOpt.
  if (field.is_required()) return kReq;
  return field.is_repeated() ? kRep : kOpt;
}

std::string type_of(const FieldDescriptor& field) {
  // For a message field type_name() would yield just "message", whatever message it holds, so the
  // held type's own name is taken. It is the short name, matching how the listing writes it:
  // push_ext gives "PbPushConfig".
  if (field.type() == FieldDescriptor::TYPE_MESSAGE) return field.message_type()->name();
  // Names the declared protobuf type and not the C++ one, so that int32 and sint32, which share a
  // C++ type, still compare as different.
  return field.type_name();
}

// Walks from the listing to the schema, which by itself would miss anything the schema has in
// addition. The field count of each message and the totals after the loop close that gap.
TEST(WireSchema, EveryMessageAndFieldMatchesTheGoldenListing) {
  const FileDescriptor& file = schema();
  const auto& messages = golden_schema();
  std::set<std::string_view> names;
  std::size_t fields = 0;
  for (const GoldenMessage& m : messages) {
    names.insert(m.name);
    fields += m.fields.size();
    // Takes the name without its package, searches top-level messages and returns null when there
    // is none. The conversion to std::string is written out because a string_view does not turn
    // into one implicitly.
    const Descriptor* message = file.FindMessageTypeByName(std::string(m.name));
    // Fatal because the pointer is dereferenced next. A message missing from the .proto therefore
    // ends the test here, and the rows after it are not compared in that run.
    ASSERT_NE(message, nullptr) << m.name;
    // Catches a field present in the .proto but not in the listing: a 23rd field of PbMessage
    // would stand against 22 rows. The cast is there because field_count() is a signed int.
    EXPECT_EQ(message->field_count(), static_cast<int>(m.fields.size())) << m.name;
    for (const GoldenField& f : m.fields) {
      // Looking up by number tells the kinds of change apart. A renamed field is found and fails
      // on its name; one moved to an unused number is not found under its old one and fails the
      // null check.
      const FieldDescriptor* field = message->FindFieldByNumber(f.number);
      ASSERT_NE(field, nullptr) << m.name << " field " << f.number;
      EXPECT_EQ(field->name(), f.name) << m.name << " field " << f.number;
      // On a mismatch the labels are printed as integers: 0 for kReq, 1 for kOpt and 2 for kRep.
      EXPECT_EQ(label_of(*field), f.label) << m.name << "." << f.name;
      // For a field that holds a message this compares the name alone. The fields of that message
      // are checked when the loop comes to its own entry, so no recursion is needed.
      EXPECT_EQ(type_of(*field), f.type) << m.name << "." << f.name;
    }
  }
  // Nothing listed twice, and nothing in the schema that is not listed.
  EXPECT_EQ(names.size(), messages.size());
  // The literal guards against a message being dropped from the .proto and the listing together,
  // which the comparisons above would accept.
  EXPECT_EQ(messages.size(), 88u);
  EXPECT_EQ(fields, 351u);
  // Completes the match in both directions: 88 distinct names were each found at file level, and
  // the file has 88 messages, so none is left unlisted.
  EXPECT_EQ(file.message_type_count(), 88);
}

}  // namespace
