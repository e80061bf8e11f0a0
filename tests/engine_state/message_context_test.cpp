/*
 * Tests one message context from three sides: the registry of message types that decides how raw
 * JSON becomes typed content, look-ups racing with registrations, and the tables of running
 * downloads and uploads. A download's owner keeps the handler returned on adding and takes a
 * control receiver from it; operations sent by id arrive at that receiver, and the entry stays
 * listed until the handler is released. Upload entries are one-shot senders whose fate is read off
 * the paired receiver. Runtime::run finishes each coroutine before returning, so a plain
 * try_receive afterwards already sees its effect.
 */
#include "engine/src/engine_context/message_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using testing::Runtime;

TEST(MessageContext, HostRegistrationReplacesBuiltInAndEarlierTypes) {
  MessageContext ctx;
  EXPECT_TRUE(ctx.is_inner_message("VL:TxtMsg"));
  EXPECT_FALSE(ctx.is_inner_message("VL:txtmsg"));
  // The result has two layers: the outer one is empty for an unknown name, the inner one holds the
  // content or a parse error. The broken JSON below therefore passes the outer check and fails
  // only in the inner.
  auto text = ctx.get_support_message_content("VL:TxtMsg", R"({"content":"hi"})");
  ASSERT_TRUE(text && *text);
  EXPECT_NE((*text)->content_as<TextMessage>(), nullptr);
  EXPECT_FALSE(ctx.get_support_message_content("App:Card", "{}"));  // none, not an error
  auto broken = ctx.get_support_message_content("VL:TxtMsg", "{");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->error(), EngineError::JsonParserFailed);

  // A built-in name registered by the host: no longer built in, read
  // generically (never failing).
  ctx.register_message_type(MessageType{"VL:TxtMsg", MessageFlag::Save, false, false, false});
  EXPECT_FALSE(ctx.is_inner_message("VL:TxtMsg"));
  // The same malformed text gave JsonParserFailed while the name was built in.
  auto generic = ctx.get_support_message_content("VL:TxtMsg", "{");
  ASSERT_TRUE(generic && *generic);
  EXPECT_NE((*generic)->content_as<UndefMessage>(), nullptr);
  EXPECT_EQ(ctx.get_support_message_type("VL:TxtMsg")->msg_type.flag, MessageFlag::Save);

  // The same name twice: the second registration wins (now media).
  ctx.register_message_type(MessageType{"App:Card", MessageFlag::Count, false, false, false});
  // Only the first boolean differs from the call above; it is read back as is_media_msg and
  // selects UndefMediaMessage.
  ctx.register_message_type(MessageType{"App:Card", MessageFlag::Count, true, false, false});
  auto card = ctx.get_support_message_content("App:Card", R"({"name":"c"})");
  ASSERT_TRUE(card && *card);
  EXPECT_NE((*card)->content_as<UndefMediaMessage>(), nullptr);
  EXPECT_TRUE(ctx.get_support_message_type("App:Card")->msg_type.is_media_msg);
  EXPECT_FALSE(ctx.is_inner_message("App:Card"));
}

TEST(MessageContext, LookUpsRunAlongsideRegistrations) {
  MessageContext ctx;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto t = ctx.get_support_message_type("VL:ImgMsg");
      // A failed assertion here leaves only the lambda, so the registrations go on and the join
      // still returns.
      ASSERT_TRUE(t);
      EXPECT_TRUE(t->msg_type.is_media_msg);
      (void)ctx.is_inner_message("App:0");
    }
  });
  for (int i = 0; i < 200; ++i) {
    ctx.register_message_type(
        MessageType{"App:" + std::to_string(i), MessageFlag::Save, false, false, false});
  }
  // Must come before the join, as the reader's loop ends on nothing else but a failed assertion.
  stop = true;
  reader.join();
  EXPECT_TRUE(ctx.get_support_message_type("App:199"));
}

