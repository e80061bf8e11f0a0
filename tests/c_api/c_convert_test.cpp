// Conversions between the C records and the engine's values, both ways, as
// tables: which fields are carried, what a null pointer means, which code a
// failed conversion gives, and that what goes to the host is released once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/platform/one_shot.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vlim.h"

namespace vlim::ffi {
namespace {

// Runs the inbound `to_engine` overloads and the outbound `to_c` overloads on hand-built values
// and compares the fields that come out. Inbound cases pass literals and stack data that the test
// owns; a refusal comes back as an error code in the result, and the log recorder shows whether it
// was logged too. Message records need a live engine, so their tests share a fixture holding the
// engine and one record to alter before `convert()`. Outbound cases let `to_c` fill a zeroed
// record, read it while its pointers are valid, and finish with `release_c` on that same record.
char kAppKey[] = "app-key";
char kDevice[] = "device";
char kPackage[] = "com.example";
char kSdk[] = "1.2.3";
char kModel[] = "model";
char kMaker[] = "maker";
char kOs[] = "os-9";
char kApp[] = "7.0";
char kEmpty[] = "";

// A builder parameter that passes the checks, for tests to use whole or spoil in one place.
// `param` points at this object's own `versions`, so a copied BuilderRecord would still refer to
// the array of its source; build a new one instead of copying. The three entries hold a repeated
// name and a null version on purpose.
struct BuilderRecord {
  VlimSDKVersion versions[3] = {{const_cast<char*>("im"), const_cast<char*>("1")},
                                {const_cast<char*>("rtc"), nullptr},
                                {const_cast<char*>("im"), const_cast<char*>("2")}};
  VlimEngineBuilderParam param{kAppKey, 5,   kDevice,  kPackage, kSdk, kModel,
                               kMaker,  kOs, versions, 3,        kApp};
};

// The version list becomes a map: "im" is stored as "1" and then replaced by "2", while the null
// version of "rtc" turns into an empty text. A null is thus tolerated inside the list, though the
// parameter's own texts are refused when null.
TEST(CBuilderParam, EveryTextIsCarriedAndALaterNameReplacesAnEarlierOne) {
  BuilderRecord record;
  const auto param = to_engine(record.param);
  ASSERT_TRUE(param.has_value()) << param.error();
  EXPECT_EQ(*param,
            EngineBuilderParam("app-key", Platform::Linux, "device", "com.example", "1.2.3",
                               "model", "maker", "os-9", {{"im", "2"}, {"rtc", ""}}, "7.0"));
  record.param.app_key = kEmpty;
  ASSERT_TRUE(to_engine(record.param).has_value());  // empty texts pass
}

TEST(CBuilderParam, TheFirstFailingCheckDecidesAndIsLogged) {
  auto& log = test::DevLogRecorder::install();
  // `spoil` is a plain function pointer, which works because the lambdas in the table capture
  // nothing.
  struct Case {
    const char* what;
    void (*spoil)(VlimEngineBuilderParam&);
    std::int32_t code;
  };
  // Most rows break one field and so tie a code to it. Four different faults share 34405: a null
  // `sdk_version`, a count of 0, a count of -1 and a null version array.
  const Case cases[] = {
      {"app key", [](VlimEngineBuilderParam& p) { p.app_key = nullptr; }, 34105},
      {"app key and device id",
       [](VlimEngineBuilderParam& p) {
         // Two faults at once show the order of the checks: the result is 34105 for the key, not
         // 34403 for the device id, so swapping those checks would change what a host sees.
         p.app_key = nullptr;
         p.device_id = nullptr;
       },
       34105},
      {"device id", [](VlimEngineBuilderParam& p) { p.device_id = nullptr; }, 34403},
      {"package", [](VlimEngineBuilderParam& p) { p.package_name = nullptr; }, 34404},
      {"sdk version", [](VlimEngineBuilderParam& p) { p.sdk_version = nullptr; }, 34405},
      {"model", [](VlimEngineBuilderParam& p) { p.device_model = nullptr; }, 34416},
      {"maker", [](VlimEngineBuilderParam& p) { p.device_manufacturer = nullptr; }, 34417},
      {"os", [](VlimEngineBuilderParam& p) { p.os_version = nullptr; }, 34425},
      {"no versions", [](VlimEngineBuilderParam& p) { p.sdk_version_count = 0; }, 34405},
      {"negative count", [](VlimEngineBuilderParam& p) { p.sdk_version_count = -1; }, 34405},
      {"null versions", [](VlimEngineBuilderParam& p) { p.sdk_versions = nullptr; }, 34405},
      {"app version", [](VlimEngineBuilderParam& p) { p.app_version = nullptr; }, 34426},
      {"os before app version",
       [](VlimEngineBuilderParam& p) {
         // The same proof at the end of the order: 34425 for the system version wins over 34426
         // for the app version.
         p.os_version = nullptr;
         p.app_version = nullptr;
       },
       34425},
  };
  for (const auto& c : cases) {
    // A new record for each round, so that the damage of one case cannot decide the code of the
    // next.
    BuilderRecord record;
    c.spoil(record.param);
    const auto param = to_engine(record.param);
    ASSERT_FALSE(param.has_value()) << c.what;
    EXPECT_EQ(param.error(), c.code) << c.what;
    // Taking the records empties the recorder, so the count of one belongs to this case alone and
    // also shows that checking stops at the first failure.
    const auto records = log.take();
    ASSERT_EQ(records.size(), 1u) << c.what;
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(records[0].text.rfind("Error: ", 0), 0u) << records[0].text;
  }
}

TEST(CBuilderParam, PlatformNumbers) {
  // A number without a platform is not an error: 8, 9, -1 and 127 become Unknown, so a platform
  // number is no reason for the builder conversion to fail.
  const std::pair<std::int32_t, Platform> cases[] = {
      {0, Platform::Android}, {1, Platform::iOS},      {2, Platform::HarmonyOS},
      {5, Platform::Linux},   {7, Platform::Web},      {8, Platform::Unknown},
      {9, Platform::Unknown}, {-1, Platform::Unknown}, {127, Platform::Unknown}};
  for (const auto& [number, platform] : cases) EXPECT_EQ(to_platform(number), platform) << number;
}

TEST(CConnectionStatus, StatesAndReasons) {
  auto& log = test::DevLogRecorder::install();
  // The states that carry no reason take 0 to 3. A disconnected status has no number of its own;
  // it is reported as the number of its reason, which in the table below starts at 11 and so
  // cannot be mistaken for a state.
  EXPECT_EQ(to_c(ConnectionStatus::idle()), 0);
  EXPECT_EQ(to_c(ConnectionStatus::connecting()), 1);
  EXPECT_EQ(to_c(ConnectionStatus::connected()), 2);
  EXPECT_EQ(to_c(ConnectionStatus::disconnecting()), 3);
  const std::pair<DisconnectError::Value, std::int32_t> reasons[] = {
      {DisconnectError::IllegalProtocolVersion, 14},
      {DisconnectError::IdReject, 15},
      {DisconnectError::PlatformUnavailable, 16},
      {DisconnectError::TokenIncorrect, 17},
      {DisconnectError::NotAuthorized, 18},
      {DisconnectError::PackageNameInvalid, 19},
      {DisconnectError::AppBlockOrDelete, 20},
      {DisconnectError::DeviceError, 24},
      {DisconnectError::HostnameError, 25},
      {DisconnectError::OtherDeviceLogin, 26},
      {DisconnectError::ConcurrentLimitError, 27},
      {DisconnectError::ClusterError, 28},
      {DisconnectError::AppAuthFailed, 29},
      {DisconnectError::OneTimePasswordUsed, 30},
      {DisconnectError::PlatformError, 31},
      {DisconnectError::UserKicked, 22},
      {DisconnectError::UserBlocked, 21},
      {DisconnectError::UserLogout, 11},
      {DisconnectError::TokenExpired, 23},
      {DisconnectError::UserDeleteAccount, 32},
      {DisconnectError::DatabaseOpenFailed, 34},
      {DisconnectError::ConnectionTimeout, 33},
  };
  for (const auto& [reason, value] : reasons) {
    EXPECT_EQ(to_c(ConnectionStatus::disconnected(reason)), value) << DisconnectError(reason);
  }
  // Nothing was taken since the start of the test, so this one check covers the four states and
  // the whole table of reasons.
  EXPECT_TRUE(log.take().empty());
  // A reason without a number falls back to 0, the same value as idle. The host cannot tell the
  // two apart by the number, so the log record checked next is what makes the case visible.
  EXPECT_EQ(to_c(ConnectionStatus::disconnected(DisconnectError::NotSupportedYet)), 0);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].text, "Unprocessed disconnect error: NotSupportedYet");
}

