// Received recall commands on an engine with a real user database
// and a recording recalled listener: the recalled message becomes a notice
// or goes, a notice takes the place of one not stored, a running download
// of its media stops, and only a command of its own conversation from a
// sender with the right to recall it changes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/network/http/download/download_file_info.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/log_info.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

namespace fs = std::filesystem;

// Differs from the command message's own sent_time (10 more) and from kReceived (400 more), so a
// check on a stored time shows which of the three was copied.
constexpr std::int64_t kRecallSent = 1'700'000'000'500;  // the command's "sentTime"
constexpr std::int64_t kReceived = 1'700'000'000'900;

// One call of the recalled listener with both of its arguments. An empty notice means the message
// was deleted, not turned into a notice.
struct Heard {
  MessageBox message;
  std::optional<RecallNotificationMessage> notice;
};

// Owned jointly by the fixture and the listener's closure, so a late call still finds live memory.
// The mutex is needed because a call may come from a runtime thread while the test thread reads.
struct Calls {
  std::mutex mutex;
  std::vector<Heard> heard;
};

// Made by hand in each test body, so a loop can have a fresh engine per case. The constructor
// opens the user database before it sets the listener, and the destructor closes it while the
// runtime and the engine still exist.
class Recall {
 public:
  Recall() {
    // EXPECT, because ASSERT returns from its function and cannot be used in a constructor. After
    // a failed open the test body therefore still runs.
    EXPECT_TRUE(rt.run(agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
    listen(true);
  }
  // Two tests close the agent themselves, so this also runs on one that is already closed.
  ~Recall() { rt.run(agent().close()); }

  DbAgent& agent() { return t.engine->db_agent(); }

  // With false an empty optional is passed, which takes the listener away. Calls already recorded
  // are kept, since they live in `calls` and not in the closure.
  void listen(bool on) {
    std::optional<std::function<void(MessageBox, std::optional<RecallNotificationMessage>)>> l;
    if (on) {
      l = [calls = calls](MessageBox m, std::optional<RecallNotificationMessage> notice) {
        std::lock_guard lock(calls->mutex);
        calls->heard.push_back({std::move(m), std::move(notice)});
      };
    }
    rt.run(t.engine->status_manager().set_message_recalled_listener(std::move(l)));
  }
  // Returns a copy made under the lock, so a test can walk it freely. It is a snapshot: later
  // calls show only when this is asked again.
  std::vector<Heard> heard() {
    std::lock_guard lock(calls->mutex);
    return calls->heard;
  }

  // Inserts a list of one and hands back its stored form, whose message_id the tests use to find
  // the row.
  MessageBox store(MessageBox m) {
    return rt.run(agent().for_host_call().insert_messages({std::move(m)}, false, false))
        .value()
        .at(0);
  }
  // An empty optional means that no row has this uid.
  std::optional<MessageBox> stored(const std::string& uid) {
    return rt.run(agent().for_host_call().get_message_by_uid(uid)).value();
  }
  // Runs the handler to its end on the runtime. Tests look at rows and calls straight afterwards,
  // so they rely on both being done when the handler returns.
  Result<void> dispatch(const MessageBox& command) {
    return rt.run(MessageHandler::handle_receive_cmd_message(command, t.engine));
  }
  // Reads the raw column over a connection of its own, so a test sees what the table holds and not
  // what the engine decodes from it. The name is joined into the SQL because a column cannot be a
  // bound parameter; the id is bound.
  template <class T>
  T column(const std::string& name, std::int64_t id) {
    auto conn = t.connect();
    return conn.query_one<T>("SELECT `" + name + "` FROM `vlt_message` WHERE `id` = ?", id).value();
  }
  // Counts the whole table, so 0 means that nothing is stored under any conversation or uid.
  std::int64_t rows() {
    auto conn = t.connect();
    return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM `vlt_message`").value();
  }

  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false, .builtin_types = true}};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

// A received text with server uid `uid` of the conversation (type, target)
// from `sender`.
MessageBox text_of(std::string uid, std::string sender,
                   ConversationType type = ConversationType::Private, std::string target = "peer") {
  // The text "hello" matters to a later test, which finds it in extra_column6 before the recall
  // and an empty string there afterwards.
  auto m = test::text_message(std::move(target), "hello");
  m.conv_type = type;
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.sender_id = std::move(sender);
  m.sent_time = test::kSent;
  m.message_uid = std::move(uid);
  return m;
}

// The content names the private conversation "peer" whatever conversation the carrying message is
// in. Tests change target_id, is_delete or is_admin on the result where a case needs it.
RecallCommandMessage recall_of(std::string uid) {
  return RecallCommandMessage::new_(std::move(uid), ConversationType::Private, "peer", kRecallSent,
                                    std::nullopt);
}

// The command message carrying `content`, received in (type, target) from
// `sender`.
MessageBox command(RecallCommandMessage content, std::string sender = "peer",
                   ConversationType type = ConversationType::Private, std::string target = "peer") {
  auto m = MessageBox::new_(type, std::move(target), "", std::move(content).into_message_content());
  m.direction = MessageDirection::Receive;
  m.sender_id = std::move(sender);
  // Later than the time inside the content. The absent-message test expects kRecallSent in the
  // row, which proves that the content's time is used and not this one.
  m.sent_time = kRecallSent + 10;
  m.received_time = kReceived;
  return m;
}

// Null when the content is of another type. The pointer comes from the message's content, so
// callers keep that message in a named variable while they use it.
const RecallNotificationMessage* notice_in(const MessageBox& m) {
  return m.content.content_as<RecallNotificationMessage>();
}

TEST(RecallCommand, AnotherContentFailsBeforeAnyLookUp) {
  Recall r;
  r.store(text_of("U1", "peer"));
  // With the database closed, any read would fail with its own error and hide the one expected
  // below.
  r.rt.run(r.agent().close());
  auto other = command(recall_of("U1"));
  // A text body under the recall command's message type: the type alone looks right, so the
  // handler has to find out that the body is not a recall command.
  other.content = into_message_content(TextMessage{}, RecallCommandMessage::get_msg_type());
  // Not DatabaseNotOpened: nothing was read.
  EXPECT_EQ(r.dispatch(other).error(), EngineError::InvalidArgumentMessageContent);
  EXPECT_TRUE(r.heard().empty());
}

TEST(RecallCommand, DeleteRemovesTheRowAndTellsWithoutANotice) {
  Recall r;
  auto m = text_of("U1", "peer");
  // A state that the notice path would reset, so the comparison below shows that a delete reports
  // the message untouched.
  m.received_status.is_listened = true;
  const auto kept = r.store(m);
  auto content = recall_of("U1");
  content.is_delete = true;
  ASSERT_TRUE(r.dispatch(command(content)));
  EXPECT_FALSE(r.stored("U1"));
  auto heard = r.heard();
  ASSERT_EQ(heard.size(), 1u);
  // The message as it was read, not made a notice.
  EXPECT_EQ(heard[0].message.message_id, kept.message_id);
  EXPECT_EQ(heard[0].message.received_status, kept.received_status);
  EXPECT_EQ(heard[0].message.content.msg_type().object_name, "VL:TxtMsg");
  EXPECT_FALSE(heard[0].notice);

  // Absent: nothing stored, nobody told.
  content.msg_uid = "U-gone";
  // is_delete is still set from above. That is why no notice is stored here, while an absent
  // message recalled without it gets one.
  ASSERT_TRUE(r.dispatch(command(content)));
  EXPECT_EQ(r.rows(), 0);
  EXPECT_EQ(r.heard().size(), 1u);
}

TEST(RecallCommand, AbsentMessageGetsANoticeInItsPlace) {
  Recall r;
  auto content = recall_of("U-gone");
  // This flag and base_info are set so that the checks below show them carried from the command's
  // content into the notice.
  content.is_admin = true;
  content.base_info = BaseInfo{.base_extra = "x"};
  ASSERT_TRUE(r.dispatch(command(content, "peer")));

  const auto row = r.stored("U-gone");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sent_time, kRecallSent);
  EXPECT_EQ(row->received_time, kReceived);
  EXPECT_EQ(row->sender_id, "peer");
  // Not taken from the command, whose direction is Receive.
  EXPECT_EQ(row->direction, MessageDirection::Send);
  EXPECT_EQ(row->target_id, "peer");
  const auto* stored_notice = notice_in(*row);
  ASSERT_NE(stored_notice, nullptr);
  // There is no original whose type could be named, so the field holds this name; recalling a
  // stored text gives "VL:TxtMsg" instead.
  EXPECT_EQ(stored_notice->original_object_name, "VL:RcCmd");
  EXPECT_EQ(stored_notice->operator_id, "peer");
  EXPECT_EQ(stored_notice->recall_time, kRecallSent);
  EXPECT_TRUE(stored_notice->is_admin);
  EXPECT_EQ(stored_notice->base_info->base_extra, "x");

