// What the README and the header tell a host about the files its engine
// writes, as a run shows it: the store encrypted when asked for, its key
// written nowhere, the log database beside it plain.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sql/connection.h"
#include "tests/c_api/c_message_calls.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::test::c_guide {
namespace {

namespace fs = std::filesystem;

// The key of the fixture user's encrypted store, computed outside this
// project (`printf 'fixtureappkey001test-user' | md5sum`).
constexpr std::string_view kStoreKey = "eb6ba39cf232526f76c6c8d7d0782181";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The member `key` of a content JSON; "" when it has none.
std::string member_of(const char* content, const char* key) {
  const auto json = nlohmann::json::parse(content != nullptr ? content : "", nullptr, false);
  return json.is_object() && json.contains(key) && json[key].is_string()
             ? json[key].get<std::string>()
             : "";
}

// What one send's callbacks heard.
struct Sent {
  std::mutex mutex;
  std::int64_t id = 0;
  std::string saved;
  std::int32_t code = -1;
  std::string result;
  std::atomic<bool> done{false};
};
Sent& sent_of(void* c) {
  return *static_cast<Sent*>(c);
}
void on_saved(void* c, const VlimMessageBox* m) {
  std::lock_guard lock(sent_of(c).mutex);
  sent_of(c).id = m->message_id;
  sent_of(c).saved = member_of(m->content, "localPath");
}
void on_result(void* c, std::int32_t code, const VlimMessageBox* m) {
  {
    std::lock_guard lock(sent_of(c).mutex);
    sent_of(c).code = code;
    if (m != nullptr) {
      sent_of(c).result = member_of(m->content, "localPath");
    }
  }
  sent_of(c).done = true;
}
void on_code(void* c, std::int32_t code) {
  recorder_of(c).add(c, code, "");
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CGuide : public CMessageCalls {
 protected:
  // Sends a text and disconnects, the engine kept.
  void normal_run(VlimEngine* engine, const std::string& text) {
    CMessageRecord message;
    message.content = nlohmann::json{{"content", text}}.dump();
    auto& sent = outliving<Sent>();
    vlim_engine_send_message(engine, message.get(), nullptr, &sent, on_result, on_saved);
    ASSERT_TRUE(testing::wait_until([&] { return sent.done.load(); }));
    EXPECT_EQ(sent.code, 0);
    auto& disconnected = outliving<CCallRecorder>();
    vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, &disconnected, on_code);
    ASSERT_TRUE(disconnected.wait_for(1));
    EXPECT_EQ(disconnected.calls().at(0).code, 0);
  }

  DevLogRecorder& log = DevLogRecorder::install();
};

// An encrypted store: "storage.db" with no plain SQLite header, opened by
// the key made from the app key and the user id; after a run the key's
// text is in no file the engine wrote, no developer record and no
// structured record. The log database is plain and holds the text sent.
TEST_F(CGuide, AnEncryptedStoresKeyIsWrittenNowhere) {
  VlimEngine* engine = connected("c-store", true);
  LogListenerRecords records(engine->sync.context()->logger);
  normal_run(engine, "guide text at rest");
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);

  const fs::path app = dir.path() / "c-store" / "Velaro" / kFixtureAppKey;
  const fs::path store = app / kFixtureUser / "storage.db";
  EXPECT_FALSE(fs::exists(app / kFixtureUser / "storage"));
  EXPECT_NE(read_file(store).substr(0, 16), kSqliteHeader);
  common::sql::OpenOptions options;
  options.key = std::string(kStoreKey);
  auto opened = common::sql::Connection::open(store.string(), options);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened
                ->query_one<std::int64_t>(
                    "SELECT count(*) FROM vlt_message WHERE content LIKE '%guide text%'")
                .value_or(0),
            1);

  std::vector<std::string> texts;
  for (const auto& file : files_in(dir.path())) texts.push_back(read_file(file));
  for (const auto& record : log.take()) texts.push_back(record.text);
  for (const auto& record : records.kept()) texts.push_back(record.tag + " " + record.content);
  for (const auto& key : {std::string(kStoreKey), upper(kStoreKey)}) {
    for (const auto& text : texts) EXPECT_EQ(text.find(key), std::string::npos) << text;
  }

  // One log database per app key in a process: that of the app key's
  // first engine, here the fixture's own.
  std::vector<std::string> log_dbs;
  for (const auto& file : files_in(dir.path())) {
    if (file.ends_with("/Velaro/" + std::string(kFixtureAppKey) + "/vl-log.db")) {
      log_dbs.push_back(file);
    }
  }
  ASSERT_EQ(log_dbs.size(), 1u);
  const std::string& log_db = log_dbs[0];
  EXPECT_EQ(read_file(log_db).substr(0, 16), kSqliteHeader);
  auto plain = common::sql::Connection::open(log_db);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(testing::wait_until([&] {
    return plain
               ->query_one<std::int64_t>(
                   "SELECT count(*) FROM vllog WHERE tag = 'P-sending_message-S' AND content "
                   "LIKE '%guide text at rest%'")
               .value_or(0) > 0;
  }));
}

}  // namespace
}  // namespace vlim::test::c_guide