TEST(CNumbers, SentStatusesAndFlagsAlwaysGiveAValidValue) {
  // Numbers between two statuses are not rounded to the nearest: 39 gives SENT although 40 is
  // RECEIVED, and 41 gives READ. Zero and below give SENT, and 61 and 1000 give CANCELED.
  const std::pair<std::int32_t, SentStatus> statuses[] = {
      {10, SentStatus::SENDING},  {20, SentStatus::FAILED},    {30, SentStatus::SENT},
      {40, SentStatus::RECEIVED}, {50, SentStatus::READ},      {60, SentStatus::DESTROYED},
      {70, SentStatus::CANCELED}, {0, SentStatus::SENT},       {-5, SentStatus::SENT},
      {39, SentStatus::SENT},     {41, SentStatus::READ},      {59, SentStatus::READ},
      {61, SentStatus::CANCELED}, {1000, SentStatus::CANCELED}};
  for (const auto& [n, status] : statuses) EXPECT_EQ(to_sent_status(n), status) << n;
  // Unlisted flags also land on a valid one: -1 and 2 give Save, while 4 and 100 give Status. None
  // comes from an exact 0, so a stray number does not switch storing off.
  const std::pair<std::int32_t, MessageFlag> flags[] = {
      {0, MessageFlag::None},    {1, MessageFlag::Save},    {3, MessageFlag::Count},
      {16, MessageFlag::Status}, {2, MessageFlag::Save},    {-1, MessageFlag::Save},
      {4, MessageFlag::Status},  {100, MessageFlag::Status}};
  for (const auto& [n, flag] : flags) EXPECT_EQ(to_message_flag(n), flag) << n;
}

