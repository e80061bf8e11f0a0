/*
 * Builds the table that maps each built-in object name to its message type and the constructor for
 * its content. support_message_type starts with an empty table and passes it by reference through
 * five group methods, which write their entries through add. A name gets either a typed content
 * class, which handlers can later cast to, or a raw one that carries the text along. The groups
 * only arrange the source: an entry's behaviour comes from its own flag, booleans and constructor,
 * not from the method that adds it.
 */
#include "engine/src/vmsp/message/inner_message_content_register.h"

#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"
#include "engine/src/vmsp/message/content/command_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/info_ntf_message.h"
#include "engine/src/vmsp/message/content/lbs_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/reference_message.h"
#include "engine/src/vmsp/message/content/rich_content_message.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/unrealized_inner_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"

namespace vlim {

namespace {

// Names the engine recognises without interpreting: the text is kept as it
// is. Never fails.
ContentConstructor raw_constructor() {
  // Names registered this way share one content class, so a cast to a specific message class has
  // nothing to find. A name that gains a handler reading its fields needs a typed constructor
  // instead.
  return make_content_constructor<UnrealizedInnerMessage>();
}

// A raw-carried media kind keeps its media fields, so that the media setters
// of sending and upload change what is stored; the text stays as received
// until one of them does.
ContentConstructor raw_media_constructor() {
  // The function is named explicitly because this way of building the content differs from the one
  // a host's own media kind would use, though the class is the same.
  return std::make_shared<const ContentConstructorFn>(&UndefMediaMessage::try_new_carried_raw);
}

// The three booleans stand side by side and the compiler cannot tell them apart, so their order
// matters: media, cmd, del. For example, false, true, true for VL:ReadNtf means not media, a
// command, and del set.
void add(SupportedMessageTypes& types, std::string_view name, MessageFlag flag, bool media,
         bool cmd, bool del, ContentConstructor constructor) {
  // The name is stored twice, as the key and inside the type, and both come from the same argument
  // so they cannot differ. Adding a name again replaces the earlier entry silently; the last call
  // wins.
  types.insert_or_assign(std::string(name),
                         SupportedMessageType{MessageType{std::string(name), flag, media, cmd, del},
                                              std::move(constructor)});
}

}  // namespace

// Each call builds a fresh table and hands it to the caller, so changing one result does not
// affect another. No name occurs in two groups, which is why the order of these calls has no
// effect; a duplicate would make it matter.
SupportedMessageTypes InnerMessageContentRegister::support_message_type() {
  SupportedMessageTypes types;
  support_normal_message(types);
  support_media_message(types);
  support_cmd_message(types);
  support_rtc_message(types);
  support_chatroom_message(types);
  return types;
}

void InnerMessageContentRegister::support_normal_message(SupportedMessageTypes& types) {
  add(types, "VL:TxtMsg", MessageFlag::Count, false, false, false,
      make_content_constructor<TextMessage>());
  add(types, "VL:LBSMsg", MessageFlag::Count, false, false, false,
      make_content_constructor<LocationMessage>());
  add(types, "VL:ImgTextMsg", MessageFlag::Count, false, false, false,
      make_content_constructor<RichContentMessage>());
  add(types, "VL:ReferenceMsg", MessageFlag::Count, false, false, false,
      make_content_constructor<ReferenceMessage>());
  add(types, "VL:InfoNtf", MessageFlag::Save, false, false, false,
      make_content_constructor<InformationNtfMessage>());
  // Despite the name, the cmd boolean is false here, as it is for VL:CmdNtf below. The two differ
  // in flag: None here, Save there.
  add(types, "VL:CmdMsg", MessageFlag::None, false, false, false,
      make_content_constructor<CommandMessage>());
  add(types, "VL:CmdNtf", MessageFlag::Save, false, false, false,
      make_content_constructor<CommandNtfMessage>());
  // Voice sits with the normal messages because its media boolean is false, unlike VL:HQVCMsg,
  // which is registered as media.
  add(types, "VL:VcMsg", MessageFlag::Count, false, false, false,
      make_content_constructor<VoiceMessage>());
  // The one entry of this method with cmd set.
  add(types, "VL:BurnNoticeMsg", MessageFlag::None, false, true, false,
      make_content_constructor<BurnNoticeMessage>());
  add(types, "VL:ContactNtf", MessageFlag::Save, false, false, false, raw_constructor());
  add(types, "VL:GrpNtf", MessageFlag::Save, false, false, false, raw_constructor());
  add(types, "VL:HsMsg", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:RecNtf", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:HDiv", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:ProfileNtf", MessageFlag::Save, false, false, false, raw_constructor());
  // The one raw entry in the table with del set; the other two are VL:ReadNtf and VL:SRSMsg, both
  // commands.
  add(types, "VL:SpMsg", MessageFlag::None, false, false, true, raw_constructor());
  add(types, "VL:DizNtf", MessageFlag::Save, false, false, false, raw_constructor());
}

// Every entry here is media with flag Count. The typed classes must match the casts in
// handle_send_inner_message: were VL:ImgMsg bound to another class, content_as<ImageMessage> would
// give null and sending would fail with InvalidArgumentMessageContent.
void InnerMessageContentRegister::support_media_message(SupportedMessageTypes& types) {
  add(types, "VL:ImgMsg", MessageFlag::Count, true, false, false,
      make_content_constructor<ImageMessage>());
  add(types, "VL:HQVCMsg", MessageFlag::Count, true, false, false,
      make_content_constructor<HQVoiceMessage>());
  add(types, "VL:FileMsg", MessageFlag::Count, true, false, false,
      make_content_constructor<FileMessage>());
  add(types, "VL:GIFMsg", MessageFlag::Count, true, false, false,
      make_content_constructor<GifMessage>());
  add(types, "VL:SightMsg", MessageFlag::Count, true, false, false,
      make_content_constructor<SightMessage>());
  // Needs the raw media constructor rather than the plain raw one, since UnrealizedInnerMessage
  // would not offer the media setters.
  add(types, "VL:CombineV2Msg", MessageFlag::Count, true, false, false, raw_media_constructor());
}

void InnerMessageContentRegister::support_cmd_message(SupportedMessageTypes& types) {
  add(types, "VL:Delivered", MessageFlag::None, false, true, false,
      make_content_constructor<DeliveredMessage>());
  // handle_read_receipt_message casts to this class for both of its receipt forms, so one
  // registration serves the two.
  add(types, "VL:ReadNtf", MessageFlag::None, false, true, true,
      make_content_constructor<ReadReceiptMessage>());
  add(types, "VL:InterceptMsg", MessageFlag::None, false, true, false,
      make_content_constructor<BlockMessage>());
  add(types, "VL:RcCmd", MessageFlag::None, false, true, false,
      make_content_constructor<RecallCommandMessage>());
  // The exception in this group: cmd is false and the flag is Save, whereas the VL:RcCmd command
  // above has cmd set and flag None.
  add(types, "VL:RcNtf", MessageFlag::Save, false, false, false,
      make_content_constructor<RecallNotificationMessage>());
  add(types, "VL:MsgExMsg", MessageFlag::None, false, true, false,
      make_content_constructor<MessageExpansionMessage>());
  add(types, "VL:SRSMsg", MessageFlag::None, false, true, true,
      make_content_constructor<SyncReadStatusMessage>());
  // This and the next two entries need three separate classes, because the request, response and
  // group-count handlers each cast to their own and report InvalidArgumentMessageContent on null.
  add(types, "VL:RRReqMsg", MessageFlag::None, false, true, false,
      make_content_constructor<ReadReceiptRequestV1Message>());
  add(types, "VL:RRRspMsg", MessageFlag::None, false, true, false,
      make_content_constructor<ReadReceiptResponseV1Message>());
  add(types, "VL:RRMsg", MessageFlag::None, false, true, false,
      make_content_constructor<GroupReadReceiptV2Message>());
  // Marked as a command although its text is not interpreted: the cmd boolean and the choice of
  // constructor are independent.
  add(types, "VL:DRMsg", MessageFlag::None, false, true, false, raw_constructor());
  add(types, "VL:LogCmdMsg", MessageFlag::None, false, true, false,
      make_content_constructor<LogCmdMessage>());
  add(types, "VL:QueryContMsg", MessageFlag::None, false, true, false, raw_constructor());
  add(types, "VL:QueryUidMsg", MessageFlag::None, false, true, false, raw_constructor());
  add(types, "VL:RSMsg", MessageFlag::None, false, true, false, raw_constructor());
  // The only command in the table with flag Status; the others have None.
  add(types, "VL:TypSts", MessageFlag::Status, false, true, false,
      make_content_constructor<TypingStatusMessage>());
}

// All entries here are raw with the three booleans false, so only the flag tells them apart. Names
// starting with VLRTC: have Status; those starting with VL: have None, apart from VL:VCSummary
// with Save and VL:VSTMsg and VL:MACEMsg with Count.
void InnerMessageContentRegister::support_rtc_message(SupportedMessageTypes& types) {
  add(types, "VL:VCAccept", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:VCHangup", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:VCInvite", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:VCModifyMedia", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:VCModifyMem", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:VCRinging", MessageFlag::None, false, false, false, raw_constructor());
  add(types, "VL:VCSummary", MessageFlag::Save, false, false, false, raw_constructor());
  add(types, "VL:VSTMsg", MessageFlag::Count, false, false, false, raw_constructor());
  add(types, "VL:MACEMsg", MessageFlag::Count, false, false, false, raw_constructor());
  add(types, "VLRTC:cancelInvite", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:endInvite", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:answerInvite", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:invite", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:inviteTimeout", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:kick", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:ModifyResource", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:PublishResource", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:state", MessageFlag::Status, false, false, false, raw_constructor());
  add(types, "VLRTC:TotalContentResources", MessageFlag::Status, false, false, false,
      raw_constructor());
  add(types, "VLRTC:UnpublishResource", MessageFlag::Status, false, false, false,
      raw_constructor());
}

// All five are typed commands with flag None and del unset.
void InnerMessageContentRegister::support_chatroom_message(SupportedMessageTypes& types) {
  // The lower-case c is part of the registered key, unlike the Chrm of the four names below.
  add(types, "VL:chrmKVNotiMsg", MessageFlag::None, false, true, false,
      make_content_constructor<ChatroomKVNoticeMessage>());
  add(types, "VL:ChrmMemChange", MessageFlag::None, false, true, false,
      make_content_constructor<ChatroomMemberChangedMessage>());
  add(types, "VL:ChrmSyncMsg", MessageFlag::None, false, true, false,
      make_content_constructor<ChatroomMultiClientSyncMessage>());
  add(types, "VL:ChrmBlockMsg", MessageFlag::None, false, true, false,
      make_content_constructor<ChatroomMemberBlockedMessage>());
  add(types, "VL:ChrmBanMsg", MessageFlag::None, false, true, false,
      make_content_constructor<ChatroomMemberBannedMessage>());
}
}  // namespace vlim
