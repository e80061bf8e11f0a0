/*
 * vlim: the C interface of the vlim messaging engine.
 *
 * A host drives the engine only through the functions declared here. The
 * header is self-contained C11 and may be included from C++.
 *
 * Conventions that hold for every declaration below:
 *  - Results travel as int32_t values of VlimEngineError; 0 is success, every
 *    other value is a failure, and a host must treat a value it does not know
 *    as a failure.
 *  - Texts are NUL-terminated UTF-8. Texts the host passes in are read up to
 *    their first NUL; invalid UTF-8 is read with U+FFFD in place of every
 *    invalid sequence.
 *  - Flags are C bool (<stdbool.h>; one byte on every supported target):
 *    every flag a function takes or a callback receives is a bool. A flag
 *    inside a record is a uint8_t field holding 0 (false) or 1 (true), the
 *    one byte of the record's fixed layout. Times are signed 64-bit
 *    milliseconds since the Unix epoch. An array is a pointer to contiguous
 *    elements and a signed 32-bit count.
 *  - 99999 (VlimEngineError_NotSupportedYet) from a function marked
 *    "blocking" means it was called on one of the engine's own threads,
 *    where it would wait for itself; elsewhere 99999 is an engine code this
 *    header has no value for.
 *  - Ownership. A record the host fills belongs to the host, and so does
 *    every text and sub-record it points to: the library copies what it needs
 *    during the call and keeps no pointer into it. The host allocates such
 *    records with the vlim_malloc_* functions (or with memory of its own of
 *    the same layout) and releases them with the matching vlim_free_*
 *    function, which releases the record only and never the texts or
 *    sub-records it points to. A record the engine hands to a callback or a
 *    listener belongs to the engine, is valid only while that call runs, and
 *    is released by the engine when it returns. A text the library hands out
 *    through an out-pointer belongs to the host, which releases it with
 *    vlim_free_char.
 *  - Layouts are fixed for 64-bit targets (pointers and 64-bit integers are
 *    8 bytes, natural alignment); the size of each record is stated with it.
 */
#ifndef VLIM_H
#define VLIM_H

#include <stdbool.h>
#include <stdint.h>

/* Marks the functions the library exports; everything else in it is
 * hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define VLIM_EXPORT __attribute__((visibility("default")))
#else
#define VLIM_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------ */

/*
 * Every code that reaches the host: the return value of a synchronous
 * function, the code handed to a callback or listener, the code field of a
 * record. The values below 34100 and most above it are the engine's own
 * codes, passed through unchanged; the argument codes (34105, 34225, 34230,
 * 34243, 34244, 34271, 34401 to 34405, 34409, 34414 to 34420, 34423 to
 * 34428, 34432, 34436 to 34439, 36001 to 36004) are found by the C interface
 * itself before a call reaches the engine. An engine code with no value of
 * its own arrives as VlimEngineError_NotSupportedYet (99999).
 *
 * The enumeration names the values; functions and callbacks carry them as
 * int32_t.
 */
typedef enum VlimEngineError {
  VlimEngineError_Success = 0,
  VlimEngineError_RejectedByBlackList = 405,
  VlimEngineError_NotWhitelisted = 407,
  VlimEngineError_ForbiddenInPrivateChat = 20106,
  VlimEngineError_ConversationNotSupportMessage = 20109,
  VlimEngineError_MessageSendOverFrequency = 20604,
  VlimEngineError_RequestOverFrequency = 20607,
  VlimEngineError_MessageIncludeSensitiveWord = 21501,
  VlimEngineError_MessageReplacedSensitiveWord = 21502,
  VlimEngineError_NotInGroup = 22406,
  VlimEngineError_ForbiddenInGroupChat = 22408,
  VlimEngineError_MessageNotDestructing = 23298,
  VlimEngineError_NotInChatroom = 23406,
  VlimEngineError_GetUserError = 23407,
  VlimEngineError_ForbiddenInChatroom = 23408,
  VlimEngineError_ChatroomKicked = 23409,
  VlimEngineError_ChatroomNotExist = 23410,
  VlimEngineError_ChatroomIsFull = 23411,
  VlimEngineError_ChatroomInvalidParameter = 23412,
  VlimEngineError_QueryChatroomHistoryError = 23413,
  VlimEngineError_RoamingServiceUnavailableChatroom = 23414,
  VlimEngineError_ChatroomKvCountExceed = 23423,
  VlimEngineError_ChatroomKvOverwriteInvalidKey = 23424,
  VlimEngineError_ChatroomKvCallAPIExceed = 23425,
  VlimEngineError_ChatroomKvStoreUnavailable = 23426,
  VlimEngineError_ChatroomKvNotExist = 23427,
  VlimEngineError_ChatroomKvNotAllSuccess = 23428,
  VlimEngineError_ChatroomKvLimit = 23429,
  VlimEngineError_ChatroomKvConcurrentError = 23431,
  VlimEngineError_RecallParameterInvalid = 25101,
  VlimEngineError_MessageStorageServiceUnavailable = 25102,
  VlimEngineError_RecallMessageUserInvalid = 25107,
  VlimEngineError_PushSettingParameterInvalid = 26001,
  VlimEngineError_SettingSyncFailed = 26002,
  VlimEngineError_InvalidArgumentMessageUid = 26009,
  VlimEngineError_RequestUploadTokenSizeError = 26107,
  VlimEngineError_InvalidPublicService = 29201,
  VlimEngineError_ConnectionClosed = 30001,
  VlimEngineError_SocketRecvTimeout = 30003,
  VlimEngineError_NaviReqFailed = 30004,
  VlimEngineError_NaviReqTimeout = 30005,
  VlimEngineError_MsgSizeOutOfLimit = 30016,
  VlimEngineError_SocketSendTimeout = 30022,
  VlimEngineError_NaviRespTokenIncorrect = 30024,
  VlimEngineError_ConnectionClosing = 30027,
  VlimEngineError_ConnectIllegalProtocolVersion = 31001,
  VlimEngineError_ConnectIdReject = 31002,
  VlimEngineError_ConnectPlatformUnavailable = 31003,
  VlimEngineError_ConnectTokenIncorrect = 31004,
  VlimEngineError_ConnectNotAuthorized = 31005,
  VlimEngineError_ConnectRedirect = 31006,
  VlimEngineError_ConnectPackageNameInvalid = 31007,
  VlimEngineError_ConnectAppBlockOrDelete = 31008,
  VlimEngineError_ConnectUserBlocked = 31009,
  VlimEngineError_DisconnectUserKicked = 31010,
  VlimEngineError_DisconnectUserBlocked = 31011,
  VlimEngineError_DisconnectUserLogout = 31012,
  VlimEngineError_SocketConnectionFailed = 31014,
  VlimEngineError_SocketShutdownFailed = 31015,
  VlimEngineError_ConnectionCancel = 31016,
  VlimEngineError_ConnectTokenExpired = 31020,
  VlimEngineError_ConnectDeviceError = 31021,
  VlimEngineError_ConnectHostnameError = 31022,
  VlimEngineError_ConnectOtherDeviceLogin = 31023,
  VlimEngineError_ConnectConcurrentLimitError = 31024,
  VlimEngineError_ConnectClusterError = 31025,
  VlimEngineError_ConnectAppAuthFailed = 31026,
  VlimEngineError_ConnectOneTimePasswordUsed = 31027,
  VlimEngineError_ConnectPlatformError = 31028,
  VlimEngineError_ConnectUserDeleteAccount = 31029,
  VlimEngineError_KvStoreNotOpened = 31510,
  VlimEngineError_KvStoreOpenFailed = 31511,
  VlimEngineError_KvStoreIOError = 31512,
  VlimEngineError_KvStoreSerializationError = 31513,
  VlimEngineError_JsonParserFailed = 31610,
  VlimEngineError_ImageFormatError = 31611,
  VlimEngineError_RequestUploadTokenError = 31612,
  VlimEngineError_GetUploadTokenError = 31613,
  VlimEngineError_SightMessageCompressError = 31614,
  VlimEngineError_ConnectRefused = 32061,
  VlimEngineError_MessageSavedError = 33000,
  VlimEngineError_ConnectionInProcess = 33006,
  VlimEngineError_CloudStorageForHistoryMessageDisable = 33007,
  VlimEngineError_RequestCanceled = 33200,
  VlimEngineError_InvalidArgumentFileNameEmpty = 33201,
  VlimEngineError_DownloadRequestExist = 33202,
  VlimEngineError_RequestPaused = 33204,
  VlimEngineError_DownloadTaskNotExist = 33205,
  VlimEngineError_UploadTaskNotExist = 33206,
  VlimEngineError_MediaMessageHandlerError = 33207,
  VlimEngineError_ConnectionExists = 34001,
  VlimEngineError_SightMsgDurationLimit = 34002,
  VlimEngineError_GifMessageSizeOutOfLimit = 34003,
  VlimEngineError_ConnectionTimeout = 34006,
  VlimEngineError_MessageCantExpand = 34008,
  VlimEngineError_MessageExpansionSizeLimitExceed = 34010,
  VlimEngineError_UploadMediaFailed = 34011,
  VlimEngineError_GroupReadReceiptVersionNotSupport = 34014,
  VlimEngineError_UserSettingUnavailable = 34016,
  VlimEngineError_MessageNotRegistered = 34021,
  VlimEngineError_InvalidArgumentUltraGroupNotSupport = 34022,
  VlimEngineError_MessageExpandConversationTypeNotMatch = 34025,
  VlimEngineError_HttpReqFailed = 34026,
  VlimEngineError_HttpReqTimeout = 34027,
  VlimEngineError_InvalidArgumentAppKey = 34105,
  VlimEngineError_InvalidArgumentTimestamp = 34202,
  VlimEngineError_InvalidArgumentMessageContent = 34205,
  VlimEngineError_InvalidArgumentMessageVec = 34206,
  VlimEngineError_InvalidArgumentConversationType = 34209,
  VlimEngineError_InvalidArgumentTargetId = 34210,
  VlimEngineError_InvalidArgumentChannelId = 34211,
  VlimEngineError_InvalidParameterUserId = 34214,
  VlimEngineError_InvalidParameterUserList = 34215,
  VlimEngineError_InvalidParameterMessageExpansion = 34220,
  VlimEngineError_InvalidArgumentContentNotMedia = 34223,
  VlimEngineError_InvalidArgumentTimeString = 34224,
  VlimEngineError_InvalidEnumOutOfRange = 34225,
  VlimEngineError_InvalidArgumentPushNotificationMuteLevel = 34228,
  VlimEngineError_InvalidArgumentMessageIdVec = 34229,
  VlimEngineError_InvalidParameterReceivedStatus = 34230,
  VlimEngineError_InvalidArgumentCount = 34232,
  VlimEngineError_InvalidArgumentMediaLocalPath = 34234,
  VlimEngineError_InvalidArgumentMediaUrl = 34235,
  VlimEngineError_InvalidArgumentMessage = 34243,
  VlimEngineError_InvalidArgumentSentStatus = 34244,
  VlimEngineError_ChatroomKvInvalidKey = 34260,
  VlimEngineError_ChatroomKvInvalidKeyVec = 34261,
  VlimEngineError_ChatroomKvInvalidValue = 34262,
  VlimEngineError_ChatroomKvInvalidKeyValueVec = 34263,
  VlimEngineError_InvalidArgumentMessageDirectionEmpty = 34267,
  VlimEngineError_InvalidArgumentObjectName = 34271,
  VlimEngineError_InvalidArgumentLimit = 34279,
  VlimEngineError_InvalidArgumentMessageDirection = 34280,
  VlimEngineError_InvalidArgumentSpanMinutes = 34283,
  VlimEngineError_InvalidArgumentConversationTypeVec = 34284,
  VlimEngineError_InvalidArgumentNaviUrl = 34286,
  VlimEngineError_InvalidArgumentConversationIdentifierVec = 34287,
  VlimEngineError_DirectionalMessageNotSupport = 34296,
  VlimEngineError_MessageDestructing = 34297,
  VlimEngineError_DatabaseNotOpened = 34301,
  VlimEngineError_DatabaseOpenFailed = 34302,
  VlimEngineError_DatabaseIOError = 34303,
  VlimEngineError_DatabaseTargetNotFound = 34304,
  VlimEngineError_NetDataParserFailed = 34305,
  VlimEngineError_DatabaseThreadError = 34316,
  VlimEngineError_EngineDropped = 34400,
  VlimEngineError_InvalidArgumentEngineSync = 34401,
  VlimEngineError_InvalidArgumentEngineBuilder = 34402,
  VlimEngineError_InvalidArgumentDeviceId = 34403,
  VlimEngineError_InvalidArgumentPackageName = 34404,
  VlimEngineError_InvalidArgumentSdkVersion = 34405,
  VlimEngineError_InvalidArgumentFileStoragePath = 34406,
  VlimEngineError_InvalidArgumentToken = 34407,
  VlimEngineError_InvalidArgumentMessageId = 34408,
  VlimEngineError_InvalidArgumentMessageType = 34409,
  VlimEngineError_InvalidArgumentNotMediaMessage = 34410,
  VlimEngineError_InvalidArgumentUserIdEmpty = 34411,
  VlimEngineError_InvalidArgumentAudioDuration = 34413,
  VlimEngineError_InvalidArgumentLogInfo = 34414,
  VlimEngineError_InvalidArgumentEngineBuilderParam = 34415,
  VlimEngineError_InvalidArgumentDeviceModel = 34416,
  VlimEngineError_InvalidArgumentDeviceManufacturer = 34417,
  VlimEngineError_InvalidArgumentPushTokenVec = 34418,
  VlimEngineError_InvalidArgumentPushType = 34419,
  VlimEngineError_InvalidArgumentPushToken = 34420,
  VlimEngineError_InvalidArgumentSenderId = 34421,
  VlimEngineError_InvalidArgumentPushNotificationMuteLevelVec = 34422,
  VlimEngineError_InvalidArgumentConnectionStatus = 34423,
  VlimEngineError_InvalidArgumentVersion = 34424,
  VlimEngineError_InvalidArgumentOsVersion = 34425,
  VlimEngineError_InvalidArgumentAppVersion = 34426,
  VlimEngineError_InvalidArgumentStatisticUrl = 34427,
  VlimEngineError_InvalidArgumentDraft = 34428,
  VlimEngineError_InvalidArgumentKeyword = 34429,
  VlimEngineError_InvalidArgumentOffset = 34430,
  VlimEngineError_InvalidArgumentObjectNameVec = 34431,
  VlimEngineError_InvalidArgumentTimeInterval = 34432,
  VlimEngineError_InvalidArgumentTimeoutSeconds = 34433,
  VlimEngineError_InvalidArgumentDestructDuration = 34434,
  VlimEngineError_InvalidArgumentUniqueId = 34435,
  VlimEngineError_InvalidArgumentOutUniqueId = 34436,
  VlimEngineError_InvalidArgumentOutUserId = 34437,
  VlimEngineError_InvalidArgumentExtra = 34438,
  VlimEngineError_InvalidArgumentTrustedRoots = 34439,
  VlimEngineError_InvalidArgumentChatroomId = 36001,
  VlimEngineError_InvalidArgumentRtcMethodName = 36002,
  VlimEngineError_InvalidArgumentRtcKey = 36003,
  VlimEngineError_InvalidArgumentRtcValue = 36004,
  VlimEngineError_CallNotInRoom = 40001,
  VlimEngineError_CallInternalError = 40002,
  VlimEngineError_CallHasNoRoom = 40003,
  VlimEngineError_CallInvalidUserId = 40004,
  VlimEngineError_CallLimitError = 40005,
  VlimEngineError_CallParamError = 40006,
  VlimEngineError_CallTokenError = 40007,
  VlimEngineError_CallDbError = 40008,
  VlimEngineError_CallJsonError = 40009,
  VlimEngineError_CallNotOpen = 40010,
  VlimEngineError_CallRoomTypeError = 40011,
  VlimEngineError_CallNoAuthUser = 40012,
  VlimEngineError_CallHasNoConfigMcuAddress = 40015,
  VlimEngineError_CallNotAllowVideoBroadcast = 40016,
  VlimEngineError_CallNotAllowAudioBroadcast = 40017,
  VlimEngineError_CallGetTokenError = 40018,
  VlimEngineError_CallUserIsBlocked = 40021,
  VlimEngineError_CallInviteRoomNotExist = 40022,
  VlimEngineError_CallInviteUserNotInRoom = 40023,
  VlimEngineError_CallInviteInProgress = 40024,
  VlimEngineError_CallCancelInviteNotProgress = 40025,
  VlimEngineError_CallAnswerInviteNotProgress = 40026,
  VlimEngineError_CallAnswerInviteTimeout = 40027,
  VlimEngineError_CallPingNotProgress = 40028,
  VlimEngineError_CallRoomAlreadyExist = 40029,
  VlimEngineError_CallRoomTypeNotSupport = 40030,
  VlimEngineError_CallIdentityChangeTypeError = 40031,
  VlimEngineError_CallAlreadyJoinRoom = 40032,
  VlimEngineError_CallNotAllowCrossApp = 40033,
  VlimEngineError_CallUserNotAllowedForRtc = 40034,
  VlimEngineError_CallConcurrentLimitError = 40130,
  VlimEngineError_CallExpiredError = 40131,
  VlimEngineError_ZephonUnknownError = 41000,
  VlimEngineError_ZephonDbError = 41001,
  VlimEngineError_ZephonJsonError = 41002,
  VlimEngineError_ZephonInvalidJsonFormat = 41003,
  VlimEngineError_ZephonMissingParameters = 41004,
  VlimEngineError_ZephonOperationNotPermitted = 41005,
  VlimEngineError_ZephonCircuitBreakerOpen = 41006,
  VlimEngineError_ZephonMethodNotImplement = 41007,
  VlimEngineError_ZephonCallingUserNotRegistCallServer = 41008,
  VlimEngineError_ZephonNotSupportNewCall = 41009,
  VlimEngineError_ZephonCallNotExist = 41010,
  VlimEngineError_ZephonSingleCallOverload = 41011,
  VlimEngineError_ZephonGroupCallOverload = 41012,
  VlimEngineError_ZephonOperationHasExpired = 41013,
  VlimEngineError_ZephonDeviceHasCalling = 41014,
  VlimEngineError_ZephonCallUserNotInCall = 41015,
  VlimEngineError_ZephonDataHasExpired = 41016,
  VlimEngineError_ZephonStreamReadyTimeInvalid = 41018,
  VlimEngineError_ZephonCallNotSelf = 41019,
  VlimEngineError_ZephonStateNotExist = 41020,
  VlimEngineError_ZephonHangupNotAllowed = 41021,
  VlimEngineError_ZephonAcceptNotAllowed = 41022,
  VlimEngineError_ZephonOperationNotAllowed = 41025,
  VlimEngineError_ZephonTransactionNotExist = 41100,
  VlimEngineError_ZephonMediaTypeSwitching = 41101,
  VlimEngineError_ZephonAudioToVideoCancel = 41150,
  VlimEngineError_ZephonVideoToAudioNoRequired = 41151,
  VlimEngineError_ZephonAudioToVideoNoRequired = 41152,
  VlimEngineError_ZephonNoCompensationData = 41200,
  VlimEngineError_NotSupportedYet = 99999
} VlimEngineError;

/* ------------------------------------------------------------------------
 * Enumerations that travel as int32_t
 * ------------------------------------------------------------------------ */

/* The host platform of VlimEngineBuilderParam.platform. Any number above 7
 * (and any negative number) means Unknown. */
typedef enum VlimPlatform {
  VlimPlatform_Android = 0,
  VlimPlatform_IOS = 1,
  VlimPlatform_HarmonyOS = 2,
  VlimPlatform_Windows = 3,
  VlimPlatform_MacOS = 4,
  VlimPlatform_Linux = 5,
  VlimPlatform_Electron = 6,
  VlimPlatform_Web = 7,
  VlimPlatform_Unknown = 127
} VlimPlatform;

/* The connection status: the four states of a link, and the reasons of a
 * lost connection. No value uses the numbers 4 to 10. */