// Message records converted through a running engine's registry.
class MessageRecords : public ::testing::Test {
 public:
  // Fills in a record that converts without error; tests then change what they are about. The
  // casts are needed because the C fields are plain `char*`. Literals are read-only, so a
  // conversion may read these texts but must not write to them.
  MessageRecords() {
    record_.conv_type = 1;
    record_.target_id = const_cast<char*>("peer");
    record_.object_name = const_cast<char*>("VL:TxtMsg");
    record_.content = const_cast<char*>(R"({"content":"hello"})");
    record_.direction = 1;
    record_.sent_status = 30;
  }
  // The shutdown runs in the destructor body, before any member is destroyed, so the engine has
  // ended while its directory still exists.
  ~MessageRecords() override { EXPECT_TRUE(engine_.shutdown().has_value()); }

  // Reads `record_` as it stands at the call, so changes made after one conversion count for the
  // next. `array_mode` decides what happens to an object name the registry does not know: an error
  // when false, a kept raw content when true.
  CResult<MessageBox> convert(bool array_mode = false) {
    return to_engine(record_, engine_, array_mode);
  }

  // Declared before the engine on purpose: members are destroyed in reverse order, so the
  // directory outlives the engine that uses it.
  test::TempDir dir_;
  EngineSync engine_ = test::make_handle(dir_, "c-convert-records");
  // Value-initialised, so each field the constructor leaves alone is zero or null and stands for
  // "not given".
  VlimMessageBox record_{};
};

TEST_F(MessageRecords, FieldsAreCarriedByTheirRules) {
  // A host's own kind keeps the search text it is given.
  MessageType note;
  note.object_name = "App:Note";
  note.flag = MessageFlag::Count;
  // Queued: the conversion's look-up waits for it.
  engine_.register_message_type(note);
  // The name must match the type registered above; otherwise this single conversion would be
  // refused as not registered.
  record_.object_name = const_cast<char*>("App:Note");
  // The first byte is 3, whose bit 0 is set, so the message counts as read; the next test gives 2
  // to show the opposite. The record keeps just a pointer to this local, which has to live until
  // `convert()` is done.
  VlimReceivedStatus status{3, 0, 1, 0, 2};
  record_.received_status = &status;
  record_.direction = 0;
  record_.message_id = 42;
  // 45 is no status of its own and lies between 40 and 50, so it comes out as READ.
  record_.sent_status = 45;
  record_.received_time = 7;
  record_.sent_time = 8;
  // The byte 0xFF cannot occur in UTF-8. The conversion replaces it with U+FFFD, the bytes EF BF
  // BD expected below, and does not fail the message.
  record_.sender_id = const_cast<char*>("me\xff");
  record_.searchable_words = const_cast<char*>("hello world");
  record_.extra = const_cast<char*>("x");
  // The expansion is a map from text to text: "t" is kept, and "n" is dropped because its value is
  // a number. Such an entry does not fail the conversion, unlike text that is not JSON.
  record_.ext_content = const_cast<char*>(R"({"n":1,"t":"v"})");
  record_.is_offline = 1;
  record_.expansion_supported = 1;
  // An unknown conversation type keeps its number inside `not_supported_yet(99)`, so it is not
  // lost or turned into another type.
  record_.conv_type = 99;
  const auto message = convert();
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->conv_type, ConversationType::not_supported_yet(99));
  EXPECT_EQ(message->target_id, "peer");
  // The host left `channel_id` null, which for this field reads as an empty text, whereas the null
  // push settings checked at the end read as absent.
  EXPECT_EQ(message->channel_id, "");
  EXPECT_EQ(message->message_id, 42);
  EXPECT_EQ(message->direction, MessageDirection::Receive);
  EXPECT_EQ(message->sender_id, "me\xef\xbf\xbd");
  EXPECT_EQ(message->sent_status, SentStatus::READ);
  EXPECT_EQ(message->received_time, 7);
  EXPECT_EQ(message->sent_time, 8);
  EXPECT_EQ(message->object_name, "App:Note");
  EXPECT_EQ(message->extra, "x");
  EXPECT_TRUE(message->is_mark_unread_count);  // a Count content
  EXPECT_TRUE(message->received_status.is_read);
  EXPECT_FALSE(message->received_status.is_listened);
  EXPECT_TRUE(message->received_status.is_download);
  EXPECT_TRUE(message->received_status.is_multiple_received);
  EXPECT_TRUE(message->is_offline);
  EXPECT_TRUE(message->is_ext_supported);
  EXPECT_EQ(message->ext_content, (TextMap{{"t", "v"}}));
  EXPECT_EQ(message->content.get_searchable_words(), "hello world");
  EXPECT_FALSE(message->push_config.has_value());
}

