/*
 * Checks the key/value store kept in global.kv: login caches, an index of user ids, and report
 * caches. A login is identified by the MD5 of its app key and token, and its cached values sit
 * under keys that begin with this fingerprint. Setting the app key and token in memory selects the
 * fingerprint that later login cache calls work on; separate calls then write the login to disk.
 * The index and the report caches lie outside that prefix and so outlast a change of account.
 * Stores opened on one folder share a client, but each keeps its own current fingerprint.
 */
#include "engine/src/store/global_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using test::read_file;

using testing::Runtime;
namespace fs = std::filesystem;

GlobalStore open_store(const fs::path& folder) {
  auto store = GlobalStore::try_new(folder);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

TEST(GlobalStore, FingerprintsAndScopedKeys) {
  // MD5 of the two texts joined, in lower-case hex.
  EXPECT_EQ(GlobalStore::gen_md5("", ""), "d41d8cd98f00b204e9800998ecf8427e");
  // The texts are joined without a separator, so "ab" with "c" and "a" with "bc" both give the MD5
  // of "abc".
  EXPECT_EQ(GlobalStore::gen_md5("ab", "c"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GlobalStore::gen_md5("a", "bc"), GlobalStore::gen_md5("ab", "c"));
  EXPECT_EQ(GlobalStore::gen_md5_key("900150983cd24fb0d6963f7d28e17f72", "login_cache.user_id"),
            "900150983cd24fb0d6963f7d28e17f72.login_cache.user_id");
}

TEST(GlobalStore, IsEqualsAccount) {
  Runtime rt(1);
  test::TempDir dir;
  auto store = open_store(dir.path());
  EXPECT_TRUE(rt.run(store.is_equals_account())) << "nothing connected yet";
  // Each such call makes the current fingerprint the last one before it sets the new one. The
  // first call has no earlier login to differ from, so the account counts as equal; the call with
  // token-2 leaves token-1's fingerprint as the last, and the two differ.
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-1"));
  EXPECT_TRUE(rt.run(store.is_equals_account())) << "first connect of the process";
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-1"));
  EXPECT_TRUE(rt.run(store.is_equals_account())) << "same account again";
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-2"));
  EXPECT_FALSE(rt.run(store.is_equals_account())) << "another token";
  EXPECT_EQ(rt.run(store.get_last_cache_md5()), GlobalStore::gen_md5("app", "token-1"));
  EXPECT_EQ(rt.run(store.get_current_cache_md5()), GlobalStore::gen_md5("app", "token-2"));
  EXPECT_TRUE(rt.run(store.remove_current_cache()).has_value());
  EXPECT_TRUE(rt.run(store.is_equals_account())) << "removal forgets the last account";
}

TEST(GlobalStore, AccountSwitchRemovesThePreviousLoginCacheOnly) {
  Runtime rt(1);
  test::TempDir dir;
  auto store = open_store(dir.path());
  EXPECT_EQ(rt.run(store.get_login_cache_user_id()), std::nullopt);

  // First account: connect, store its caches, index it.
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-1"));
  ASSERT_TRUE(rt.run(store.set_login_cache_app_key_and_token_to_disk("app", "token-1")));
  ASSERT_TRUE(rt.run(store.set_login_cache_navi_data(R"({"navi":1})", 1234)));
  ASSERT_TRUE(rt.run(store.set_login_cache_user_id("user-1")));
  // Only the user id is passed; the app key in the resulting key, "index.app.user-1", comes from
  // the login set above. The value stored is the login's fingerprint.
  ASSERT_TRUE(rt.run(store.update_user_id_index("user-1")));
  // Kept under the app key and device rather than the fingerprint, which is why it can still be
  // read after the switch below.
  ASSERT_TRUE(rt.run(store.set_report_cache_push_token("app", "dev", R"([{"t":"x"}])")));
  ASSERT_TRUE(rt.run(store.set_report_cache_push_token_result("app", "dev", true)));
  rt.run(store.set_report_active_info_cache_timestamp(99));
  EXPECT_EQ(rt.run(store.get_login_cache_user_id()), "user-1");
  EXPECT_EQ(rt.run(store.get_login_cache_navi_data()), R"({"navi":1})");
  EXPECT_EQ(rt.run(store.get_login_cache_navi_timestamp()), 1234);

  const std::string first = GlobalStore::gen_md5("app", "token-1");
  const std::string file = read_file(dir.path() / "global.kv");
  // A text value is itself encoded as JSON before it goes into the JSON file, so its own quotes
  // appear escaped there.
  EXPECT_NE(file.find("\"index.app.user-1\":\"\\\"" + first + "\\\"\""), std::string::npos);
  EXPECT_NE(file.find(first + ".login_cache.app_key"), std::string::npos);
  EXPECT_EQ(file.find("token-1"), std::string::npos) << "the login token is never stored";
  EXPECT_EQ(file.find("login_cache.token"), std::string::npos);

  // An older file may still hold the token and the delta key: both go too.
  auto shared = kv_client_map().clients.at(KvClientMap::key_of(dir.path()));
  // Written through the shared client directly, since the store's own login calls put no token
  // into the file.
  ASSERT_TRUE(shared->try_write().value()->set_text(first + ".login_cache.token", "token-1"));
  ASSERT_TRUE(shared->try_write().value()->set_int(first + ".login_cache.delta_time", 5));

  // Second account.
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-2"));
  ASSERT_TRUE(rt.run(store.set_login_cache_app_key_and_token_to_disk("app", "token-2")));
  ASSERT_TRUE(rt.run(store.set_login_cache_user_id("user-2")));
  ASSERT_TRUE(rt.run(store.update_user_id_index("user-2")));

  const auto keys = shared->try_read().value()->keys();
  // The dot limits this to keys scoped to the first login. The index entry of user-1 stays,
  // although its value is that login's fingerprint.
  for (const auto& key : keys) EXPECT_FALSE(key.starts_with(first + ".")) << key;
  const std::string second = GlobalStore::gen_md5("app", "token-2");
  for (const auto& expected : {std::string("index.app.user-1"), std::string("index.app.user-2"),
                               second + ".login_cache.app_key", second + ".login_cache.user_id",
                               std::string("report_cache.active_info.timestamp")}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), expected), keys.end()) << expected;
  }
  EXPECT_EQ(rt.run(store.get_report_cache_push_token("app", "dev")), R"([{"t":"x"}])");
  EXPECT_EQ(rt.run(store.get_report_cache_push_token_result("app", "dev")), true);
  EXPECT_EQ(rt.run(store.get_report_active_info_cache_timestamp()), 99);
  // Changing the login in memory alone makes the accounts differ, as IsEqualsAccount shows. Here
  // the second login has also been stored, and after that the accounts count as equal again.
  EXPECT_TRUE(rt.run(store.is_equals_account()));
}