  const auto heard = r.heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message.message_id, row->message_id);
  ASSERT_TRUE(heard[0].notice);
  EXPECT_EQ(*heard[0].notice, *stored_notice);
}

TEST(RecallCommand, AbsentMessageWithNowhereToStoreItsNotice) {
  // Each command's content still names Private "peer", but that does not help: the logged
  // conversation is the one of the carrying message, with an empty target in the first case and an
  // unsupported type in the second.
  const struct {
    ConversationType type;
    std::string target;
    std::string logged;
  } cases[] = {
      {ConversationType::Private, "", R"({"target_id":"","conv_type":"Private"})"},
      {ConversationType::not_supported_yet(0), "peer",
       R"({"target_id":"peer","conv_type":{"NotSupportedYet":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new engine per case, so the row count, the log and the recorded calls all start empty.
    Recall r;
    // Failing to store the notice is logged but does not fail the command, and the listener is
    // still told.
    ASSERT_TRUE(r.dispatch(command(recall_of("U-gone"), "peer", c.type, c.target)));
    EXPECT_EQ(r.rows(), 0);
    // Waits, since the record may reach the log after the handler has returned.
    EXPECT_TRUE(r.t.logs().wait_for("P-recall_msg-S", c.logged));
    for (const auto& record : r.t.logs().all()) {
      if (record.tag != "P-recall_msg-S") continue;
      EXPECT_EQ(record.level, logging::kLevelError);
      EXPECT_EQ(record.trace_id, 0);
    }
    const auto heard = r.heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].message.object_name, "VL:RcNtf");
    // No row was written, so the notice shown has no row id.
    EXPECT_EQ(heard[0].message.message_id, 0);
    const auto* shown = notice_in(heard[0].message);
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(heard[0].notice);
    EXPECT_EQ(*shown, *heard[0].notice);
  }
}