TEST_F(MessageRecords, ReceivedStatusReadsOnlyBitZeroOfItsFirstByte) {
  // 2 is not zero but its bit 0 is clear, so a plain "non-zero means true" reading of this byte
  // would wrongly mark the message as read.
  VlimReceivedStatus status{2, 0, 0, 0, 0};
  record_.received_status = &status;
  const auto message = convert();
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->received_status.is_read);
}

TEST_F(MessageRecords, AnUnregisteredNameIsRefusedAloneAndKeptInAnArray) {
  auto& log = test::DevLogRecorder::install();
  record_.object_name = const_cast<char*>("App:Custom");
  record_.content = const_cast<char*>(R"({"any":[1,2]})");
  record_.searchable_words = const_cast<char*>("words");
  // Converted alone, the unknown name gives 34021 and one log record. That record is taken before
  // the array case, whose own check then proves that keeping the message logs nothing.
  const auto single = convert(false);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), 34021);
  auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text.rfind("Error: MessageNotRegistered, ", 0), 0u);

  // In an array the message survives with its JSON held as it was and the flag Save. The host's
  // search text "words" is dropped here, although a registered host kind keeps the text it is
  // given.
  const auto in_array = convert(true);
  ASSERT_TRUE(in_array.has_value());
  EXPECT_EQ(in_array->content.msg_type().object_name, "App:Custom");
  EXPECT_EQ(in_array->content.msg_type().flag, MessageFlag::Save);
  EXPECT_EQ(in_array->content.content().encode().value_or(""), R"({"any":[1,2]})");
  EXPECT_EQ(in_array->content.get_searchable_words(), "");
  EXPECT_FALSE(in_array->is_mark_unread_count);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(MessageRecords, FailuresAndTheirCodes) {
  auto& log = test::DevLogRecorder::install();
  struct Case {
    const char* what;
    // The function gets the fixture by its base type. That compiles because the fixture's members
    // are public; protected ones could not be reached through a `MessageRecords&` from a test's
    // derived class.
    void (*spoil)(MessageRecords&);
    std::int32_t code;
    bool logged;
  };
  const Case cases[] = {
      {"null target", [](MessageRecords& t) { t.record_.target_id = nullptr; }, 34210, true},
      {"null object name", [](MessageRecords& t) { t.record_.object_name = nullptr; }, 34271, true},
      {"expansion not JSON",
       [](MessageRecords& t) { t.record_.ext_content = const_cast<char*>("{not json"); }, 31610,
       false},
  };
  // The unspoiled record is put back before each case. A shallow copy is enough, since the cases
  // swap pointers and do not change the texts behind them.
  const VlimMessageBox valid = record_;
  for (const auto& c : cases) {
    record_ = valid;
    c.spoil(*this);
    const auto message = convert();
    ASSERT_FALSE(message.has_value()) << c.what;
    EXPECT_EQ(message.error(), c.code) << c.what;
    // Both null fields are logged, the bad expansion is not: its 31610 reaches the caller in the
    // result alone.
    EXPECT_EQ(log.take().size(), c.logged ? 1u : 0u) << c.what;
  }
}

