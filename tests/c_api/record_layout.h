/* The size and field offsets of every record of vlim.h on a 64-bit target,
 * checked at compile time. Included by the C host program (C11) and by a
 * C++17 unit, so the header's layout holds in both languages. */
#ifndef VLIM_TEST_RECORD_LAYOUT_H
#define VLIM_TEST_RECORD_LAYOUT_H

#include <stddef.h>

#include "vlim.h"

#ifdef __cplusplus
/* Both forms of the macro take a message because C11's _Static_assert requires one, though C++17
   could do without it. A false condition stops the compile of the unit that includes this header,
   so a wrong layout never gets as far as a running test. */
#define VLIM_LAYOUT_ASSERT(cond, text) static_assert(cond, text)
#define VLIM_ALIGNOF(type) alignof(type)
#else
#define VLIM_LAYOUT_ASSERT(cond, text) _Static_assert(cond, text)
/* _Alignof is a C11 keyword, while the alignof spelling would need <stdalign.h> in C11. */
#define VLIM_ALIGNOF(type) _Alignof(type)
#endif
/* The # operator turns the type's name into text, and adjacent string literals join:
   VLIM_SIZE(VlimMessageBox, 168) fails with "VlimMessageBox size". The size also covers what no
   offset shows, namely the last field and the padding after it. */
#define VLIM_SIZE(type, n) VLIM_LAYOUT_ASSERT(sizeof(type) == (n), #type " size")
/* This pins a field's name and position but not its type: two types of the same size and alignment
   pass alike. offsetof cannot be applied to a bit-field, so each field named below has an address
   of its own. */