TEST(RecallCommand, StoredMessageBecomesAReadNotice) {
  Recall r;
  auto m = text_of("U1", "peer");
  m.received_status.is_listened = true;
  // Both flags must be gone after the recall: the message shown has is_read as its only received
  // status.
  m.received_status.is_download = true;
  const auto kept = r.store(m);
  ASSERT_EQ(r.column<std::string>("extra_column6", kept.message_id), "hello");

  auto cmd = command(recall_of("U1"));
  // Set on the command and not on the stored message, so the check below can tell whose push
  // settings the listener gets.
  cmd.push_config = PushConfig{};
  (void)cmd.push_config->push_title.set("recalled");
  ASSERT_TRUE(r.dispatch(cmd));

  EXPECT_EQ(r.column<std::int64_t>("read_status", kept.message_id), 1);
  EXPECT_EQ(r.column<std::string>("clazz_name", kept.message_id), "VL:RcNtf");
  // The recalled text must not linger in this column once the content has been replaced.
  EXPECT_EQ(r.column<std::string>("extra_column6", kept.message_id), "");
  const auto heard = r.heard();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0].notice);
  const auto& notice = *heard[0].notice;
  // The row holds exactly the notice that the listener was given, in its encoded form.
  EXPECT_EQ(r.column<std::string>("content", kept.message_id), notice.encode().value());
  EXPECT_EQ(notice.original_object_name, "VL:TxtMsg");
  // The original is not lost with the row's content: its encoded form moves into the notice.
  EXPECT_EQ(notice.original_content, m.content.content().encode().value());
  EXPECT_EQ(notice.operator_id, "peer");
  EXPECT_EQ(notice.recall_time, kRecallSent);
  EXPECT_EQ(notice.recall_content, "");
  EXPECT_EQ(notice.action_time, 0);

  const auto& shown = heard[0].message;
  EXPECT_EQ(shown.message_id, kept.message_id);
  EXPECT_EQ(shown.received_status, ReceivedStatus{.is_read = true});
  EXPECT_EQ(shown.push_config, cmd.push_config);
  EXPECT_EQ(shown.object_name, "VL:RcNtf");
  ASSERT_NE(notice_in(shown), nullptr);
  EXPECT_EQ(*notice_in(shown), notice);
  // The row reads back as the same notice.
  const auto row = r.stored("U1");
  ASSERT_TRUE(row);
  ASSERT_NE(notice_in(*row), nullptr);
  EXPECT_EQ(*notice_in(*row), notice);
}

