#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {
namespace {

// The decoder's field tables are built on first use; threads that decode
// their first bodies at the same time must all see complete tables.
TEST(PbCodecThreads, FirstUseFromManyThreads) {
  pb::PbMessage message;
  message.set_sender_id("u");
  message.set_conversation_type(1);
  message.set_object_name("VL:TxtMsg");
  message.set_content("{}");
  message.set_send_time(1);
  message.set_attr_status(0);
  message.mutable_push_ext()->set_push_title("t");
  pb::PbPullMessageResponse page;
  page.set_recv_time(1);
  *page.add_message_list() = message;
  const std::string page_bytes = page.SerializeAsString();
  const std::string message_bytes = message.SerializeAsString();

  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool ok = t % 2 ? pb_decode<pb::PbPullMessageResponse>(page_bytes).has_value()
                              : pb_decode<pb::PbMessage>(message_bytes).has_value();
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vlim
