#include "engine/src/store/user_store.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/store/user_login.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using testing::Runtime;

TEST(UserStore, EveryOperationOnAClosedStoreFailsWithARecord) {
  auto& log = test::DevLogRecorder::install();
  Runtime rt(1);
  UserStore store;
  using Getter = asio::awaitable<Result<std::int64_t>> (UserStore::*)();
  const std::vector<Getter> getters{
      &UserStore::get_pull_message_send_time,      &UserStore::get_pull_message_recv_time,
      &UserStore::get_pull_message_broadcast_time, &UserStore::get_conversation_status_sync_time,
      &UserStore::get_user_setting_sync_time,      &UserStore::get_connection_last_pong_time};
  for (const auto getter : getters) {
    EXPECT_EQ(rt.run((store.*getter)()), std::unexpected(EngineError::KvStoreNotOpened));
    const auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_TRUE(records[0].text.starts_with("Error: KvStoreNotOpened, ")) << records[0].text;
  }
  EXPECT_EQ(rt.run(store.set_pull_message_send_time(1)),
            std::unexpected(EngineError::KvStoreNotOpened));
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_EQ(rt.run(store.set_conversation_status_sync_time(5)),
            std::unexpected(EngineError::KvStoreNotOpened));
  EXPECT_EQ(log.take().size(), 1u);
  // A callback that cannot wait is dropped without being called.
  bool called = false;
  EXPECT_EQ(rt.run(store.register_conv_status_sync_cb([&](std::int64_t) { called = true; }, 0)),
            std::unexpected(EngineError::KvStoreNotOpened));
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_FALSE(called);
}

TEST(UserStore, CursorsReadZeroUntilWrittenAndSurviveReopening) {
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  ASSERT_TRUE(rt.run(store.try_open(dir.path() / "app" / "user")));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 0);
  ASSERT_TRUE(rt.run(store.set_pull_message_recv_time(42)));
  ASSERT_TRUE(rt.run(store.set_connection_last_pong_time(-3)));
  rt.run(store.close());
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()),
            std::unexpected(EngineError::KvStoreNotOpened));
  ASSERT_TRUE(rt.run(store.try_open(dir.path() / "app" / "user")));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 42);
  EXPECT_EQ(rt.run(store.get_connection_last_pong_time()), -3);
  EXPECT_EQ(rt.run(store.get_pull_message_send_time()), 0);
}

// A message that could not be stored keeps its cursor below it, in memory
// and in the file, until a pull covering it lets it go.
TEST(UserStore, HeldMessagesKeepTheirCursorBelowThemUntilAPullCoversThem) {
  using Cursor = UserStore::PullCursor;
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  // Held while no file is open: a push can come before the connect opens it.
  rt.run(store.hold_pull_message_time(Cursor::Recv, 100));
  rt.run(store.hold_pull_message_time(Cursor::Recv, 200));
  rt.run(store.hold_pull_message_time(Cursor::Recv, 0));  // below every cursor: nothing held
  ASSERT_TRUE(rt.run(store.try_open(dir.path())));
  EXPECT_TRUE(rt.run(store.has_held_pull_message_times()));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 0);

  std::int64_t moved_to = 0;
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(150, &moved_to)), true);
  EXPECT_EQ(moved_to, 99);
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 99);
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(160)), false);
  // The other cursors do not wait for it.
  EXPECT_EQ(rt.run(store.raise_pull_message_send_time(500)), true);
  EXPECT_EQ(rt.run(store.raise_pull_message_broadcast_time(500)), true);
  EXPECT_EQ(rt.run(store.get_pull_message_send_time()), 500);

  // A pull from 99 up to 150 brought the first; the second still holds.
  rt.run(store.release_pull_message_times(Cursor::Send, 0, 1000));
  rt.run(store.release_pull_message_times(Cursor::Recv, 99, 150));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(250, &moved_to)), true);
  EXPECT_EQ(moved_to, 199);
  // One that asked from at or above it does not let it go.
  rt.run(store.release_pull_message_times(Cursor::Recv, 200, 300));
  EXPECT_TRUE(rt.run(store.has_held_pull_message_times()));

  // Held below a cursor that already passed it (a message handled late): the
  // cursor stays, the pull asks from below it.
  rt.run(store.hold_pull_message_time(Cursor::Send, 300));
  EXPECT_EQ(rt.run(store.get_pull_message_send_time()), 299);
  EXPECT_EQ(rt.run(store.raise_pull_message_send_time(600)), false);

  // Closing lets them go; the file kept the cursors as they were held.
  rt.run(store.close());
  EXPECT_FALSE(rt.run(store.has_held_pull_message_times()));
  ASSERT_TRUE(rt.run(store.try_open(dir.path())));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 199);
  EXPECT_EQ(rt.run(store.get_pull_message_send_time()), 500);
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(250)), true);

  // Held while no file is open: for the user whose file was open last. It
  // stays with that user's file, and opening another user's lets it go.
  rt.run(store.close());
  rt.run(store.hold_pull_message_time(Cursor::Recv, 260));
  ASSERT_TRUE(rt.run(store.try_open(dir.path())));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 250);
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(400)), true);
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 259);
  rt.run(store.close());
  rt.run(store.hold_pull_message_time(Cursor::Recv, 100));
  test::TempDir other;
  ASSERT_TRUE(rt.run(store.try_open(other.path())));
  EXPECT_FALSE(rt.run(store.has_held_pull_message_times()));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(400)), true);
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 400);
}