// The look-up is a blocking call on the engine's job queue: from a host
// thread it waits for the jobs before it; on the engine's own threads it is
// refused at once, so a record converted in a callback on the job thread
// fails with 99999 instead of waiting for itself.
TEST_F(MessageRecords, TheLookUpIsRefusedOnTheEnginesJobThread) {
  auto& log = test::DevLogRecorder::install();
  // The same record is converted first from the test's thread, so the failure that follows can
  // come only from the thread and not from the record.
  const auto on_host_thread = convert();
  ASSERT_TRUE(on_host_thread.has_value()) << on_host_thread.error();
  EXPECT_EQ(on_host_thread->content.msg_type().object_name, "VL:TxtMsg");

  (void)log.take();
  // Carries the code out of the job to this thread. Log records of the first conversion are
  // dropped just above, so that the search below sees what came after it.
  auto [tx, rx] = make_one_shot<std::int32_t>();
  // Capturing `this` is sound because the test waits for the code below before it goes on, so the
  // fixture is alive while the job converts. The sender is moved in, and the lambda is mutable so
  // that the job can use it.
  engine_.post([this, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
    const auto on_job_thread = convert();
    (void)tx.send(on_job_thread.has_value() ? 0 : on_job_thread.error());
    co_return;
  });
  const auto code = rx.receive_blocking();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 99999);
  // Looks for one matching record and does not count them, so other lines the engine may log
  // meanwhile do not matter.
  bool recorded = false;
  for (const auto& record : log.take()) {
    recorded = recorded || record.text.rfind("Error: NotSupportedYet, ", 0) == 0;
  }
  EXPECT_TRUE(recorded);
}

// Engine to host and back: the record the host gets holds what the engine
// had, by the rules of each field.
TEST_F(MessageRecords, RoundTripThroughTheEngine) {
  // The push record points at the two platform records, and the message record at the push record.
  // All three are locals and must stay in place until `convert()` has returned. Fields not set
  // here stay null and test the defaults.
  VlimIosConfig ios{};
  ios.category = const_cast<char*>("cat");
  VlimAndroidConfig android{};
  android.hw_channel_id = const_cast<char*>("hw-channel");
  VlimPushConfig push{};
  push.push_title = const_cast<char*>("title");
  push.force_show_detail_content = 1;
  push.ios_config = &ios;
  push.android_config = &android;
  record_.push_config = &push;
  record_.channel_id = const_cast<char*>("ch");
  record_.message_uid = const_cast<char*>("uid-1");
  record_.ext_content = const_cast<char*>(R"({"k":"v"})");
  record_.direction = 2;
  // Distinct times: a swap on either way shows.
  record_.received_time = 1'700'000'000'123;
  record_.sent_time = 1'700'000'000'456;
  auto message = convert();
  ASSERT_TRUE(message.has_value());
  // These references reach into `message`, so they are used up before the message is moved away
  // below.
  const PushConfig& engine_push = *message->push_config;
  // Two null fields with different meanings: a missing interruption level gets the default
  // "active", while a missing thread id stays unset.
  EXPECT_EQ(*engine_push.ios_config.get()->interruption_level, "active");
  EXPECT_EQ(engine_push.ios_config.get()->thread_id, std::nullopt);
  const AndroidConfig& engine_android = *engine_push.android_config.get();
  // One vendor field is enough to create that vendor's settings, and its other fields stay unset.
  // A vendor with no field given, such as `mi_config` here, gets no settings at all.
  ASSERT_TRUE(engine_android.hw_config.has_value());
  EXPECT_EQ(engine_android.hw_config->hw_channel_id, "hw-channel");
  EXPECT_EQ(engine_android.hw_config->hw_importance, std::nullopt);
  EXPECT_FALSE(engine_android.mi_config.has_value());
  EXPECT_FALSE(engine_android.fcm_config.has_value());
  EXPECT_EQ(engine_android.notification_id, "");
  EXPECT_FALSE(engine_push.harmony_config.is_set());

  VlimMessageBox back{};
  // The message is moved in and given up; `back` is then a record of its own that has to be
  // released. `record_` must not be, since it points at literals and locals.
  to_c(std::move(*message), back);
  EXPECT_EQ(back.conv_type, 1);
  EXPECT_STREQ(back.target_id, "peer");
  EXPECT_STREQ(back.channel_id, "ch");
  EXPECT_EQ(back.direction, 2);
  EXPECT_EQ(back.received_time, 1'700'000'000'123);
  EXPECT_EQ(back.sent_time, 1'700'000'000'456);
  EXPECT_EQ(back.sent_status, 30);
  EXPECT_STREQ(back.object_name, "VL:TxtMsg");
  // Searched and not compared whole, so the test does not depend on how the content is written out
  // as JSON.
  EXPECT_NE(std::string(back.content).find("hello"), std::string::npos);
  EXPECT_EQ(back.searchable_words, nullptr);
  EXPECT_STREQ(back.message_uid, "uid-1");
  EXPECT_STREQ(back.ext_content, R"({"k":"v"})");
  // Present although the host passed no received status, whereas the two receipt records stay null
  // when the message has no receipt.
  ASSERT_NE(back.received_status, nullptr);
  EXPECT_EQ(back.read_receipt_info, nullptr);
  EXPECT_EQ(back.read_receipt_info_v2, nullptr);
  ASSERT_NE(back.push_config, nullptr);
  EXPECT_STREQ(back.push_config->push_title, "title");
  EXPECT_STREQ(back.push_config->push_content, "");
  EXPECT_EQ(back.push_config->force_show_detail_content, 1);
  EXPECT_STREQ(back.push_config->ios_config->category, "cat");
  // The thread id was unset inside settings that exist, so the host reads an empty text. For
  // settings that do not exist the platform record is still there but its fields are null, as the
  // harmony checks below show.
  EXPECT_STREQ(back.push_config->ios_config->thread_id, "");
  EXPECT_STREQ(back.push_config->ios_config->interruption_level, "active");
  EXPECT_STREQ(back.push_config->android_config->hw_channel_id, "hw-channel");
  EXPECT_STREQ(back.push_config->android_config->mi_channel_id, "");
  ASSERT_NE(back.push_config->harmony_config, nullptr);
  EXPECT_EQ(back.push_config->harmony_config->image_url, nullptr);
  release_c(back);
}