typedef enum VlimConnectionStatus {
  VlimConnectionStatus_Idle = 0,
  VlimConnectionStatus_Connecting = 1,
  VlimConnectionStatus_Connected = 2,
  VlimConnectionStatus_Disconnecting = 3,
  VlimConnectionStatus_UserLogout = 11,
  VlimConnectionStatus_IllegalProtocolVersion = 14,
  VlimConnectionStatus_IdReject = 15,
  VlimConnectionStatus_PlatformUnavailable = 16,
  VlimConnectionStatus_TokenIncorrect = 17,
  VlimConnectionStatus_NotAuthorized = 18,
  VlimConnectionStatus_PackageNameInvalid = 19,
  VlimConnectionStatus_AppBlockOrDelete = 20,
  VlimConnectionStatus_UserBlocked = 21,
  VlimConnectionStatus_UserKicked = 22,
  VlimConnectionStatus_TokenExpired = 23,
  VlimConnectionStatus_DeviceError = 24,
  VlimConnectionStatus_HostnameError = 25,
  VlimConnectionStatus_OtherDeviceLogin = 26,
  VlimConnectionStatus_ConcurrentLimitError = 27,
  VlimConnectionStatus_ClusterError = 28,
  VlimConnectionStatus_AppAuthFailed = 29,
  VlimConnectionStatus_OneTimePasswordUsed = 30,
  VlimConnectionStatus_PlatformError = 31,
  VlimConnectionStatus_UserDeleteAccount = 32,
  VlimConnectionStatus_ConnectionTimeout = 33,
  VlimConnectionStatus_DatabaseOpenFailed = 34
} VlimConnectionStatus;

/* The service area of an engine builder. Numbering starts at 1; 0 is no
 * area. */
typedef enum VlimAreaCode {
  VlimAreaCode_Bj = 1,
  VlimAreaCode_Sga = 2,
  VlimAreaCode_Na = 3,
  VlimAreaCode_Sgb = 4,
  VlimAreaCode_Sau = 5
} VlimAreaCode;

/* The application state a host reports. */
typedef enum VlimAppState {
  VlimAppState_Foreground = 0,
  VlimAppState_Background = 1,
  VlimAppState_Hangup = 2,
  VlimAppState_Terminate = 3
} VlimAppState;

/* The network type a host reports. */
typedef enum VlimNetworkType {
  VlimNetworkType_None = 0,
  VlimNetworkType_Wifi = 1,
  VlimNetworkType_Wired = 2,
  VlimNetworkType_Mobile2G = 3,
  VlimNetworkType_Mobile3G = 4,
  VlimNetworkType_Mobile4G = 5,
  VlimNetworkType_Mobile5G = 6
} VlimNetworkType;

/* How a disconnect treats the device's push service: KeepPush keeps it,
 * every other value is read as NoPush. */
typedef enum VlimDisconnectMode {
  VlimDisconnectMode_KeepPush = 2,
  VlimDisconnectMode_NoPush = 4
} VlimDisconnectMode;

/* ------------------------------------------------------------------------
 * Handles
 * ------------------------------------------------------------------------ */

/* An engine. Made by building an engine builder; the host owns it until it
 * destroys it. */
typedef struct VlimEngine VlimEngine;

/* An engine builder: the host's identity and settings before an engine
 * exists. The host owns it until it builds or destroys it. */
typedef struct VlimEngineBuilder VlimEngineBuilder;

/* ------------------------------------------------------------------------
 * Records
 *
 * "Host record": the host fills it and keeps owning it and everything it
 * points to. "Engine record": the engine fills it for one callback or
 * listener call, and releases it with everything it points to when the call
 * returns; the host must copy what it wants to keep.
 * ------------------------------------------------------------------------ */

/* Received-status flags of a message (5 bytes, byte alignment). Host record
 * (vlim_malloc_receive_status / vlim_free_receive_status) or part of an
 * engine record. */
typedef struct VlimReceivedStatus {
  uint8_t is_read;
  uint8_t is_listened;
  uint8_t is_download;
  uint8_t is_retrieved;
  uint8_t is_multiple_received;
} VlimReceivedStatus;

/* One reader of a message and the time the engine recorded for it
 * (16 bytes). Part of an engine record. */
typedef struct VlimReadReceiptUserInfo {
  char* user_id;
  int64_t read_time;
} VlimReadReceiptUserInfo;

/* Read-receipt state of a message (24 bytes). Engine record only. */
typedef struct VlimReadReceiptInfo {
  uint8_t is_receipt_request_message;
  uint8_t has_respond;
  VlimReadReceiptUserInfo* user_list;
  int32_t user_count;
} VlimReadReceiptInfo;

/* Group read-receipt state of a message (32 bytes). Engine record only. */
typedef struct VlimReadReceiptInfoV2 {
  uint8_t has_respond;
  VlimReadReceiptUserInfo* user_list;
  int32_t user_count;
  int32_t read_count;
  int32_t total_count;
} VlimReadReceiptInfoV2;

/* iOS push settings (40 bytes). Null texts are absent; from the host, a null
 * interruption_level means "active". Host record (vlim_malloc_ios_config /
 * vlim_free_ios_config) or part of an engine record. */
typedef struct VlimIosConfig {
  char* thread_id;
  char* category;
  char* apns_collapse_id;
  char* rich_media_uri;
  char* interruption_level;
} VlimIosConfig;

/* Android push settings (112 bytes): the notification id and the fields of
 * the vendor groups. Null texts are absent. Host record
 * (vlim_malloc_android_config / vlim_free_android_config) or part of an
 * engine record. */
typedef struct VlimAndroidConfig {
  char* notification_id;
  char* mi_channel_id;
  char* hw_channel_id;
  char* hw_importance;
  char* hw_image_url;
  char* hw_category;
  char* honor_importance;
  char* honor_image_url;
  char* oppo_channel_id;
  char* vivo_category;
  char* vivo_type;
  char* fcm_channel_id;
  char* fcm_collapse_key;
  char* fcm_image_url;
} VlimAndroidConfig;

/* HarmonyOS push settings (16 bytes). Host record
 * (vlim_malloc_harmony_config / vlim_free_harmony_config) or part of an
 * engine record. */
typedef struct VlimHarmonyConfig {
  char* image_url;
  char* category;
} VlimHarmonyConfig;

/* Push settings of one message (64 bytes). Host record
 * (vlim_malloc_push_config / vlim_free_push_config) or part of an engine
 * record; in an engine record all three platform records are present. */
typedef struct VlimPushConfig {
  uint8_t disable_push_title;
  char* push_title;
  char* push_content;
  char* push_data;
  uint8_t force_show_detail_content;
  VlimIosConfig* ios_config;
  VlimAndroidConfig* android_config;
  VlimHarmonyConfig* harmony_config;
} VlimPushConfig;

/* One message, both directions (168 bytes). Host record
 * (vlim_malloc_message_box, vlim_malloc_message_box_vec and their free
 * functions) or engine record.
 *   message_id     the local id of the message's row; 0 for none. To a
 *                  send (vlim_engine_send_message,
 *                  vlim_engine_send_media_message): 0 stores a new
 *                  message; an id of 1 or more sends that stored message
 *                  again, its row kept, which takes what the record gives
 *                  (its content, its expansion); an id that names no
 *                  message the user sent in that conversation is refused
 *                  (34408). A result's message_id of 1 or more names the
 *                  row that holds the message as told, its sent_status
 *                  included; 0 says that nothing of that send is stored
 *   message_uid    the server's id of the message; null or empty for none.
 *                  To a new send (message_id 0) it is no reference: the
 *                  send stores a new row for its own content whatever uid
 *                  its record carries (one copied from another message's
 *                  record included), reads no other row as its copy and
 *                  changes or marks none; its row is stored without a uid
 *                  that another stored message holds, and takes the uid
 *                  the server gives it. To a local insert it names the
 *                  message (see vlim_engine_insert_local_message): a uid
 *                  another message holds is left off the copy's
 *                  message_uid (empty), and the row keeps the uid the host
 *                  gave apart, only to know the message when it is
 *                  inserted again
 *   direction      1 send, 2 receive (from the host: 1 send, any other
 *                  number receive)
 *   sent_status    10 sending, 20 failed, 30 sent, 40 received, 50 read,
 *                  60 destroyed, 70 canceled
 *   searchable_words  read from the host only; null in engine records
 *   read_receipt_info, read_receipt_info_v2  filled by the engine only,
 *                  ignored from the host
 *   push_config    null for none
 *   ext_content    the expansion, a JSON object of string values */
typedef struct VlimMessageBox {
  int32_t conv_type;
  char* target_id;
  char* channel_id;
  int64_t message_id;
  int32_t direction;
  char* sender_id;
  VlimReceivedStatus* received_status;
  int32_t sent_status;
  int64_t received_time;
  int64_t sent_time;
  char* object_name;
  char* content;
  char* searchable_words;
  char* message_uid;
  char* extra;
  VlimReadReceiptInfo* read_receipt_info;
  VlimReadReceiptInfoV2* read_receipt_info_v2;
  uint8_t is_notification_disabled;
  VlimPushConfig* push_config;
  uint8_t is_offline;
  uint8_t expansion_supported;
  char* ext_content;
} VlimMessageBox;

/* One conversation (112 bytes). Engine record; vlim_malloc_conversation and
 * vlim_free_conversation exist for hosts that keep their own copies.
 *   mute_level     -1, 0, 1, 2, 4 or 5
 *   matched_message_count  in a conversation search, the number of its
 *                  messages that match the keyword */
typedef struct VlimConversation {
  int32_t conv_type;
  char* target_id;
  char* channel_id;
  int32_t unread_count;
  uint8_t is_top;
  int64_t received_time;
  int64_t sent_time;
  int64_t last_time;
  char* object_name;
  char* sender_id;
  int64_t latest_message_id;
  char* content;
  char* draft;
  int32_t mute_level;
  int32_t mention_count;
  int32_t matched_message_count;
} VlimConversation;

/* One conversation by type, target and channel (24 bytes). Host record
 * (vlim_malloc_conversation_identifier, vlim_malloc_conversation_identifier_vec
 * and their free functions). A null channel id is the empty channel id. */
typedef struct VlimConversationIdentifier {
  int32_t conv_type;
  char* target_id;
  char* channel_id;
} VlimConversationIdentifier;

/* One conversation status change (56 bytes). Engine record. Absent values
 * are null (texts and the three one-value boxes) or 0 (update_time). */
typedef struct VlimConversationStatusChangeItem {
  int32_t conv_type;
  char* target_id;
  char* channel_id;
  int64_t update_time;
  int64_t* change_time;
  uint8_t* is_top;
  int32_t* mute_level;
} VlimConversationStatusChangeItem;

/* A content kind to register (16 bytes). Host record (vlim_malloc_msg_type /
 * vlim_free_msg_type). flag: 0 none, 1 save, 3 count, 16 status. */
typedef struct VlimMessageType {
  char* object_name;
  int32_t flag;
  uint8_t is_media_msg;
} VlimMessageType;

/* One component name and its version (16 bytes). Host record
 * (vlim_malloc_sdk_version / vlim_free_sdk_version). */
typedef struct VlimSDKVersion {
  char* name;
  char* version;
} VlimSDKVersion;

/* The host identity an engine builder is made from (88 bytes). Host record
 * (vlim_malloc_engine_builder_param / vlim_free_engine_builder_param).
 *   platform       a VlimPlatform value */
typedef struct VlimEngineBuilderParam {
  char* app_key;
  int32_t platform;
  char* device_id;
  char* package_name;
  char* sdk_version;
  char* device_model;
  char* device_manufacturer;
  char* os_version;
  VlimSDKVersion* sdk_versions;
  int32_t sdk_version_count;
  char* app_version;
} VlimEngineBuilderParam;

/* One push token (16 bytes). Host record (vlim_malloc_push_token_info_vec /
 * vlim_free_push_token_info_vec). */
typedef struct VlimPushTokenInfo {
  char* push_type;
  char* token;
} VlimPushTokenInfo;

/* One message-expansion entry (16 bytes). Host record, or part of an engine
 * record. */
typedef struct VlimMessageExpansionKvInfo {
  char* key;
  char* value;
} VlimMessageExpansionKvInfo;

/* One chat-room key/value entry (16 bytes). Host record, or part of an
 * engine record. */
typedef struct VlimChatroomKvInfo {
  char* key;
  char* value;
} VlimChatroomKvInfo;

/* One key the server refused, with its code (16 bytes). Engine record. */
typedef struct VlimChatroomKeyErrorInfo {
  char* key;
  int32_t code;
} VlimChatroomKeyErrorInfo;

/* One chat-room member and the time it joined (16 bytes). Part of an engine
 * record. */
typedef struct VlimChatroomUserInfo {
  char* user_id;
  int64_t join_time;
} VlimChatroomUserInfo;

/* Chat-room information (32 bytes). Engine record.
 *   order          member order of the query: 0 descending, 1 ascending */
typedef struct VlimChatroomInfo {
  char* chatroom_id;
  int32_t total_member_count;
  int32_t order;
  VlimChatroomUserInfo* members;
  int32_t member_count;
} VlimChatroomInfo;

/* One member's join (1) or leave (0) (16 bytes). Part of an engine record. */
typedef struct VlimChatroomMemberActionInfo {
  char* user_id;
  int32_t status;
} VlimChatroomMemberActionInfo;

/* A member-banned event (56 bytes). Engine record.
 *   event_type     0 unmute user, 1 mute users, 2 unmute all, 3 mute all,
 *                  4 remove whitelist, 5 add whitelist, 6 unmute global,
 *                  7 mute global */
typedef struct VlimChatroomMemberBannedInfo {
  char* chatroom_id;
  int32_t event_type;
  int64_t duration_time;
  int64_t operate_time;
  char** user_ids;
  int32_t user_count;
  char* extra;
} VlimChatroomMemberBannedInfo;

/* A member-blocked event (56 bytes, the layout of the banned event). Engine
 * record. event_type: 0 unblock, 1 block. */
typedef struct VlimChatroomMemberBlockedInfo {
  char* chatroom_id;
  int32_t event_type;
  int64_t duration_time;
  int64_t operate_time;
  char** user_ids;
  int32_t user_count;
  char* extra;
} VlimChatroomMemberBlockedInfo;

/* A chat room's members joining and leaving (32 bytes). Engine record; it
 * lives on the stack of the listener call.
 *   member_count   the room's member count after the changes */
typedef struct VlimChatroomMemberChangeInfo {
  char* chatroom_id;
  int32_t member_count;
  VlimChatroomMemberActionInfo* actions;
  int32_t action_count;
} VlimChatroomMemberChangeInfo;

/* The user's other client joined or left a chat room (32 bytes). Engine
 * record; it lives on the stack of the listener call.
 *   event_type     0 quit, 1 join
 *   quit_type      1 by its own hand, 2 kicked */
typedef struct VlimChatroomMultiClientSyncInfo {
  char* chatroom_id;
  int32_t event_type;
  int32_t quit_type;
  int64_t operate_time;
  char* extra;
} VlimChatroomMultiClientSyncInfo;

/* What a chat-room join returns (16 bytes). Engine record; it lives on the
 * stack of the callback. Values the server left out are 0. The ban-state and
 * whitelist bits are the server's, copied unchanged. */
typedef struct VlimChatroomJoinedInfo {
  int64_t create_time;
  int32_t member_count;
  uint8_t ban_state_bit0;
  uint8_t ban_state_bit1;
  uint8_t ban_state_bit2;
  uint8_t whitelist_bit0;
} VlimChatroomJoinedInfo;

/* What comes with each received message (8 bytes). Engine record; it lives
 * on the stack of the listener call.
 *   left           messages of the same batch still to come after this one
 *   has_more       the server holds further messages for a next batch
 *   is_offline     sent before the current connection was made */
typedef struct VlimMessageReceivedInfo {
  int32_t left;
  uint8_t has_more;
  uint8_t is_offline;
} VlimMessageReceivedInfo;

/* Someone typing in a conversation (24 bytes). Engine record.
 *   content_type   object name of what is being typed */
typedef struct VlimTypingStatus {
  char* user_id;
  char* content_type;
  int64_t time;
} VlimTypingStatus;

/* A recall notice (64 bytes). Engine record.
 *   base_info      JSON text of the notice's base part, empty when none
 *   admin          the notice's admin flag
 *   is_delete      the notice's delete flag */
typedef struct VlimRecallNotificationMessage {
  char* base_info;
  char* operator_id;
  int64_t recall_time;
  char* original_object_name;
  char* original_message_content;
  char* recall_content;
  int64_t recall_action_time;
  uint8_t admin;
  uint8_t is_delete;
} VlimRecallNotificationMessage;

/* A blocked-message notice (56 bytes). Engine record. */
typedef struct VlimMessageBlockInfo {
  int32_t conv_type;
  char* target_id;
  char* channel_id;
  char* block_message_uid;
  char* extra;
  int32_t block_type;
  int32_t source_type;
  char* source_content;
} VlimMessageBlockInfo;

/* One (user, message) pair of a read-receipt response (16 bytes). Host
 * record. */
typedef struct VlimSendReadReceiptResponseMessageData {
  char* user_id;
  char* message_uid;
} VlimSendReadReceiptResponseMessageData;

/* One structured log record for the host's log listener (64 bytes). Engine
 * record.
 *   source         0 to 6
 *   level          1 error, 2 warn, 3 info, 4 debug
 *   location       the source position, empty when none */
typedef struct VlimLogInfo {
  char* session_id;
  int32_t log_type;
  int32_t source;
  int32_t level;
  char* tag;
  char* content;
  int64_t trace_id;
  int64_t create_time;
  char* location;
} VlimLogInfo;

/* A log record the host inserts (48 bytes). Host record.
 *   source         0 to 6
 *   level          1 error, 2 warn, 3 info, 4 debug
 *   location       null for none */
typedef struct VlimInsertLogInfo {
  int32_t log_type;
  int32_t source;
  int32_t level;
  char* tag;
  char* content;
  int64_t trace_id;
  char* location;
} VlimInsertLogInfo;

/* One public-service menu entry with its children (48 bytes). Part of an
 * engine record. */
typedef struct VlimPublicServiceMenuItem {
  char* id;
  char* name;
  char* url;
  int32_t type;
  struct VlimPublicServiceMenuItem* children;
  int32_t child_count;
} VlimPublicServiceMenuItem;

/* A public-service account (64 bytes). Engine record. */
typedef struct VlimPublicServiceInfo {
  char* target_id;
  int32_t conv_type;
  char* name;
  char* portrait_url;
  char* introduction;
  uint8_t is_global;
  VlimPublicServiceMenuItem* menu;
  int32_t menu_count;
  uint8_t follow;
} VlimPublicServiceInfo;

/* Call settings from the navigation data (40 bytes). Engine record. */
typedef struct VlimRtcConfig {
  char* log_server;
  char* data_center;
  char* jwt_token;
  uint8_t open_gzip;
  char* voip_call_info;
} VlimRtcConfig;

/* One call key/value entry (16 bytes). Engine record. */
typedef struct VlimRtcKvInfo {
  char* key;
  char* value;
} VlimRtcKvInfo;

/* One reader of a group read receipt (16 bytes). Engine record. */
typedef struct VlimReadReceiptV2ReaderInfo {
  char* user_id;
  int64_t read_time;
} VlimReadReceiptV2ReaderInfo;

/* Options of one send (24 bytes). Host record with no allocation function
 * of its own; a null pointer means no options.
 *   voip_flag      push the message as a call invitation
 *   user_ids, user_id_count  the users a directed message goes to; read
 *                  only when the count is above 0 and the pointer is not
 *                  null
 *   option_flag    the send's option flag */
typedef struct VlimSendMessageOption {
  uint8_t voip_flag;
  char** user_ids;
  int32_t user_id_count;
  uint8_t option_flag;
} VlimSendMessageOption;

