// The same user's link drops while the last page of its offline pull is
// being stored, and a new link connects: what the new link drops before it
// has the login is left to its own offline pull, and nothing moves the
// cursor past it before that pull has brought it. The steps run by hand in
// the order the engine takes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/module/connection/connect_success.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/package/publish.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/support/full_disk.h"
#include "tests/support/gate.h"

namespace vlim::test {
namespace {

// Where the cursor stands before the old page.
constexpr std::int64_t kFrom = kBeforeConnect;

// A message of bob's that moves the cursor when it is pushed.
pb::PbMessage in_timeline(std::string uid, std::int64_t time) {
  auto m = pulled(std::move(uid), time);
  m.set_attr_status(1);
  return m;
}

class ReconnectWindow : public OfflinePull {
 protected:
  // A push of `message` that `tables`' link hands on, handled to its end.
  void push(const std::shared_ptr<CmpTables>& tables, const pb::PbMessage& message) {
    VmspPublish publish;
    publish.topic = "s_msg";
    publish.header.qos = VmspQos::QosAtMostOnce;
    publish.body = body_of(message);
    fx.runtime.run(publish_handler::handle_publish(fx.engine, std::move(publish),
                                                   RepostCache(tables, tables->new_generation())));
  }
};

TEST_F(ReconnectWindow, APushTheNewLinkDroppedIsStoredByItsOfflinePull) {
  auto login = fx.login();
  ASSERT_TRUE(login);
  fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kFrom));
  }(fx.engine));
  const auto old_page = in_timeline("old", kFrom + 5);
  const auto dropped = in_timeline("p1", kFrom + 20);
  const auto later = in_timeline("p2", kFrom + 30);
  peer.page(kFrom, page_of({old_page}, kFrom + 5, true));
  peer.keep_messages({old_page, dropped, later});

  // The old link's last page reaches its store, which stalls there.
  FullDisk disk(user_folder());
  disk.free_space();
  Gate stalled;
  disk.stall_next_write(stalled);
  pull();
  ASSERT_TRUE(stalled.wait_entered());

  // The link drops and the same user connects again; the new link is bound
  // to the login its Connect's answer opens the files in.
  login->pull().leave_link();
  auto tables =
      std::make_shared<CmpTables>(fx.engine, fx.runtime.executor(), fx.runtime.executor());
  tables->expect_login();
  // Pushed right after the Connect's answer, before the link has the login.
  push(tables, dropped);
  settle_records();
  EXPECT_EQ(records("method: s_msg outside the login of its link, left to its next pull"), 1u);
  tables->set_login(login);
  login->pull().take_link();

  // The old page is stored, then a later push comes on the new link.
  stalled.open();
  ASSERT_TRUE(reports->wait_heard(1));
  push(tables, later);
  ASSERT_TRUE(reports->wait_heard(2));
  EXPECT_LT(stored_times().recv_time, kFrom + 20) << "the cursor passed the dropped push";

  // The new link's own offline pull.
  login->pull().offline_finished = false;
  fx.runtime.run(pull_offline_message(fx.engine, login));
  // Its end is told after what its page brought is heard.
  ASSERT_TRUE(reports->wait_completed(1));

  EXPECT_EQ(reports->heard_uids(), (std::vector<std::string>{"old", "p2", "p1"}));
  for (const char* uid : {"old", "p1", "p2"}) EXPECT_TRUE(stored_by_uid(uid)) << uid;
  EXPECT_EQ(db_number("SELECT count(*) FROM vlt_message"), 3);
  EXPECT_EQ(stored_times().recv_time, kFrom + 30);
  // The host hears the offline pull end once, when the new link's has.
  EXPECT_EQ(reports->completed(), 1);
  EXPECT_TRUE(login->pull().offline_finished.load());
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