// The uids of pushes handled while a pull would bring them again are kept
// until the place pulls ask from passes them, within a limit, and only for
// the login of the open file.
TEST(UserStore, HandledPushesAreKeptUntilThePullsPlacePassesThem) {
  using Cursor = UserStore::PullCursor;
  using NoRoom = UserStore::NoRoom;
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  store.set_handled_push_limit(2);
  // The login of the file open now, whose pushes note() notes; they are
  // kept unless the cursor is moved past them.
  std::shared_ptr<UserLogin> login;
  const auto note = [&](Cursor cursor, std::int64_t time, std::string uid,
                        bool move_cursor = false) {
    auto room = store.reserve_handled_push();
    EXPECT_TRUE(room);
    return rt
        .run(store.pass_push(login ? login->number() : 0, std::move(room), cursor, time, uid,
                             move_cursor))
        .kept;
  };
  const auto number = [&] { return login->number(); };
  const auto open = [&](const std::filesystem::path& folder, std::string user) {
    login = std::make_shared<UserLogin>(std::move(user));
    return rt.run(store.try_open(folder, login));
  };
  const auto handled = [&](Cursor cursor, std::string uid) -> bool {
    return rt.run(store.handled_by_push({{cursor, &uid}})).at(0);
  };

  // No file open: no pull of that login is to come.
  EXPECT_FALSE(note(Cursor::Recv, 50, "a"));
  EXPECT_FALSE(handled(Cursor::Recv, "a"));
  ASSERT_TRUE(open(dir.path() / "user", "user"));
  ASSERT_TRUE(rt.run(store.set_pull_message_recv_time(10)));
  ASSERT_TRUE(rt.run(store.start_pull(true)));
  // At the place a pull asks from, or below it, a pull does not bring it.
  EXPECT_FALSE(note(Cursor::Recv, 10, "at"));
  EXPECT_FALSE(handled(Cursor::Recv, "at"));
  EXPECT_TRUE(note(Cursor::Recv, 50, "a"));
  EXPECT_TRUE(note(Cursor::Send, 5, "s"));
  EXPECT_TRUE(handled(Cursor::Recv, "a"));
  EXPECT_TRUE(handled(Cursor::Send, "s"));
  EXPECT_FALSE(handled(Cursor::Send, "a"));

  // The limit is reached: a push that a pull brings again is left to it,
  // told once; one that no pull brings is handled.
  EXPECT_FALSE(store.reserve_handled_push());
  EXPECT_EQ(rt.run(store.no_room_for_handled_push(number(), Cursor::Recv, 60)),
            NoRoom::LeaveToPullAndTell);
  EXPECT_EQ(rt.run(store.no_room_for_handled_push(number(), Cursor::Recv, 61)),
            NoRoom::LeaveToPull);
  EXPECT_EQ(rt.run(store.no_room_for_handled_push(number(), Cursor::Recv, 10)), NoRoom::Handle);

  // A realtime message the pull's page keeps the cursor from lets nothing
  // go, nor does the page that lets the place go while the cursor stays;
  // the cursor catching up past the uid does.
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(60)), false);
  rt.run(store.release_pull_message_times(Cursor::Recv, 10, 60));
  EXPECT_TRUE(handled(Cursor::Recv, "a"));
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv)), true);
  EXPECT_FALSE(handled(Cursor::Recv, "a"));
  EXPECT_TRUE(handled(Cursor::Send, "s"));
  // Room again, and the next push left to a pull is told again.
  EXPECT_TRUE(note(Cursor::Recv, 70, "b"));
  EXPECT_EQ(rt.run(store.no_room_for_handled_push(number(), Cursor::Recv, 80)),
            NoRoom::LeaveToPullAndTell);

  // Closing lets them go, also for the same user's next login; a room taken
  // before is given back after without upsetting the count.
  store.set_handled_push_limit(3);
  std::optional<UserStore::HandledPushRoom> taken(store.reserve_handled_push());
  ASSERT_TRUE(*taken);
  rt.run(store.close());
  ASSERT_TRUE(open(dir.path() / "user", "user"));
  EXPECT_FALSE(handled(Cursor::Send, "s"));
  EXPECT_FALSE(handled(Cursor::Recv, "b"));
  taken.reset();
  EXPECT_TRUE(note(Cursor::Recv, 70, "b"));
  EXPECT_TRUE(note(Cursor::Recv, 71, "c"));
  EXPECT_TRUE(note(Cursor::Recv, 72, "d"));
  EXPECT_FALSE(store.reserve_handled_push());
  // Opening another user's file lets them go too.
  ASSERT_TRUE(open(dir.path() / "other", "other"));
  EXPECT_FALSE(handled(Cursor::Recv, "b"));
  EXPECT_TRUE(store.reserve_handled_push());
}

