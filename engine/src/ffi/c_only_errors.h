#pragma once
// The codes that only the C interface produces: argument errors found before
// a call reaches the engine. Each row is X(Name, code); the C header declares
// every one of them, beside every engine code but InternalError.

// clang-format off
#define VLIM_C_ONLY_ERROR_TABLE(X) \
  X(InvalidArgumentAppKey, 34105) \
  X(InvalidEnumOutOfRange, 34225) \
  X(InvalidParameterReceivedStatus, 34230) \
  X(InvalidArgumentMessage, 34243) \
  X(InvalidArgumentSentStatus, 34244) \
  X(InvalidArgumentObjectName, 34271) \
  X(InvalidArgumentEngineSync, 34401) \
  X(InvalidArgumentEngineBuilder, 34402) \
  X(InvalidArgumentDeviceId, 34403) \
  X(InvalidArgumentPackageName, 34404) \
  X(InvalidArgumentSdkVersion, 34405) \
  X(InvalidArgumentMessageType, 34409) \
  X(InvalidArgumentLogInfo, 34414) \
  X(InvalidArgumentEngineBuilderParam, 34415) \
  X(InvalidArgumentDeviceModel, 34416) \
  X(InvalidArgumentDeviceManufacturer, 34417) \
  X(InvalidArgumentPushTokenVec, 34418) \
  X(InvalidArgumentPushType, 34419) \
  X(InvalidArgumentPushToken, 34420) \
  X(InvalidArgumentConnectionStatus, 34423) \
  X(InvalidArgumentVersion, 34424) \
  X(InvalidArgumentOsVersion, 34425) \
  X(InvalidArgumentAppVersion, 34426) \
  X(InvalidArgumentStatisticUrl, 34427) \
  X(InvalidArgumentDraft, 34428) \
  X(InvalidArgumentTimeInterval, 34432) \
  X(InvalidArgumentOutUniqueId, 34436) \
  X(InvalidArgumentOutUserId, 34437) \
  X(InvalidArgumentExtra, 34438) \
  X(InvalidArgumentChatroomId, 36001) \
  X(InvalidArgumentRtcMethodName, 36002) \
  X(InvalidArgumentRtcKey, 36003) \
  X(InvalidArgumentRtcValue, 36004)
// clang-format on