TEST(RecallCommand, ANoticeRecalledAgainKeepsWhatItSaid) {
  Recall r;
  RecallNotificationMessage earlier;
  earlier.operator_id = "peer";
  earlier.recall_content = "said";
  earlier.original_content = R"({"content":"first"})";
  // These three fields must survive the second recall. Otherwise original_content would become the
  // encoding of this earlier notice and "first" would be buried inside it.
  earlier.action_time = 42;
  auto m = text_of("U1", "peer");
  m.content = into_message_content(earlier, RecallNotificationMessage::get_msg_type());
  r.store(m);
  ASSERT_TRUE(r.dispatch(command(recall_of("U1"))));
  const auto heard = r.heard();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0].notice);
  EXPECT_EQ(heard[0].notice->recall_content, "said");
  EXPECT_EQ(heard[0].notice->original_content, R"({"content":"first"})");
  EXPECT_EQ(heard[0].notice->action_time, 42);
  // Unlike the kept fields, the original type and the recall time follow the latest recall, so the
  // type is now that of a notice.
  EXPECT_EQ(heard[0].notice->original_object_name, "VL:RcNtf");
  EXPECT_EQ(heard[0].notice->recall_time, kRecallSent);
}

TEST(RecallCommand, WithoutAListenerEveryChangeIsStillMade) {
  Recall r;
  r.listen(false);
  const auto kept = r.store(text_of("U1", "peer"));
  ASSERT_TRUE(r.dispatch(command(recall_of("U1"))));
  ASSERT_TRUE(r.dispatch(command(recall_of("U-gone"))));
  EXPECT_EQ(r.column<std::string>("clazz_name", kept.message_id), "VL:RcNtf");
  EXPECT_EQ(r.column<std::int64_t>("read_status", kept.message_id), 1);
  EXPECT_TRUE(r.stored("U-gone"));
  // Setting a listener again must not replay the two changes made while there was none.
  r.listen(true);
  EXPECT_TRUE(r.heard().empty());
}