// The user's file fails every write (a full disk) when the user logs out,
// another user logs in or the engine goes: the stretch of failures ends
// with the file, told once with the number of writes it refused.
TEST(UserStore, TheCloseOfTheFileTellsTheEndOfAStretchOfFailedWrites) {
  auto& dev_log = test::DevLogRecorder::install();
  Runtime rt(1);
  test::TempDir dir;
  const struct {
    const char* name;
    std::function<void(std::optional<UserStore>&)> close;
  } closes[] = {
      {"Logout", [&](std::optional<UserStore>& store) { rt.run(store->close()); }},
      {"AnotherUser",
       [&](std::optional<UserStore>& store) {
         ASSERT_TRUE(rt.run(store->try_open(dir.path() / "other")));
       }},
      {"Destroy", [](std::optional<UserStore>& store) { store.reset(); }},
  };
  for (const auto& c : closes) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / c.name;
    std::optional<UserStore> store;
    store.emplace();
    ASSERT_TRUE(rt.run(store->try_open(folder)));
    ASSERT_TRUE(rt.run(store->set_pull_message_recv_time(5)));
    std::filesystem::remove(folder / "user.kv");
    std::filesystem::create_directories(folder / "user.kv" / "blocker");
    EXPECT_FALSE(rt.run(store->set_pull_message_recv_time(6)));
    EXPECT_FALSE(rt.run(store->raise_pull_message_recv_time(7)));
    EXPECT_FALSE(rt.run(store->set_connection_last_pong_time(8)));
    dev_log.take();
    c.close(store);
    std::vector<std::string> told;
    for (const auto& r : dev_log.take()) {
      if (r.text.find("writes failed") != std::string::npos) told.push_back(r.text);
    }
    EXPECT_EQ(told, std::vector<std::string>{"closing \"" + (folder / "user.kv").string() +
                                             "\" while writing fails: 3 writes failed, the "
                                             "latest changes are not in the file"});
  }
}

