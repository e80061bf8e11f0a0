// Removal of a chat room's stored data: its conversation and messages
// always, its key/value entries and version only with local key/value
// storage on; another room's data stays. With no database open each step
// writes one error record.
#include <gtest/gtest.h>

#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/chatroom/chatroom_support.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim::test {
namespace {

// Each test fills a room through the host-call database handle, runs the clear, and reads back
// through the same kind of handle what is left.
class ChatroomClear : public ::testing::Test, public ChatroomFixture {
 protected:
  // No navigation data for none.
  void set_kv_storage(std::optional<bool> on) {
    // This tests whether a value is present, not the flag: false goes on to store navigation data
    // with the storage off, and only nullopt clears the data.
    if (!on) {
      run(fx.engine->env().clear_navi_data());
      return;
    }
    NaviData navi;
    navi.chatroom_kv_storage = *on;
    run(fx.engine->env().set_navi_data(fx.engine->status_manager(), std::move(navi)));
  }

  // Leaves exactly what held() reads back as {true, 2, 2, 9}: two messages, two entries and
  // version 9, which is above both entries' own versions 3 and 4.
  void fill(const std::string& room) {
    store_room_message(room, room + "-m1", 1000);
    store_room_message(room, room + "-m2", 2000);
    DbOps db = fx.engine->db_agent().for_host_call();
    ASSERT_TRUE(await(db.chatroom_sync_all_kvs(
        room,
        {TableChatroomKv{room, "k1", "v1", 3, "op"}, TableChatroomKv{room, "k2", "v2", 4, "op"}},
        9)));
  }

  // The defaulted comparison covers all four fields, so one EXPECT_EQ checks the whole room.
  struct Held {
    bool conversation = false;
    std::size_t messages = 0;
    std::size_t kvs = 0;
    std::int64_t version = 0;
    bool operator==(const Held&) const = default;
  };
  Held held(const std::string& room) {
    DbOps db = fx.engine->db_agent().for_host_call();
    Held h;
    auto conversation = await(db.get_conversation(ConversationType::Chatroom, room, ""));
    h.conversation = conversation && conversation->has_value();
    h.messages = (stored(room + "-m1") ? 1 : 0) + (stored(room + "-m2") ? 1 : 0);
    // A failed read counts as no entries here; the version below tells the two apart.
    h.kvs = await(db.get_chatroom_all_kvs(room)).value_or(DbOps::Kvs{}).size();
    // A failed read gives -1, which matches neither the 0 of a cleared room nor the 9 of a filled
    // one.
    h.version = await(db.chatroom_get_kv_version_by_id(room)).value_or(-1);
    return h;
  }
};

TEST_F(ChatroomClear, KeyValuesGoOnlyWithLocalStorageOn) {
  const Held full{true, 2, 2, 9};
  const struct {
    std::string name;
    std::optional<bool> kv_storage;
    Held after;
  } cases[] = {
      {"storage on", true, {false, 0, 0, 0}},
      {"storage off", false, {false, 0, 2, 9}},
      {"no navigation data", std::nullopt, {false, 0, 2, 9}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Rooms are named by case index because the last two cases leave entries and version 9 behind.
    const std::string room = "clear-" + std::to_string(i);
    const std::string other = "other-" + std::to_string(i);
    fill(room);
    fill(other);
    // Shows that the data was there before the clear, so that an empty room afterwards means
    // removal.
    ASSERT_EQ(held(room), full);
    set_kv_storage(cases[i].kv_storage);
    run(chatroom::clear_message_and_kv(fx.engine, nullptr, room));
    EXPECT_EQ(held(room), cases[i].after);
    EXPECT_EQ(held(other), full);
  }
}

TEST_F(ChatroomClear, WithoutDatabaseEachStepRecordsOneError) {
  fill("closed");
  // Closed only after fill(), which needs the open database.
  run(fx.engine->db_agent().close());
  auto& dev_log = DevLogRecorder::install();
  // With storage on, four steps fail: conversation, messages, entries and version. With it off,
  // only the first two run.
  for (const auto& [kv_storage, errors] : {std::pair{true, 4u}, std::pair{false, 2u}}) {
    SCOPED_TRACE(kv_storage);
    // Set before the recorder is emptied, so that only records from the clear are counted.
    set_kv_storage(kv_storage);
    (void)dev_log.take();
    run(chatroom::clear_message_and_kv(fx.engine, nullptr, "closed"));
    std::size_t count = 0;
    for (const auto& r : dev_log.take()) {
      if (r.text.find("Error: DatabaseNotOpened") != std::string::npos) ++count;
    }
    EXPECT_EQ(count, errors);
  }
}

}  // namespace
}  // namespace vlim::test