/* ------------------------------------------------------------------------
 * Callbacks
 *
 * A queued function returns nothing; every outcome reaches the host through
 * its callbacks, never on the calling thread and possibly before the
 * function has returned. Each callback of a call runs exactly once: on the
 * engine's callback pool for most results; on the engine's job thread for
 * the local reads and clears that say so (such a callback must not call a
 * blocking function: it is refused with 99999); on the process-wide pool for
 * argument errors. The first parameter is the host's context, handed back
 * unchanged (the library never reads through it; null is allowed); the
 * second is the code, 0 on success. On a failure every further parameter is
 * empty: null for a pointer, 0 for a number, a count or a flag. A null
 * callback is allowed: the outcome is then dropped.
 *
 * What a callback receives belongs to the library and lives only for the
 * call, except where stated; no lock of the library is held while it runs,
 * so it may call any function of the library. The host keeps the context
 * valid until the call's callback has run.
 *
 * What a callback that does not return holds. An engine's callback pool is 3
 * threads of that engine, shared by every callback it delivers there: the
 * results of connects, disconnects, sends and every other call whose result
 * comes on the callback pool, and the sends' `saved`. A callback holds its
 * thread until it returns; while all three are held, every callback queued
 * behind them waits, a connect's or a send's result included, though the
 * engine's own work goes on. A callback that never returns holds its thread
 * for the engine's life, and destroy called from a host thread (or the
 * process-wide pool) returns only once every callback running on the
 * engine's callback pool has returned (from one of the engine's own threads
 * destroy returns at once, and the engine ends once they have). The process-wide pool, 3
 * threads shared by every engine of the process, is held the same way by a
 * callback that does not return. A callback on the job thread holds the
 * engine's job queue while it runs: every call queued behind it waits. A
 * download's progress callback holds the engine's progress thread, and
 * with it only the progress calls and download results queued behind it
 * (see Downloads); destroy waits for it at most 5 s.
 * ------------------------------------------------------------------------ */

/* A code alone. */
typedef void (*VlimCodeCallback)(void* context, int32_t code);
/* One flag, one number. */
typedef void (*VlimBoolCallback)(void* context, int32_t code, bool value);
typedef void (*VlimInt32Callback)(void* context, int32_t code, int32_t value);
/* One record, or null when there is none. */
typedef void (*VlimMessageCallback)(void* context, int32_t code, const VlimMessageBox* message);
typedef void (*VlimConversationCallback)(void* context, int32_t code,
                                         const VlimConversation* conversation);
typedef void (*VlimPublicServiceCallback)(void* context, int32_t code,
                                          const VlimPublicServiceInfo* service);
typedef void (*VlimChatroomJoinedCallback)(void* context, int32_t code,
                                           const VlimChatroomJoinedInfo* joined);
typedef void (*VlimChatroomInfoCallback)(void* context, int32_t code, const VlimChatroomInfo* info);
typedef void (*VlimRecallMessageCallback)(void* context, int32_t code,
                                          const VlimRecallNotificationMessage* notice);
/* An array of exactly `count` records; null and 0 for an empty result. */
typedef void (*VlimMessageListCallback)(void* context, int32_t code, const VlimMessageBox* messages,
                                        int32_t count);
typedef void (*VlimConversationListCallback)(void* context, int32_t code,
                                             const VlimConversation* conversations, int32_t count);
typedef void (*VlimPublicServiceListCallback)(void* context, int32_t code,
                                              const VlimPublicServiceInfo* services, int32_t count);
typedef void (*VlimChatroomKeyErrorListCallback)(void* context, int32_t code,
                                                 const VlimChatroomKeyErrorInfo* failed_keys,
                                                 int32_t count);
typedef void (*VlimChatroomKvListCallback)(void* context, int32_t code,
                                           const VlimChatroomKvInfo* entries, int32_t count);
/* A number, then an array of exactly `count` readers. */
typedef void (*VlimReadReceiptV2ReadersCallback)(void* context, int32_t code, int32_t total,
                                                 const VlimReadReceiptV2ReaderInfo* readers,
                                                 int32_t count);
/* One text (a local path, a draft); null on failure. */
typedef void (*VlimTextCallback)(void* context, int32_t code, const char* text);
/* The user id of a connect; null on failure. */
typedef void (*VlimConnectCallback)(void* context, int32_t code, const char* user_id);
/* A key and its value; both null on failure. */
typedef void (*VlimKeyValueCallback)(void* context, int32_t code, const char* key,
                                     const char* value);
/* The answer bytes of a signalling request. The block (exactly `length`
 * bytes, from malloc) is handed over: it belongs to the host after the call,
 * which releases it with vlim_free_bytes (or free). Null and 0 for an empty
 * answer and on failure. */
typedef void (*VlimBytesCallback)(void* context, int32_t code, uint8_t* bytes, int32_t length);
/* The daily quiet hours: start time text, span in minutes, level. */
typedef void (*VlimNoDisturbingCallback)(void* context, int32_t code, const char* start_time,
                                         int32_t span_minutes, int32_t level);

/* ------------------------------------------------------------------------
 * Memory of host records
 *
 * Every function here may be called from any thread. A vlim_malloc_*
 * function returns a zero-filled record (with the defaults named), never
 * null for a count above 0: a failed allocation ends the process. A
 * vlim_free_* function accepts null and then does nothing; it clears the
 * record's pointers and releases the record only, so every text and
 * sub-record the host put there stays the host's to release. An array must
 * be released with the count it was allocated with.
 * ------------------------------------------------------------------------ */

/* A message with direction 1 (send) and sent_status 30 (sent), every other
 * field zero. */
VLIM_EXPORT VlimMessageBox* vlim_malloc_message_box(void);
VLIM_EXPORT void vlim_free_message_box(VlimMessageBox* box);
/* `count` messages, each as vlim_malloc_message_box gives it; null for a
 * count below 1. */
VLIM_EXPORT VlimMessageBox* vlim_malloc_message_box_vec(int32_t count);
/* Nothing for a null array or a count below 1. */
VLIM_EXPORT void vlim_free_message_box_vec(VlimMessageBox* boxes, int32_t count);

VLIM_EXPORT VlimReceivedStatus* vlim_malloc_receive_status(void);
VLIM_EXPORT void vlim_free_receive_status(VlimReceivedStatus* status);

VLIM_EXPORT VlimPushConfig* vlim_malloc_push_config(void);
VLIM_EXPORT void vlim_free_push_config(VlimPushConfig* config);

VLIM_EXPORT VlimIosConfig* vlim_malloc_ios_config(void);
VLIM_EXPORT void vlim_free_ios_config(VlimIosConfig* config);

VLIM_EXPORT VlimAndroidConfig* vlim_malloc_android_config(void);
VLIM_EXPORT void vlim_free_android_config(VlimAndroidConfig* config);

VLIM_EXPORT VlimHarmonyConfig* vlim_malloc_harmony_config(void);
VLIM_EXPORT void vlim_free_harmony_config(VlimHarmonyConfig* config);

VLIM_EXPORT VlimMessageType* vlim_malloc_msg_type(void);
VLIM_EXPORT void vlim_free_msg_type(VlimMessageType* type);

VLIM_EXPORT VlimSDKVersion* vlim_malloc_sdk_version(void);
VLIM_EXPORT void vlim_free_sdk_version(VlimSDKVersion* version);

VLIM_EXPORT VlimConversation* vlim_malloc_conversation(void);
VLIM_EXPORT void vlim_free_conversation(VlimConversation* conversation);

VLIM_EXPORT VlimConversationIdentifier* vlim_malloc_conversation_identifier(void);
VLIM_EXPORT void vlim_free_conversation_identifier_c(VlimConversationIdentifier* identifier);
/* Null for a count below 1. */
VLIM_EXPORT VlimConversationIdentifier* vlim_malloc_conversation_identifier_vec(int32_t count);
/* Nothing for a null array or a count below 1. */
VLIM_EXPORT void vlim_free_conversation_identifier_vec(VlimConversationIdentifier* identifiers,
                                                       int32_t count);

/* Every field zero except platform, which is 127 (unknown). */
VLIM_EXPORT VlimEngineBuilderParam* vlim_malloc_engine_builder_param(void);
VLIM_EXPORT void vlim_free_engine_builder_param(VlimEngineBuilderParam* param);

/* Null for a count below 1. */
VLIM_EXPORT VlimPushTokenInfo* vlim_malloc_push_token_info_vec(int32_t count);
/* Nothing for a null array or a count below 1. */
VLIM_EXPORT void vlim_free_push_token_info_vec(VlimPushTokenInfo* tokens, int32_t count);

/* Releases a text the library handed out through an out-pointer. Null is
 * ignored. Any thread. */
VLIM_EXPORT void vlim_free_char(char* text);

/* Releases the answer bytes a VlimBytesCallback handed over (they come from
 * malloc, so free releases them as well). Null is ignored. Any thread. */
VLIM_EXPORT void vlim_free_bytes(uint8_t* bytes);

/* ------------------------------------------------------------------------
 * Engine builder
 *
 * A host makes an engine in three steps: vlim_create_engine_builder from its
 * identity record, any number of setter calls (the last call of a setter
 * wins), then vlim_engine_builder_build, which consumes the builder in every
 * case, success or failure: the host never uses or destroys a builder after
 * passing it to the build. A builder it does not build is released with
 * vlim_destroy_engine_builder.
 *
 * Every function here is synchronous: it runs on the calling thread, returns
 * 0 or a code, and writes an argument-error record to the developer log
 * before it returns an argument code. A null builder gives
 * VlimEngineError_InvalidArgumentEngineBuilder (34402) and changes nothing;
 * any other refused call also leaves the builder as it was. Texts are
 * copied; the host keeps owning what it passes. A builder is used from one
 * thread at a time; several builders, and several engines, may exist at
 * once. No builder function starts a thread, touches a file or the network,
 * except a successful build, which starts the engine's threads.
 *
 * What a builder holds before any setter: store and file folder "./" (the
 * engine works in "<store>/Velaro" and "<file>/Velaro/file"), the servers of
 * area VlimAreaCode_Bj, no network environment, an unencrypted database,
 * group call and reconnect kick off, cloud type 0, and only the system's
 * trusted roots.
 * ------------------------------------------------------------------------ */

/* A new builder from the host's identity record, stored through `out` only
 * on success. The record is only read and stays the host's.
 * Codes: 34415 for a null record; the first failed field check of the record
 * (34105 app key, 34403 device id, 34404 package name, 34405 SDK version or
 * an empty SDK-version list, 34416 device model, 34417 manufacturer, 34425
 * OS version, 34426 app version); 34402 for a null `out`. Nothing is made on
 * a failure. */
VLIM_EXPORT int32_t vlim_create_engine_builder(const VlimEngineBuilderParam* param,
                                               VlimEngineBuilder** out);

/* Releases a builder that was not built. Returns 0; 34402 for a null
 * builder. */
VLIM_EXPORT int32_t vlim_destroy_engine_builder(VlimEngineBuilder* builder);

/* The deployment's cloud type: only its low 8 bits are kept (257 is 1). It
 * picks the key that scrambles the link's frames: 0 the first deployment
 * key, 1 the second, any other value the third. Not checked. */
VLIM_EXPORT int32_t vlim_engine_builder_set_cloud_type(VlimEngineBuilder* builder,
                                                       int32_t cloud_type);

/* Switches: encrypt the user databases; enable group calls; let a reconnect
 * on another device end this one.
 * The encrypted and the plain store of a user are two files in the user's
 * folder, "<store>/Velaro/<app key>/<user id>/": "storage.db" encrypted,
 * "storage" plain. An engine opens the one its setting names and never
 * reads the other: a host that turns encryption on (in an update, say)
 * starts from an empty store, its earlier history out of view, and the
 * plain file stays in place as it was (nothing is converted); turned off
 * again, the plain store comes back as it was left.
 * The encrypted store's key is made from the app key and the user id at
 * each opening, and is never written anywhere (neither logged nor stored):
 * it is the 32 lower-case hex digits of the MD5 digest of the app key
 * followed at once by the user id (no separator), used as SQLCipher 4's
 * passphrase with SQLCipher's default settings. So a host opens its own
 * store (to back it up or move it) with SQLCipher 4 and
 * PRAGMA key = '<those digits>'; the store is in WAL mode: copy it while
 * no engine has it open, with its "-wal" file when there is one.
 * The encryption keeps the history from someone who holds the file
 * without those two values, not from someone who has the app or reads the
 * folder's names, which are those two values. The log database,
 * "<store>/Velaro/<app key>/vl-log.db" (the store of the process's first
 * engine for that app key), is never encrypted, and its record of each
 * send holds the message sent, content included. */
VLIM_EXPORT int32_t vlim_engine_builder_set_db_encrypted(VlimEngineBuilder* builder, bool on);
VLIM_EXPORT int32_t vlim_engine_builder_set_enable_group_call(VlimEngineBuilder* builder, bool on);
VLIM_EXPORT int32_t vlim_engine_builder_set_enable_reconnect_kick(VlimEngineBuilder* builder,
                                                                  bool on);

/* The folder of the engine's own files and the folder of downloads (each
 * gains "Velaro", resp. "Velaro/file", at build). 34406 for null; an empty
 * text changes nothing.
 * Without a file folder set, it is "./": the engine's copies of sent
 * images and GIFs go to "./Velaro/file/image/" under the process's
 * working folder. A relative folder (as "./", or "host-data") stays
 * relative: the copy's path that `saved`, `result` and the stored row
 * carry as localPath is relative too ("./Velaro/file/image/a.jpg"), and
 * resolves only from the process's working folder. Set an absolute folder
 * for absolute paths. */
VLIM_EXPORT int32_t vlim_engine_builder_set_store_path(VlimEngineBuilder* builder,
                                                       const char* path);
VLIM_EXPORT int32_t vlim_engine_builder_set_file_path(VlimEngineBuilder* builder, const char* path);

/* The environment name of private-cloud uploads. Null and empty change
 * nothing and return 0. */
VLIM_EXPORT int32_t vlim_engine_builder_set_network_env(VlimEngineBuilder* builder,
                                                        const char* env);

/* The navigation servers, `count` URLs in order, replacing the list of an
 * earlier call. 34286 for a null array or a count below 1. A null element
 * reads as "", and empty entries are skipped at build: a list of only empty
 * texts leaves the service area's servers in use. */
VLIM_EXPORT int32_t vlim_engine_builder_set_navi_server(VlimEngineBuilder* builder,
                                                        const char* const* servers, int32_t count);

/* The statistics server, used while the navigation data names none. 34427
 * for null; an empty text changes nothing. */
VLIM_EXPORT int32_t vlim_engine_builder_set_statistic_server(VlimEngineBuilder* builder,
                                                             const char* url);

/* The service area (a VlimAreaCode value, 1 to 5), whose servers fill what
 * the setters left out. 34225 for any other number; the area stays. */
VLIM_EXPORT int32_t vlim_engine_builder_set_area_code(VlimEngineBuilder* builder,
                                                      int32_t area_code);

/* Root certificates of a private certificate authority (PEM text, one or
 * more certificates), trusted for HTTPS in addition to the system's roots;
 * several calls add up. There is no way to switch verification off.
 * 34439 for null, or for a text that holds no readable certificate (then
 * nothing of it is added). */
VLIM_EXPORT int32_t vlim_engine_builder_add_trusted_roots_pem(VlimEngineBuilder* builder,
                                                              const char* pem);

/* Builds the engine on the calling thread and consumes the builder in every
 * case, also on failure: its memory is released before the function
 * returns. On success the engine's threads run, the handle is stored through
 * `out` and 0 is returned; the host owns the handle until
 * vlim_destroy_engine. On failure nothing is started and `out` is not
 * written: 34402 for a null builder (nothing consumed), 34401 for a null
 * `out` (no engine is built; the builder is still consumed), or the
 * engine's creation code (a storage or database code when the store folder
 * cannot be made). */
VLIM_EXPORT int32_t vlim_engine_builder_build(VlimEngineBuilder* builder, VlimEngine** out);

/* ------------------------------------------------------------------------
 * Engine, connection and logs
 *
 * Threads. Every function here may be called from any host thread and from
 * a callback on the process-wide pool. The blocking ones (marked so below)
 * queue a job on the engine's job thread and wait for it and for every job
 * queued before it: called on one of the engine's own threads (a listener,
 * or a callback that runs on the job thread) they are refused at once with
 * VlimEngineError_NotSupportedYet (99999) and an argument-error record, so
 * a listener cannot deadlock the engine.
 *
 * Listeners. A listener setter stores the host's function with its context
 * in place of the earlier one; null clears it. When the setter returns, the
 * replaced listener has ended any call in progress (but one running on the
 * calling thread itself) and is never called again, so the host may release
 * its context then. A setter whose call the structured log records
 * ("P-<setter>-O": {"listener": true|false} for the connection status,
 * {"info":""} for the others that have one) writes that record at every
 * call, setting and clearing alike, in the order of the calls, behind the
 * jobs queued before it. Listeners run on the engine's threads; what they
 * receive lives only for the call.
 *
 * The link. Once a connect succeeded, the engine keeps the link up by
 * itself. While connected it pings the server; when the link is lost (the
 * socket closes, two pings in a row get no answer within 3 s, the server
 * sends the client elsewhere) the status goes to Idle (0) and the engine
 * reconnects with the token of the last successful connect, with no
 * callback: the status listener hears Connecting (1), Idle (0) between
 * failed attempts, and Connected (2) once the link is back. The attempts
 * start after 50 ms, 250 ms, 0.5, 1, 2, 4, 8, 16 and 32 s, then every 64 s,
 * with no time limit, until one succeeds, a final reason below ends the
 * connection or the host disconnects. vlim_engine_notify_network_changed
 * with VlimNetworkType_None drops the link (Idle) and stops the attempts
 * until another type is reported, which reconnects at once;
 * VlimAppState_Hangup drops the link until VlimAppState_Foreground is
 * reported; VlimAppState_Terminate disconnects, keeping the push service.
 * Final statuses: 11 (VlimConnectionStatus_UserLogout) and every status
 * above it say why a connection ended. The engine never reconnects after
 * one: only a new vlim_engine_connect brings the link back (for most
 * reasons only with another token or after the user's action). They come
 * from the host's disconnect (11), from the server refusing a connect or
 * closing the link (14 to 32: a refused or expired token, the user kicked,
 * blocked or logged in on another device, the app blocked...), from a
 * connect whose time-out passed (33; also a link server that takes no data
 * in time while connecting), and from a user database that cannot be
 * opened (34). The engine sends no message again that failed for want of a
 * link (30001): the host sends it again once connected.
 * ------------------------------------------------------------------------ */

/* The connection status changed (a VlimConnectionStatus value). Changes
 * reach the host in the order they happened. */
typedef void (*VlimConnectionStatusListener)(void* context, int32_t status);
/* The user database's status: 1 opened, 2 another user's database closed,
 * 3 upgrade started, 4 upgrade finished, 5 upgrade failed; 127 for a status
 * this header does not know. */
typedef void (*VlimDatabaseStatusListener)(void* context, int32_t status);
/* The engine handed a package to the connection: 1 a publish, 2 a query. */
typedef void (*VlimCmpSendListener)(void* context, int32_t kind);
/* One structured log record that passed the filter; it runs on the
 * engine's log dispatch thread. */
typedef void (*VlimLogListener)(void* context, const VlimLogInfo* info);
/* One developer-log record: level 1 error, 2 warn, 3 info, 4 debug,
 * 5 trace, and the formatted text. It runs on the thread that wrote the
 * record; a record written on a thread while it is inside this callback
 * goes to standard output only. */
typedef void (*VlimDevLogCallback)(uint8_t level, const char* message);