// A store open for one login, its receive cursor at 10.
struct LoginStore {
  Runtime rt{1};
  test::TempDir dir;
  UserStore store;
  std::shared_ptr<UserLogin> login = std::make_shared<UserLogin>("user");

  LoginStore() {
    EXPECT_TRUE(rt.run(store.try_open(dir.path(), login)));
    EXPECT_TRUE(rt.run(store.set_pull_message_recv_time(10)));
  }
};

// A push moves its cursor and keeps its uid in one step: where the cursor
// passes it, nothing is kept; where a pull's place holds the cursor below
// it, its uid is kept, and given back (with its room) when its handling
// fails, for its own login only.
TEST(UserStore, APushKeepsItsUidOnlyWhereTheCursorCannotPassItUntilItsHandlingFails) {
  using Cursor = UserStore::PullCursor;
  LoginStore open;
  auto& [rt, dir, store, login] = open;
  const auto pass = [&](std::int64_t time, std::string uid) {
    auto room = store.reserve_handled_push();
    EXPECT_TRUE(room);
    return rt.run(store.pass_push(login->number(), std::move(room), Cursor::Recv, time, uid, true));
  };
  const auto handled = [&](std::string uid) -> bool {
    return rt.run(store.handled_by_push({{Cursor::Recv, &uid}})).at(0);
  };

  auto passed = pass(20, "passed");
  EXPECT_EQ(passed.moved, true);
  EXPECT_EQ(passed.moved_to, 20);
  EXPECT_FALSE(passed.kept);
  EXPECT_FALSE(handled("passed"));

  ASSERT_TRUE(rt.run(store.start_pull(true)));
  passed = pass(30, "held");
  EXPECT_EQ(passed.moved, false);
  EXPECT_TRUE(passed.kept);
  EXPECT_TRUE(handled("held"));
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 20);

  const UserLogin other("user");
  rt.run(store.give_back_handled_push(other.number(), Cursor::Recv, "held"));
  EXPECT_TRUE(handled("held"));
  rt.run(store.give_back_handled_push(login->number(), Cursor::Recv, "held"));
  EXPECT_FALSE(handled("held"));
  // Its room went with it: the limit counts only the uids kept.
  store.set_handled_push_limit(1);
  EXPECT_TRUE(pass(31, "next").kept);
  EXPECT_FALSE(store.reserve_handled_push());

  rt.run(store.close());
  EXPECT_EQ(pass(40, "closed").moved, std::unexpected(EngineError::KvStoreNotOpened));
}