TEST(CMessageToHost, PushSettingsOnlyWhenPresentAndAllThreePlatformRecords) {
  MessageBox plain =
      MessageBox::new_(ConversationType::Group, "g", "", MessageBox::default_content());
  VlimMessageBox record{};
  to_c(std::move(plain), record);
  EXPECT_EQ(record.push_config, nullptr);
  // The content's object name when the message has none of its own.
  EXPECT_STREQ(record.object_name, "default");
  EXPECT_EQ(record.conv_type, 3);
  release_c(record);

  MessageBox pushed =
      MessageBox::new_(ConversationType::Private, "p", "", MessageBox::default_content());
  // Push settings with one platform filled in. The host still gets all three platform records and
  // can follow those pointers without a check once `push_config` is not null.
  pushed.object_name = "";
  PushConfig push;
  AndroidConfig android;
  android.fcm_config.emplace();
  android.fcm_config->fcm_channel_id = "fcm";
  push.android_config.set(android);
  pushed.push_config = push;
  ReadReceiptInfoV2 receipt;
  // The user count the host sees comes from the size of this map, while `read_count` and
  // `total_count` are carried as given: two users, 2 read, 9 in total.
  receipt.respond_user_map = {{"u1", 5}, {"u2", 6}};
  receipt.read_count = 2;
  receipt.total_count = 9;
  pushed.read_receipt_info_v2 = receipt;
  ReadReceiptInfo asked;
  asked.is_read_receipt_message = true;
  asked.has_respond = true;
  asked.respond_user_map = {{"amy", 11}, {"bob", 12}};
  pushed.read_receipt_info = asked;
  // The length is passed because a plain literal would end at the NUL and leave just "a"; with it
  // the text has three bytes. The host gets an empty text, not a cut-off "a".
  pushed.extra = std::string("a\0b", 3);
  VlimMessageBox with_push{};
  to_c(std::move(pushed), with_push);
  ASSERT_NE(with_push.push_config, nullptr);
  EXPECT_STREQ(with_push.push_config->android_config->fcm_channel_id, "fcm");
  // Android settings exist, so a vendor without values reads as empty text; the iOS settings were
  // not set, so their fields are null.
  EXPECT_STREQ(with_push.push_config->android_config->hw_channel_id, "");
  EXPECT_EQ(with_push.push_config->ios_config->thread_id, nullptr);
  EXPECT_EQ(with_push.push_config->ios_config->interruption_level, nullptr);
  EXPECT_EQ(with_push.push_config->harmony_config->category, nullptr);
  ASSERT_NE(with_push.read_receipt_info_v2, nullptr);
  EXPECT_EQ(with_push.read_receipt_info_v2->user_count, 2);
  EXPECT_EQ(with_push.read_receipt_info_v2->read_count, 2);
  EXPECT_EQ(with_push.read_receipt_info_v2->total_count, 9);
  // The readers of the first receipt version, released with the record.
  ASSERT_NE(with_push.read_receipt_info, nullptr);
  EXPECT_EQ(with_push.read_receipt_info->is_receipt_request_message, 1);
  EXPECT_EQ(with_push.read_receipt_info->has_respond, 1);
  ASSERT_EQ(with_push.read_receipt_info->user_count, 2);
  // A set makes the comparison independent of the order in which the map's users were written. The
  // ids are copied into strings, so they no longer depend on the record.
  std::set<std::pair<std::string, std::int64_t>> readers;
  for (int i = 0; i < 2; ++i) {
    const VlimReadReceiptUserInfo& user = with_push.read_receipt_info->user_list[i];
    readers.emplace(user.user_id, user.read_time);
  }
  EXPECT_EQ(readers, (std::set<std::pair<std::string, std::int64_t>>{{"amy", 11}, {"bob", 12}}));
  EXPECT_STREQ(with_push.extra, "");  // a text with a NUL cannot be one C string
  release_c(with_push);
}