/* Ends the engine and releases the handle, which must not be used again. 0,
 * or 34401 for a null handle. Every listener is closed, and so are the
 * sends' upload handlers and upload `progress` (calls in progress on other
 * threads are waited for): none is called once this has returned. The calls
 * queued behind the one the engine is running do not run: their callbacks
 * come at once with 34400 (EngineDropped). The running call finishes and the
 * engine's tasks end, each callback they hold getting its result or 34400,
 * so destroy waits for one call and the tasks' ends, never for the queue.
 * It waits for no long work of a login either: a page of the user's
 * answers being stored (history, offline pull, chat room) is stopped and
 * rolled back, its caller told 34400 (a page whose store had committed as
 * destroy came stays whole, though its caller may hear 34400 too: a page
 * is stored whole or not at all). What destroy still waits for: the
 * call the engine is running (the statements a host call asked for itself
 * finish), the callbacks running on the engine's callback pool, the
 * outcome writes of sends already under way (a logout's write of the rows
 * of the sends it ended unprepared among them, once begun: those sends are
 * told 30001 with their rows, see vlim_engine_disconnect), the downloads
 * under way, which destroy stops as a pause would, each letting go of its
 * files before its 34400, and their progress calls (at most 5 s in all for
 * both, whatever a progress callback does: no download waits for the host,
 * so each has settled its files within that bound, and is told 34400, or
 * 0 for one that had finished, with its file saved; a download told 34400
 * has no file under its saved name, and keeps a part only with the record
 * that plans it). A progress callback still running when the bound ends is
 * left running: destroy returns without it, its download's result and
 * every result queued behind it are handed to the callback pool before
 * destroy returns, no other progress call starts, and once that callback
 * returns its thread ends without calling the host again; the host keeps
 * what its context points to until it has returned. And the close
 * of the open database (which moves its log into the file). A send on the
 * link whose answer has not come when destroy ends the engine is told
 * 34400 with sent_status 10, as its row stays SENDING until the user's
 * next connect marks it FAILED: the server may have taken it, so sending
 * it again may deliver it twice.
 * From a host thread, or a callback on the process-wide pool, it returns
 * once nothing of the engine can call the host: every pending result
 * callback has run once, every engine thread is joined (the log dispatch
 * thread included; the progress thread too, unless a progress callback
 * holds it past the bound above) and the engine's results re-posted to the
 * process-wide pool have run. So it also waits for every callback running
 * on the engine's callback pool to return: one that never returns keeps
 * destroy from returning (see "Callbacks").
 * From one of the engine's own threads (a result callback on the engine's
 * callback pool or on its job thread, a disconnect callback, a listener,
 * the log listener) it cannot wait for itself: it closes the listeners and
 * returns 0 at once, and a thread of the library's own ends the engine once
 * that callback has returned. The pending result callbacks then still come,
 * each once, after destroy has returned; keep their contexts until they
 * have. No other call of the host starts then: no listener, no upload
 * handler, no upload `progress`; a media send whose upload had not begun
 * (destroy called inside its `saved`, say) ends with 34400 and never
 * uploads.
 * At process exit a host may return from main or call exit() at any time,
 * on any thread (a callback or listener included), with engines running,
 * being disconnected, ended or destroyed, their stores encrypted or not:
 * - After destroy has returned on a host thread nothing of that engine runs.
 * - After destroy on one of the engine's own threads, the exit first waits
 *   for the library's thread that ends the engine (at most 10 s; not when
 *   exit() itself is called on an engine thread), so the pending callbacks
 *   run before the exit handlers registered before the library first ended
 *   an engine this way (a host's handlers registered at its start among
 *   them).
 * - An engine never destroyed goes on while the exit handlers run, and
 *   its callbacks and listeners may still be called until the process has
 *   ended: what their contexts point to must outlive the host's own exit
 *   handlers (a C++ host's static objects do not).
 * The stores stay sound: the next start opens them with nothing lost of
 * what the engine had stored, every send reported successful stored as
 * sent (unless the store could not write that then, a full disk, and the
 * process ended before it could be written again), and a send under way
 * when the process ended FAILED at the next connect.
 * The library initialises OpenSSL without its exit clean-up, whose freed
 * state running engines would still use; a host that initialised OpenSSL
 * itself before building its first engine keeps its own choice.
 * Once loaded, the library stays loaded until the process ends: dlclose()
 * leaves it in place with its threads, and a later dlopen() finds the same
 * copy. */
VLIM_EXPORT int32_t vlim_destroy_engine(VlimEngine* engine);

/* Blocking (99999: called on an engine thread). The engine's version
 * ("0.17.1") as a new text for vlim_free_char. 34424 for a null `out`. */
VLIM_EXPORT int32_t vlim_engine_get_sdk_version(VlimEngine* engine, char** out);
/* Blocking (99999: called on an engine thread). The id of the user whose
 * database is open, as a new text for vlim_free_char, or null when none is
 * open. 34437 for a null `out`. */
VLIM_EXPORT int32_t vlim_engine_get_user_id(VlimEngine* engine, char** out);
/* Blocking (99999: called on an engine thread). The connection status. 34423
 * for a null `out`. */
VLIM_EXPORT int32_t vlim_engine_get_connection_status(VlimEngine* engine,
                                                      VlimConnectionStatus* out);
/* The server-time delta in milliseconds (local time minus server time),
 * read without the job queue. 99999 for a null `out`. */
VLIM_EXPORT int32_t vlim_engine_get_delta_time(VlimEngine* engine, int64_t* out);
/* Blocking (99999: called on an engine thread). The device id the engine
 * reports. 34403 for null. */
VLIM_EXPORT int32_t vlim_engine_set_device_id(VlimEngine* engine, const char* device_id);
/* Blocking (99999: called on an engine thread). The device's push tokens,
 * `count` records. 34418 for a null array or a count below 1; then, record
 * by record, 34419 for a null push type and 34420 for a null token (nothing
 * reaches the engine on any refusal). Tokens never appear in the logs. The
 * array stays the host's. */
VLIM_EXPORT int32_t vlim_engine_set_push_token(VlimEngine* engine, const VlimPushTokenInfo* tokens,
                                               int32_t count);
/* Blocking (99999: called on an engine thread). The application state (a
 * VlimAppState value; what each does to the link is told above); 34225 for
 * any other number, and nothing reaches the engine. */
VLIM_EXPORT int32_t vlim_engine_notify_app_state_changed(VlimEngine* engine, int32_t state);
/* Blocking (99999: called on an engine thread). The network type (a
 * VlimNetworkType value); a change reconnects, None drops the link until
 * the next notice. 34225 for any other number, and nothing reaches the
 * engine. */
VLIM_EXPORT int32_t vlim_engine_notify_network_changed(VlimEngine* engine, int32_t network);

/* Listener setters. Blocking (99999: called on an engine thread). */
VLIM_EXPORT int32_t vlim_engine_set_connection_status_listener(
    VlimEngine* engine, void* context, VlimConnectionStatusListener listener);
VLIM_EXPORT int32_t vlim_engine_set_cmp_send_listener(VlimEngine* engine, void* context,
                                                      VlimCmpSendListener listener);
/* Not blocking: the old listener is closed before it returns; the new one
 * hears the statuses raised after the engine's job that installs it has
 * run (a status raised before that reaches neither listener). */
VLIM_EXPORT int32_t vlim_engine_set_database_status_listener(VlimEngine* engine, void* context,
                                                             VlimDatabaseStatusListener listener);
/* Not blocking (never 99999, on any thread): the structured log's
 * listener. A record goes to the listener that was set when it was logged:
 * one logged after this returns to the new listener, one logged before it
 * to the old one, and one logged while no listener was set to none, ever
 * (a record logged on another thread while this runs goes to one of the
 * two). It returns once the records logged before it have reached the old
 * listener (it waits for the log dispatch thread to make those calls) and
 * the old listener is closed: it is never called once this has returned.
 * So the log listener must not wait for a thread that calls this. Called
 * inside the log listener, on the dispatch thread, which cannot wait for
 * itself, it returns at once: the records logged before the call that the
 * old listener has not been handed yet reach no listener, and the new one
 * hears those logged after it. */
VLIM_EXPORT int32_t vlim_engine_set_log_listener(VlimEngine* engine, void* context,
                                                 VlimLogListener listener);
/* Records of a level above `level` (1 error to 4 debug; 4 by default) no
 * longer reach the log listener: the level applies to every record logged
 * after this returns and to none logged before it, which keeps the level
 * that was in force when it was logged. Returns at once; inside the log
 * listener too. */
VLIM_EXPORT int32_t vlim_engine_set_log_filter(VlimEngine* engine, uint8_t level);
/* A record of the host's own into the structured log (stored and handed to
 * the log listener). 34414 for null; 34225 for a log type outside 0 to 255,
 * a source outside 0 to 6 or a level outside 1 to 4. The record stays the
 * host's. */
VLIM_EXPORT int32_t vlim_engine_insert_log(VlimEngine* engine, const VlimInsertLogInfo* info);

/* Queued. Connects the user of `token` (1 to 256 bytes). Connects run one
 * at a time, in the order they were asked for; `timeout_seconds` bounds
 * one from the moment its turn comes until the server accepts it. The
 * engine asks the navigation servers for the link server, then connects
 * to it; every failure that may pass (a navigation or link server that
 * cannot be reached or does not answer, a closed link, a redirect) is
 * tried again after the pauses described above, until the time-out.
 * The callback gets (context, 0, user id) or (context, code, null) on the
 * engine's callback pool, once:
 *   0      connected; the engine then keeps the link up (see above)
 *   34006  the time-out passed first, whatever kept the connect from
 *          succeeding (a navigation server that cannot be reached ends
 *          so, not with 30004); the status is 33, final. With a time-out
 *          of 0 the engine keeps trying, with status Connecting, until it
 *          succeeds, meets a final refusal, is cancelled (31016) or the
 *          engine ends: a host that waits for the outcome sets a time-out
 *   31004  the link server refused the token; 30024 the navigation
 *          service did. The server's other refusals, 31001 to 31029 but
 *          31006 (a redirect, which is followed), end the same way. Each
 *          is final, the status naming the reason (14 to 32)
 *   30022  the link server took no data in time while connecting (final,
 *          status 33)
 *   34302  the user's database could not be opened (final, status 34);
 *          after a disconnect a connect first waits for the logged-out
 *          link's end (NoPush: the server's answer to the Disconnect, at
 *          most its 10 s wait) and for the logged-out user's database to
 *          close (see vlim_engine_disconnect)
 *   34001  the engine is connected already
 *   31016  a disconnect, or a network or application-state notice,
 *          cancelled the connect
 *   34407  an empty token or one longer than 256 bytes
 *   34400  the engine was destroyed first
 * Refusals arrive on the process-wide pool: 34401 for a null engine, 34407
 * for a null token, 34433 for a time-out below 0; nothing is queued then. */
VLIM_EXPORT void vlim_engine_connect(VlimEngine* engine, const char* token, int32_t timeout_seconds,
                                     void* context, VlimConnectCallback callback);
/* Queued. Disconnects: VlimDisconnectMode_KeepPush (2) keeps the device's
 * push service, every other value is NoPush (4). Reconnecting stops and the
 * user is logged out at once: the calls queued behind the disconnect find
 * the user's database closed, as with no send in flight (a call that reads
 * it answers as with none open), and neither they nor destroy wait for the
 * sends. A send belongs to the login it was asked in. Its sends not yet
 * handed to the link (an upload under way, by the engine or by the host's
 * handler, whose later answer is ignored; a send waiting for its turn) are
 * ended by the disconnect as it begins, before the status changes, however
 * long the rest of the disconnect takes: none of them goes out any more,
 * on a login of this user or another. Each is stored as failed, in this
 * user's database, and its `result` comes once its row is written: 30001,
 * with the message as its row holds it (its message_id, sent_status 20;
 * should the store fail to write the failed status of a row stored before,
 * a full disk, `result` gets 34303 instead, with that message_id and
 * sent_status 10: the row stays sending until the user's next connect
 * marks it failed).
 * One still waiting for its turn is stored unprepared, as the host gave it
 * (see vlim_engine_send_media_message; a stored message sent again keeps
 * its row, which takes what the record gives, as a send again while
 * connected does), in one transaction with every other the disconnect
 * ended so, written once the disconnect has logged the user out (after
 * the statements of host calls already running on the database). When the
 * store cannot write a send's row (a full disk; or a send still being
 * prepared that reaches its store only after the disconnect closed it, 30 s
 * on) `result` gets 33000 instead, with message_id 0 and sent_status 20:
 * nothing of that send is stored. A stored message sent again keeps its
 * row as it was: when the store refused the row's write (a full disk),
 * `result` gets its code, 34303, with that row as it stands (its
 * message_id, its content and status as they were); else 33000 with
 * message_id 0 (one whose id names no message the user sent in that
 * conversation: 34408, as while connected). The sends on
 * the link still write their outcome to the user's database, so that each
 * reported successful is stored as sent and each reported 30001 as failed;
 * its file closes once they have all ended: when the server has answered
 * them, or when the link closes (NoPush: once the server answers the
 * Disconnect, or after its 10 s wait on a server that stopped answering;
 * KeepPush: at once), 30 s after the disconnect at the latest. No outcome
 * is ever written to another login's database. A connect of the same
 * user asked for after the disconnect waits for that close before it opens
 * the user's database (34302 should it not come), and for the close alone:
 * the close moves the file's write-ahead log into it unless such a connect
 * waits, which stops the move and reads the rest of the log beside the
 * file. Another user's connect waits for none of it. A second disconnect
 * leaves the close as it is.
 * A send whose own end came before the logout keeps it: a cancel of its
 * upload by the host 33200 (stored as canceled), a store that failed its
 * own code; 30001 is only for what the logout cut.
 * The link ends by its own end: neither a second disconnect nor a connect
 * that follows, of this user or another, ends it earlier, so every send the
 * server answers within the Disconnect's 10 s wait is told 0 and stored as
 * sent, whatever the host calls next. A server that stops answering for
 * longer may still take, when it resumes, what it had not answered: those
 * sends were told 30001 and are stored as failed, and sending them again
 * may deliver them twice.
 * A connect asked for after a NoPush disconnect therefore begins once that
 * link has ended: at once on a server that answers, up to the Disconnect's
 * 10 s wait on one that stopped answering (its own time-out counts that
 * wait; a disconnect cancels it with 31016 and leaves the link as it is).
 * Every other request belongs to the login it was asked in too (a remote
 * history page, a pin or mute, a remote delete, a receipt's readers, a
 * push switch, a chat-room key/value change; and the engine's own pulls
 * and syncs after a connect): one under way at the logout ends with 30001,
 * whenever its answer comes, and writes nothing, neither into this user's
 * files nor into those of a later login. A history page told 0 is stored
 * whole in the store of the login that asked for it; one told 30001 is not
 * stored at all. A page whose store had already committed when the logout
 * came is told 0 with the whole page, and may be told after the
 * disconnect's callback. What the link still brings after the logout (pushes,
 * pages) is not stored either; this user's next login pulls it again.
 * The login ends at one moment for all its files (its database, its
 * key/value file, what the engine keeps for it in memory): a write of its
 * that comes later lands in none of them. Its long work is cut, not waited
 * for: a page of its answers being stored then (a history, offline-pull or
 * chat-room page) is stopped and rolled back and its caller told 30001, so
 * neither the disconnect, the calls behind it, the next connect nor
 * destroy waits for it. What the logout still waits for is short: the
 * outcome writes of its sends, which it keeps.
 * Destroy soon after the disconnect: a send the disconnect ended before
 * its preparation is told 30001 with its row when the disconnect had
 * written that row, or was writing it, as destroy came (destroy lets that
 * write end); one whose row the disconnect had not begun to write is told
 * 34400 with message_id 0, and nothing of it is stored. Destroy ends the
 * sends still under way (34400, unless their outcome came first) and
 * writes nothing more: a send still waiting for its turn at destroy is not
 * stored, and its `result` has message_id 0 (a stored message sent again
 * keeps its row as it was); the host keeps it to send it again. A send
 * told 34400 with a message_id of 1 or more has that row, with the
 * sent_status it was told: sending (10) until the user's next connect marks
 * it failed, or failed (20) when its failed mark was written first. The
 * status goes to UserLogout (11), through Disconnecting (3) when the link
 * was up. Every connect called before the disconnect ends with it: its
 * callback gets 31016 (cancelled) or 34001 (the engine was connected),
 * unless it had connected already, and none of them logs the user in
 * again. A connect called after it starts a new connection.
 * The callback gets 0 on the engine's callback pool once the server
 * answered or its wait ended (also 0 when there was no link), 34400 when
 * the engine is destroyed first, 34401 for a null engine (on the
 * process-wide pool). The callback and the status listener's Disconnecting
 * (3) and UserLogout (11) come on different threads in no fixed order,
 * either may come first. A host that destroys the engine as soon as
 * the callback has come may so never hear them (destroy closes the
 * listeners); one that needs UserLogout waits for its listener to hear it
 * before it destroys the engine. */
VLIM_EXPORT void vlim_engine_disconnect(VlimEngine* engine, int32_t mode, void* context,
                                        VlimCodeCallback callback);

/* Sets up the process-wide developer log with `callback` (null: standard
 * output only). Only the first call in the process has an effect; later
 * calls change nothing. No engine is needed. Records also go to standard
 * output, up to the level the environment variable VLIM_LOG_LEVEL names
 * when the first call reads it: "error", "warn", "info", "debug" or "trace"
 * (any case); unset means "trace", every record; any other value (such as
 * "off") writes nothing there. It never limits what reaches `callback`. */
VLIM_EXPORT void vlim_dev_log_init(VlimDevLogCallback callback);

/* ------------------------------------------------------------------------
 * Event listeners and the host's services
 *
 * Every setter below takes the engine handle, the host's context and the
 * listener; null clears the listener. It is blocking: 99999 from a setter
 * means it was called on an engine thread. It returns 34401 for a null
 * handle, else 0 once the engine has stored the listener. When it returns,
 * the replaced listener has ended any call in progress (but one running on
 * the calling thread) and is never called again; no listener is called once
 * vlim_destroy_engine has returned. Listeners run on the engine's runtime
 * threads, possibly several at once (also two calls of the same listener),
 * with no lock of the library held; they must not call a blocking function
 * (refused with 99999) and should return quickly. Every record, array and
 * text a listener receives is the engine's and lives only for the call;
 * arrays hold exactly `count` elements.
 *
 * Answering from a listener. Every function that takes a message record
 * (sending, recalling, inserting one) is blocking, so a listener cannot
 * send a reply itself: the send would end at once with 99999. It copies
 * what the answer needs (the conversation type, the target or sender id,
 * the text), hands the copy to a thread of the host's own (a queue its main
 * loop reads) and returns; that thread sends. The queued functions that are
 * not marked blocking may be called from a listener: they return at once,
 * and their results come later through their callbacks.
 * ------------------------------------------------------------------------ */

/* A question the engine waits for (searchable words, a compressed short
 * video). The handle is the host's from the listener call until it answers
 * through the reply function handed with it, exactly once, from any thread,
 * during the call or later; the answer releases the handle, which must not
 * be used again. A null text answers "". An answer after the engine stopped
 * waiting (its time-out passed, or the engine was destroyed) is discarded
 * safely. A handle never answered stays allocated: a small leak of the
 * host's. */
typedef struct VlimReplyHandle VlimReplyHandle;
typedef void (*VlimReplyFunction)(VlimReplyHandle* handle, const char* text);

/* The host's upload of a media message's file. The handle is the host's
 * from the handler call until its one result call, which releases it; it
 * must not be used afterwards, not even for progress. Both functions may be
 * called from any thread, also after the send was cancelled, its user
 * logged out or the engine destroyed: they then do nothing but release (a
 * URL that comes after a logout is never sent). A null handle is ignored.
 *   progress   0 to 100; other values are ignored
 *   result     0 success with `url` (null reads as ""), 1 cancelled (33200),
 *              2 paused (33204), any other value a failure (33207)
 * A handle never answered stays allocated (the host's small leak); the
 * send ends on its own by cancellation, the logout of its user or the
 * engine's end. */
typedef struct VlimMediaHandlerContext VlimMediaHandlerContext;
typedef void (*VlimMediaProgressFunction)(VlimMediaHandlerContext* handle, int32_t percent);
typedef void (*VlimMediaResultFunction)(VlimMediaHandlerContext* handle, int32_t result,
                                        const char* url);
/* The message (a record of the call) and the upload handle with its two
 * functions. */
typedef void (*VlimMediaMessageHandler)(void* context, const VlimMessageBox* message,
                                        VlimMediaHandlerContext* handle,
                                        VlimMediaProgressFunction progress,
                                        VlimMediaResultFunction result);

typedef void (*VlimMessageReceivedListener)(void* context, const VlimMessageBox* message,
                                            const VlimMessageReceivedInfo* info);
typedef void (*VlimOfflineMessageSyncCompletedListener)(void* context);
/* A received message of a registered kind marked for storing: answer its
 * searchable words through `reply`. The engine waits 3 seconds at most,
 * then handles the message without them. */
typedef void (*VlimMessageSearchableWordsListener)(void* context, const char* object_name,
                                                   const char* content, VlimReplyHandle* handle,
                                                   VlimReplyFunction reply);
