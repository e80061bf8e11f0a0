// Destroy while a page is being stored: the page's statement, held inside
// the store, is cut and rolled back, its caller hears 34400, and destroy
// returns without ever letting the hold go.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/md5_hex.h"
#include "common/sql/connection.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/request/message_peer_util.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/store_hold.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;
using Page = Result<std::vector<MessageBox>>;

class DestroyCuts : public EngineFixture {
 protected:
  // The user's database, opened as the next start opens it: the page's
  // rows among its messages, and whether it is sound.
  struct Store {
    std::size_t page_rows = 0;
    std::string integrity;
  };
  Store store_now() {
    Store out;
    const auto rows = stored_rows();
    for (const auto& [id, row] : rows) {
      if (row.uid.rfind("h", 0) == 0) ++out.page_rows;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_path())) {
      const auto name = entry.path().filename();
      if (entry.path().parent_path().filename() != kFixtureUser) continue;
      if (name != "storage" && name != "storage.db") continue;
      common::sql::OpenOptions options;
      options.create = false;
      if (name == "storage.db") {
        options.key = common::md5_hex({kFixtureAppKey, kFixtureUser}).value_or(std::string());
      }
      auto conn = common::sql::Connection::open(entry.path().string(), options);
      if (!conn) continue;
      out.integrity = conn->query_one<std::string>("PRAGMA integrity_check").value_or("failed");
    }
    return out;
  }
};

TEST_F(DestroyCuts, APageBeingStoredIsRolledBackAndToldTheEnginesEnd) {
  NaviAnswer answer;
  answer.history_msg = "true";
  navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  vmsp.on_query("qryPMsg", [](const ReceivedFrame&) {
    pb::PbPullMessageResponse page;
    *page.add_message_list() = wire_message("h1", 1'000);
    *page.add_message_list() = wire_message("h2", 2'000);
    *page.add_message_list() = wire_message("h3", 3'000);
    page.set_is_finished(1);
    return Answer{.body = body_of(page)};
  });
  connect_user();
  auto& hold = outliving<StoreHold>();
  ASSERT_TRUE(run(hold.install(context(), "AFTER INSERT ON vlt_message")));
  auto& heard = outliving<CallRecorder<Page>>();
  engine().get_remote_history_messages(ConversationType::Private, "bob", "", 0, 3,
                                       HistoryOrder::Descending, false, heard.callback());
  ASSERT_TRUE(hold.wait_entered());

  // As destroy ends the engine: the queued calls dropped.
  auto ended = std::async(std::launch::async,
                          [this] { return engine().shutdown(EngineSync::QueuedJobs::Drop); });
  const bool returned = ended.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "destroy waited for the page being stored";
  if (!returned) hold.release();
  EXPECT_TRUE(ended.get().has_value());
  const auto first = heard.first();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->value.has_value());
  EXPECT_EQ(first->value.error(), EngineError::EngineDropped);
  shut_down();

  const Store after = store_now();
  EXPECT_EQ(after.page_rows, 0u);
  EXPECT_EQ(after.integrity, "ok");
}

}  // namespace
}  // namespace vlim::test