TEST(CInsertLog, NumbersOutOfRangeAreRefused) {
  test::DevLogRecorder::install();
  // Two nulls read differently: a null content becomes an empty text, and a null location stays
  // unset.
  VlimInsertLogInfo info{1, 2, 3, const_cast<char*>("tag"), nullptr, 77, nullptr};
  const auto ok = to_engine(info);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->log_type, 1);
  EXPECT_EQ(ok->source, logging::LogSource::Parllib);
  EXPECT_EQ(ok->level, 3);
  EXPECT_EQ(ok->tag, "tag");
  EXPECT_EQ(ok->content, "");
  EXPECT_EQ(ok->trace_id, 77);
  EXPECT_EQ(ok->location, std::nullopt);
  struct Case {
    std::int32_t log_type, source, level;
  };
  // Wrong numbers are refused and not mapped to a neighbour as sent statuses are. The rows try
  // level 0 and 7, source -1 and 9, and log type -1 and 256; a 256 cut to one byte would turn into
  // 0, so the range has to be checked on the full number.
  for (const Case c : {Case{0, 0, 7}, Case{0, 9, 1}, Case{0, -1, 1}, Case{0, 0, 0}, Case{256, 0, 1},
                       Case{-1, 0, 1}}) {
    const VlimInsertLogInfo bad{c.log_type, c.source, c.level, nullptr, nullptr, 0, nullptr};
    const auto refused = to_engine(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), 34225);
  }
}

TEST(CHostRecords, SmallRecordsReadNullAsEmpty) {
  // 13 has no conversation type, so the number is kept as unsupported, and the null target id
  // becomes an empty text without an error.
  const VlimConversationIdentifier id{13, nullptr, const_cast<char*>("c")};
  EXPECT_EQ(to_engine(id),
            ConversationIdentifier::new_(ConversationType::not_supported_yet(13), "", "c"));
  const VlimMessageType type{const_cast<char*>("App:X"), 2, 1};
  const MessageType engine_type = to_engine(type);
  EXPECT_EQ(engine_type.flag, MessageFlag::Save);
  EXPECT_TRUE(engine_type.is_media_msg);
  EXPECT_FALSE(engine_type.is_cmd_msg);
  const VlimChatroomKvInfo kv{const_cast<char*>("k"), nullptr};
  EXPECT_EQ(to_engine(kv), (ChatroomKvInfo{"k", "", false, false}));
  const VlimPushTokenInfo token{nullptr, const_cast<char*>("t")};
  EXPECT_EQ(to_engine(token), (push_token_agent::PushTokenInfo{"", "t"}));
  // A null among the ids keeps its place as an empty text, so the engine's list has as many
  // entries as the count says.
  char* ids[] = {const_cast<char*>("u1"), nullptr};
  const VlimSendMessageOption option{1, ids, 2, 1};
  const SendMessageOption engine_option = to_engine(option);
  EXPECT_EQ(engine_option.user_id_vec, (std::vector<std::string>{"u1", ""}));
  EXPECT_TRUE(engine_option.voip_flag);
  EXPECT_FALSE(engine_option.middle_flag);
  EXPECT_TRUE(engine_option.option_flag);
  // The count decides, not the pointer: with 0 the list is empty even though `ids` is a valid
  // array.
  const VlimSendMessageOption no_ids{0, ids, 0, 0};
  EXPECT_TRUE(to_engine(no_ids).user_id_vec.empty());
}

TEST(CEngineRecords, OptionalValuesBecomeBoxesOrNull) {
  ConversationStatusChangeItem item;
  item.conv_type = ConversationType::Group;
  item.target_id = "g";
  item.is_pinned = true;
  // A level of -1 is a real value, so no number could stand for "not set". That is why the host
  // gets a pointer to the value, or null.
  item.mute_level = PushNotificationMuteLevel::from_i32(-1);
  VlimConversationStatusChangeItem out{};
  to_c(std::move(item), out);
  EXPECT_STREQ(out.target_id, "g");
  EXPECT_EQ(out.channel_id, nullptr);
  // The update time is a plain number and reads 0 when it was not set, so unlike the boxed fields
  // it cannot show the difference between unset and zero.
  EXPECT_EQ(out.update_time, 0);
  EXPECT_EQ(out.change_time, nullptr);
  ASSERT_NE(out.is_top, nullptr);
  EXPECT_EQ(*out.is_top, 1);
  ASSERT_NE(out.mute_level, nullptr);
  EXPECT_EQ(*out.mute_level, -1);
  // Releases the boxed values together with the texts, so pointers read from the record are not
  // valid after this.
  release_c(out);
}