/* A short video to compress before it is sent: answer the compressed
 * file's path through `reply`. The engine waits 30 seconds at most. */
typedef void (*VlimSightCompressListener)(void* context, int32_t width, int32_t height,
                                          const char* path, VlimReplyHandle* handle,
                                          VlimReplyFunction reply);
/* `notice` is null when the engine has no recall notice. */
typedef void (*VlimMessageRecalledListener)(void* context, const VlimMessageBox* message,
                                            const VlimRecallNotificationMessage* notice);
typedef void (*VlimMessageBlockedListener)(void* context, const VlimMessageBlockInfo* info);
typedef void (*VlimReadReceiptReceivedListener)(void* context, const VlimMessageBox* message);
typedef void (*VlimReadReceiptRequestListener)(void* context, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               const char* message_uid);
typedef void (*VlimReadReceiptResponseListener)(void* context, int32_t conv_type,
                                                const char* target_id, const char* channel_id,
                                                const char* message_uid,
                                                const VlimReadReceiptUserInfo* users,
                                                int32_t count);
typedef void (*VlimReadReceiptResponseV2Listener)(void* context, int32_t conv_type,
                                                  const char* target_id, const char* channel_id,
                                                  const char* message_uid, int32_t read_count,
                                                  int32_t total_count);
typedef void (*VlimMessageExpansionUpdateListener)(void* context,
                                                   const VlimMessageExpansionKvInfo* entries,
                                                   int32_t count, const VlimMessageBox* message);
typedef void (*VlimMessageExpansionRemoveListener)(void* context, const char* const* keys,
                                                   int32_t count, const VlimMessageBox* message);
/* The seconds left before a burn-after-reading message is destroyed. */
typedef void (*VlimMessageDestructingListener)(void* context, const VlimMessageBox* message,
                                               uint32_t remaining_seconds);
typedef void (*VlimMessageDestructionStopListener)(void* context, const VlimMessageBox* message);
/* Not called for an empty change list. */
typedef void (*VlimConversationStatusListener)(void* context,
                                               const VlimConversationStatusChangeItem* items,
                                               int32_t count);
/* Who is typing in a conversation; null and 0 when nobody is. */
typedef void (*VlimTypingStatusListener)(void* context, int32_t conv_type, const char* target_id,
                                         const char* channel_id, const VlimTypingStatus* statuses,
                                         int32_t count);
/* Another client of the user read the conversation up to `time` (ms). */
typedef void (*VlimSyncConversationReadStatusListener)(void* context, int32_t conv_type,
                                                       const char* target_id,
                                                       const char* channel_id, int64_t time);
/* A chat room's status: 0 idle, 1 joining, 2 joined (with `joined`, on the
 * stack of the call), 3 join failed (with its code), 4 leaving, 5 left,
 * 6 leave failed (with its code), 7 destroyed, 8 destroyed with an event
 * type. `code` is 0 and `joined` null where not stated. */
typedef void (*VlimChatroomStatusListener)(void* context, int32_t code, const char* chatroom_id,
                                           int32_t status, const VlimChatroomJoinedInfo* joined);
typedef void (*VlimChatroomMemberChangedListener)(void* context,
                                                  const VlimChatroomMemberChangeInfo* info);
typedef void (*VlimChatroomMemberBannedListener)(void* context,
                                                 const VlimChatroomMemberBannedInfo* info);
typedef void (*VlimChatroomMemberBlockedListener)(void* context,
                                                  const VlimChatroomMemberBlockedInfo* info);
typedef void (*VlimChatroomMultiClientSyncListener)(void* context,
                                                    const VlimChatroomMultiClientSyncInfo* info);
typedef void (*VlimChatroomKvSyncListener)(void* context, const char* chatroom_id);
typedef void (*VlimChatroomKvChangedListener)(void* context, const char* chatroom_id,
                                              const VlimChatroomKvInfo* entries, int32_t count);
typedef void (*VlimChatroomKvDeleteListener)(void* context, const char* chatroom_id,
                                             const VlimChatroomKvInfo* entries, int32_t count);
typedef void (*VlimVoipCallInfoListener)(void* context, const VlimRtcConfig* config);
typedef void (*VlimRtcHeartbeatSendListener)(void* context, const char* room_id, int64_t cancel_id);
typedef void (*VlimRtcHeartbeatSendResultListener)(void* context, int32_t code, const char* room_id,
                                                   int64_t cancel_id, int64_t version);
/* The event's bytes, exactly `length` of them. */
typedef void (*VlimRtcRoomEventListener)(void* context, const uint8_t* bytes, int32_t length);
typedef void (*VlimRtcKvSignalingListener)(void* context, const VlimRtcKvInfo* entries,
                                           int32_t count);

