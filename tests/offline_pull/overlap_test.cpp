// Pages of one pull chain overlap: a page's next query goes out before the
// page is reported, so the next page's answer is handled while the host
// still hears the page before it. The host must hear them in chain order.
#include <gtest/gtest.h>

#include "tests/offline_pull/pull_support.h"

namespace vlim::test {
namespace {

TEST(OfflinePullOverlap, PagesAreReportedInChainOrder) {
  PullFixture f;
  constexpr int kPages = 4;
  constexpr int kPerPage = 8;
  std::vector<std::string> expected;
  std::int64_t from = 0;
  for (int p = 0; p < kPages; ++p) {
    std::vector<pb::PbMessage> messages;
    for (int i = 0; i < kPerPage; ++i) {
      const std::string uid = "p" + std::to_string(p) + "-" + std::to_string(i);
      messages.push_back(pulled(uid, kBeforeConnect + p * 100 + i));
      expected.push_back(uid);
    }
    f.peer.page(from, page_of(std::move(messages), kBeforeConnect + p * 100, p == kPages - 1));
    from = kBeforeConnect + p * 100 + kPerPage - 1;
  }
  // The first message of each page is heard only once the next page's
  // query has reached the server, so that page's answer is on its way.
  auto pages_seen = std::make_shared<std::atomic<int>>(0);
  f.reports->before_record = [&f, pages_seen](const MessageBox& m) {
    if (!m.message_uid.ends_with("-0")) return;
    const int p = pages_seen->fetch_add(1);
    if (p + 1 == kPages) return;
    f.peer.wait_requests(static_cast<std::size_t>(p) + 2, Millis{20'000});
    // Room for the next page's answer to overtake this page, were it let.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };

  f.pull();
  ASSERT_TRUE(f.reports->wait_heard(expected.size()));
  ASSERT_TRUE(f.wait_records("need not pull next page"));
  // The host hears of the finished sync after the chain's last record.
  ASSERT_TRUE(f.reports->wait_completed(1));
  const auto heard = f.reports->heard();
  std::vector<std::string> uids;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    uids.push_back(heard[i].uid);
    const auto in_page = static_cast<std::int32_t>(i % kPerPage);
    EXPECT_EQ(heard[i].info.left, kPerPage - 1 - in_page) << heard[i].uid;
    EXPECT_EQ(heard[i].info.has_more, i / kPerPage + 1 < kPages) << heard[i].uid;
  }
  EXPECT_EQ(uids, expected);
  EXPECT_EQ(f.peer.requests().size(), static_cast<std::size_t>(kPages));
  EXPECT_EQ(f.reports->completed(), 1);
  EXPECT_TRUE(f.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