TEST(CEngineRecords, PublicServiceMenusAtEveryDepth) {
  PublicServiceInfo info;
  info.id = "ps";
  info.follow = true;
  // Children are held by value and copied on assignment, so the menu is built from the bottom up:
  // a change to `leaf` after it was put into `middle` would not reach the tree.
  PublicServiceMenuItem leaf;
  leaf.id = "leaf";
  leaf.type = *PublicServiceMenuItemType::from_number(2);
  PublicServiceMenuItem middle;
  middle.id = "middle";
  middle.children = {leaf, leaf};
  PublicServiceMenuItem top;
  top.id = "top";
  top.children = {middle};
  info.menu = {top};
  VlimPublicServiceInfo out{};
  to_c(std::move(info), out);
  EXPECT_STREQ(out.target_id, "ps");
  EXPECT_EQ(out.follow, 1);
  // Counts are asserted before each index, because a wrong count would make the next line read
  // outside an array.
  ASSERT_EQ(out.menu_count, 1);
  ASSERT_EQ(out.menu[0].child_count, 1);
  ASSERT_EQ(out.menu[0].children[0].child_count, 2);
  EXPECT_STREQ(out.menu[0].children[0].children[1].id, "leaf");
  EXPECT_EQ(out.menu[0].children[0].children[1].type, 2);
  // An item without children has a null pointer, not an empty array; a host should go by
  // `child_count`.
  EXPECT_EQ(out.menu[0].children[0].children[1].children, nullptr);
  // One call on the outer record covers the whole tree; the nested items are not released one by
  // one.
  release_c(out);
}

TEST(CEngineRecords, ConversationsEventsAndSettings) {
  Conversation conversation =
      Conversation::new_with_conv_identifier(ConversationType::Private, "p", "");
  conversation.conversation_title = "not carried";
  conversation.mute_level = *PushNotificationMuteLevel::from_i32(5);
  // The numbers differ from one another so that two swapped fields would show. This one reaches
  // the host as `matched_message_count`.
  conversation.query_extra = 4;
  conversation.latest_msg_id = 9;
  conversation.unread_count = 7;
  conversation.mention_count = 3;
  conversation.latest_received_time = 21;
  conversation.latest_sent_time = 22;
  VlimConversation c{};
  to_c(std::move(conversation), c);
  EXPECT_EQ(c.unread_count, 7);
  EXPECT_EQ(c.mention_count, 3);
  EXPECT_EQ(c.received_time, 21);
  EXPECT_EQ(c.sent_time, 22);
  EXPECT_EQ(c.mute_level, 5);
  EXPECT_EQ(c.matched_message_count, 4);
  EXPECT_EQ(c.latest_message_id, 9);
  EXPECT_STREQ(c.draft, "");
  release_c(c);

  ChatroomMemberBannedInfo banned;
  banned.room_id = "room";
  banned.user_id_vec = {"a", "b"};
  // Built straight from the number, and the same 7 comes out on the host's side.
  banned.event_type = ChatroomMemberBannedEventType{7};
  VlimChatroomMemberBannedInfo b{};
  to_c(std::move(banned), b);
  EXPECT_EQ(b.event_type, 7);
  ASSERT_EQ(b.user_count, 2);
  EXPECT_STREQ(b.user_ids[1], "b");
  release_c(b);

  ChatroomInfo room;
  room.room_id = "room";
  // The flag becomes a number for the host: ascending gives order 1.
  room.ascending = true;
  room.members = {{"m1", 11}};
  VlimChatroomInfo r{};
  to_c(std::move(room), r);
  EXPECT_EQ(r.order, 1);
  ASSERT_EQ(r.member_count, 1);
  EXPECT_EQ(r.members[0].join_time, 11);
  release_c(r);

  logging::LogInfo log;
  log.source = logging::LogSource::Zephon;
  log.level = 2;
  log.log_type = 1;
  VlimLogInfo l{};
  to_c(std::move(log), l);
  EXPECT_EQ(l.source, 6);
  EXPECT_EQ(l.level, 2);
  // A location that was not set goes out as empty text. Coming in, a null location stays unset, so
  // the two directions do not mirror each other here.
  EXPECT_STREQ(l.location, "");
  release_c(l);

  RecallNotificationMessage notice;
  notice.operator_id = "op";
  notice.is_deleted = true;
  VlimRecallNotificationMessage n{};
  // Passed without `std::move`, unlike the values above, so the caller does not give the notice
  // up. The filled record is still its own and is released like the others.
  to_c(notice, n);
  EXPECT_STREQ(n.base_info, "");
  EXPECT_EQ(n.is_delete, 1);
  EXPECT_EQ(n.admin, 0);
  release_c(n);
}

}  // namespace
}  // namespace vlim::ffi