VLIM_EXPORT int32_t vlim_engine_set_message_received_listener(VlimEngine* engine, void* context,
                                                              VlimMessageReceivedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_offline_message_sync_completed_listener(
    VlimEngine* engine, void* context, VlimOfflineMessageSyncCompletedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_message_searchable_words_callback_listener(
    VlimEngine* engine, void* context, VlimMessageSearchableWordsListener listener);
VLIM_EXPORT int32_t vlim_engine_set_sight_compress_callback_listener(
    VlimEngine* engine, void* context, VlimSightCompressListener listener);
/* No argument-error record for a null handle (34401 all the same). */
VLIM_EXPORT int32_t vlim_engine_set_message_recalled_listener(VlimEngine* engine, void* context,
                                                              VlimMessageRecalledListener listener);
/* No argument-error record for a null handle. */
VLIM_EXPORT int32_t vlim_engine_set_message_blocked_listener(VlimEngine* engine, void* context,
                                                             VlimMessageBlockedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_read_receipt_received_listener(
    VlimEngine* engine, void* context, VlimReadReceiptReceivedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_read_receipt_request_listener(
    VlimEngine* engine, void* context, VlimReadReceiptRequestListener listener);
VLIM_EXPORT int32_t vlim_engine_set_read_receipt_response_listener(
    VlimEngine* engine, void* context, VlimReadReceiptResponseListener listener);
VLIM_EXPORT int32_t vlim_engine_set_read_receipt_response_v2_listener(
    VlimEngine* engine, void* context, VlimReadReceiptResponseV2Listener listener);
VLIM_EXPORT int32_t vlim_engine_set_message_expansion_update_listener(
    VlimEngine* engine, void* context, VlimMessageExpansionUpdateListener listener);
VLIM_EXPORT int32_t vlim_engine_set_message_expansion_remove_listener(
    VlimEngine* engine, void* context, VlimMessageExpansionRemoveListener listener);
VLIM_EXPORT int32_t vlim_engine_set_message_destructing_listener(
    VlimEngine* engine, void* context, VlimMessageDestructingListener listener);
VLIM_EXPORT int32_t vlim_engine_set_message_destruction_stop_listener(
    VlimEngine* engine, void* context, VlimMessageDestructionStopListener listener);
VLIM_EXPORT int32_t vlim_engine_set_conversation_status_listener(
    VlimEngine* engine, void* context, VlimConversationStatusListener listener);
VLIM_EXPORT int32_t vlim_engine_set_typing_status_listener(VlimEngine* engine, void* context,
                                                           VlimTypingStatusListener listener);
VLIM_EXPORT int32_t vlim_engine_set_sync_conversation_read_status_listener(
    VlimEngine* engine, void* context, VlimSyncConversationReadStatusListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_status_listener(VlimEngine* engine, void* context,
                                                             VlimChatroomStatusListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_member_changed_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberChangedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_member_banned_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberBannedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_member_blocked_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberBlockedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_multi_client_sync_listener(
    VlimEngine* engine, void* context, VlimChatroomMultiClientSyncListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_kv_sync_listener(VlimEngine* engine, void* context,
                                                              VlimChatroomKvSyncListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_kv_changed_listener(
    VlimEngine* engine, void* context, VlimChatroomKvChangedListener listener);
VLIM_EXPORT int32_t vlim_engine_set_chatroom_kv_delete_listener(
    VlimEngine* engine, void* context, VlimChatroomKvDeleteListener listener);
VLIM_EXPORT int32_t vlim_engine_set_voip_call_info_listener(VlimEngine* engine, void* context,
                                                            VlimVoipCallInfoListener listener);
/* No argument-error record for a null handle. */
VLIM_EXPORT int32_t vlim_engine_set_rtc_heartbeat_send_listener(
    VlimEngine* engine, void* context, VlimRtcHeartbeatSendListener listener);
/* No argument-error record for a null handle. */
VLIM_EXPORT int32_t vlim_engine_set_rtc_heartbeat_send_result_listener(
    VlimEngine* engine, void* context, VlimRtcHeartbeatSendResultListener listener);
VLIM_EXPORT int32_t vlim_engine_set_rtc_room_event_listener(VlimEngine* engine, void* context,
                                                            VlimRtcRoomEventListener listener);
VLIM_EXPORT int32_t vlim_engine_set_rtc_kv_signaling_listener(VlimEngine* engine, void* context,
                                                              VlimRtcKvSignalingListener listener);

/* ------------------------------------------------------------------------
 * Conversations and typing statuses
 *
 * Every function here is queued: it returns at once and its callback runs
 * exactly once, also when the engine is destroyed first (34400). Refusals
 * of the arguments arrive on the process-wide pool, the checks running in
 * the order each function lists, the engine handle first (34401); nothing
 * reaches the engine then. Results arrive on the engine's callback pool,
 * except where a function says "job thread": those call back from the
 * engine's job, before its next job starts, and such a callback must not
 * call a blocking function (refused with 99999).
 *
 * A conversation is a type (a ConversationType number, 1 private to 12;
 * the engine refuses any other), a target id and a channel id; a null
 * channel id is the empty one except where stated. Arrays of types and of
 * identifiers are required (null or a count below 1 is refused: 34284 for
 * types, 34287 for identifiers) and read in order, exactly `count` of them.
 * ------------------------------------------------------------------------ */

/* The notification levels of a muted conversation and of the quiet hours.
 * 0 is none (for the quiet hours: they are removed); 3 is no level. Any
 * number not listed here is refused with 34228 before the engine is
 * called. */
typedef enum VlimPushNotificationMuteLevel {
  VlimPushNotificationMuteLevel_Minus1 = -1,
  VlimPushNotificationMuteLevel_0 = 0,
  VlimPushNotificationMuteLevel_1 = 1,
  VlimPushNotificationMuteLevel_2 = 2,
  VlimPushNotificationMuteLevel_4 = 4,
  VlimPushNotificationMuteLevel_5 = 5
} VlimPushNotificationMuteLevel;

/* An unread count. */
typedef void (*VlimInt64Callback)(void* context, int32_t code, int64_t value);

/* Tells the peer of a private conversation that the user is typing a
 * content of `typing_object_name`, at most once per conversation and
 * interval (34210 null target, 34271 null name). Callback pool. The record
 * of a null engine is written on the calling thread. */
VLIM_EXPORT void vlim_engine_send_typing_status(VlimEngine* engine, int32_t conv_type,
                                                const char* target_id, const char* channel_id,
                                                const char* typing_object_name, void* context,
                                                VlimCodeCallback callback);
/* Blocking (99999: called on an engine thread). Sets how long a typing
 * status holds (1000 to 60000 ms, else 34279); the callback runs on the
 * job thread before this returns. 34432 for a negative interval; the
 * records of 34401 and 34432 are written on the calling thread. Called on
 * an engine thread (a listener, a callback on the job thread) it does not
 * wait: 99999 on the process-wide pool. */
VLIM_EXPORT void vlim_engine_set_typing_status_interval(VlimEngine* engine, int32_t interval_ms,
                                                        void* context, VlimCodeCallback callback);

/* The stored conversation, or code 0 and null when there is none (34210
 * null target). Callback pool; the record of a null engine is written on
 * the calling thread. */
VLIM_EXPORT void vlim_engine_get_local_conversation(VlimEngine* engine, int32_t conv_type,
                                                    const char* target_id, const char* channel_id,
                                                    void* context,
                                                    VlimConversationCallback callback);
/* A page of at most `count` stored conversations of the listed types,
 * pinned ones first, then the newest first, from `timestamp` on (0: from
 * the newest). 34202 for a negative timestamp, 34232 for a count below 1.
 * Callback pool. */
VLIM_EXPORT void vlim_engine_get_local_conversations_by_page(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count, int64_t timestamp,
    int32_t count, void* context, VlimConversationListCallback callback);
/* The same for the conversations whose pin flag is `is_pinned`, the newest
 * first, before `timestamp`. */
VLIM_EXPORT void vlim_engine_get_local_pin_conversations_by_page(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count, int64_t timestamp,
    int32_t count, bool is_pinned, void* context, VlimConversationListCallback callback);
/* The same for the conversations whose level is one of `levels`
 * (VlimPushNotificationMuteLevel values), checked last: a null array, a
 * count below 1 or one number that is no level gives 34228. */
VLIM_EXPORT void vlim_engine_get_local_muted_conversations_by_page(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count, int64_t timestamp,
    int32_t count, const int32_t* levels, int32_t level_count, void* context,
    VlimConversationListCallback callback);
/* Every stored conversation of the listed types with unread messages.
 * Callback pool. */
VLIM_EXPORT void vlim_engine_get_local_unread_conversation(VlimEngine* engine,
                                                           const int32_t* conv_types,
                                                           int32_t conv_type_count, void* context,
                                                           VlimConversationListCallback callback);
/* Removes every stored conversation of the listed types with its messages,
 * ending their downloads as vlim_engine_delete_local_messages does.
 * Callback pool. */
VLIM_EXPORT void vlim_engine_clear_local_conversations(VlimEngine* engine,
                                                       const int32_t* conv_types,
                                                       int32_t conv_type_count, void* context,
                                                       VlimCodeCallback callback);
/* Removes the conversations on the server, then the stored ones (their
 * messages stay, marked read). Callback pool. */
VLIM_EXPORT void vlim_engine_remove_conversations(VlimEngine* engine,
                                                  const VlimConversationIdentifier* ids,
                                                  int32_t count, void* context,
                                                  VlimCodeCallback callback);
/* The stored conversations of the listed types and channel whose messages
 * (of the listed object names; a null array or a count below 1: any)
 * contain `keyword`. Checks: 34429 for a null keyword, then the types.
 * Callback pool. */
VLIM_EXPORT void vlim_engine_search_local_conversations(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count, const char* channel_id,
    const char* const* object_names, int32_t object_name_count, const char* keyword, void* context,
    VlimConversationListCallback callback);

/* Pins or unpins the conversations on the server, then in the store
 * (`need_created`: a conversation not stored yet is made; `need_update_time`:
 * a pin moves it to the server's time). Callback pool. */
VLIM_EXPORT void vlim_engine_pin_conversations(VlimEngine* engine,
                                               const VlimConversationIdentifier* ids, int32_t count,
                                               bool is_pinned, bool need_created,
                                               bool need_update_time, void* context,
                                               VlimCodeCallback callback);
/* The stored pin flag. The channel id is required here: 34210 for
 * a null target, then 34211 for a null channel. Callback pool. */
VLIM_EXPORT void vlim_engine_get_local_conversation_pin_status(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    void* context, VlimBoolCallback callback);
/* Sets the conversations' level (a VlimPushNotificationMuteLevel value) on
 * the server, then in the store: 34228 for any other number. Callback
 * pool. */
VLIM_EXPORT void vlim_engine_mute_conversations(VlimEngine* engine,
                                                const VlimConversationIdentifier* ids,
                                                int32_t count, int32_t level, void* context,
                                                VlimCodeCallback callback);
/* The stored level (-1, 0, 1, 2, 4 or 5). Callback pool. */
VLIM_EXPORT void vlim_engine_get_local_conversation_mute_level(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    void* context, VlimInt32Callback callback);

/* The daily quiet hours, kept by the server: from `start_time` ("h:m:s",
 * checked by the engine) for `span_minutes` at `level`; level 0 removes
 * them. Checks: 34224 null start time, 34283 a span below 1, 34228 a
 * number that is no level. Callback pool. */
VLIM_EXPORT void vlim_engine_set_no_disturbing(VlimEngine* engine, const char* start_time,
                                               int32_t span_minutes, int32_t level, void* context,
                                               VlimCodeCallback callback);
VLIM_EXPORT void vlim_engine_unset_no_disturbing(VlimEngine* engine, void* context,
                                                 VlimCodeCallback callback);
/* The quiet hours as the server keeps them; (context, 0, null, 0, 0) when
 * none are set. Callback pool. A null engine gets 34401 with no record. */
VLIM_EXPORT void vlim_engine_get_no_disturbing(VlimEngine* engine, void* context,
                                               VlimNoDisturbingCallback callback);
/* Stores a conversation's draft (made when not stored yet); 34210 null
 * target, 34428 null draft. Callback pool. */
VLIM_EXPORT void vlim_engine_save_text_message_draft(VlimEngine* engine, int32_t conv_type,
                                                     const char* target_id, const char* channel_id,
                                                     const char* draft, void* context,
                                                     VlimCodeCallback callback);
/* The stored draft ("" for none) through the text callback. Callback
 * pool. */
VLIM_EXPORT void vlim_engine_get_text_message_draft(VlimEngine* engine, int32_t conv_type,
                                                    const char* target_id, const char* channel_id,
                                                    void* context, VlimTextCallback callback);

/* Job thread. The unread count of every stored conversation. */
VLIM_EXPORT void vlim_engine_get_total_unread_count(VlimEngine* engine, void* context,
                                                    VlimInt64Callback callback);
/* Job thread. The unread count of the listed conversations together. */
VLIM_EXPORT void vlim_engine_get_unread_count_by_conversations(
    VlimEngine* engine, const VlimConversationIdentifier* ids, int32_t count, void* context,
    VlimInt64Callback callback);
/* Job thread. One conversation's unread count (34210 null target): its
 * received messages of a kind that counts (flag 3) whose is_read is 0, as a
 * recount of its stored messages gives. A message inserted read or set
 * read (vlim_engine_insert_local_message,
 * vlim_engine_set_message_received_status) does not count; one set unread
 * again counts again. */
VLIM_EXPORT void vlim_engine_get_unread_count(VlimEngine* engine, int32_t conv_type,
                                              const char* target_id, const char* channel_id,
                                              void* context, VlimInt64Callback callback);
/* Job thread. The unread count over the listed types; a muted
 * conversation (level above 0) counts only with `contain_blocked`. */
VLIM_EXPORT void vlim_engine_get_unread_count_by_conversation_types(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count, bool contain_blocked,
    void* context, VlimInt64Callback callback);
/* Job thread. Marks a conversation's messages read (34210 null target). */
VLIM_EXPORT void vlim_engine_clear_messages_unread_status(VlimEngine* engine, int32_t conv_type,
                                                          const char* target_id,
                                                          const char* channel_id, void* context,
                                                          VlimCodeCallback callback);
/* Job thread. The same for its messages sent up to `timestamp` (34202 for
 * a timestamp below 1). */
VLIM_EXPORT void vlim_engine_clear_messages_unread_status_by_send_time(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    int64_t timestamp, void* context, VlimCodeCallback callback);
/* Tells the user's other devices that the conversation was read up to
 * `timestamp` (34210 null target, 34202 a timestamp below 1). Callback
 * pool. */
VLIM_EXPORT void vlim_engine_sync_conversation_read_status(VlimEngine* engine, int32_t conv_type,
                                                           const char* target_id,
                                                           const char* channel_id,
                                                           int64_t timestamp, void* context,
                                                           VlimCodeCallback callback);
/* Job thread. At most `count` unread messages that mention the user, the
 * oldest first with `ascending` (34210 null target, 34232 a count below
 * 1). */
VLIM_EXPORT void vlim_engine_get_unread_mentioned_messages(VlimEngine* engine, int32_t conv_type,
                                                           const char* target_id,
                                                           const char* channel_id, int32_t count,
                                                           bool ascending, void* context,
                                                           VlimMessageListCallback callback);
/* Job thread. The conversation's first unread message (the oldest that
 * vlim_engine_get_unread_count counts, sent after the conversation was
 * last read), or code 0 and null (34210 null target). */
VLIM_EXPORT void vlim_engine_get_first_unread_message(VlimEngine* engine, int32_t conv_type,
                                                      const char* target_id, const char* channel_id,
                                                      void* context, VlimMessageCallback callback);

/* ------------------------------------------------------------------------
 * Object names and their content
 *
 * A message's kind is its object name (VlimMessageBox.object_name); its
 * content (VlimMessageBox.content) is a JSON object whose members the kind
 * defines. The engine knows the 64 names below by itself; a host adds its
 * own with vlim_engine_register_message_types. Sending or inserting one
 * message of another name is refused with 34021. A content that does not
 * read as its kind's (not a JSON object, a member of another JSON type or
 * out of range, a member named twice, a required member missing) is
 * refused with 31610. Members a kind does not list are dropped: the engine
 * sends, stores and hands back the content as it writes it from what it
 * read (a kind kept "as text" keeps its text as it is). A received message
 * comes to the listener with the content written the same way; one whose
 * content does not read as its kind's, or whose name the engine does not
 * know, comes with its content text as it was sent (stored when the sender
 * marked it so).
 *
 * Members, in the JSON types named: text (string), integer (a JSON
 * integer, no fraction), number, bool (true or false). A member left out
 * reads as empty, 0 or false, unless it is required.
 *
 * The base part: four optional members any kind below may carry beside
 * its own (the engine's commands VL:ReadNtf, VL:Delivered and VL:LogCmdMsg
 * excepted). A base member that does not read drops the whole base part,
 * never the content.
 *   user            how the sender is shown: {"id", "name", "portrait",
 *                   "portraitUri", "icon", "alias", "extra": text,
 *                   "time": integer}
 *   mentionedInfo   whom it mentions: {"type": 1 all or 2 those listed,
 *                   "userIdList": [text], "mentionedContent": text}
 *   extra           text
 *   burnDuration    integer seconds of burn-after-reading (private
 *                   conversations only: elsewhere a send is refused with
 *                   34209)
 *
 * Stored and counted as unread (message flag 3):
 *   VL:TxtMsg       content (text, required)
 *   VL:LBSMsg       latitude, longitude (number), poi (text), content (a
 *                   Base64 image, text), type (integer: 0 unknown, 1
 *                   WGS-84, 2 GCJ-02, 3 BD-09)
 *   VL:ImgTextMsg   title, content, imageUri, url (text)
 *   VL:ReferenceMsg content (text), referMsgUserId, objName, referMsgUid
 *                   (the quoted message's sender, object name and uid:
 *                   text), referMsg (its content: any JSON value)
 *   VL:VcMsg        content (the recording in Base64, text), duration
 *                   (integer seconds)
 *   VL:VSTMsg, VL:MACEMsg   as text: the content is neither read nor
 *                   checked
 * Media kinds, stored and counted; sent with vlim_engine_send_media_message
 * (or vlim_engine_send_message), which uploads the file at localPath and
 * fills the URL member when the content has none. localPath
 * stays on this device: it is never sent, and a received message has none
 * until its media is downloaded. Either localPath or the URL member is
 * required (34234).
 * An image (unless isFull, or a content that brings its thumbnail) and a
 * GIF are sent from the engine's own copy of the file, made before the
 * message is stored: a JPEG of at most 1080 pixels on its longer side,
 * resp. the GIF's bytes, in "<file>/Velaro/file/image/" (the file folder
 * of vlim_engine_builder_set_file_path). `saved`, the stored row and
 * `result` carry the copy's path as localPath, and the upload (the
 * engine's or the host's handler) sends the copy. The other media kinds
 * are sent from the host's file at its own path. Each send makes a new
 * copy, also a send that then fails, named from the path the host gave:
 * an image's "<32 lower-case hex digits of the path's MD5>.jpg" (a PNG
 * under that name when the JPEG cannot be encoded), a GIF's "<the first 32
 * characters of the path's Base64, "+" as "-", "/" as "_", no "=">.gif";
 * later copies of one path are told apart by "(1)", "(2)"... before the
 * ending ("<digest>(1).jpg"); the engine never removes one, not
 * even with its message: the host removes them (remove(3) on the path)
 * when it no longer needs them. The host's own file is never changed.
 *   VL:ImgMsg       name, localPath, imageUri (the URL), content (a Base64
 *                   thumbnail; the engine makes one when absent): text;
 *                   isFull (bool: send the image uncompressed)
 *   VL:HQVCMsg      name, localPath, remoteUrl (text), duration (integer
 *                   seconds)
 *   VL:FileMsg      name, localPath, fileUrl, type (the extension, "pdf"):
 *                   text; size (integer bytes)
 *   VL:GIFMsg       name, localPath, remoteUrl (text), width, height
 *                   (integer pixels), gifDataSize (integer bytes)
 *   VL:SightMsg     name, localPath, sightUrl, content (a Base64
 *                   thumbnail): text; size (bytes), duration (seconds):
 *                   integer, or the integer as text; isFull (bool or
 *                   integer: send uncompressed; this device only)
 *   VL:CombineV2Msg as text, but for name, localPath and remoteUrl (text),
 *                   which it keeps as the media kinds do
 * Stored, not counted (flag 1):
 *   VL:InfoNtf      message (text)
 *   VL:CmdNtf       name, data (text)
 *   VL:RcNtf        the notice that replaces a recalled message (the
 *                   recalled listener hands it over as
 *                   VlimRecallNotificationMessage): operatorId,
 *                   originalObjectName, recallContent,
 *                   originalMessageContent (text), recallTime,
 *                   recallActionTime (integer), admin, delete (bool)
 *   VL:ContactNtf, VL:GrpNtf, VL:ProfileNtf, VL:DizNtf, VL:VCSummary
 *                   as text
 * Neither stored nor counted (flag 0); they only reach the listener:
 *   VL:CmdMsg       name, data (text)
 *   VL:HsMsg, VL:RecNtf, VL:HDiv, VL:SpMsg, VL:VCAccept, VL:VCHangup,
 *   VL:VCInvite, VL:VCModifyMedia, VL:VCModifyMem, VL:VCRinging   as text
 * Statuses (flag 16), not stored, only to the listener, as text:
 *   VLRTC:invite, VLRTC:cancelInvite, VLRTC:answerInvite, VLRTC:endInvite,
 *   VLRTC:inviteTimeout, VLRTC:kick, VLRTC:state, VLRTC:PublishResource,
 *   VLRTC:UnpublishResource, VLRTC:ModifyResource,
 *   VLRTC:TotalContentResources
 * The engine's commands: the engine sends them through the functions named
 * and acts on those it receives; they never reach the message listener,
 * but the listener named:
 *   VL:TypSts       typing (vlim_engine_send_typing_status; the typing
 *                   listener)
 *   VL:ReadNtf      read receipt (vlim_engine_send_read_receipt_message;
 *                   the read-receipt listener)
 *   VL:RRReqMsg, VL:RRRspMsg, VL:RRMsg   group read receipts (their
 *                   functions and listeners)
 *   VL:SRSMsg       read status of the user's other devices
 *                   (vlim_engine_sync_conversation_read_status)
 *   VL:RcCmd        recall (vlim_engine_recall_message; the recalled
 *                   listener)
 *   VL:MsgExMsg     expansion changes (the expansion listeners)
 *   VL:BurnNoticeMsg  burn-after-reading notices
 *   VL:InterceptMsg a message the server blocked (the blocked listener)
 *   VL:chrmKVNotiMsg, VL:ChrmMemChange, VL:ChrmSyncMsg, VL:ChrmBlockMsg,
 *   VL:ChrmBanMsg   chat-room changes (the chat-room listeners)
 *   VL:Delivered, VL:DRMsg, VL:LogCmdMsg, VL:QueryContMsg, VL:QueryUidMsg,
 *   VL:RSMsg        the engine's own
 * ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------
 * Messages: sending, read receipts, recall, downloads, content kinds and
 * burn countdowns
 *
 * Queued functions return at once; their outcome reaches the callbacks
 * named below, each at most once (progress callbacks excepted), never on
 * the calling thread. An argument error (a null handle first, then the
 * checks in the order each function lists them) reaches the result
 * callback alone, through the process-wide pool, in the callback's own
 * form: the code with null pointers and zero counts.
 *
 * A function that takes a message record converts it with the engine's
 * registry of content kinds and waits for it, so also for every job queued
 * before it; so do the two file downloads, until their download has
 * started. These blocking functions must not be called inside a listener or
 * a callback delivered on the job thread: there they are refused with 99999
 * (through the result callback, nothing queued, `*out` untouched).
 * ------------------------------------------------------------------------ */

/* The stored copy of a message being sent: the message as prepared for
 * sending, with its local id. No code. */
typedef void (*VlimMessageSavedCallback)(void* context, const VlimMessageBox* message);
/* Upload progress of a media message: the message and 0 to 100. */
typedef void (*VlimSendMessageProgressCallback)(void* context, const VlimMessageBox* message,
                                                int32_t progress);
/* Download progress of a stored message's media: its id and 0 to 100. */
typedef void (*VlimDownloadMediaProgressCallback)(void* context, int64_t message_id,
                                                  int32_t progress);
/* Download progress of a file: its unique id and 0 to 100. */
typedef void (*VlimDownloadFileProgressCallback)(void* context, const char* unique_id,
                                                 int32_t progress);

/* Blocking (99999: called on an engine thread). Sends `message` (converted
 * as one message: an object name neither built in nor registered is
 * refused with 34021). `option` may be null: no options. Checks: null
 * handle 34401, null message 34243, the conversion's code.
 *   saved    once with the stored copy before the message goes out, only
 *            for a kind that is stored, never after `result`; callback pool
 *   result   once, last: the code and the message in its final state, or
 *            null when there is none (an argument error); callback pool
 * The codes `result` brings. With every code but 0 a message with
 * message_id 0 (nothing of that send stored) is failed, sent_status 20 (70
 * for 33200, cancelled), whatever status the host's record held; one with a
 * message_id of 1 or more has the sent_status its row holds as the result
 * comes: 20 (70 for 33200) once the send marked it failed, 10 (sending)
 * where the code below says so:
 *   0      the server accepted the message: sent_status 30, with the
 *          server's message_uid and sent_time
 *   before anything is stored, with a null message: 34401, 34243; the
 *          conversion's 34210 (null target id), 34271 (null object name),
 *          34021 (a name neither built in nor registered), 31610 (a
 *          content that does not read as its kind's, see "Object names and
 *          their content"), 99999 (an engine thread);
 *   before anything is stored, with the message (message_id 0 for a new
 *          one, and for a stored message sent again whose row stays as it
 *          was; a record that says sending, 10, marks its own row failed
 *          and names it), no `saved`: the engine's checks: 34209 (a
 *          conversation type that cannot carry it), 34210 (an empty target
 *          id or one over 64 bytes), 34211 (a channel id over 20 bytes),
 *          34234 (a media kind with neither a file nor a URL, or whose
 *          localPath names a missing or unreadable file, or, for an image,
 *          a file that is no image), 34296 and 34215 (directed users),
 *          34008, 34010 and 34220 (the expansion)
 *   after the checks:
 *          34301 no user's database is open (no connect yet, or after a
 *          disconnect); 30001 not connected, its user logged out before
 *          it went out (see vlim_engine_disconnect: stored as failed, one
 *          still waiting for its turn too, unprepared, with no `saved`),
 *          or the link was lost before the server answered (the engine
 *          does not send it again);
 *          34408 a message_id that names no message the user sent in
 *          that conversation, also one deleted while the send rewrote it:
 *          message_id 0;
 *          30004 (NaviReqFailed) a media kind the engine uploads (below)
 *          when the navigation data names no upload service (the local
 *          test servers name none);
 *          30016 a content longer than 128 KiB (320 KiB for "VL:VcMsg");
 *          30003 no answer within 30 s; 33000 the message could not be
 *          stored (also a send its user's logout ended whose row the store
 *          could not write, see vlim_engine_disconnect): message_id 0,
 *          nothing of it stored; 34303 (or another code of the store) the
 *          store failed as the send stored it (a full disk): message_id 0,
 *          nothing stored; any refusal of the server (405 blacklisted,
 *          20604 sent too often, 21501 a sensitive word, 22406 not in the
 *          group...);
 *          34303 (or another code of the store) with a message_id of 1 or
 *          more names a row the store could not write: with sent_status
 *          10, the send failed (for any of the reasons above, 33200 and
 *          30001 included) and the store could not write its failed mark
 *          (a full disk, or its store closed): its row stays sending until
 *          the user's next connect marks it failed; with the status its
 *          row held before the send (20 for a failed one), a stored
 *          message sent again whose row the store could not rewrite (a
 *          full disk, also at its logout, see vlim_engine_disconnect): the
 *          message is that row as it stands, its content and sent_status
 *          as they were, none of the record's changes;
 *          34400 the engine was destroyed first: message_id 0 with nothing
 *          of that send stored, or its row with the status it holds, 10
 *          (sending, until the user's next connect marks it failed; the
 *          server may have taken it) or 20 when its failed mark was
 *          written first
 * A media kind (see "Object names and their content") whose content has a
 * localPath and no URL member is stored, then the engine uploads the file
 * itself, as vlim_engine_send_media_message with a null handler does but
 * without progress, and sends the message with the URL the upload gave.
 * The upload starts once `saved` has returned. The local test servers
 * take no uploads: against them such a send ends with 30004 after
 * `saved`. */
VLIM_EXPORT void vlim_engine_send_message(VlimEngine* engine, const VlimMessageBox* message,
                                          const VlimSendMessageOption* option, void* context,
                                          VlimMessageCallback result,
                                          VlimMessageSavedCallback saved);
/* Blocking (99999: called on an engine thread). As
 * vlim_engine_send_message for a media content (any other is refused
 * with 34223 after the conversion), with upload progress and, when
 * `handler` is not null, the host's own upload in place of the engine's.
 * An image or a GIF is sent from the engine's own copy, whose path
 * `saved`, the handler and `result` see as localPath (see the media kinds
 * in "Object names and their content").
 * With a null `handler` the engine uploads the file at localPath itself
 * and `result` may also bring, with the message failed: 30004
 * (NaviReqFailed) the navigation data names no upload service (the local
 * test servers name none: they take no uploads).
 * The callbacks of one send come in one order: `saved` first; the upload,
 * and with it the handler and `progress`, starts only once `saved` has
 * returned, so `saved` may set up what the handler looks up; `result`
 * last, after every `progress`. A `saved` that does not return holds its
 * own send's upload and, as a long upload does, the media sends made after
 * it, which go out in order; it also holds one of the engine's 3 callback
 * threads (see "Callbacks"), and destroy from a host thread waits for it.
 * Other sends, calls and callbacks go on, on the other two threads. A
 * logout ends the held send (30001, its `result` after `saved` returns,
 * stored as failed) without calling its handler. A send still waiting for
 * its turn at the logout (behind a held `saved`, a long upload or the sends
 * made before it) ends at once, before it is prepared: no `saved`, no copy
 * of its file, no thumbnail, no upload. It is stored as failed as the host
 * gave it (its localPath the host's own file; a stored message sent again
 * keeps its row, failed, which takes the record's content: a new name, a
 * new localPath), in one transaction with the other sends the logout ended
 * so, and `result` alone comes, 30001, with the message as its row holds
 * it: its message_id and sent_status 20 (failed); 33000 with message_id 0
 * when the store cannot write it, and a message sent again 34303 with its
 * row as it stands (see vlim_engine_disconnect). Sending it
 * again prepares and uploads it then. So a logout holds no further thread
 * and waits for no preparation: a connect and the sends that follow it
 * are told while a held `saved` still holds.
 *   progress on the thread of the upload (a runtime worker, or the thread on
 *            which the host's handler reports)
 *   handler  called on a runtime worker with the message and an upload
 *            handle (see VlimMediaMessageHandler); its result 0 with the
 *            URL lets the send go on, 1 ends it with 33200, 2 with 33204,
 *            any other value with 33207. The send's result never waits for
 *            a host that does not answer once it was cancelled, its user
 *            logged out (30001, see vlim_engine_disconnect: the handler's
 *            later answer is ignored, the message is never sent) or the
 *            engine was destroyed (34400). */
VLIM_EXPORT void vlim_engine_send_media_message(VlimEngine* engine, const VlimMessageBox* message,
                                                const VlimSendMessageOption* option, void* context,
                                                VlimMessageCallback result,
                                                VlimMessageSavedCallback saved,
                                                VlimSendMessageProgressCallback progress,
                                                VlimMediaMessageHandler handler);

/* Stops the upload a media send runs for the stored message `message_id`
 * (no upload running: 33206; a send's upload starts once its `saved` has
 * returned). Checks: null handle 34401. The code comes on
 * the engine's job thread, inside its job: the callback must not block nor
 * call a blocking function. */
VLIM_EXPORT void vlim_engine_cancel_send_media_message(VlimEngine* engine, int64_t message_id,
                                                       void* context, VlimCodeCallback callback);

/* Read receipts. Each callback runs once on the engine's callback pool.
 * A call whose answer changes the user's store (a request's or a
 * response's marks, the group receipts kept) writes it before its callback
 * hears 0; once the server has answered, 30001 when the user logged out
 * first (nothing is written) and the store's code when the write failed
 * say that it was not written, though the server holds what was sent.
 * Nothing the engine does later writes it (no later pull or sync need
 * bring it back): a host that wants it stored sends it again once the
 * store can write.
 * A private conversation's receipt up to `timestamp`: the sent receipt
 * message. Checks: null handle 34401, null target id 34210. A null channel
 * id is the empty one. */
VLIM_EXPORT void vlim_engine_send_read_receipt_message(VlimEngine* engine, int32_t conv_type,
                                                       const char* target_id,
                                                       const char* channel_id, int64_t timestamp,
                                                       void* context, VlimMessageCallback callback);
/* Asks the readers of the sent group message `message_uid` for receipts.
 * Checks: null handle 34401, null uid 26009. */
VLIM_EXPORT void vlim_engine_send_read_receipt_request(VlimEngine* engine, const char* message_uid,
                                                       void* context, VlimCodeCallback callback);
/* Answers receipt requests: exactly `count` (user id, message uid) pairs,
 * read in order. The stored messages it marked as answered. Checks: null
 * handle 34401, null target id 34210, null items or a count below 1
 * 34206. */
VLIM_EXPORT void vlim_engine_send_read_receipt_response(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const VlimSendReadReceiptResponseMessageData* items, int32_t count, void* context,
    VlimMessageListCallback callback);
/* The group receipts kept by the server: exactly `count` message uids (a
 * null element reads as ""). Checks as vlim_engine_send_read_receipt_response. */
VLIM_EXPORT void vlim_engine_send_read_receipt_response_v2(VlimEngine* engine, int32_t conv_type,
                                                           const char* target_id,
                                                           const char* channel_id,
                                                           const char* const* message_uids,
                                                           int32_t count, void* context,
                                                           VlimMessageListCallback callback);
/* The readers of a group message the server keeps, with its total. Checks:
 * null handle 34401, null target id 34210, null uid 26009. */
VLIM_EXPORT void vlim_engine_get_read_receipt_v2_readers(VlimEngine* engine, int32_t conv_type,
                                                         const char* target_id,
                                                         const char* channel_id,
                                                         const char* message_uid, void* context,
                                                         VlimReadReceiptV2ReadersCallback callback);

/* Blocking (99999: called on an engine thread). Recalls a sent message
 * (converted as one message). The recall notice on the engine's callback
 * pool, once the recalled message's row holds it; once the server has
 * taken the recall, 30001 when the user logged out first (the row is left
 * as it was) and the store's code when the write failed say that it was
 * not written, though the server holds the recall. Nothing the engine does
 * later writes it (no later pull or sync need bring the recall back): the
 * row stays the message as it was until the host changes it or recalls
 * the message again. Checks: null handle
 * 34401, null message 34243, the conversion's code. */
VLIM_EXPORT void vlim_engine_recall_message(VlimEngine* engine, const VlimMessageBox* message,
                                            void* context, VlimRecallMessageCallback callback);

/* Downloads. Results come once on the engine's callback pool (34400 when
 * the engine ends first). Progress comes on the engine's progress thread:
 * one thread of the engine's own, which calls the progress callbacks of
 * all its downloads one at a time, each download's in the order of its
 * percentages, and no download waits for it: a progress callback that
 * holds its thread delays only the progress calls queued behind it, and
 * the results of those downloads (a download's result comes after its
 * progress calls have returned, and none of its progress calls starts
 * after its result). A blocking function called inside a progress
 * callback is not refused there, as inside a result callback; destroy
 * called there returns at once and ends the engine on a thread of its own.
 * What a held progress callback does to destroy: see vlim_destroy_engine.
 *
 * Where a download goes. Under the builder's file folder F (its
 * "Velaro/file", "./Velaro/file" by default): a message's media into
 * "F/download/image/" (VL:ImgMsg, VL:GIFMsg), "F/download/video/"
 * (VL:SightMsg), "F/download/audio/" (VL:HQVCMsg) or "F/download/file/"
 * (every other media kind); a file by URL into "F/download/other/". The
 * saved name is the last segment of the URL's path (before any "?"),
 * percent-decoded (for a file by URL, the host's `file_name` instead, not
 * decoded), cleaned: each of the characters `!@#$%^&*()+=|{}':;,/<>?
 * and the backslash, each control character (below U+0020, and U+007F),
 * each of the full-width and CJK marks "！￥…（）—【】‘；：”“’。，、？", each
 * mark that turns the direction of text (U+061C, U+200E, U+200F, U+202A to
 * U+202E, U+2066 to U+2069) and each byte that is not part of valid UTF-8
 * becomes one "_"; everything else stays (letters, digits, spaces, ".",
 * "-", "_", "~", "[", "]", the double quote); a name longer than 255 bytes
 * is cut on a character boundary, keeping an extension of up to 16 bytes.
 * A name that cleans to nothing, to dots only ("." , "..", "...", …) or
 * to spaces only gives the 32 hex digits of the URL's MD5. Beside an existing file of
 * that name the download is saved as "name(1).ext", "name(2).ext", …
 * (the number before the last dot; at the end of a name with no dot, or
 * whose only dot is its first character: "README(1)", ".bashrc(1)"; the
 * name shortened to stay within 255 bytes), never replacing anything. A
 * name of the form of a download's own files below ("<a>.<32 lower-case
 * hex digits>" followed by ".temp", ".temp_<n>", ".temp.staging" or
 * "_cache_info.txt.tmp") counts as taken, so that the sweep never takes a
 * saved file: "report.<hex>.temp" is saved as "report.<hex>(1).temp". A
 * message whose stored local path names a file that exists is answered
 * with that path at once, with no transfer.
 *
 * What a download keeps on disk while it runs, and for later, is its
 * owner's by name: a message's media is the user's who asked (the app key,
 * the user, the message), a file by URL the app's. In the names below
 * <id> is the download's id: "vl_message[<message_id>]" for a message's
 * media, the unique id for a file by URL; <owner> is 32 hex digits of a
 * digest of the owner. In the download's folder it has "<id>.<owner>.temp"
 * (the file until it is saved; it appears only whole), its parts
 * "<id>.<owner>.temp_<n>", its record "<id>.<owner>_cache_info.txt",
 * "<id>.<owner>.temp.staging" while a whole answer is written or the parts
 * are joined (once whole, joined parts are renamed to the ".temp", and a
 * file that came in one answer, from there or from its first part file,
 * straight to its saved name; removed when that answer or join fails or is
 * stopped, destroy included, by a cancel, and, after a killed process, by
 * the next start or the sweep below);
 * while it runs it locks a byte of the folder's
 * ".vlim-downloads.lock", a file made once and kept. A stop leaves a part
 * only with its record, which the next start of that id (the same unique
 * id for a file by URL) resumes, or nothing. What only a killed process
 * leaves, and nothing resumes, goes when an engine downloads into that
 * folder for the first time (the sweep: once per engine and folder, so
 * that a download does not list a folder of many files each time): every
 * "<id>.<owner>.temp.staging", every part that no record beside it plans,
 * a ".temp" that no record plans and a record's half-written
 * "_cache_info.txt.tmp", of any id and owner whose lock no download holds
 * (one running in any engine or process keeps its files); a part with its
 * record stays, and so does every name not of this form. So several
 * engines of a process, and several processes, may share a file folder
 * (the default "./" is one): each downloads its own user's messages at the
 * same time as the others, and never opens, clears or
 * resumes another owner's files. The same owner's download of the same
 * message (or the same unique id of a file) in two engines or processes
 * at once: the second is told 33202 while the first runs, as a second
 * start in one engine is (on a file system that takes no file locks, as
 * some network ones, two processes are not kept apart, and the sweep
 * removes nothing). A download has let
 * go of its files and of that lock before its callback runs, whatever it
 * is told: the same owner's download started from the callback, or after
 * it, is never told 33202 because of it. Files an earlier version named
 * by the id alone ("<id>.temp_<n>", "<id>_cache_info.txt") are never
 * resumed from: a download or a cancel of that id removes them, but for a
 * "<id>.temp" that no such record accounts for (a host's own file of that
 * name stays).
 *
 * When a download goes on from what it holds. Only from a server that
 * gives a strong ETag (a quoted tag, not marked "W/"), which is not the
 * file's metadata in other letters. Static servers tag a file by default
 * with its modification time and its length (and maybe its inode number),
 * which other bytes of the same length under the same date share, so such
 * a tag is taken as the date it spells: a tag whose text is two or three
 * numbers (its runs of letters and digits, whatever separates them) in one
 * base, hex, decimal or base 36, one of them the time and one the length,
 * in either order, with at most one more of any value; one run of base-36
 * digits, the time followed by the length; or IIS's "<hex time>:<change
 * number>". The time counts seconds, milliseconds, microseconds or
 * nanoseconds since 1970, or 100 ns ticks since 1601 (Windows' FILETIME,
 * as IIS writes it), and is taken as the date when it falls within a day
 * of the answer's Last-Modified or, whatever that says (a tag stamped a
 * second or hours off its date), anywhere from 2000 up to 2100 (a tag with
 * no length to check, IIS's aside, only within that day); the length is
 * the file's length, when the answer gives one (an answer that gives
 * neither a date nor a length is checked no further: a file of unknown
 * length is never resumed, it comes whole). So "<hex seconds>-<hex
 * length>", "<hex length>-<hex microseconds>", "<hex inode>-<hex
 * length>-<hex microseconds>" and IIS's "<hex FILETIME>:<n>", with or
 * without a Last-Modified, are dates, and so is the base-36 time in
 * nanoseconds followed by the base-36 length. A download from a server of
 * such tags never resumes: after a pause, a failure or a killed process
 * its next start fetches the file again from its first byte, with no
 * range, and it holds the server's file as it is then, byte for byte (a
 * file replaced by other bytes of the same length under the same date
 * comes as the new file, never joined to the old). Every other strong tag
 * resumes: a digest of the bytes (MD5 or SHA in hex or Base64), an object
 * store's multipart "<md5>-<parts>", an opaque tag, and a tag that hashes
 * the file's metadata (its inode, size and time) into one number that
 * reads as neither: such a tag cannot be told from a digest by its
 * spelling, so a server of that kind that keeps the tag for a replaced
 * file (the same length and date) has the new bytes joined to the old;
 * its replaced file is caught only when its length or its date (and with
 * them the tag) changes. Every such tag is trusted as the server's word
 * that the bytes are the same: the engine cannot check them, so a server
 * that gives one tag to other bytes
 * has them joined. The first request of a download asks for the whole
 * file, and its answer is the download: one request for a file that needs
 * no parts. Only a file above the split threshold (20
 * MiB, 20,971,520 bytes; fixed, a host cannot change it) that such a
 * server serves in byte ranges ("Accept-Ranges: bytes") stops that
 * answer at its head and comes in four ranges at once; below it, the
 * answer goes into the first part file. Either way a pause, a failed
 * transfer, a killed process or destroy keeps the parts and the record
 * (written as the bytes come, once an answer does not arrive in one
 * block, and at a stop the process lives through, for what the part then
 * holds), from which the next start asks only what is missing, each range
 * with If-Range and that tag, once the server gives the same tag again; a
 * server whose file has changed answers such a range with its whole
 * current file (200), and that answer, when it has an end of its own (a
 * Content-Length, or chunks), is the download: no further request, the
 * parts of the old file removed (a close-delimited one is dropped and the
 * file asked again as one whole answer). A
 * server that gives
 * a weak ETag, only a Last-Modified date, a tag of the date and length,
 * or none of them, or whose tag changes
 * between its answers (the file replaced, or several servers behind one
 * name that tag the same file each their own way), proves nothing of the
 * bytes held: the file is fetched from its first byte as one whole answer,
 * and nothing of it is kept to resume from (a pause is still told 33204;
 * the next start fetches it whole again). An answer, whole or a part, is
 * the file (or its part) only at the length the server declared for it:
 * its own Content-Length, else the length the server gave for the file
 * before or, for an answer with no length of its own that ends where its
 * connection closes, the length the server states when asked after it:
 * the total of the Content-Range of a request for its first byte
 * ("Range: bytes=0-0"), or the Content-Length a server without ranges
 * gives to it, else a HEAD's Content-Length (one or two requests more;
 * each is taken as the server states it, 0 included: a HEAD that states 0
 * for a file whose answer brought bytes makes that answer 34026). A
 * stated length is of its own answer's version only: where that answer and
 * the first both give an ETag (compared weakly: "W/" aside, the quoted
 * text alike) or both a Last-Modified, they must agree, or the file has
 * changed in between and the length proves nothing: 34026, nothing left
 * (the file is not fetched again; a later start fetches it anew). One
 * that ends short, or that brings more, fails 34026 and leaves nothing that
 * a later start could take as the file; so does a length request that
 * fails (no answer, an error status, a stall, the time-out), and a pause
 * (33204) or a cancel while it is out leaves nothing either. Only from a
 * server that states the file's length in no form (no Content-Length, no
 * Content-Range total, no length in its HEAD) is such an answer saved as
 * it came: there the close of the connection is the only end the file
 * has, and a cut there cannot be told from it. Every request of a
 * download asks for the file's own bytes ("Accept-Encoding: identity"); an
 * answer in a content coding all the same (a Content-Encoding other than
 * identity, such as gzip) holds none of them and is refused, 34026, before
 * anything is written. So a download told 0
 * holds one answer of the server byte for byte, never a mix of two
 * versions of the file, a cut answer nor a compressed one; it fails
 * (34026) only when that whole answer fails.
 *
 * A request of a download that moves no byte for 60 s (connecting, the
 * head or the body: a server that stops sending and keeps the connection
 * open; a fixed bound, not a host setting) ends the download: 34027 when
 * no answer head had come, 34026 once the answer had begun. What it keeps
 * is what a failed transfer keeps (parts only under a strong tag), and the
 * next start goes on from it.
 *
 * The media of the stored message `message_id`: the local path of the
 * file. With `handler` the host fetches the file itself (its result 0
 * carries the local path). The download is the logged-in user's: the path
 * is written only into that user's stored message. Told 0, the file is
 * saved and the message's row holds its path; told anything else, the
 * engine's transfer leaves no saved file (one saved just before the row
 * could not be written, as when the user logged out meanwhile or the
 * message was deleted, 34408, is removed). When that user logs out before
 * or during the download, it ends 30001 at the logout and nothing is
 * written into any user's store: the engine's transfer stops as a cancel
 * does, and the handler's later result only releases its handle (a file the
 * handler made stays the host's).
 *
 * What the engine's transfer leaves for later: a pause (33204), a failed
 * transfer (its error) and destroy (34400) keep what was fetched of a
 * strongly tagged file in the download folder, as the user's
 * "<id>.<owner>.temp_<n>" parts and record, made for the message and its
 * URL; only that user's later
 * download of the same message from the same URL goes on from it (another
 * user's message with the same id has files of its own). What the user's
 * own download of the message from another URL left is removed and the
 * download starts from the first byte. A cancel and a logout leave nothing
 * of the user's download, nor does the message's row deleted, in any way
 * (by id, with its conversation's messages or history, its conversation
 * type, a recall, a burn, a confirmed remote delete): the download under
 * way ends 33200, which may come after the delete's callback (the delete
 * asks it to stop and does not wait for it; it removes its files before it
 * is told), and what a paused or failed one kept is removed before the
 * delete's callback; the same user's download running in another engine or
 * process keeps its files.
 * Checks: null handle 34401. */
VLIM_EXPORT void vlim_engine_download_media_message(VlimEngine* engine, int64_t message_id,
                                                    void* context, VlimTextCallback callback,
                                                    VlimDownloadMediaProgressCallback progress,
                                                    VlimMediaMessageHandler handler);
/* Cancel (removing what the logged-in user's download fetched) and pause
 * (keeping what it fetched of a strongly tagged file for the same user's
 * next download of the message; of any other file nothing) of a media
 * download. The code comes on the engine's job thread, inside its
 * job: the callback must not block nor call a blocking function. Checks: null handle 34401; the
 * pause also refuses an id below 1 with 34408, the cancel hands any id to
 * the engine (which refuses one below 1 with 34408). */
VLIM_EXPORT void vlim_engine_cancel_download_media_message(VlimEngine* engine, int64_t message_id,
                                                           void* context,
                                                           VlimCodeCallback callback);
VLIM_EXPORT void vlim_engine_pause_download_media_message(VlimEngine* engine, int64_t message_id,
                                                          void* context, VlimCodeCallback callback);
/* Blocking (99999: called on an engine thread). Downloads `url` into the
 * engine's file folder as `file_name`. Blocks until the download has
 * started, then writes its new unique id to `*out`
 * (the host's, released with vlim_free_char); progress calls carry that
 * id. It writes into no user's store, so a logout does not end it. What a
 * pause, a failed transfer or destroy leaves of a strongly tagged file (the
 * app's "<id>.<owner>.temp_<n>" parts and record, <id> the unique id, made
 * for the URL; see Downloads above) serves only a
 * later download of the same unique id from the same URL by an engine of
 * the same app key, whoever is logged in; a download of that id from
 * another URL removes it and starts from the first byte.
 * Checks: null handle 34401, null URL 34235, null file name 33201, null
 * `out` 34436. `*out` is untouched when the call is refused. An empty URL
 * (34235) and an empty file name (33201) are refused as null ones are,
 * but by the engine: the id is written and the code comes through the
 * callback on the engine's callback pool. */
VLIM_EXPORT void vlim_engine_download_file_with_progress(VlimEngine* engine, const char* url,
                                                         const char* file_name, char** out,
                                                         void* context, VlimTextCallback callback,
                                                         VlimDownloadFileProgressCallback progress);
/* Blocking (99999: called on an engine thread). The same under the
 * host's own unique id (blocking until started).
 * Checks: null handle 34401, null unique id 34435, null URL 34235, null
 * file name 33201; empty ones are refused by the engine with the same
 * codes, through the callback. */
VLIM_EXPORT void vlim_engine_download_file_with_unique_id(
    VlimEngine* engine, const char* unique_id, const char* url, const char* file_name,
    void* context, VlimTextCallback callback, VlimDownloadFileProgressCallback progress);
/* Cancel (removing the partial file) and pause (keeping what it fetched of
 * a strongly tagged file, as for a media download) of a file download. The
 * code comes on the engine's job thread, inside its job. Checks: null
 * handle 34401, null unique id 34408 (kept for the hosts that test for it);
 * the engine refuses an empty or unsafe id with 34435. */
VLIM_EXPORT void vlim_engine_cancel_download_file(VlimEngine* engine, const char* unique_id,
                                                  void* context, VlimCodeCallback callback);
VLIM_EXPORT void vlim_engine_pause_download_file(VlimEngine* engine, const char* unique_id,
                                                 void* context, VlimCodeCallback callback);

/* Registers the host's own content kinds, exactly `count` of them in order
 * (media kinds when `is_media_msg` is set); a kind of a known object name
 * replaces it. Returns 0 once all are queued: they take effect before any
 * call made afterwards. Codes: null handle 34401, null types or a count
 * below 1 34409 (nothing queued). Not blocking. */
VLIM_EXPORT int32_t vlim_engine_register_message_types(VlimEngine* engine,
                                                       const VlimMessageType* types, int32_t count);

/* Blocking (99999: called on an engine thread). Starts and stops the
 * burn-after-reading countdown of a stored message (converted as one
 * message). The code on the
 * engine's callback pool. Checks: null handle 34401, null message 34243,
 * the conversion's code. */
VLIM_EXPORT void vlim_engine_message_begin_destruct(VlimEngine* engine,
                                                    const VlimMessageBox* message, void* context,
                                                    VlimCodeCallback callback);
VLIM_EXPORT void vlim_engine_message_stop_destruct(VlimEngine* engine,
                                                   const VlimMessageBox* message, void* context,
                                                   VlimCodeCallback callback);

/* ------------------------------------------------------------------------
 * Chat rooms, public services, call signalling and push settings
 *
 * The queued functions here follow the callback rules above: refusals
 * arrive once on the process-wide pool in the callback's own form, results
 * on the engine's callback pool, except the results of
 * vlim_engine_send_rtc_signaling and vlim_engine_rtc_set_kv_signaling,
 * which arrive on the process-wide pool (vlim_destroy_engine waits for
 * them). Nothing is queued on the engine after a refusal. A room id is
 * required (34401 for a null engine comes first, then 36001 for a null
 * room id).
 * ------------------------------------------------------------------------ */

/* Queued. Joins the chat room `room_id`, creating it when it does not
 * exist, and pulls up to `msg_pull_count` of its latest messages (0 pulls
 * none). The callback gets (context, 0, joined) with the record on the
 * stack of the call, or (context, code, null). 34232 for a count below 0. */
VLIM_EXPORT void vlim_engine_join_chatroom(VlimEngine* engine, const char* room_id,
                                           int32_t msg_pull_count, void* context,
                                           VlimChatroomJoinedCallback callback);
/* Queued. As vlim_engine_join_chatroom for a room that must exist. */
VLIM_EXPORT void vlim_engine_join_existing_chatroom(VlimEngine* engine, const char* room_id,
                                                    int32_t msg_pull_count, void* context,
                                                    VlimChatroomJoinedCallback callback);
/* Queued. Leaves the chat room; the code alone. */
VLIM_EXPORT void vlim_engine_quit_chatroom(VlimEngine* engine, const char* room_id, void* context,
                                           VlimCodeCallback callback);
/* Queued. The room's member count and up to `member_count` of its members,
 * in descending (`ascending` false) or ascending (true) order of their
 * join. 34232 for a count below 0. */
VLIM_EXPORT void vlim_engine_get_chatroom_info(VlimEngine* engine, const char* room_id,
                                               int32_t member_count, bool ascending, void* context,
                                               VlimChatroomInfoCallback callback);

/* Queued. Sets `count` entries of the room, converted in array order (null
 * texts read as ""); `flag_bit0` and `flag_bit1` hold for every entry. The
 * key rules (pattern, lengths, number of entries) are the engine's. The
 * callback gets (context, 0, null, 0), or the failure with the keys the
 * server refused and their codes (null and 0 when it named none). The
 * argument errors of the four key/value functions (34401, 36001, 34232 for
 * a null array or a count below 1) are written to the developer log on the
 * calling thread before they are queued as (context, code, null, 0). */
VLIM_EXPORT void vlim_engine_set_chatroom_kvs(VlimEngine* engine, const char* room_id,
                                              const VlimChatroomKvInfo* entries, int32_t count,
                                              bool flag_bit0, bool flag_bit1, void* context,
                                              VlimChatroomKeyErrorListCallback callback);
/* Queued. Deletes `count` keys of the room (null keys read as ""), as
 * vlim_engine_set_chatroom_kvs. */
VLIM_EXPORT void vlim_engine_delete_chatroom_kvs(VlimEngine* engine, const char* room_id,
                                                 const char* const* keys, int32_t count,
                                                 bool flag_bit1, void* context,
                                                 VlimChatroomKeyErrorListCallback callback);
/* Queued. The stored entries of these keys; null and 0 when none is
 * stored. */
VLIM_EXPORT void vlim_engine_get_local_chatroom_kv_by_keys(VlimEngine* engine, const char* room_id,
                                                           const char* const* keys, int32_t count,
                                                           void* context,
                                                           VlimChatroomKvListCallback callback);
/* Queued. Every entry of the room: the stored ones once the room's entries
 * were synchronised, else those the server answers. */
VLIM_EXPORT void vlim_engine_get_chatroom_all_kvs(VlimEngine* engine, const char* room_id,
                                                  void* context,
                                                  VlimChatroomKvListCallback callback);

/* Queued. The stored public-service account `target_id` (null reads as "",
 * which the engine refuses with 34210), or (context, 0, null) when none is
 * stored. */
VLIM_EXPORT void vlim_engine_get_local_public_service(VlimEngine* engine, const char* target_id,
                                                      void* context,
                                                      VlimPublicServiceCallback callback);
/* Queued. Every stored public-service account; null and 0 when none. */
VLIM_EXPORT void vlim_engine_get_local_all_public_services(VlimEngine* engine, void* context,
                                                           VlimPublicServiceListCallback callback);

/* Blocking (99999: called on an engine thread). Hands `length` bytes of
 * `data` (copied before it returns) to the link on the topic `method_name`
 * to `room_id`, as a query (`is_query` true) or a publish (false), with a
 * time-out of `timeout_seconds`, and writes the cancel id through
 * `out_cancel_id` once it was handed over; 0 is written when the engine
 * refused the signalling (a time-out below 1, no connection, a package too
 * long to frame): the callback then has the engine's code (34433, 30001,
 * 30016). Later the callback gets (context, 0, bytes, length) with the
 * answer, or (context, 0, null, 0) for an empty one, or (context, code,
 * null, 0), on the process-wide pool. The bytes of an answer are the host's
 * after the call, released with vlim_free_bytes (or free). Refusals, through
 * the callback on the process-wide pool with nothing written and nothing
 * queued: 34401, 36001, 36002 for a null method name, 34232 for null data or
 * a length below 1, 34424 for a null `out_cancel_id` (a code named for
 * version arguments, kept as hosts know it), and 99999 when called on one of
 * the engine's own threads (a listener, a callback on the job thread). */
VLIM_EXPORT void vlim_engine_send_rtc_signaling(VlimEngine* engine, const char* room_id,
                                                const char* method_name, bool is_query,
                                                const uint8_t* data, int32_t length,
                                                int32_t timeout_seconds, int64_t* out_cancel_id,
                                                void* context, VlimBytesCallback callback);
/* Marks the signalling and heartbeats of these `count` cancel ids that are
 * not written yet as cancelled, through a job it queues; returns 0 without
 * waiting. 34401, or 34232 for a null array or a count below 1 (with an
 * argument-error record). The job's outcome is not reported. */
VLIM_EXPORT int32_t vlim_engine_cancel_rtc_signaling(VlimEngine* engine, const int64_t* cancel_ids,
                                                     int32_t count);
/* Sends one heartbeat per room (null ids read as ""), in order, through a
 * job it queues, with `timeout_seconds` (30 below 1); returns 0 without
 * waiting. The heartbeat listeners hear each heartbeat and its outcome.
 * 34401, or 34232 for a null array or a count below 1. */
VLIM_EXPORT int32_t vlim_engine_send_rtc_heartbeat(VlimEngine* engine, const char* const* room_ids,
                                                   int32_t count, int32_t timeout_seconds);
/* Queued. Sets the call entry `key` to `value` on `target_id`. The callback
 * gets (context, 0, key, value) as the server answered them, or (context,
 * code, null, null), on the process-wide pool. Refusals: 34401, 34210 for a
 * null target id, 36003 for a null key, 36004 for a null value. */
VLIM_EXPORT void vlim_engine_rtc_set_kv_signaling(VlimEngine* engine, const char* target_id,
                                                  const char* key, const char* value, void* context,
                                                  VlimKeyValueCallback callback);

/* Queued. The user's push settings: whether pushes show the message's
 * content, and whether the device receives pushes at all. A setter sends
 * the switch and stores it once the server accepted it; the code alone: 0
 * once this device's store holds the new value. 34303 when the server took
 * it but the store could not write it (a full disk): the server holds the
 * value and the next settings pull (after the next connect) brings it;
 * until then the getter reads the old one. 30001 when the user logged out
 * before it was stored. A getter reads the stored switch: (context, 0, the
 * switch), false when none was stored. 34401 for a null engine. */
VLIM_EXPORT void vlim_engine_set_push_content_show_status(VlimEngine* engine, bool show,
                                                          void* context, VlimCodeCallback callback);
VLIM_EXPORT void vlim_engine_get_push_content_show_status(VlimEngine* engine, void* context,
                                                          VlimBoolCallback callback);
VLIM_EXPORT void vlim_engine_set_push_receive_status(VlimEngine* engine, bool receive,
                                                     void* context, VlimCodeCallback callback);
VLIM_EXPORT void vlim_engine_get_push_receive_status(VlimEngine* engine, void* context,
                                                     VlimBoolCallback callback);

/* ------------------------------------------------------------------------
 * Stored messages
 *
 * Look-ups, pages of history, the history the server keeps, inserts,
 * deletes, searches and edits of the stored messages. Every function here
 * is queued: it returns at once and its callback runs exactly once, also
 * when the engine is destroyed first (34400). A refused argument is found
 * before anything is queued, in the order listed with each function, and
 * arrives on the process-wide pool in the callback's own form: (context,
 * code), (context, code, null) or (context, code, null, 0). A null engine
 * is refused with 34401 everywhere. "Result thread" names where a result
 * that is no refusal arrives:
 *   callback pool  the engine's callback pool
 *   job thread     the engine's job thread, inside the call's job: the
 *                  engine's later calls wait until the callback returns,
 *                  and a blocking function called there is refused with
 *                  99999
 * Parameters: a conversation type is the VlimMessageBox conv_type number;
 * a null channel id is the empty channel id; order is false for descending
 * (newest first), true for ascending. Messages handed to a callback live
 * only for the call.
 * ------------------------------------------------------------------------ */

/* The sent status of a message (VlimMessageBox.sent_status and
 * vlim_engine_set_message_sent_status). */
typedef enum VlimSentStatus {
  VlimSentStatus_Sending = 10,
  VlimSentStatus_Failed = 20,
  VlimSentStatus_Sent = 30,
  VlimSentStatus_Received = 40,
  VlimSentStatus_Read = 50,
  VlimSentStatus_Destroyed = 60,
  VlimSentStatus_Canceled = 70
} VlimSentStatus;

/* One stored message by its server uid: (context, 0, message), or
 * (context, 0, null) when no stored message has it. Refusal: 26009 null
 * uid. Result thread: job thread. */
VLIM_EXPORT void vlim_engine_get_local_message_by_uid(VlimEngine* engine, const char* message_uid,
                                                      void* context, VlimMessageCallback callback);
/* One stored message by its local id, as by uid; the engine refuses an id
 * below 1 (34408). Result thread: job thread. */
VLIM_EXPORT void vlim_engine_get_local_message_by_id(VlimEngine* engine, int64_t message_id,
                                                     void* context, VlimMessageCallback callback);

/* Local history pages of one conversation, optionally only of the object
 * names listed (a null array or a count below 1 lists none: every kind).
 * Around a send time (0: after the newest): up to `before_count` older
 * messages, the one sent at it and up to `after_count` newer ones, oldest
 * first. Refusals: 34210 null target id, 34232 a count below 0 (two
 * counts of 0 are the engine's to judge). Result thread: job thread. */
VLIM_EXPORT void vlim_engine_get_local_history_messages_by_time(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* object_names, int32_t object_name_count, int64_t send_time,
    int32_t before_count, int32_t after_count, void* context, VlimMessageListCallback callback);
/* The messages of the senders listed, `count` at most (0: the engine's
 * default of 100), from `start_time` in `order`. Refusals: 34210 null
 * target id, 34421 null sender array or a count below 1, 34232 count below
 * 0, 34202 start_time below 0. Result thread: job thread. */
VLIM_EXPORT void vlim_engine_get_local_history_messages_by_senders(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* sender_ids, int32_t sender_id_count, const char* const* object_names,
    int32_t object_name_count, int32_t count, int64_t start_time, bool order, void* context,
    VlimMessageListCallback callback);
/* Around the stored message `message_id`. Refusals: 34210 null target id,
 * 34408 message_id below 1 (before the counts), 34232 a count below 0.
 * Result thread: job thread. */
VLIM_EXPORT void vlim_engine_get_local_history_messages_by_id(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* object_names, int32_t object_name_count, int64_t message_id,
    int32_t before_count, int32_t after_count, void* context, VlimMessageListCallback callback);

/* A page of the conversation's history kept by the server: at most
 * `count` messages from `send_time` (0: from the newest). `order` goes to
 * the server as the page's direction, and the engine sorts the page by
 * send time in it: false newest first, true oldest first.
 * Every message of the page that this device had not stored yet is stored
 * now. What the callback gets depends on `exclude_local`, whose name says
 * the opposite of what it does:
 *   false  the messages this call stored, and those of kinds that are never
 *          stored; the messages this device had stored before are left
 *          out, so a page may hold fewer than `count` messages, or none,
 *          while the server keeps more (pulled twice, the second page of
 *          the same messages is empty)
 *   true   every message of the page, those stored before as this device's
 *          stored copies (with their local ids and statuses)
 * Refusals: 34210 null target id, 34202 send_time below 0, 34232 count
 * below 1. The engine answers 30001 when not connected, or when the user
 * logged out before the page was stored (nothing of it is stored then, see
 * vlim_engine_disconnect), and 33007 when the service keeps no history for
 * the app. Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_get_remote_history_messages(VlimEngine* engine, int32_t conv_type,
                                                         const char* target_id,
                                                         const char* channel_id, int64_t send_time,
                                                         int32_t count, bool order,
                                                         bool exclude_local, void* context,
                                                         VlimMessageListCallback callback);

/* Removes the conversation's stored messages sent at `send_time` or
 * earlier, ending their downloads as vlim_engine_delete_local_messages
 * does. Refusals: 34210 null target id, 34202 send_time below 0. Result
 * thread: job thread. */
VLIM_EXPORT void vlim_engine_clean_local_history_messages(VlimEngine* engine, int32_t conv_type,
                                                          const char* target_id,
                                                          const char* channel_id, int64_t send_time,
                                                          void* context, VlimCodeCallback callback);
/* Asks the server to drop its kept history of the conversation up to
 * `send_time` (checked by the engine: 34202 below 0); the stored messages
 * stay. Refusal: 34210 null target id. Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_clean_remote_history_messages(VlimEngine* engine, int32_t conv_type,
                                                           const char* target_id,
                                                           const char* channel_id,
                                                           int64_t send_time, void* context,
                                                           VlimCodeCallback callback);

/* Stores copies of messages the host got elsewhere, in the element order and
 * in one step: each as vlim_engine_insert_local_message stores its message
 * (in the conversation it names; the same message again is not stored twice,
 * also within the array and also when its uid was left off because another
 * message holds it; a uid another message holds is left off; a message
 * without a uid is stored each time; a received message counts as unread
 * only when its kind counts and it is not read).
 * Told 0, every element is stored so; told an error, none is. Each element
 * is read as vlim_engine_insert_local_message reads its message, but an
 * object name the engine does not know is kept as a message of an undefined
 * kind with its content text. When one element cannot be read (34210 null
 * target id, 34271 null object name, 31610 an ext_content that is no JSON
 * object, or 99999 on one of the engine's own threads) the whole array is
 * refused with that code and an argument-error record naming the element's
 * index, and nothing is stored. Refusals before that: 34206 null array or a
 * count below 1. Reading the elements waits for the engine's earlier calls.
 * Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_insert_local_messages(VlimEngine* engine,
                                                   const VlimMessageBox* messages, int32_t count,
                                                   void* context, VlimCodeCallback callback);
/* Blocking (99999: called on an engine thread): stores a copy of one message
 * in the conversation it names and hands over the message as its row holds
 * it (local id, content, uid); a message of a kind that is not stored comes
 * back with local id 0, and nothing is stored. A stored message of the same
 * conversation, direction and sender with the uid the host gave is the same
 * message again: its row comes back as stored (its content, not the
 * record's) and nothing is written. A uid that any other stored message
 * holds (of another conversation, sender or direction) stays that message's:
 * the copy is stored in a row of its own without it (message_uid empty),
 * which keeps the host's uid apart (a column of its own, never handed out),
 * so that the same message inserted again, with that uid, is that row
 * again: told it, nothing written. No other message's row is changed or
 * handed over. The sent time is not compared: a uid names one message, and
 * a message inserted without a sent time (0) is stamped with the time of
 * its insert. A message without a uid (null or empty) is stored each time
 * it is inserted. A received message
 * raises its conversation's unread count, and can be its first unread
 * message, only when its kind counts (flag 3) and it is not read
 * (received_status null or is_read 0): the user's own message (direction
 * 1, send, whatever its sender id; a message of direction 2 is received
 * even when its sender id is the user's), one inserted read (history the
 * user has read) and a notice of a kind that does not count never do.
 * The message's kind must be known to the engine (34021).
 * Refusals: 34243 null message, then the message's own (34210, 34271, 34021,
 * 31610); called on one of the engine's own threads (a listener, a callback
 * on the job thread) it is refused with 99999 and nothing is stored. Result
 * thread: the process-wide pool; it may overtake the results of other calls,
 * and it has run before vlim_destroy_engine returns. */
VLIM_EXPORT void vlim_engine_insert_local_message(VlimEngine* engine, const VlimMessageBox* message,
                                                  void* context, VlimMessageCallback callback);

/* Removes every stored message of the conversation, ending their downloads
 * (see vlim_engine_download_media_message: one under way is told 33200,
 * maybe after this callback). Refusal: 34210 null target id.
 * Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_delete_local_messages(VlimEngine* engine, int32_t conv_type,
                                                   const char* target_id, const char* channel_id,
                                                   void* context, VlimCodeCallback callback);
/* Removes the stored messages of the local ids listed (1 to 1000 ids, none
 * below 0), ending their downloads as vlim_engine_delete_local_messages
 * does. A null array or a count below 1 is an empty list, which the
 * engine refuses with 34229. Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_delete_local_messages_by_ids(VlimEngine* engine,
                                                          const int64_t* message_ids, int32_t count,
                                                          void* context, VlimCodeCallback callback);
/* Asks the server to delete the messages listed (each read as by
 * vlim_engine_insert_local_messages; uid, send time and direction are
 * sent); with `delete_local` the stored copies are removed once the server
 * confirmed, ending their downloads as vlim_engine_delete_local_messages
 * does. Refusals: 34206 null array or a count below 1 (before the
 * target id), 34210 null target id, then an element that cannot be read
 * refuses the whole array as for vlim_engine_insert_local_messages.
 * Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_delete_remote_messages(VlimEngine* engine, int32_t conv_type,
                                                    const char* target_id, const char* channel_id,
                                                    const VlimMessageBox* messages, int32_t count,
                                                    bool delete_local, void* context,
                                                    VlimCodeCallback callback);

/* Keyword and filter searches of the stored messages; `count` 0 leaves the
 * number to the engine. A conversation's search: refusals 34210 null
 * target id, 34429 null keyword, 34232 count below 0. Result thread:
 * callback pool (every search). */
VLIM_EXPORT void vlim_engine_search_local_messages(VlimEngine* engine, int32_t conv_type,
                                                   const char* target_id, const char* channel_id,
                                                   const char* keyword, int32_t count,
                                                   int64_t start_time, void* context,
                                                   VlimMessageListCallback callback);
/* Only the object names listed (null or a count below 1: every kind).
 * Refusals: as the conversation's search, then 34202 start_time below 0. */
VLIM_EXPORT void vlim_engine_search_local_messages_by_object_name(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* keyword, const char* const* object_names, int32_t object_name_count, int32_t count,
    int64_t start_time, void* context, VlimMessageListCallback callback);
/* Messages sent between `start_time` and `end_time`, skipping `offset`.
 * Refusals: as the conversation's search, then 34202 a time below 0, 34430
 * offset below 0. */
VLIM_EXPORT void vlim_engine_search_local_messages_by_time(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* keyword, int32_t count, int64_t start_time, int64_t end_time, int64_t offset,
    void* context, VlimMessageListCallback callback);
/* The messages of one sender. Refusals: 34210 null target id, 34411 null
 * user id, 34232 count below 0, 34202 start_time below 0. */
VLIM_EXPORT void vlim_engine_search_local_messages_by_user_id(VlimEngine* engine, int32_t conv_type,
                                                              const char* target_id,
                                                              const char* channel_id,
                                                              const char* user_id, int32_t count,
                                                              int64_t start_time, void* context,
                                                              VlimMessageListCallback callback);
/* Across the conversations of the types listed, optionally narrowed to the
 * target ids, channel ids and object names listed (a null array or a count
 * below 1 lists none); a null keyword is the empty keyword. Refusals: 34284
 * null type array or a count below 1, 34232 count below 0, 34202
 * start_time below 0. */
VLIM_EXPORT void vlim_engine_search_local_messages_by_multiple_conversations(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count,
    const char* const* target_ids, int32_t target_id_count, const char* const* channel_ids,
    int32_t channel_id_count, const char* const* object_names, int32_t object_name_count,
    const char* keyword, int32_t count, int64_t start_time, bool order, void* context,
    VlimMessageListCallback callback);

/* Sets entries of a stored message's expansion through the server; the
 * stored map changes once the server confirmed, and before `callback`
 * hears of it: 0 means the server holds the change and the user's store
 * holds it too. Once the server has confirmed, a change that could not be
 * written tells why instead: 30001 when its user logged out before it was
 * written (it is written to no store), 34303 (or another code of the
 * store) when the write failed, 34400 when the engine was destroyed first.
 * The server then holds a change the store lacks, and nothing the engine
 * does later writes it: no later pull or sync need bring it (the server's
 * acknowledgement of any later send, or a pull's page, moves the pulls
 * past it), so a host that wants it stored calls again once the store can
 * write (the same entries: the server takes them again, and the map they
 * give is the same). Refusals: 34232 null array or a count below 1,
 * 26009 null uid. The argument-error records of 34401 and 34232 are
 * written on the calling thread. Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_update_message_expansion(VlimEngine* engine,
                                                      const VlimMessageExpansionKvInfo* entries,
                                                      int32_t count, const char* message_uid,
                                                      void* context, VlimCodeCallback callback);
/* Removes keys of a stored message's expansion through the server; the
 * stored map changes once the server confirmed, and `callback` hears 0,
 * 30001, 34303 (or another code of the store) and 34400 as for
 * vlim_engine_update_message_expansion; a removal the store did not take
 * is not written later either (a host that wants it stored removes the
 * keys again). Refusals: 34232 null array or a
 * count below 1 (its record written on the calling thread), 26009 null
 * uid. Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_remove_message_expansion(VlimEngine* engine, const char* const* keys,
                                                      int32_t count, const char* message_uid,
                                                      void* context, VlimCodeCallback callback);
/* Sets a stored message's sent status to one of the VlimSentStatus values.
 * Refusals: 34408 message_id below 1, 34244 any other number (nothing
 * changes). Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_set_message_sent_status(VlimEngine* engine, int64_t message_id,
                                                     int32_t sent_status, void* context,
                                                     VlimCodeCallback callback);
/* Sets a stored message's received status from the record's five bytes in
 * their order (is_read, is_listened, is_download, is_retrieved,
 * is_multiple_received), each 0 false, any other byte true. is_read alone
 * decides whether a received message of a kind that counts counts as
 * unread (vlim_engine_get_unread_count); a notice never does. Refusals:
 * 34408 message_id below 1, 34230 null record. Result thread: callback
 * pool. */
VLIM_EXPORT void vlim_engine_set_message_received_status(VlimEngine* engine, int64_t message_id,
                                                         const VlimReceivedStatus* received_status,
                                                         void* context, VlimCodeCallback callback);
/* Replaces a stored message's object name and content; `search_text` (null:
 * "") is handed to the engine as it is. Refusals: 34408 message_id below
 * 1, 34205 null content, 34271 null object name. Result thread: callback
 * pool. */
VLIM_EXPORT void vlim_engine_set_message_content(VlimEngine* engine, int64_t message_id,
                                                 const char* content, const char* object_name,
                                                 const char* search_text, void* context,
                                                 VlimCodeCallback callback);
/* Replaces a stored message's extra text. Refusals: 34408 message_id below
 * 1, 34438 null extra. Result thread: callback pool. */
VLIM_EXPORT void vlim_engine_set_message_extra(VlimEngine* engine, int64_t message_id,
                                               const char* extra, void* context,
                                               VlimCodeCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* VLIM_H */
