#include "engine/src/store/user_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// The logout ends the sends not yet handed to the link, cutting each one's
// wait short once, and every send started after it; a send on the link
// stays as it is.
TEST(UserLogin, ALogoutEndsTheSendsNotYetHandedOver) {
  UserLogin login("user");
  auto waiting = login.start_send();
  auto handed = login.start_send();
  ASSERT_TRUE(handed->hand_over());
  int cut = 0;
  ASSERT_TRUE(waiting->on_end([&] { ++cut; }));

  login.end();
  EXPECT_TRUE(login.has_ended());
  EXPECT_EQ(cut, 1);
  EXPECT_TRUE(waiting->ended());
  EXPECT_FALSE(waiting->hand_over());
  EXPECT_FALSE(handed->ended());
  login.end();
  EXPECT_EQ(cut, 1);

  auto later = login.start_send();
  EXPECT_TRUE(later->ended());
  EXPECT_FALSE(later->on_end([&] { ++cut; }));
  EXPECT_FALSE(later->hand_over());
  EXPECT_EQ(cut, 1);
}

// A cut lets work go on that may meet the other sends of the login (the
// send it ends gives up its turn to the next): every send has ended before
// the first cut runs, at the logout's first step as at the login's end.
TEST(UserLogin, EverySendHasEndedWhenTheFirstCutRuns) {
  for (const bool first_step : {true, false}) {
    SCOPED_TRACE(first_step ? "end_sends" : "end");
    UserLogin login("user");
    auto first = login.start_send();
    auto second = login.start_send();
    auto third = login.start_send();
    std::vector<bool> others_ended;
    ASSERT_TRUE(first->on_end([&] { others_ended.push_back(second->ended() && third->ended()); }));
    ASSERT_TRUE(third->on_end([&] { others_ended.push_back(first->ended() && second->ended()); }));
    if (first_step) {
      login.end_sends();
    } else {
      login.end();
    }
    EXPECT_EQ(others_ended, (std::vector<bool>{true, true}));
  }
}

// The login's end cuts short each watched work once; a watch dropped
// before the end is never cut, and one taken after it is cut at once.
TEST(UserLogin, ItsEndCutsTheWorkItWatchesOnce) {
  auto login = std::make_shared<UserLogin>("user");
  int kept = 0;
  int dropped = 0;
  auto watch = UserLogin::watch_end(login, [&] { ++kept; });
  {
    auto gone = UserLogin::watch_end(login, [&] { ++dropped; });
  }
  login->end();
  login->end();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = UserLogin::watch_end(login, [&] { ++late; });
  EXPECT_EQ(late, 1);
  int none = 0;
  auto unbound = UserLogin::watch_end(nullptr, [&] { ++none; });
  EXPECT_EQ(none, 0);
}

// The wait for a login's sends ends when the last one goes, or at its
// bound when one never does; another login's sends never hold it.
TEST(UserLogin, TheWaitForItsSendsIsBoundedAndItsOwn) {
  Runtime rt(2);
  UserLogin first("user");
  UserLogin next("user");
  std::optional<WorkCount::Ticket> held(first.count_send());
  EXPECT_FALSE(first.sends_idle());
  EXPECT_TRUE(next.sends_idle());
  EXPECT_TRUE(rt.run(next.wait_sends(10ms)));
  // A send that never ends: the wait ends at its bound.
  EXPECT_FALSE(rt.run(first.wait_sends(50ms)));
  std::thread ends([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  EXPECT_TRUE(rt.run(first.wait_sends(60s)));
  ends.join();
}

}  // namespace
}  // namespace vlim