// A pushed command's handling is held: until it ends, no cursor passes it
// and its uid is kept, so that a page coming meanwhile leaves it to the
// push. Its end moves the cursor on, or, when the handling failed for a
// cause that may pass, holds it for the pull that brings it again, also
// when that page let the push's own hold go. A page that applied messages
// above a hold keeps their uids for the pull that brings them again.
TEST(UserStore, APushedCommandsHandlingKeepsItsCursorBelowItUntilItEnds) {
  using Cursor = UserStore::PullCursor;
  using Unapplied = UserStore::UnappliedCommand;
  LoginStore open;
  auto& [rt, dir, store, login] = open;
  UserStore::Of of = store.of(login);
  const auto pass = [&](std::int64_t time, std::string uid, bool handling) {
    auto room = store.reserve_handled_push();
    EXPECT_TRUE(room);
    return rt.run(
        store.pass_push(login->number(), std::move(room), Cursor::Recv, time, uid, true, handling));
  };
  const auto end = [&](std::int64_t time, std::string uid, bool failed) {
    return rt.run(store.end_push_handling(login->number(), Cursor::Recv, time, uid, true, failed));
  };
  const auto handled = [&](std::string uid) -> bool {
    return rt.run(store.handled_by_push({{Cursor::Recv, &uid}})).at(0);
  };
  const auto place = [&] { return rt.run(store.get_pull_message_recv_time()).value_or(-1); };
  // A page of the receive cursor from `after` up to `up_to`.
  const auto settle = [&](std::int64_t after, std::int64_t up_to, std::vector<Unapplied> unapplied,
                          std::vector<UserStore::AppliedMessage> applied = {}) {
    std::array<UserStore::PageRange, 2> ranges{};
    ranges[static_cast<std::size_t>(Cursor::Recv)] = {after, up_to};
    return rt.run(of.settle_page(ranges, std::move(unapplied), std::move(applied)));
  };

  // It works: the cursor moves on to it, and to a text pushed meanwhile.
  auto passed = pass(20, "c", true);
  EXPECT_TRUE(passed.handling);
  EXPECT_TRUE(passed.kept);
  EXPECT_EQ(passed.moved, false);
  EXPECT_EQ(place(), 10);
  EXPECT_TRUE(pass(30, "t", false).kept);
  EXPECT_EQ(place(), 19);
  auto ended = end(20, "c", false);
  EXPECT_EQ(ended.moved, true);
  EXPECT_EQ(ended.moved_to, 30);
  EXPECT_FALSE(ended.start_retry);
  EXPECT_FALSE(handled("c"));
  EXPECT_FALSE(handled("t"));

  // A cursor already past a command is not held back for it.
  EXPECT_FALSE(pass(25, "late", true).handling);
  EXPECT_EQ(place(), 30);

  // It fails: held for the pull, which starts the retry once.
  EXPECT_TRUE(pass(40, "d", true).handling);
  ended = end(40, "d", true);
  EXPECT_TRUE(ended.start_retry);
  EXPECT_FALSE(handled("d"));
  EXPECT_TRUE(rt.run(store.has_held_pull_message_times()));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(50)), true);
  EXPECT_EQ(place(), 39);

  // A page coming while another is handled leaves it to the push; the
  // handling fails after the page dropped it and before the page let the
  // holds of its range go: the page holds it again.
  EXPECT_TRUE(pass(60, "e", true).kept);
  EXPECT_TRUE(handled("e"));
  EXPECT_FALSE(end(60, "e", true).start_retry);
  EXPECT_FALSE(settle(39, 60, {Unapplied{Cursor::Recv, 60, "e", false}}));
  EXPECT_TRUE(rt.run(store.has_held_pull_message_times()));
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv)), true);
  EXPECT_EQ(place(), 59);
  // The pull that brings it again applies it, with a message above it.
  EXPECT_FALSE(settle(59, 60, {}));
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv)), true);
  EXPECT_EQ(place(), 60);
  EXPECT_FALSE(rt.run(store.has_held_pull_message_times()));

  // A handling that worked and let the cursor pass it before the page
  // settled is not held again.
  EXPECT_TRUE(pass(70, "f", true).kept);
  EXPECT_EQ(end(70, "f", false).moved_to, 70);
  EXPECT_FALSE(settle(60, 70, {Unapplied{Cursor::Recv, 70, "f", false}}));
  EXPECT_EQ(place(), 70);

  // A page whose command failed holds it, and keeps the uids of what it
  // applied above it: the pull that brings them again drops them.
  const std::string below = "h1";
  const std::string above = "h2";
  EXPECT_FALSE(settle(70, 85, {Unapplied{Cursor::Recv, 80, "g", true}},
                      {{Cursor::Recv, 75, &below}, {Cursor::Recv, 85, &above}}));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(85)), true);
  EXPECT_EQ(place(), 79);
  EXPECT_FALSE(handled("h1"));
  EXPECT_TRUE(handled("h2"));
  EXPECT_FALSE(handled("g"));
  EXPECT_FALSE(settle(79, 85, {}));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(85)), true);
  EXPECT_FALSE(handled("h2"));

  // The handling of an ended login keeps nothing held for the next one.
  EXPECT_TRUE(pass(90, "i", true).handling);
  auto next = std::make_shared<UserLogin>("user");
  ASSERT_TRUE(rt.run(store.try_open(dir.path(), next)));
  EXPECT_FALSE(end(90, "i", true).start_retry);
  EXPECT_FALSE(rt.run(store.has_held_pull_message_times()));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(95)), true);
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 95);
}