TEST(GlobalStore, NaviCacheOfANamedAccountIgnoresTheCurrentOne) {
  Runtime rt(1);
  test::TempDir dir;
  auto store = open_store(dir.path());
  const std::string a = GlobalStore::gen_md5("app", "token-a");
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-b"));
  // Written under a's fingerprint while b is current, so the reads that follow must find nothing.
  ASSERT_TRUE(rt.run(store.set_login_cache_navi_data_of(a, R"({"navi":"a"})", 77)));
  EXPECT_EQ(rt.run(store.get_login_cache_navi_data()), std::nullopt) << "nothing under b";
  EXPECT_EQ(rt.run(store.get_login_cache_navi_timestamp()), std::nullopt);
  // Selecting a in memory is enough to reach its cache: the fingerprint is computed from the app
  // key and token, with no disk login needed. Selecting another login in memory removes no cache
  // either.
  rt.run(store.set_login_cache_app_key_and_token_to_memory("app", "token-a"));
  EXPECT_EQ(rt.run(store.get_login_cache_navi_data()), R"({"navi":"a"})");
  EXPECT_EQ(rt.run(store.get_login_cache_navi_timestamp()), 77);
}

TEST(GlobalStore, EnginesOfOneFolderShareOneClient) {
  Runtime rt(1);
  test::TempDir dir;
  test::TempDir other;
  auto a = open_store(dir.path());
  // The same folder spelled differently: the path is brought to one form before the client is
  // looked up, so a and b meet in one client.
  auto b = open_store(dir.path() / "." / "");
  auto c = open_store(other.path());
  rt.run(a.set_report_active_info_cache_timestamp(7));
  // b was opened before a wrote, and sees the value without being reopened.
  EXPECT_EQ(rt.run(b.get_report_active_info_cache_timestamp()), 7);
  EXPECT_EQ(rt.run(c.get_report_active_info_cache_timestamp()), std::nullopt);
  // Fingerprints stay per engine.
  rt.run(a.set_login_cache_app_key_and_token_to_memory("app", "t"));
  EXPECT_EQ(rt.run(b.get_current_cache_md5()), "");
}

TEST(GlobalStore, OpeningFailsWhereNoFolderCanBeMadeAndIsRetried) {
  auto& log = test::DevLogRecorder::install();
  test::TempDir dir;
  const fs::path blocked = dir.path() / "blocked";
  // A regular file at the folder's path, so the folder cannot be created.
  std::ofstream(blocked) << "x";
  auto store = GlobalStore::try_new(blocked);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), EngineError::KvStoreOpenFailed);
  bool named = false;
  // Looks for the message among all the records, as others may have been logged since the recorder
  // was installed.
  for (const auto& r : log.take()) {
    named |= r.text == "failed to create global.kv! path: \"" + blocked.string() + "\"";
  }
  EXPECT_TRUE(named);

  fs::remove(blocked);
  // A failed open leaves nothing behind in the process that would make a later open of the same
  // folder fail.
  EXPECT_TRUE(GlobalStore::try_new(blocked).has_value());
}

TEST(GlobalStore, ActiveInfoTimestampWriteFailureReachesNoCaller) {
  Runtime rt(1);
  test::TempDir dir;
  auto store = open_store(dir.path());
  rt.run(store.set_report_active_info_cache_timestamp(1));
  // A folder in place of the file makes every rewrite fail.
  fs::remove(dir.path() / "global.kv");
  // The file has to be removed first, as create_directories() cannot make a folder where a regular
  // file stands.
  fs::create_directories(dir.path() / "global.kv" / "x");
  rt.run(store.set_report_active_info_cache_timestamp(2));
  // The refused write does not change what is read either: the earlier 1 is still given, from
  // memory, as the file is gone.
  EXPECT_EQ(rt.run(store.get_report_active_info_cache_timestamp()), 1);
  // A login cache write meets the same failure but returns it, so its caller can react.
  EXPECT_EQ(rt.run(store.set_login_cache_user_id("u")).error(), EngineError::KvStoreIOError);
}

}  // namespace
}  // namespace vlim