#define VLIM_AT(type, field, n) \
  VLIM_LAYOUT_ASSERT(offsetof(type, field) == (n), #type "." #field " offset")

/* The numbers below assume 8-byte pointers. This check stands ahead of the records so that a
   32-bit build meets the real cause first, before a long run of failed sizes and offsets. */
VLIM_LAYOUT_ASSERT(sizeof(void*) == 8, "a 64-bit target");
/* The language leaves the size of bool to the implementation. Neighbouring flags, such as those at
   152 and 153 in VlimMessageBox, rely on it being one byte. */
VLIM_LAYOUT_ASSERT(sizeof(bool) == 1, "a flag is one byte");
VLIM_LAYOUT_ASSERT(sizeof(VlimConnectionStatus) == 4, "a status is 32 bits");

VLIM_SIZE(VlimMessageBox, 168);
VLIM_AT(VlimMessageBox, conv_type, 0);
VLIM_AT(VlimMessageBox, target_id, 8);
VLIM_AT(VlimMessageBox, channel_id, 16);
VLIM_AT(VlimMessageBox, message_id, 24);
VLIM_AT(VlimMessageBox, direction, 32);
VLIM_AT(VlimMessageBox, sender_id, 40);
VLIM_AT(VlimMessageBox, received_status, 48);
VLIM_AT(VlimMessageBox, sent_status, 56);
VLIM_AT(VlimMessageBox, received_time, 64);
VLIM_AT(VlimMessageBox, sent_time, 72);
VLIM_AT(VlimMessageBox, object_name, 80);
VLIM_AT(VlimMessageBox, content, 88);
VLIM_AT(VlimMessageBox, searchable_words, 96);
VLIM_AT(VlimMessageBox, message_uid, 104);
VLIM_AT(VlimMessageBox, extra, 112);
/* Each of the two receipt fields and push_config has 8 bytes up to the next field, fewer than the
   24, 32 and 64 bytes of VlimReadReceiptInfo, VlimReadReceiptInfoV2 and VlimPushConfig. Those
   records therefore cannot be embedded here, and a change in their size leaves these offsets
   alone. */
VLIM_AT(VlimMessageBox, read_receipt_info, 120);
VLIM_AT(VlimMessageBox, read_receipt_info_v2, 128);
VLIM_AT(VlimMessageBox, is_notification_disabled, 136);
VLIM_AT(VlimMessageBox, push_config, 144);
/* The two flags lie side by side, and ext_content starts only at 160. A one-byte field added at
   154 would move nothing and change no size, so a new field needs a line of its own here to be
   checked. */
VLIM_AT(VlimMessageBox, is_offline, 152);
VLIM_AT(VlimMessageBox, expansion_supported, 153);
VLIM_AT(VlimMessageBox, ext_content, 160);

VLIM_SIZE(VlimReceivedStatus, 5);
/* A size is a multiple of the alignment, and 1 is the only power of two that divides 5, so the
   size check already implies this one. Array elements lie 5 bytes apart, with no padding between
   them. */
VLIM_LAYOUT_ASSERT(VLIM_ALIGNOF(VlimReceivedStatus) == 1, "VlimReceivedStatus alignment");
VLIM_AT(VlimReceivedStatus, is_read, 0);
VLIM_AT(VlimReceivedStatus, is_listened, 1);
VLIM_AT(VlimReceivedStatus, is_download, 2);
VLIM_AT(VlimReceivedStatus, is_retrieved, 3);
VLIM_AT(VlimReceivedStatus, is_multiple_received, 4);

VLIM_SIZE(VlimReadReceiptInfo, 24);
VLIM_AT(VlimReadReceiptInfo, is_receipt_request_message, 0);
VLIM_AT(VlimReadReceiptInfo, has_respond, 1);
VLIM_AT(VlimReadReceiptInfo, user_list, 8);
VLIM_AT(VlimReadReceiptInfo, user_count, 16);

/* has_respond is at 0 here but at 1 in VlimReadReceiptInfo, while user_list and user_count keep
   their offsets. A pointer to one record must not be read as the other, even though part of it
   would look right. */
VLIM_SIZE(VlimReadReceiptInfoV2, 32);
VLIM_AT(VlimReadReceiptInfoV2, has_respond, 0);
VLIM_AT(VlimReadReceiptInfoV2, user_list, 8);
VLIM_AT(VlimReadReceiptInfoV2, user_count, 16);
VLIM_AT(VlimReadReceiptInfoV2, read_count, 20);
VLIM_AT(VlimReadReceiptInfoV2, total_count, 24);

VLIM_SIZE(VlimReadReceiptUserInfo, 16);
VLIM_AT(VlimReadReceiptUserInfo, user_id, 0);
VLIM_AT(VlimReadReceiptUserInfo, read_time, 8);

VLIM_SIZE(VlimPushConfig, 64);
VLIM_AT(VlimPushConfig, disable_push_title, 0);
VLIM_AT(VlimPushConfig, push_title, 8);
VLIM_AT(VlimPushConfig, push_content, 16);
VLIM_AT(VlimPushConfig, push_data, 24);
VLIM_AT(VlimPushConfig, force_show_detail_content, 32);
/* The three platform fields are 8 bytes apart, and the record ends 8 bytes after the last one.
   That is too little for VlimIosConfig (40), VlimAndroidConfig (112) or VlimHarmonyConfig (16) to
   lie inside this record. */
VLIM_AT(VlimPushConfig, ios_config, 40);
VLIM_AT(VlimPushConfig, android_config, 48);
VLIM_AT(VlimPushConfig, harmony_config, 56);

VLIM_SIZE(VlimIosConfig, 40);
VLIM_AT(VlimIosConfig, thread_id, 0);
VLIM_AT(VlimIosConfig, category, 8);
VLIM_AT(VlimIosConfig, apns_collapse_id, 16);
VLIM_AT(VlimIosConfig, rich_media_uri, 24);
VLIM_AT(VlimIosConfig, interruption_level, 32);

/* Fourteen fields at 8-byte steps make 14 * 8 = 112. An 8-byte field inserted in the middle shifts
   those behind it, so the first offset that fails points to the place of the change. */
VLIM_SIZE(VlimAndroidConfig, 112);
VLIM_AT(VlimAndroidConfig, notification_id, 0);
VLIM_AT(VlimAndroidConfig, mi_channel_id, 8);
VLIM_AT(VlimAndroidConfig, hw_channel_id, 16);
VLIM_AT(VlimAndroidConfig, hw_importance, 24);
VLIM_AT(VlimAndroidConfig, hw_image_url, 32);
VLIM_AT(VlimAndroidConfig, hw_category, 40);
VLIM_AT(VlimAndroidConfig, honor_importance, 48);
VLIM_AT(VlimAndroidConfig, honor_image_url, 56);
VLIM_AT(VlimAndroidConfig, oppo_channel_id, 64);
VLIM_AT(VlimAndroidConfig, vivo_category, 72);
VLIM_AT(VlimAndroidConfig, vivo_type, 80);
VLIM_AT(VlimAndroidConfig, fcm_channel_id, 88);
VLIM_AT(VlimAndroidConfig, fcm_collapse_key, 96);
VLIM_AT(VlimAndroidConfig, fcm_image_url, 104);

VLIM_SIZE(VlimHarmonyConfig, 16);
VLIM_AT(VlimHarmonyConfig, image_url, 0);
VLIM_AT(VlimHarmonyConfig, category, 8);

VLIM_SIZE(VlimConversation, 112);
VLIM_AT(VlimConversation, conv_type, 0);
VLIM_AT(VlimConversation, target_id, 8);
VLIM_AT(VlimConversation, channel_id, 16);
/* unread_count and is_top share the 8 bytes from 24 to 32. Widening unread_count to 64 bits would
   push is_top off 28 and fail the next check. */
VLIM_AT(VlimConversation, unread_count, 24);
VLIM_AT(VlimConversation, is_top, 28);
VLIM_AT(VlimConversation, received_time, 32);
VLIM_AT(VlimConversation, sent_time, 40);
VLIM_AT(VlimConversation, last_time, 48);
VLIM_AT(VlimConversation, object_name, 56);
VLIM_AT(VlimConversation, sender_id, 64);
VLIM_AT(VlimConversation, latest_message_id, 72);
VLIM_AT(VlimConversation, content, 80);
VLIM_AT(VlimConversation, draft, 88);
VLIM_AT(VlimConversation, mute_level, 96);
VLIM_AT(VlimConversation, mention_count, 100);
VLIM_AT(VlimConversation, matched_message_count, 104);

/* conv_type, target_id and channel_id are at 0, 8 and 16 here, as they are in VlimMessageBox,
   VlimConversation, VlimConversationStatusChangeItem and VlimMessageBlockInfo. */
VLIM_SIZE(VlimConversationIdentifier, 24);
VLIM_AT(VlimConversationIdentifier, conv_type, 0);
VLIM_AT(VlimConversationIdentifier, target_id, 8);
VLIM_AT(VlimConversationIdentifier, channel_id, 16);

VLIM_SIZE(VlimConversationStatusChangeItem, 56);
VLIM_AT(VlimConversationStatusChangeItem, conv_type, 0);
VLIM_AT(VlimConversationStatusChangeItem, target_id, 8);
VLIM_AT(VlimConversationStatusChangeItem, channel_id, 16);
VLIM_AT(VlimConversationStatusChangeItem, update_time, 24);
VLIM_AT(VlimConversationStatusChangeItem, change_time, 32);
/* is_top and mute_level have 8 bytes each here, 40 to 48 and 48 to 56, whereas VlimConversation
   gives each of them 4. Code that moves values between the two records must go field by field. */
VLIM_AT(VlimConversationStatusChangeItem, is_top, 40);
VLIM_AT(VlimConversationStatusChangeItem, mute_level, 48);

VLIM_SIZE(VlimMessageType, 16);
VLIM_AT(VlimMessageType, object_name, 0);
VLIM_AT(VlimMessageType, flag, 8);
VLIM_AT(VlimMessageType, is_media_msg, 12);

VLIM_SIZE(VlimEngineBuilderParam, 88);
VLIM_AT(VlimEngineBuilderParam, app_key, 0);
VLIM_AT(VlimEngineBuilderParam, platform, 8);
VLIM_AT(VlimEngineBuilderParam, device_id, 16);
VLIM_AT(VlimEngineBuilderParam, package_name, 24);
VLIM_AT(VlimEngineBuilderParam, sdk_version, 32);
VLIM_AT(VlimEngineBuilderParam, device_model, 40);
VLIM_AT(VlimEngineBuilderParam, device_manufacturer, 48);
VLIM_AT(VlimEngineBuilderParam, os_version, 56);
VLIM_AT(VlimEngineBuilderParam, sdk_versions, 64);
VLIM_AT(VlimEngineBuilderParam, sdk_version_count, 72);
VLIM_AT(VlimEngineBuilderParam, app_version, 80);

/* The two-text records. */
VLIM_SIZE(VlimSDKVersion, 16);
/* The first field of these records has no line because a struct's first member is at offset 0. The
   second at 8 and a size of 16 leave 8 bytes for each. */
VLIM_AT(VlimSDKVersion, version, 8);
VLIM_SIZE(VlimPushTokenInfo, 16);
VLIM_AT(VlimPushTokenInfo, token, 8);
VLIM_SIZE(VlimMessageExpansionKvInfo, 16);
VLIM_AT(VlimMessageExpansionKvInfo, value, 8);
VLIM_SIZE(VlimChatroomKvInfo, 16);
VLIM_AT(VlimChatroomKvInfo, value, 8);
VLIM_SIZE(VlimSendReadReceiptResponseMessageData, 16);
VLIM_AT(VlimSendReadReceiptResponseMessageData, message_uid, 8);
VLIM_SIZE(VlimRtcKvInfo, 16);
VLIM_AT(VlimRtcKvInfo, value, 8);

/* The size cannot tell a 32-bit second field from a 64-bit one: 8 + 4 = 12 is padded to 16 when
   the record is aligned to 8, and 8 + 8 is 16 as well. */
VLIM_SIZE(VlimChatroomKeyErrorInfo, 16);
VLIM_AT(VlimChatroomKeyErrorInfo, code, 8);
VLIM_SIZE(VlimChatroomUserInfo, 16);
VLIM_AT(VlimChatroomUserInfo, join_time, 8);
VLIM_SIZE(VlimChatroomMemberActionInfo, 16);
VLIM_AT(VlimChatroomMemberActionInfo, status, 8);
VLIM_SIZE(VlimReadReceiptV2ReaderInfo, 16);
VLIM_AT(VlimReadReceiptV2ReaderInfo, read_time, 8);

VLIM_SIZE(VlimChatroomInfo, 32);
VLIM_AT(VlimChatroomInfo, chatroom_id, 0);
VLIM_AT(VlimChatroomInfo, total_member_count, 8);
VLIM_AT(VlimChatroomInfo, order, 12);
VLIM_AT(VlimChatroomInfo, members, 16);
VLIM_AT(VlimChatroomInfo, member_count, 24);

VLIM_SIZE(VlimChatroomMemberBannedInfo, 56);
VLIM_AT(VlimChatroomMemberBannedInfo, chatroom_id, 0);
VLIM_AT(VlimChatroomMemberBannedInfo, event_type, 8);
VLIM_AT(VlimChatroomMemberBannedInfo, duration_time, 16);
VLIM_AT(VlimChatroomMemberBannedInfo, operate_time, 24);
VLIM_AT(VlimChatroomMemberBannedInfo, user_ids, 32);
VLIM_AT(VlimChatroomMemberBannedInfo, user_count, 40);
VLIM_AT(VlimChatroomMemberBannedInfo, extra, 48);
/* The size and the three offsets listed equal those of VlimChatroomMemberBannedInfo. What lies
   between them is held only by the room left: 24 bytes from 8 to 32, and 16 from 32 to 48. */
VLIM_SIZE(VlimChatroomMemberBlockedInfo, 56);
VLIM_AT(VlimChatroomMemberBlockedInfo, event_type, 8);
VLIM_AT(VlimChatroomMemberBlockedInfo, user_ids, 32);
VLIM_AT(VlimChatroomMemberBlockedInfo, extra, 48);

VLIM_SIZE(VlimChatroomMemberChangeInfo, 32);
VLIM_AT(VlimChatroomMemberChangeInfo, chatroom_id, 0);
VLIM_AT(VlimChatroomMemberChangeInfo, member_count, 8);
VLIM_AT(VlimChatroomMemberChangeInfo, actions, 16);
VLIM_AT(VlimChatroomMemberChangeInfo, action_count, 24);

VLIM_SIZE(VlimChatroomMultiClientSyncInfo, 32);
VLIM_AT(VlimChatroomMultiClientSyncInfo, chatroom_id, 0);
VLIM_AT(VlimChatroomMultiClientSyncInfo, event_type, 8);
VLIM_AT(VlimChatroomMultiClientSyncInfo, quit_type, 12);
VLIM_AT(VlimChatroomMultiClientSyncInfo, operate_time, 16);
VLIM_AT(VlimChatroomMultiClientSyncInfo, extra, 24);

VLIM_SIZE(VlimChatroomJoinedInfo, 16);
VLIM_AT(VlimChatroomJoinedInfo, create_time, 0);
VLIM_AT(VlimChatroomJoinedInfo, member_count, 8);
/* Despite their names these are whole bytes, at 12 to 15, and they fill the record exactly to 16.
   One more flag behind them would fail the size check. */
VLIM_AT(VlimChatroomJoinedInfo, ban_state_bit0, 12);
VLIM_AT(VlimChatroomJoinedInfo, ban_state_bit1, 13);
VLIM_AT(VlimChatroomJoinedInfo, ban_state_bit2, 14);
VLIM_AT(VlimChatroomJoinedInfo, whitelist_bit0, 15);

/* The flags take bytes 4 and 5, which leaves 6 and 7 as padding at the end. */
VLIM_SIZE(VlimMessageReceivedInfo, 8);
VLIM_AT(VlimMessageReceivedInfo, left, 0);
VLIM_AT(VlimMessageReceivedInfo, has_more, 4);
VLIM_AT(VlimMessageReceivedInfo, is_offline, 5);

VLIM_SIZE(VlimTypingStatus, 24);
VLIM_AT(VlimTypingStatus, content_type, 8);
VLIM_AT(VlimTypingStatus, time, 16);

VLIM_SIZE(VlimRecallNotificationMessage, 64);
VLIM_AT(VlimRecallNotificationMessage, base_info, 0);
VLIM_AT(VlimRecallNotificationMessage, operator_id, 8);
VLIM_AT(VlimRecallNotificationMessage, recall_time, 16);
VLIM_AT(VlimRecallNotificationMessage, original_object_name, 24);
VLIM_AT(VlimRecallNotificationMessage, original_message_content, 32);
VLIM_AT(VlimRecallNotificationMessage, recall_content, 40);
VLIM_AT(VlimRecallNotificationMessage, recall_action_time, 48);
/* As with the flags of VlimMessageBox, bytes remain behind this pair: is_delete is at 57 and the
   record ends at 64. */
VLIM_AT(VlimRecallNotificationMessage, admin, 56);
VLIM_AT(VlimRecallNotificationMessage, is_delete, 57);

VLIM_SIZE(VlimMessageBlockInfo, 56);
VLIM_AT(VlimMessageBlockInfo, conv_type, 0);
VLIM_AT(VlimMessageBlockInfo, target_id, 8);
VLIM_AT(VlimMessageBlockInfo, channel_id, 16);
VLIM_AT(VlimMessageBlockInfo, block_message_uid, 24);
VLIM_AT(VlimMessageBlockInfo, extra, 32);
VLIM_AT(VlimMessageBlockInfo, block_type, 40);
VLIM_AT(VlimMessageBlockInfo, source_type, 44);
VLIM_AT(VlimMessageBlockInfo, source_content, 48);

VLIM_SIZE(VlimLogInfo, 64);
VLIM_AT(VlimLogInfo, session_id, 0);
VLIM_AT(VlimLogInfo, log_type, 8);
VLIM_AT(VlimLogInfo, source, 12);
VLIM_AT(VlimLogInfo, level, 16);
VLIM_AT(VlimLogInfo, tag, 24);
VLIM_AT(VlimLogInfo, content, 32);
VLIM_AT(VlimLogInfo, trace_id, 40);
VLIM_AT(VlimLogInfo, create_time, 48);
VLIM_AT(VlimLogInfo, location, 56);

/* This has the fields of VlimLogInfo without session_id and create_time, hence 64 - 2 * 8 = 48.
   log_type to trace_id lie 8 bytes lower than there and location 16 lower (56 becomes 40), so
   neither record can stand in for the other. */
VLIM_SIZE(VlimInsertLogInfo, 48);
VLIM_AT(VlimInsertLogInfo, log_type, 0);
VLIM_AT(VlimInsertLogInfo, source, 4);
VLIM_AT(VlimInsertLogInfo, level, 8);
VLIM_AT(VlimInsertLogInfo, tag, 16);
VLIM_AT(VlimInsertLogInfo, content, 24);
VLIM_AT(VlimInsertLogInfo, trace_id, 32);
VLIM_AT(VlimInsertLogInfo, location, 40);

VLIM_SIZE(VlimPublicServiceMenuItem, 48);
VLIM_AT(VlimPublicServiceMenuItem, id, 0);
VLIM_AT(VlimPublicServiceMenuItem, name, 8);
VLIM_AT(VlimPublicServiceMenuItem, url, 16);
VLIM_AT(VlimPublicServiceMenuItem, type, 24);
/* A struct cannot contain itself, and the 8 bytes here are fewer than the 48 of one item, so child
   items are stored outside their parent. */
VLIM_AT(VlimPublicServiceMenuItem, children, 32);
VLIM_AT(VlimPublicServiceMenuItem, child_count, 40);

VLIM_SIZE(VlimPublicServiceInfo, 64);
/* target_id comes before conv_type here, the reverse of the conversation records, so the start of
   this record cannot be read as a VlimConversationIdentifier. */
VLIM_AT(VlimPublicServiceInfo, target_id, 0);
VLIM_AT(VlimPublicServiceInfo, conv_type, 8);
VLIM_AT(VlimPublicServiceInfo, name, 16);
VLIM_AT(VlimPublicServiceInfo, portrait_url, 24);
VLIM_AT(VlimPublicServiceInfo, introduction, 32);
VLIM_AT(VlimPublicServiceInfo, is_global, 40);
VLIM_AT(VlimPublicServiceInfo, menu, 48);
/* menu_count and follow share the last 8 bytes, at 56 and 60, so menu_count cannot grow beyond 4
   bytes without moving follow. */
VLIM_AT(VlimPublicServiceInfo, menu_count, 56);
VLIM_AT(VlimPublicServiceInfo, follow, 60);

VLIM_SIZE(VlimRtcConfig, 40);
VLIM_AT(VlimRtcConfig, log_server, 0);
VLIM_AT(VlimRtcConfig, data_center, 8);
VLIM_AT(VlimRtcConfig, jwt_token, 16);
VLIM_AT(VlimRtcConfig, open_gzip, 24);
VLIM_AT(VlimRtcConfig, voip_call_info, 32);

VLIM_SIZE(VlimSendMessageOption, 24);
VLIM_AT(VlimSendMessageOption, voip_flag, 0);
VLIM_AT(VlimSendMessageOption, user_ids, 8);
VLIM_AT(VlimSendMessageOption, user_id_count, 16);
VLIM_AT(VlimSendMessageOption, option_flag, 20);

/* Enumerations and codes travel as 32-bit integers. */
VLIM_SIZE(VlimEngineError, 4);
/* The size of a C enum is the compiler's choice, and an option such as GCC's -fshort-enums can
   shrink it to one byte. A build with such a setting would stop here if these types are plain
   enums. */
VLIM_SIZE(VlimConnectionStatus, 4);
VLIM_SIZE(VlimPlatform, 4);

#endif /* VLIM_TEST_RECORD_LAYOUT_H */