// A push handled while its login ends keeps nothing in the file of the next
// login, the same user's or another's: that login's pulls never bring it.
TEST(UserStore, APushOfAnEndedLoginKeepsNothingForTheNext) {
  using Cursor = UserStore::PullCursor;
  using NoRoom = UserStore::NoRoom;
  Runtime rt(1);
  test::TempDir dir;
  for (const char* next_user : {"user", "other"}) {
    SCOPED_TRACE(next_user);
    UserStore store;
    auto first = std::make_shared<UserLogin>("user");
    ASSERT_TRUE(rt.run(store.try_open(dir.path() / "user", first)));
    ASSERT_TRUE(rt.run(store.set_pull_message_recv_time(10)));
    ASSERT_TRUE(rt.run(store.start_pull(true)));
    auto room = store.reserve_handled_push();
    ASSERT_TRUE(room);
    // The logout, then the next login, while the push is handled.
    rt.run(store.close());
    auto next = std::make_shared<UserLogin>(next_user);
    ASSERT_TRUE(rt.run(store.try_open(dir.path() / next_user, next)));
    ASSERT_TRUE(rt.run(store.set_pull_message_recv_time(10)));
    ASSERT_TRUE(rt.run(store.start_pull(true)));
    std::string uid = "a";
    EXPECT_FALSE(
        rt.run(store.pass_push(first->number(), std::move(room), Cursor::Recv, 50, uid, false))
            .kept);
    EXPECT_FALSE(rt.run(store.handled_by_push({{Cursor::Recv, &uid}})).at(0));
    // Nor is a push of the ended login left to the next login's pull.
    store.set_handled_push_limit(0);
    EXPECT_EQ(rt.run(store.no_room_for_handled_push(first->number(), Cursor::Recv, 50)),
              NoRoom::Handle);
    EXPECT_EQ(rt.run(store.no_room_for_handled_push(next->number(), Cursor::Recv, 50)),
              NoRoom::LeaveToPullAndTell);
  }
}

// Where a pull's pages start keeps the cursors below it as a held message
// does, but it is no store failure: nothing is held for the store's retry.
// A failed pull keeps its place for the next one, and once the pages are
// stored the cursors catch up with what they were kept from meanwhile.
TEST(UserStore, APullsPagesKeepTheCursorsButHoldNothingForTheRetry) {
  using Cursor = UserStore::PullCursor;
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  ASSERT_TRUE(rt.run(store.try_open(dir.path())));
  ASSERT_TRUE(rt.run(store.set_pull_message_recv_time(100)));

  // A pull that fails (nothing stored) leaves its place to the next pull,
  // which asks from the same time; its stored page lets the place go.
  auto start = rt.run(store.start_pull(true));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->recv_time, 100);
  EXPECT_FALSE(rt.run(store.has_held_pull_message_times()));
  EXPECT_FALSE(rt.run(store.held_retry_goes_on(true)));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(150)), false);
  start = rt.run(store.start_pull(true));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->recv_time, 100);
  rt.run(store.release_pull_message_times(Cursor::Recv, 100, 120));
  std::int64_t moved_to = 0;
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv, &moved_to)), true);
  EXPECT_EQ(moved_to, 150);

  // One whose page is stored: the cursor moves past the page and the time
  // it was kept from, and no further.
  start = rt.run(store.start_pull(true));
  ASSERT_TRUE(start);
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(300)), false);
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(250)), false);
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv)), false);
  rt.run(store.release_pull_message_times(Cursor::Recv, 150, 200));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(200)), true);
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv, &moved_to)), true);
  EXPECT_EQ(moved_to, 300);
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv)), false);
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 300);

  // A held message keeps the catch-up below it, and starts the retry, which
  // goes on only while the link is up.
  EXPECT_TRUE(rt.run(store.hold_pull_message_time(Cursor::Recv, 310)));
  EXPECT_EQ(rt.run(store.raise_pull_message_recv_time(400)), true);
  EXPECT_EQ(rt.run(store.get_pull_message_recv_time()), 309);
  EXPECT_TRUE(rt.run(store.held_retry_goes_on(true)));
  EXPECT_FALSE(rt.run(store.held_retry_goes_on(false)));
  rt.run(store.release_pull_message_times(Cursor::Recv, 309, 350));
  EXPECT_EQ(rt.run(store.catch_up_pull_message_time(Cursor::Recv, &moved_to)), true);
  EXPECT_EQ(moved_to, 400);
}

