/*
 * Guards the engine's error codes, which are generated from a macro table, in two ways: once
 * against that table, to show that lookup, code, name and formatting agree, and once against a
 * list written by hand, to catch a change in the table itself. Smaller tests cover numbers that
 * are no code, format options, and the conversion of a server status, which logs a warning when
 * the number is unknown. That last test receives its records through a listener and has to wait
 * for them before it can judge them.
 */
#include "engine/src/engine_def/engine_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logger/src/log/logger.h"

namespace vlim {
namespace {

// The expected values come from the same table as the code, so this shows only that the parts
// agree with one another. A wrong number in the table would pass here and is left to the
// hand-written list below.
TEST(EngineError, EveryCodeLooksUpToItsVariantAndPrintsItsName) {
  struct Row {
    std::string_view name;
    std::int32_t code;
    EngineError variant;
  };
  // The macro turns each table entry into one initializer. An entry for ConnectionClosed with
  // 30001 becomes {"ConnectionClosed", 30001, EngineError::ConnectionClosed}, so the name is taken
  // from the identifier itself and cannot drift from the variant.
  const Row rows[] = {
#define VLIM_X(name_, code_) {#name_, code_, EngineError::name_},
      VLIM_ENGINE_ERROR_TABLE(VLIM_X)
#undef VLIM_X
  };
  // The count is fixed by hand. Adding or removing an error means changing it here, in the checks
  // further down, and in the list of the next test.
  ASSERT_EQ(std::size(rows), 217u);
  for (const Row& row : rows) {
    const auto found = EngineError::from_i64(row.code);
    // Ends the test on a failed lookup, because the lines below dereference the result.
    ASSERT_TRUE(found.has_value()) << row.name;
    EXPECT_EQ(*found, row.variant) << row.name;
    EXPECT_EQ(found->code(), row.code);
    EXPECT_EQ(found->name(), row.name);
    EXPECT_EQ(fmt::format("{}", *found), row.name);
  }

  // all() is a separate way to reach the variants, so its size is checked on its own and not
  // inferred from the rows.
  ASSERT_EQ(EngineError::all().size(), 217u);
  std::set<std::string_view> names;
  std::set<std::int32_t> codes;
  for (EngineError e : EngineError::all()) {
    // The set stores views, which works only if name() refers to text that outlives the loop's
    // copy of the error.
    names.insert(e.name());
    codes.insert(e.code());
  }
  // A set drops duplicates, so 217 entries in each mean that no two variants share a name or a
  // code.
  EXPECT_EQ(names.size(), 217u);
  EXPECT_EQ(codes.size(), 217u);
}

// The public codes as the protocol lists them, written out by hand rather
// than taken from the table the code is generated from: a renamed or
// renumbered variant, or one added or dropped, fails here.
TEST(EngineError, EveryPublicCodeBearsItsListedName) {
  // The code is 64 bits wide here, as from_i64 takes it, so no conversion stands between the list
  // and the lookup.
  struct Listed {
    std::string_view name;
    std::int64_t code;
  };
  // clang-format off
  const Listed listed[] = {
      {"Success", 0}, {"RejectedByBlackList", 405}, {"NotWhitelisted", 407},
      {"ForbiddenInPrivateChat", 20106}, {"ConversationNotSupportMessage", 20109},
      {"MessageSendOverFrequency", 20604}, {"RequestOverFrequency", 20607},
      {"MessageIncludeSensitiveWord", 21501}, {"MessageReplacedSensitiveWord", 21502},
      {"NotInGroup", 22406}, {"ForbiddenInGroupChat", 22408}, {"MessageNotDestructing", 23298},
      {"NotInChatroom", 23406}, {"GetUserError", 23407}, {"ForbiddenInChatroom", 23408},
      {"ChatroomKicked", 23409}, {"ChatroomNotExist", 23410}, {"ChatroomIsFull", 23411},
      {"ChatroomInvalidParameter", 23412}, {"QueryChatroomHistoryError", 23413},
      {"RoamingServiceUnavailableChatroom", 23414}, {"ChatroomKvCountExceed", 23423},
      {"ChatroomKvOverwriteInvalidKey", 23424}, {"ChatroomKvCallAPIExceed", 23425},
      {"ChatroomKvStoreUnavailable", 23426}, {"ChatroomKvNotExist", 23427},
      {"ChatroomKvNotAllSuccess", 23428}, {"ChatroomKvLimit", 23429},
      {"ChatroomKvConcurrentError", 23431}, {"RecallParameterInvalid", 25101},
      {"MessageStorageServiceUnavailable", 25102}, {"RecallMessageUserInvalid", 25107},
      {"PushSettingParameterInvalid", 26001}, {"SettingSyncFailed", 26002},
      {"InvalidArgumentMessageUid", 26009}, {"RequestUploadTokenSizeError", 26107},
      {"InvalidPublicService", 29201}, {"ConnectionClosed", 30001}, {"SocketRecvTimeout", 30003},
      {"NaviReqFailed", 30004}, {"NaviReqTimeout", 30005}, {"MsgSizeOutOfLimit", 30016},
      {"SocketSendTimeout", 30022}, {"NaviRespTokenIncorrect", 30024},
      {"ConnectionClosing", 30027}, {"ConnectIllegalProtocolVersion", 31001},
      {"ConnectIdReject", 31002}, {"ConnectPlatformUnavailable", 31003},
      {"ConnectTokenIncorrect", 31004}, {"ConnectNotAuthorized", 31005},
      {"ConnectRedirect", 31006}, {"ConnectPackageNameInvalid", 31007},
      {"ConnectAppBlockOrDelete", 31008}, {"ConnectUserBlocked", 31009},
      {"DisconnectUserKicked", 31010}, {"DisconnectUserBlocked", 31011},
      {"DisconnectUserLogout", 31012}, {"SocketConnectionFailed", 31014},
      {"SocketShutdownFailed", 31015}, {"ConnectionCancel", 31016},
      {"ConnectTokenExpired", 31020}, {"ConnectDeviceError", 31021},
      {"ConnectHostnameError", 31022}, {"ConnectOtherDeviceLogin", 31023},
      {"ConnectConcurrentLimitError", 31024}, {"ConnectClusterError", 31025},
      {"ConnectAppAuthFailed", 31026}, {"ConnectOneTimePasswordUsed", 31027},
      {"ConnectPlatformError", 31028}, {"ConnectUserDeleteAccount", 31029},
      {"KvStoreNotOpened", 31510}, {"KvStoreOpenFailed", 31511}, {"KvStoreIOError", 31512},
      {"KvStoreSerializationError", 31513}, {"JsonParserFailed", 31610},
      {"ImageFormatError", 31611}, {"RequestUploadTokenError", 31612},
      {"GetUploadTokenError", 31613}, {"SightMessageCompressError", 31614},
      {"InternalError", 32002}, {"ConnectRefused", 32061}, {"MessageSavedError", 33000},
      {"ConnectionInProcess", 33006}, {"CloudStorageForHistoryMessageDisable", 33007},
      {"RequestCanceled", 33200}, {"InvalidArgumentFileNameEmpty", 33201},
      {"DownloadRequestExist", 33202}, {"RequestPaused", 33204}, {"DownloadTaskNotExist", 33205},
      {"UploadTaskNotExist", 33206}, {"MediaMessageHandlerError", 33207},
      {"ConnectionExists", 34001}, {"SightMsgDurationLimit", 34002},
      {"GifMessageSizeOutOfLimit", 34003}, {"ConnectionTimeout", 34006},
      {"MessageCantExpand", 34008}, {"MessageExpansionSizeLimitExceed", 34010},
      {"UploadMediaFailed", 34011}, {"GroupReadReceiptVersionNotSupport", 34014},
      {"UserSettingUnavailable", 34016}, {"MessageNotRegistered", 34021},
      {"InvalidArgumentUltraGroupNotSupport", 34022},
      {"MessageExpandConversationTypeNotMatch", 34025}, {"HttpReqFailed", 34026},
      {"HttpReqTimeout", 34027}, {"InvalidArgumentTimestamp", 34202},
      {"InvalidArgumentMessageContent", 34205}, {"InvalidArgumentMessageVec", 34206},
      {"InvalidArgumentConversationType", 34209}, {"InvalidArgumentTargetId", 34210},
      {"InvalidArgumentChannelId", 34211}, {"InvalidParameterUserId", 34214},
      {"InvalidParameterUserList", 34215}, {"InvalidParameterMessageExpansion", 34220},
      {"InvalidArgumentContentNotMedia", 34223}, {"InvalidArgumentTimeString", 34224},
      {"InvalidArgumentPushNotificationMuteLevel", 34228}, {"InvalidArgumentMessageIdVec", 34229},
      {"InvalidArgumentCount", 34232}, {"InvalidArgumentMediaLocalPath", 34234},
      {"InvalidArgumentMediaUrl", 34235}, {"ChatroomKvInvalidKey", 34260},
      {"ChatroomKvInvalidKeyVec", 34261}, {"ChatroomKvInvalidValue", 34262},
      {"ChatroomKvInvalidKeyValueVec", 34263}, {"InvalidArgumentMessageDirectionEmpty", 34267},
      {"InvalidArgumentLimit", 34279}, {"InvalidArgumentMessageDirection", 34280},
      {"InvalidArgumentSpanMinutes", 34283}, {"InvalidArgumentConversationTypeVec", 34284},
      {"InvalidArgumentNaviUrl", 34286}, {"InvalidArgumentConversationIdentifierVec", 34287},
      {"DirectionalMessageNotSupport", 34296}, {"MessageDestructing", 34297},
      {"DatabaseNotOpened", 34301}, {"DatabaseOpenFailed", 34302}, {"DatabaseIOError", 34303},
      {"DatabaseTargetNotFound", 34304}, {"NetDataParserFailed", 34305},
      {"DatabaseThreadError", 34316}, {"EngineDropped", 34400},
      {"InvalidArgumentFileStoragePath", 34406}, {"InvalidArgumentToken", 34407},
      {"InvalidArgumentMessageId", 34408}, {"InvalidArgumentNotMediaMessage", 34410},
      {"InvalidArgumentUserIdEmpty", 34411}, {"InvalidArgumentAudioDuration", 34413},
      {"InvalidArgumentSenderId", 34421}, {"InvalidArgumentPushNotificationMuteLevelVec", 34422},
      {"InvalidArgumentKeyword", 34429}, {"InvalidArgumentOffset", 34430},
      {"InvalidArgumentObjectNameVec", 34431}, {"InvalidArgumentTimeoutSeconds", 34433},
      {"InvalidArgumentDestructDuration", 34434}, {"InvalidArgumentUniqueId", 34435},
      {"CallNotInRoom", 40001}, {"CallInternalError", 40002}, {"CallHasNoRoom", 40003},
      {"CallInvalidUserId", 40004}, {"CallLimitError", 40005}, {"CallParamError", 40006},
      {"CallTokenError", 40007}, {"CallDbError", 40008}, {"CallJsonError", 40009},
      {"CallNotOpen", 40010}, {"CallRoomTypeError", 40011}, {"CallNoAuthUser", 40012},
      {"CallHasNoConfigMcuAddress", 40015}, {"CallNotAllowVideoBroadcast", 40016},
      {"CallNotAllowAudioBroadcast", 40017}, {"CallGetTokenError", 40018},
      {"CallUserIsBlocked", 40021}, {"CallInviteRoomNotExist", 40022},
      {"CallInviteUserNotInRoom", 40023}, {"CallInviteInProgress", 40024},
      {"CallCancelInviteNotProgress", 40025}, {"CallAnswerInviteNotProgress", 40026},
      {"CallAnswerInviteTimeout", 40027}, {"CallPingNotProgress", 40028},
      {"CallRoomAlreadyExist", 40029}, {"CallRoomTypeNotSupport", 40030},
      {"CallIdentityChangeTypeError", 40031}, {"CallAlreadyJoinRoom", 40032},
      {"CallNotAllowCrossApp", 40033}, {"CallUserNotAllowedForRtc", 40034},
      {"CallConcurrentLimitError", 40130}, {"CallExpiredError", 40131},
      {"ZephonUnknownError", 41000}, {"ZephonDbError", 41001}, {"ZephonJsonError", 41002},
      {"ZephonInvalidJsonFormat", 41003}, {"ZephonMissingParameters", 41004},
      {"ZephonOperationNotPermitted", 41005}, {"ZephonCircuitBreakerOpen", 41006},
      {"ZephonMethodNotImplement", 41007}, {"ZephonCallingUserNotRegistCallServer", 41008},
      {"ZephonNotSupportNewCall", 41009}, {"ZephonCallNotExist", 41010},
      {"ZephonSingleCallOverload", 41011}, {"ZephonGroupCallOverload", 41012},
      {"ZephonOperationHasExpired", 41013}, {"ZephonDeviceHasCalling", 41014},
      {"ZephonCallUserNotInCall", 41015}, {"ZephonDataHasExpired", 41016},
      {"ZephonStreamReadyTimeInvalid", 41018}, {"ZephonCallNotSelf", 41019},
      {"ZephonStateNotExist", 41020}, {"ZephonHangupNotAllowed", 41021},
      {"ZephonAcceptNotAllowed", 41022}, {"ZephonOperationNotAllowed", 41025},
      {"ZephonTransactionNotExist", 41100}, {"ZephonMediaTypeSwitching", 41101},
      {"ZephonAudioToVideoCancel", 41150}, {"ZephonVideoToAudioNoRequired", 41151},
      {"ZephonAudioToVideoNoRequired", 41152}, {"ZephonNoCompensationData", 41200},
      {"NotSupportedYet", 99999},
  };
  // clang-format on
  std::set<std::string_view> names;
  std::set<std::int64_t> codes;
  for (const Listed& l : listed) {
    names.insert(l.name);
    codes.insert(l.code);
    // The lookup goes from the listed number to the variant and then compares the name. If two
    // variants swapped their codes, both lookups would still succeed, but both names would differ
    // from the list.
    const auto found = EngineError::from_i64(l.code);
    ASSERT_TRUE(found.has_value()) << l.name << " " << l.code;
    EXPECT_EQ(found->name(), l.name) << l.code;
    EXPECT_EQ(found->code(), l.code) << l.name;
  }
  EXPECT_EQ(std::size(listed), 217u);
  // Guards the list itself: an entry pasted twice would leave fewer distinct names or codes than
  // rows, and could otherwise hide a missing one.
  EXPECT_EQ(names.size(), std::size(listed));
  EXPECT_EQ(codes.size(), std::size(listed));
  // No variant beyond the list.
  for (EngineError e : EngineError::all()) {
    // Looks in the other direction, from the variants to the list, so a variant added to the table
    // but not listed is reported by name.
    EXPECT_TRUE(names.contains(e.name())) << e.name();
  }
  // With distinct names on both sides, equal sizes and the membership check above, the list and
  // the variants match one to one.
  EXPECT_EQ(EngineError::all().size(), std::size(listed));
}

// Here the variant is named in the source and its code() is read directly, without from_i64. These
// pairs therefore hold even if the lookup changes, and a failure prints the variant through its
// stream operator.
TEST(EngineError, CodesThatOtherComponentsRelyOn) {
  const std::pair<EngineError, std::int32_t> cases[] = {
      {EngineError::Success, 0},
      {EngineError::ConnectionClosed, 30001},
      {EngineError::ConnectionCancel, 31016},
      {EngineError::ConnectTokenExpired, 31020},
      {EngineError::KvStoreNotOpened, 31510},
      {EngineError::JsonParserFailed, 31610},
      {EngineError::ConnectRefused, 32061},
      {EngineError::ConnectionTimeout, 34006},
      {EngineError::DatabaseThreadError, 34316},
      {EngineError::EngineDropped, 34400},
      {EngineError::CallExpiredError, 40131},
      {EngineError::ZephonNoCompensationData, 41200},
      {EngineError::NotSupportedYet, 99999},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(error.code(), code) << error;
}

TEST(EngineError, FromI64Edges) {
  // The numbers surround the valid range and probe narrowing. 100000 is one past the highest code.
  // 34002 plus 2^32 is 4295001298, whose low 32 bits are 34002 again, so a lookup that cut the
  // number to 32 bits first would find a variant. INT64_MIN cut the same way would become 0 and
  // pass for Success.
  const struct {
    std::int64_t number;
    std::optional<EngineError> expected;
  } cases[] = {
      {0, EngineError::Success},
      {99999, EngineError::NotSupportedYet},
      {100000, std::nullopt},
      {-1, std::nullopt},
      {34002 + (std::int64_t{1} << 32), std::nullopt},  // low 32 bits are a code
      {34005, std::nullopt},                            // between two codes
      {INT64_MIN, std::nullopt},
      {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so an expected nullopt matches only an empty result and an
    // expected variant matches only a result that holds it.
    EXPECT_EQ(EngineError::from_i64(c.number), c.expected) << c.number;
  }
}

TEST(EngineError, DisplayHonoursFormatOptionsDebugDoesNot) {
  const EngineError e = EngineError::Success;
  // "Success" has seven characters, so a width of 10 aligned to the right puts three spaces in
  // front.
  EXPECT_EQ(fmt::format("{:>10}", e), "   Success");
  // The precision cuts the name to four characters before the width applies, so "Succ" is filled
  // up with six asterisks. Formatting has to pass the whole specification on to the name as a
  // string.
  EXPECT_EQ(fmt::format("{:*<10.4}", e), "Succ******");
  // Four spare places are split evenly, two on each side. The error is a temporary here, so
  // formatting must accept one.
  EXPECT_EQ(fmt::format("{:^11}", EngineError::Success), "  Success  ");
  EXPECT_EQ(e.debug(), "Success");
  std::ostringstream os;
  os << EngineError::ConnectionClosed;
  EXPECT_EQ(os.str(), "ConnectionClosed");
}

TEST(EngineError, FromServerWarnsOnlyForAStatusThatIsNoCode) {
  // The listener captures these three by reference. They are declared before the logger and so
  // destroyed after it, which keeps them alive for as long as the logger exists.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<logging::LogInfo> seen;
  logging::Logger logger("session", nullptr);
  logger.set_log_listener([&](logging::LogInfo info) {
    // The listener may run on another thread than the test, so the vector is changed only under
    // the mutex, and the notification wakes the wait below.
    std::lock_guard lock(mutex);
    seen.push_back(std::move(info));
    changed.notify_all();
  });
  // The first three numbers are codes, 0 among them, and must be converted without a record.
  EXPECT_EQ(EngineError::from_server(logger, 0), EngineError::Success);
  EXPECT_EQ(EngineError::from_server(logger, 23406), EngineError::NotInChatroom);
  EXPECT_EQ(EngineError::from_server(logger, 40131), EngineError::CallExpiredError);
  // 12345 is no code, so the answer falls back to NotSupportedYet. The original number then
  // survives only in the warning, which is why its content is checked below.
  EXPECT_EQ(EngineError::from_server(logger, 12345), EngineError::NotSupportedYet);
  // Records are dispatched in order: once the marker arrives, everything the
  // calls above wrote has arrived too.
  logger.warn("marker", "{}", 0, "");
  // Declared after the logger, so the lock is released before the logger is destroyed and a
  // listener call still running then is not blocked by it.
  std::unique_lock lock(mutex);
  // The predicate is tested before the first wait, so a marker that arrived earlier is not missed.
  // While waiting the mutex is free for the listener. Ten seconds is only an upper limit; when it
  // runs out the result is false and the test ends here.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                               [&] { return !seen.empty() && seen.back().tag == "marker"; }));
  // One warning plus the marker. A count of two therefore also proves that the three known codes
  // wrote nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tag, "P-error_code_from_server-S");
  EXPECT_EQ(seen[0].level, logging::kLevelWarn);
  // Compared as exact text, so the key, the bare number and the lack of spaces are all part of
  // what is expected.
  EXPECT_EQ(seen[0].content, R"({"code":12345})");
  EXPECT_EQ(seen[0].trace_id, 0);
}

}  // namespace
}  // namespace vlim