TEST(MessageContext, DownloadAndUploadHandlers) {
  Runtime rt(2);
  MessageContext ctx;
  EXPECT_EQ(rt.run(ctx.operation_download("d1", DownloadHandlerOperation::Pause)).error(),
            EngineError::DownloadTaskNotExist);

  auto d1 = ctx.add_file_download_handler("d1");
  auto d1_control = d1.take_control();
  EXPECT_TRUE(rt.run(ctx.is_file_download_handler_exist("d1")));
  EXPECT_TRUE(rt.run(ctx.operation_download("d1", DownloadHandlerOperation::Pause)));
  EXPECT_EQ(d1_control.try_receive().value(), DownloadHandlerOperation::Pause);
  // One operation reaches it; its entry stays until its task lets it go.
  EXPECT_FALSE(rt.run(ctx.is_file_download_handler_exist("d1")));
  EXPECT_FALSE(rt.run(ctx.operation_download("d1", DownloadHandlerOperation::Cancel)));
  // The two queries differ: the existence check asks whether the download can still take an
  // operation, the id list shows entries until release.
  EXPECT_EQ(ctx.download_handler_ids(), std::vector<std::string>{"d1"});
  d1.release();
  EXPECT_TRUE(ctx.download_handler_ids().empty());

  // A download that has ended (receiver gone) cannot be operated.
  auto d2 = ctx.add_file_download_handler("d2");
  { auto gone = d2.take_control(); }
  EXPECT_EQ(rt.run(ctx.operation_download("d2", DownloadHandlerOperation::Cancel)).error(),
            EngineError::DownloadTaskNotExist);
  // Without this release "d2" would still be in the id list compared further down.
  d2.release();

  // One engine transfer per id; the host's download takes its place.
  auto first = ctx.try_add_file_download_handler("r");
  ASSERT_TRUE(first);
  auto r1_control = first->take_control();
  EXPECT_EQ(ctx.try_add_file_download_handler("r").error(), EngineError::DownloadRequestExist);
  auto replacing = ctx.add_file_download_handler("r");
  EXPECT_EQ(r1_control.try_receive().error(), WaitError::Closed);
  // The displaced handler shares the id "r" with its successor; releasing it must leave the
  // successor's entry alone.
  first->release();
  EXPECT_TRUE(rt.run(ctx.is_file_download_handler_exist("r")));

  // The network notice pauses every running download at once.
  auto r3_control = replacing.take_control();
  auto s = ctx.try_add_file_download_handler("s");
  ASSERT_TRUE(s);
  auto s_control = s->take_control();
  EXPECT_EQ(ctx.download_handler_ids(), (std::vector<std::string>{"r", "s"}));
  ctx.pause_all_downloads();
  EXPECT_EQ(r3_control.try_receive().value(), DownloadHandlerOperation::Pause);
  EXPECT_EQ(s_control.try_receive().value(), DownloadHandlerOperation::Pause);
  replacing.release();
  s->release();
  EXPECT_TRUE(ctx.download_handler_ids().empty());

  // Adding under an id in use closes the older channel; removing closes it.
  auto [old_tx, old_rx] = make_one_shot<MessageContext::UploadCancel>();
  auto [new_tx, new_rx] = make_one_shot<MessageContext::UploadCancel>();
  rt.run(ctx.add_media_message_upload_handler("u", std::move(old_tx)));
  rt.run(ctx.add_media_message_upload_handler("u", std::move(new_tx)));
  // Closed means the sender is gone, Empty that it is alive and has sent nothing.
  EXPECT_EQ(old_rx.try_receive().error(), WaitError::Closed);
  EXPECT_EQ(new_rx.try_receive().error(), WaitError::Empty);
  rt.run(ctx.remove_media_message_upload_handler("u"));
  EXPECT_EQ(new_rx.try_receive().error(), WaitError::Closed);
  rt.run(ctx.remove_media_message_upload_handler("missing"));
}

}  // namespace
}  // namespace vlim