TEST(UserStore, WaitingCallbacksRunOnceWithTheNextSyncTime) {
  Runtime rt(1);
  test::TempDir dir;
  UserStore store;
  ASSERT_TRUE(rt.run(store.try_open(dir.path())));
  ASSERT_TRUE(rt.run(store.set_conversation_status_sync_time(100)));

  std::vector<std::pair<char, std::int64_t>> calls;
  // Another stored time, newer or older: called at once with it.
  EXPECT_EQ(rt.run(store.register_conv_status_sync_cb(
                [&](std::int64_t t) {
                  calls.push_back({'a', t});
                },
                50)),
            false);
  EXPECT_EQ(rt.run(store.register_conv_status_sync_cb(
                [&](std::int64_t t) {
                  calls.push_back({'o', t});
                },
                150)),
            false);
  EXPECT_EQ(calls, (std::vector<std::pair<char, std::int64_t>>{{'a', 100}, {'o', 100}}));
  calls.erase(calls.begin() + 1);

  // Equal to it: waits for the next stored time, in registration order.
  EXPECT_EQ(rt.run(store.register_conv_status_sync_cb(
                [&](std::int64_t t) {
                  calls.push_back({'b', t});
                },
                100)),
            true);
  EXPECT_EQ(rt.run(store.register_conv_status_sync_cb(
                [&](std::int64_t t) {
                  calls.push_back({'c', t});
                },
                100)),
            true);
  EXPECT_EQ(calls.size(), 1u);
  ASSERT_TRUE(rt.run(store.set_conversation_status_sync_time(130)));
  ASSERT_TRUE(rt.run(store.set_conversation_status_sync_time(170)));
  EXPECT_EQ(calls,
            (std::vector<std::pair<char, std::int64_t>>{{'a', 100}, {'b', 130}, {'c', 130}}));
  EXPECT_EQ(rt.run(store.get_conversation_status_sync_time()), 170);

  // A sync time that cannot be stored releases nobody.
  rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'e', t});
      },
      170));
  std::filesystem::remove(dir.path() / "user.kv");
  std::filesystem::create_directories(dir.path() / "user.kv" / "x");
  EXPECT_FALSE(rt.run(store.set_conversation_status_sync_time(180)));
  EXPECT_EQ(calls.size(), 3u);
  std::filesystem::remove_all(dir.path() / "user.kv");
  ASSERT_TRUE(rt.run(store.set_conversation_status_sync_time(190)));
  EXPECT_EQ(calls.back(), (std::pair<char, std::int64_t>{'e', 190}));

  // Closing drops what waits: the next user's sync time releases nothing.
  ASSERT_TRUE(rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'d', t});
      },
      190)));
  rt.run(store.close());
  test::TempDir next_user;
  ASSERT_TRUE(rt.run(store.try_open(next_user.path())));
  ASSERT_TRUE(rt.run(store.set_conversation_status_sync_time(7)));
  EXPECT_EQ(calls.size(), 4u);

  // So does dropping them while the file stays open.
  ASSERT_TRUE(rt.run(store.register_conv_status_sync_cb(
      [&](std::int64_t t) {
        calls.push_back({'f', t});
      },
      7)));
  rt.run(store.drop_conv_status_sync_cbs());
  ASSERT_TRUE(rt.run(store.set_conversation_status_sync_time(8)));
  EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace vlim