// Every case stores its message under "peer" and then sends one command. The sender must match the
// stored sender, or carry the admin flag in a group or ultra group; the same flag does nothing in
// a private conversation, and two empty senders do not match. A command with direction Send may
// recall the peer's message too. When the carrying message has an unsupported type and no target,
// the conversation named in the content decides.
TEST(RecallCommand, OnlyItsOwnConversationAndSomeoneWithTheRight) {
  auto& dev_log = test::DevLogRecorder::install();
  Recall r;
  constexpr auto kPrivate = ConversationType::Private;
  constexpr auto kGroup = ConversationType::Group;
  const struct {
    const char* name;
    ConversationType stored_type;
    std::string stored_sender;
    ConversationType type;  // of the command
    std::string target;
    std::string sender;
    MessageDirection direction;
    bool admin;
    std::string named_target;  // the conversation the content names (Private)
    // False means the row stays a text, nobody is told and the refusal is logged.
    bool recalled;
  } cases[] = {
      {"its sender", kPrivate, "peer", kPrivate, "peer", "peer", MessageDirection::Receive, false,
       "peer", true},
      {"another conversation", kPrivate, "peer", kPrivate, "other", "peer",
       MessageDirection::Receive, false, "peer", false},
      {"another sender", kGroup, "alice", kGroup, "peer", "bob", MessageDirection::Receive, false,
       "peer", false},
      {"a group admin", kGroup, "alice", kGroup, "peer", "bob", MessageDirection::Receive, true,
       "peer", true},
      {"an ultra group admin", ConversationType::UltraGroup, "alice", ConversationType::UltraGroup,
       "peer", "bob", MessageDirection::Receive, true, "peer", true},
      {"an admin flag in a private conversation", kPrivate, "test-user", kPrivate, "peer", "peer",
       MessageDirection::Receive, true, "peer", false},
      {"no sender on either side", kPrivate, "", kPrivate, "peer", "", MessageDirection::Receive,
       false, "peer", false},
      {"the user's other device", kPrivate, "peer", kPrivate, "peer", "test-user",
       MessageDirection::Send, false, "peer", true},
      {"a repost naming the conversation", kPrivate, "test-user",
       ConversationType::not_supported_yet(0), "", "test-user", MessageDirection::Send, false,
       "peer", true},
      {"a repost naming another", kPrivate, "test-user", ConversationType::not_supported_yet(0), "",
       "test-user", MessageDirection::Send, false, "other", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one engine, so each needs a uid of its own, from U1 to U10.
    const std::string uid = "U" + std::to_string(++n);
    const auto kept = r.store(text_of(uid, c.stored_sender, c.stored_type, "peer"));
    auto content = recall_of(uid);
    content.is_admin = c.admin;
    content.target_id = c.named_target;
    auto cmd = command(content, c.sender, c.type, c.target);
    cmd.direction = c.direction;
    // Calls add up over the cases, so only the growth since this point counts.
    const auto before = r.heard().size();
    // Drops what earlier steps logged, so the search below sees only this command's lines.
    dev_log.take();
    // A refused command still counts as handled: dispatch succeeds either way.
    ASSERT_TRUE(r.dispatch(cmd));
    EXPECT_EQ(r.column<std::string>("clazz_name", kept.message_id),
              c.recalled ? "VL:RcNtf" : "VL:TxtMsg");
    EXPECT_EQ(r.heard().size(), before + (c.recalled ? 1 : 0));
    bool warned = false;
    for (const auto& record : dev_log.take()) {
      // The comma ends the uid, so a search for U1 cannot match a line about U10.
      warned |= record.text.find("recall refused: uid=" + uid + ",") != std::string::npos;
    }
    EXPECT_EQ(warned, !c.recalled);
  }
}

// A stored image message whose media is downloaded into the engine's image
// folder.
MessageBox image_of(std::string uid) {
  ImageMessage image;
  image.remote_url = "https://media.example/a.jpg";
  auto m = text_of(std::move(uid), "peer");
  m.content = into_message_content(
      std::move(image), MessageType{"VL:ImgMsg", MessageFlag::Count, true, false, false});
  return m;
}

// Creates missing parent folders, and replaces the content of a file that already exists.
void touch(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(RecallCommand, RunningDownloadIsCancelledAndLeftoversStayInTheirFolder) {
  Recall r;
  const auto running = r.store(image_of("U-running"));
  const auto stopped = r.store(image_of("U-stopped"));
  const auto running_id = get_unique_id_from_message_id(running.message_id);
  // Held as the download's task holds it.
  auto lease = r.t.engine->message_context.add_file_download_handler(running_id);
  auto receiver = lease.take_control();

  const auto& config = r.t.engine->engine_config();
  const auto folder = DownloadUtils::get_download_dir_from_msg(config, "VL:ImgMsg");
  // What the user's interrupted download of the stopped message left.
  const auto partial = message::media_partial_path(config, r.t.options().user_id, stopped);
  const auto part = download_part_path(partial, 0);
  const auto record = download_record_path(partial);
  // Two levels above the image folder, so both lines written to the record below, the absolute
  // path and "../../victim.txt", lead to this file.
  const auto outside = folder.parent_path().parent_path() / "victim.txt";
  const auto neighbour = folder / "kept.jpg";
  // Another user's download of a message with the same row id.
  const auto others = message::media_partial_path(config, "other-user", stopped);
  const auto running_partial = message::media_partial_path(config, r.t.options().user_id, running);
  touch(partial);
  touch(part);
  // Whatever the record names is never deleted.
  touch(record, outside.string() + "\n../../victim.txt\n");
  touch(outside);
  touch(neighbour);
  touch(others);
  touch(running_partial);

  ASSERT_TRUE(r.dispatch(command(recall_of("U-running"))));
  // No longer running (checked first: a receive from a download not told to
  // stop would wait for ever) and told to stop.
  ASSERT_FALSE(r.rt.run(r.t.engine->message_context.is_file_download_handler_exist(running_id)));
  const auto operation = r.rt.run(receiver.async_receive());
  ASSERT_TRUE(operation);
  EXPECT_EQ(*operation, DownloadHandlerOperation::Cancel);
  // The running download clears its own files.
  EXPECT_TRUE(fs::exists(running_partial));

  // With no running download to tidy up after itself, the recall has to remove the partial file,
  // its part and its record, and nothing else in the folder.
  auto content = recall_of("U-stopped");
  content.is_delete = true;
  ASSERT_TRUE(r.dispatch(command(content)));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_TRUE(fs::exists(others));
  EXPECT_EQ(r.heard().size(), 2u);
}

// Calls the cancel function directly, without a recall command. An id of 0 and an id with no row
// give the same error. The last call repeats the text message's id on a closed database and gets
// another error than before, so the row has to be read before its kind can be judged.
TEST(CancelMediaDownload, Refusals) {
  Recall r;
  const auto text = r.store(text_of("U1", "peer"));
  const auto cancel = [&r](std::int64_t id) {
    return r.rt.run(message::cancel_download_media_message(r.t.engine, id));
  };
  EXPECT_EQ(cancel(0).error(), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(cancel(text.message_id + 100).error(), EngineError::InvalidArgumentMessageId);
  EXPECT_EQ(cancel(text.message_id).error(), EngineError::InvalidArgumentNotMediaMessage);
  r.rt.run(r.agent().close());
  EXPECT_EQ(cancel(text.message_id).error(), EngineError::DatabaseNotOpened);
}

}  // namespace
}  // namespace vlim
