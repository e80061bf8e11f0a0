// Operations on the stored messages and conversations of a real user
// database: deleting (with the downloads it stops), read
// receipts of the peer, read-status syncs and conversation records.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/module/conversation/conversation_lists.h"
#include "engine/src/module/conversation/conversations_from_table.h"
#include "engine/src/module/conversation/unread_status.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/module/message/local_edit.h"
#include "engine/src/module/message/read_receipt_status.h"
#include "engine/src/network/http/download/download_file_info.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/request/message/delete_remote_message.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/folder_changes.h"
#include "tests/support/gate.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

namespace fs = std::filesystem;
using test::kSent;
using Op = DownloadHandlerOperation;

constexpr const char* kMe = "test-user";
constexpr const char* kMediaKind = "App:File";

bool logged(const std::vector<test::DevLogRecord>& records, std::string_view start) {
  for (const auto& r : records) {
    if (r.text.starts_with(start)) return true;
  }
  return false;
}

// A received media message of the private conversation with `peer`, of the
// media kind `kind` the engine knows.
MessageBox media_message(const EngineContext& engine, std::string peer, std::int64_t time,
                         std::string_view kind = kMediaKind) {
  auto content = engine.message_context.get_support_message_content(
      kind, R"({"name":"a.pdf","remoteUrl":"https://files.example/a.pdf"})");
  auto m =
      MessageBox::new_(ConversationType::Private, std::move(peer), "", std::move(content->value()));
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.sender_id = m.target_id;
  m.sent_time = time;
  m.message_uid = "U" + std::to_string(time);
  return m;
}

// The partial file of this user's download of the media of the stored
// message `id` with the uid `uid`.
fs::path media_partial_path_of(const EngineConfig& config, std::int64_t id, std::string uid) {
  return message::media_partial_path(config, kMe, sqldb::StoredMedia{id, kMediaKind, uid});
}

// What an interrupted download into `partial` leaves: the partial file, the
// resume record and a part file.
std::vector<fs::path> leave_partial_files(const fs::path& partial) {
  std::vector<fs::path> files{partial, download_record_path(partial),
                              download_part_path(partial, 0)};
  fs::create_directories(partial.parent_path());
  for (const auto& f : files) std::ofstream(f) << "x";
  return files;
}

class LocalOps : public ::testing::Test {
 protected:
  LocalOps() {
    EXPECT_TRUE(rt.run(db().try_open(t.engine, t.app_folder().string(), kMe)));
    t.engine->message_context.register_message_type(
        MessageType{kMediaKind, MessageFlag::Count, true, false, false});
  }
  ~LocalOps() override { rt.run(db().close()); }

  DbAgent& db() { return t.engine->db_agent(); }

  // Stores the messages with their conversations; their ids, in order.
  std::vector<std::int64_t> store(std::vector<MessageBox> messages) {
    std::vector<std::pair<MessageBox, Conversation>> pairs;
    for (auto& m : messages) {
      auto c = Conversation::new_with_conv_identifier(m.conv_type, m.target_id, m.channel_id);
      c.last_time = m.sent_time;
      pairs.emplace_back(std::move(m), std::move(c));
    }
    return rt.run(db().for_host_call().insert_messages_and_conversations(std::move(pairs), false))
        .value();
  }

  MessageBox media(std::string peer, std::int64_t time) {
    return media_message(*t.engine, std::move(peer), time);
  }

  // This user's text message with `status`, or a received one.
  MessageBox text(std::int64_t time, SentStatus status, bool sent = true) {
    auto m = test::text_message("peer", "t");
    m.sent_time = time;
    m.message_uid = "T" + std::to_string(time);
    m.sent_status = status;
    m.direction = sent ? MessageDirection::Send : MessageDirection::Receive;
    m.sender_id = sent ? kMe : "peer";
    return m;
  }

  bool stored(std::int64_t id) {
    return rt.run(db().for_host_call().get_message_by_id(id)).value().has_value();
  }
  SentStatus status(std::int64_t id) {
    return rt.run(db().for_host_call().get_message_by_id(id)).value().value().sent_status;
  }

  fs::path media_folder() {
    return DownloadUtils::get_download_dir_from_msg(t.engine->engine_config(), kMediaKind);
  }
  // What this user's interrupted download of message `id` leaves: the
  // partial file, the resume record and a part file.
  std::vector<fs::path> leave_partial_data(std::int64_t id) {
    auto message = rt.run(db().for_host_call().get_message_by_id(id)).value();
    EXPECT_TRUE(message);
    if (!message) return {};
    const fs::path partial = message::media_partial_path(t.engine->engine_config(), kMe, *message);
    EXPECT_EQ(partial.parent_path(), media_folder());
    return leave_partial_files(partial);
  }
  static bool any_exists(const std::vector<fs::path>& files) {
    for (const auto& f : files) {
      if (fs::exists(f)) return true;
    }
    return false;
  }

  // A download of message `id` as the download task registers it; its
  // control channel's receiving end. The registration is held as its task
  // holds it.
  OneShotReceiver<Op> register_download(std::int64_t id) {
    leases.push_back(
        t.engine->message_context.add_file_download_handler(get_unique_id_from_message_id(id)));
    return leases.back().take_control();
  }
  bool registered(std::int64_t id) {
    return rt.run(t.engine->message_context.is_file_download_handler_exist(
        get_unique_id_from_message_id(id)));
  }

  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false}};
  std::vector<MessageContext::DownloadLease> leases;
};

TEST_F(LocalOps, DeleteStopsTheDownloadsOfAThousandIdsThenDeletesTheRows) {
  const auto ids = store({media("a", kSent + 1), media("a", kSent + 2), media("b", kSent + 3)});
  const std::int64_t running = ids[0], interrupted = ids[1], kept = ids[2];
  auto control = register_download(running);
  const auto leftovers = leave_partial_data(interrupted);
  const auto kept_leftovers = leave_partial_data(kept);

  // 0 passes the checks and its cancel fails quietly; ids without a row
  // fill the list up to the largest one allowed.
  std::vector<std::int64_t> list{running, 0, interrupted};
  for (std::int64_t filler = 100'000; list.size() < message::kMaxDeleteMessageIds; ++filler) {
    list.push_back(filler);
  }
  ASSERT_TRUE(rt.run(message::delete_local_messages_by_ids(t.engine, list)));

  auto sent = control.try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, Op::Cancel);
  EXPECT_FALSE(registered(running));
  EXPECT_FALSE(any_exists(leftovers));
  EXPECT_FALSE(stored(running));
  EXPECT_FALSE(stored(interrupted));
  EXPECT_TRUE(stored(kept));
  for (const auto& f : kept_leftovers) EXPECT_TRUE(fs::exists(f)) << f;
  // The conversation lost its latest message with them.
  auto a =
      rt.run(db().for_host_call().get_conversation(ConversationType::Private, "a", "")).value();
  ASSERT_TRUE(a);
  EXPECT_NE(a->conversation.latest_msg_id, running);
  EXPECT_NE(a->conversation.latest_msg_id, interrupted);
}

// Every other way a media message's row goes ends its download as the
// delete by ids does: the running one is cancelled, what an interrupted one
// left is removed, and the download files of a message that stays are
// kept.
TEST_F(LocalOps, EveryDeleteOfMediaRowsEndsTheirDownloads) {
  struct Case {
    const char* name;
    ConversationType type;
    // Deletes the conversation's messages `doomed`, the newer sent at
    // `newest`.
    std::function<void(const std::string& target, std::int64_t newest,
                       const std::vector<std::int64_t>& doomed)>
        remove;
  };
  const auto ok = [&](Result<void> r) { EXPECT_TRUE(r) << r.error().name(); };
  const std::vector<Case> cases = {
      {"the conversation's messages", ConversationType::Private,
       [&](const std::string& target, std::int64_t, const std::vector<std::int64_t>&) {
         ok(rt.run(
             message::delete_local_messages(t.engine, ConversationType::Private, target, "")));
       }},
      {"its history up to the newer one's time", ConversationType::Private,
       [&](const std::string& target, std::int64_t newest, const std::vector<std::int64_t>&) {
         ok(rt.run(message::clean_local_history_messages(t.engine, ConversationType::Private,
                                                         target, "", newest)));
       }},
      {"every conversation of its type", ConversationType::Discussion,
       [&](const std::string&, std::int64_t, const std::vector<std::int64_t>&) {
         EXPECT_TRUE(rt.run(
             conversation::clear_local_conversations(t.engine, {ConversationType::Discussion})));
       }},
      {"a chat room's clear-up", ConversationType::Chatroom,
       [&](const std::string& target, std::int64_t, const std::vector<std::int64_t>&) {
         rt.run(chatroom::clear_message_and_kv(t.engine, rt.run(db().login()), target));
       }},
      {"a remote delete the server confirmed", ConversationType::Private,
       [&](const std::string& target, std::int64_t, const std::vector<std::int64_t>& doomed) {
         std::vector<MessageBox> stored;
         for (const auto id : doomed) {
           stored.push_back(rt.run(db().for_host_call().get_message_by_id(id)).value().value());
         }
         std::optional<Result<void>> told;
         DeleteRemoteMessageRequest request(ConversationType::Private, target, "",
                                            std::move(stored), true,
                                            [&](Result<void> r) { told = std::move(r); });
         request.bind_login(rt.run(db().login()));
         rt.run(request.deal_with_response(t.engine, EngineError::Success, 0, {}, std::nullopt));
         ASSERT_TRUE(told);
         ok(*told);
       }},
  };
  std::int64_t time = kSent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "doomed-" + std::to_string(time);
    auto running_message = media(target, ++time);
    auto interrupted_message = media(target, ++time);
    running_message.conv_type = interrupted_message.conv_type = c.type;
    auto kept_message = media("kept", ++time);
    kept_message.conv_type = ConversationType::Group;
    const auto ids = store({running_message, interrupted_message, kept_message});
    auto control = register_download(ids[0]);
    const auto leftovers = leave_partial_data(ids[1]);
    const auto kept_leftovers = leave_partial_data(ids[2]);

    c.remove(target, time - 1, {ids[0], ids[1]});

    EXPECT_FALSE(stored(ids[0]));
    EXPECT_FALSE(stored(ids[1]));
    const auto sent = control.try_receive();
    EXPECT_EQ(sent ? std::optional<Op>(*sent) : std::nullopt, Op::Cancel);
    EXPECT_FALSE(any_exists(leftovers));
    EXPECT_TRUE(stored(ids[2]));
    for (const auto& f : kept_leftovers) EXPECT_TRUE(fs::exists(f)) << f;
    leases.clear();
  }
}

// A delete clears what its rows' downloads left, whatever else the folders
// of their kinds hold: this user's files of each deleted row (every file a
// download makes, in the folder of its kind) and what an older version left
// under the id alone go; another user's files of the same ids, a host's
// own file under such a name, the files of a row whose owner's lock another
// holds, the files of a row that stays and the folder's other files stay.
TEST_F(LocalOps, ADeleteClearsWhatItsRowsLeftAndNothingElse) {
  constexpr const char* kImageKind = "VL:ImgMsg";
  t.engine->message_context.register_message_type(
      MessageType{kImageKind, MessageFlag::Count, true, false, false});
  const auto ids =
      store({media("c", kSent + 1), media_message(*t.engine, "c", kSent + 2, kImageKind),
             media("c", kSent + 3), media("c", kSent + 4), media("kept", kSent + 5)});
  const std::int64_t file = ids[0], picture = ids[1], bare = ids[2], locked = ids[3], kept = ids[4];
  const EngineConfig& config = t.engine->engine_config();
  const auto partial_of = [&](std::int64_t id, const char* user) {
    auto m = rt.run(db().for_host_call().get_message_by_id(id)).value().value();
    return message::media_partial_path(config, user, m);
  };
  const auto leave = [](const std::vector<fs::path>& files) {
    for (const auto& f : files) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "x";
    }
    return files;
  };
  // Every file of a download into `partial`.
  const auto all_of = [](const fs::path& partial) {
    std::vector<fs::path> files{partial, download_staging_path(partial),
                                download_record_path(partial),
                                download_record_temp_path(download_record_path(partial))};
    for (std::size_t i = 0; i < kMaxDownloadParts; ++i) {
      files.push_back(download_part_path(partial, i));
    }
    return files;
  };
  std::vector<fs::path> gone, stay;
  for (const auto id : {file, picture}) {
    for (const auto& f : leave(all_of(partial_of(id, kMe)))) gone.push_back(f);
    for (const auto& f : leave(all_of(partial_of(id, "another-user")))) stay.push_back(f);
  }
  EXPECT_NE(partial_of(file, kMe).parent_path(), partial_of(picture, kMe).parent_path());
  // An older version's record of the id alone, and the part it plans.
  const std::string file_id = get_unique_id_from_message_id(file);
  const fs::path old_partial = file_service::get_downloading_temp_path(media_folder(), file_id);
  ASSERT_TRUE(
      DownloadFileInfo::new_(file_id, old_partial.string(), "https://files.example/a.pdf", 10, 1)
          .to_file_path(file_service::get_downloading_temp_info_path(media_folder(), file_id)));
  gone.push_back(file_service::get_downloading_temp_info_path(media_folder(), file_id));
  gone.push_back(leave({download_part_path(old_partial, 0)})[0]);
  // A host's own file under the bare row's id, with no record.
  stay.push_back(leave({file_service::get_downloading_temp_path(
      media_folder(), get_unique_id_from_message_id(bare))})[0]);
  for (const auto& f : leave(all_of(partial_of(locked, kMe)))) stay.push_back(f);
  for (const auto& f : leave(all_of(partial_of(kept, kMe)))) stay.push_back(f);
  for (int i = 0; i < 50; ++i) {
    stay.push_back(leave({media_folder() / ("saved-" + std::to_string(i) + ".pdf")})[0]);
  }
  auto elsewhere = file_service::DownloadLock::take(partial_of(locked, kMe));
  ASSERT_TRUE(elsewhere);

  ASSERT_TRUE(rt.run(message::delete_local_messages(t.engine, ConversationType::Private, "c", "")));

  for (const auto id : {file, picture, bare, locked}) EXPECT_FALSE(stored(id));
  for (const auto& f : gone) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : stay) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(stored(kept));
}

// A delete pays for the files it finds, not for its rows: one listing of
// the folder, and the lock file opened once for the rows that have files,
// none when no row has any, whatever the number of rows. (The kernel folds
// repeats in a row into one event: opens of the lock file for each row
// show between the removals of the rows' files.)
TEST_F(LocalOps, ADeleteLooksOnceAtTheFolderAndOpensTheLockFileOnceForItsRows) {
  constexpr std::size_t kRows = 40;
  // The lock file is there, as after any download into the folder.
  fs::create_directories(media_folder());
  {
    auto lock = file_service::DownloadLock::take(media_folder() / "warm.temp");
    ASSERT_TRUE(lock);
  }
  const std::string lock_name = download_lock_path(media_folder() / "x").filename().native();
  for (const std::size_t with_files : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(with_files) + " rows with files");
    const std::string target = "many-" + std::to_string(with_files);
    std::vector<MessageBox> rows;
    for (std::size_t i = 0; i < kRows; ++i) {
      rows.push_back(media(target, kSent + static_cast<std::int64_t>(with_files * kRows + i)));
    }
    const auto ids = store(std::move(rows));
    std::vector<fs::path> leftovers;
    for (std::size_t i = 0; i < with_files; ++i) {
      for (auto& f : leave_partial_data(ids[i * 7])) leftovers.push_back(std::move(f));
    }
    test::FolderChanges changes(media_folder(), true);

    ASSERT_TRUE(
        rt.run(message::delete_local_messages(t.engine, ConversationType::Private, target, "")));

    for (const auto id : ids) EXPECT_FALSE(stored(id));
    for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
    std::vector<std::string> opens, removed;
    for (auto& change : changes.take()) {
      if (change.front() == '@') opens.push_back(std::move(change));
      if (change.front() == '-') removed.push_back(std::move(change));
    }
    std::vector<std::string> expected{"@"};
    if (with_files > 0) expected.push_back("@" + lock_name);
    EXPECT_EQ(opens, expected);
    EXPECT_EQ(removed.size(), leftovers.size()) << ::testing::PrintToString(removed);
  }
}

// A media row stored while a delete runs, of the rows that delete names: it
// goes with the others and its download's files with it, or it stays with
// them. The store's one blocking thread runs its jobs in the order they
// came, and held jobs keep it between the delete's jobs: the row is stored
// right after the delete's first job that reads its rows, before any other
// job of the delete.
TEST(LocalDeleteWindow, ARowStoredDuringADeleteGoesWithItsFilesOrStays) {
  // The database's own task runs on `rt` from its open to its close; the
  // calls run on the fixture's runtime, which runs what is ready when a
  // call starts.
  testing::Runtime rt{1};
  test::TestUserDb t{{.encrypted = false, .blocking_threads = 1}};
  DbAgent& db = t.engine->db_agent();
  ASSERT_TRUE(rt.run(db.try_open(t.engine, t.app_folder().string(), kMe)));
  t.engine->message_context.register_message_type(
      MessageType{kMediaKind, MessageFlag::Count, true, false, false});
  const EngineConfig& config = t.engine->engine_config();
  using Told = std::optional<Result<void>>;
  // Deletes the conversation's rows: `first` as stored, and `late` (stored
  // as `late_id` meanwhile) among those the delete names.
  using Remove = std::function<asio::awaitable<void>(
      const std::string& target, const MessageBox& first, const MessageBox& late,
      std::int64_t late_id, Told& told)>;
  const auto ok = [](Told& told, auto result) {
    told = result ? Result<void>{} : Result<void>(std::unexpected(result.error()));
  };
  struct Case {
    const char* name;
    ConversationType type;
    Remove remove;
    int jobs_before = 0;  // the delete's jobs before the one that reads the rows
  };
  const std::vector<Case> cases = {
      {"by ids", ConversationType::Private,
       [&](const std::string&, const MessageBox& first, const MessageBox&, std::int64_t late_id,
           Told& told) -> asio::awaitable<void> {
         ok(told,
            co_await message::delete_local_messages_by_ids(t.engine, {first.message_id, late_id}));
       }},
      {"the conversation's messages", ConversationType::Private,
       [&](const std::string& target, const MessageBox&, const MessageBox&, std::int64_t,
           Told& told) -> asio::awaitable<void> {
         ok(told, co_await message::delete_local_messages(t.engine, ConversationType::Private,
                                                          target, ""));
       }},
      {"its history up to the row's time", ConversationType::Private,
       [&](const std::string& target, const MessageBox&, const MessageBox& late, std::int64_t,
           Told& told) -> asio::awaitable<void> {
         ok(told, co_await message::clean_local_history_messages(
                      t.engine, ConversationType::Private, target, "", late.sent_time));
       }},
      {"every conversation of its type", ConversationType::Discussion,
       [&](const std::string&, const MessageBox&, const MessageBox&, std::int64_t,
           Told& told) -> asio::awaitable<void> {
         ok(told, co_await conversation::clear_local_conversations(t.engine,
                                                                   {ConversationType::Discussion}));
       }},
      {"a chat room's clear-up, after its conversation row's", ConversationType::Chatroom,
       [&](const std::string& target, const MessageBox&, const MessageBox&, std::int64_t,
           Told& told) -> asio::awaitable<void> {
         co_await chatroom::clear_message_and_kv(t.engine, co_await db.login(), target);
         told = Result<void>{};
       },
       1},
      {"a remote delete the server confirmed, naming the row", ConversationType::Private,
       [&](const std::string& target, const MessageBox& first, const MessageBox& late, std::int64_t,
           Told& told) -> asio::awaitable<void> {
         DeleteRemoteMessageRequest request(ConversationType::Private, target, "", {first, late},
                                            true, [&](Result<void> r) { told = std::move(r); });
         request.bind_login(co_await db.login());
         co_await request.deal_with_response(t.engine, EngineError::Success, 0, {}, std::nullopt);
       }},
  };
  const auto run_ready = [&] { t.start([]() -> asio::awaitable<void> { co_return; }()); };
  std::int64_t time = kSent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "window-" + std::to_string(time);
    auto first = media_message(*t.engine, target, ++time);
    auto late = media_message(*t.engine, target, ++time);
    first.conv_type = late.conv_type = c.type;
    const auto stored = t.run(db.for_host_call().insert_messages_and_conversations(
        {{first, Conversation::new_with_conv_identifier(c.type, target, "")}}, false));
    ASSERT_TRUE(stored);
    first = t.run(db.for_host_call().get_message_by_id(stored->back())).value().value();
    // Rows are numbered up from the highest number ever given.
    const std::int64_t late_id = first.message_id + 1;
    const auto first_files =
        leave_partial_files(media_partial_path_of(config, first.message_id, first.message_uid));
    const auto late_files =
        leave_partial_files(media_partial_path_of(config, late_id, late.message_uid));

    std::deque<test::Gate> held(static_cast<std::size_t>(c.jobs_before) + 1);
    post_blocking(t.blocking(), [&gate = held[0]] { gate.pass(); });
    ASSERT_TRUE(held[0].wait_entered());
    Told told;
    t.start(c.remove(target, first, late, late_id, told));
    for (std::size_t k = 1; k < held.size(); ++k) {
      post_blocking(t.blocking(), [&gate = held[k]] { gate.pass(); });
      held[k - 1].open();
      // The delete's job before has ended: what follows it is handed in.
      ASSERT_TRUE(held[k].wait_entered());
      run_ready();
    }
    std::optional<Result<DbOps::Ids>> late_stored;
    t.start([](DbAgent& db, MessageBox m,
               std::optional<Result<DbOps::Ids>>& out) -> asio::awaitable<void> {
      auto conversation =
          Conversation::new_with_conv_identifier(m.conv_type, m.target_id, m.channel_id);
      out = co_await db.for_host_call().insert_messages_and_conversations(
          {{std::move(m), std::move(conversation)}}, false);
    }(db, late, late_stored));
    held.back().open();
    t.run([]() -> asio::awaitable<void> { co_return; }());

    ASSERT_TRUE(told);
    EXPECT_TRUE(*told) << told->error().name();
    ASSERT_TRUE(late_stored && *late_stored);
    ASSERT_EQ(**late_stored, DbOps::Ids{late_id});
    EXPECT_FALSE(t.run(db.for_host_call().get_message_by_id(first.message_id)).value());
    for (const auto& f : first_files) EXPECT_FALSE(fs::exists(f)) << f;
    const bool late_kept = t.run(db.for_host_call().get_message_by_id(late_id)).value().has_value();
    for (const auto& f : late_files) {
      EXPECT_EQ(fs::exists(f), late_kept)
          << f << (late_kept ? " gone, its row kept" : " left, its row gone");
    }
  }
  rt.run(db.close());
}

TEST_F(LocalOps, RefusedDeleteListsStopAndDeleteNothing) {
  auto& dev_log = test::DevLogRecorder::install();
  const auto ids = store({media("a", kSent + 1), media("a", kSent + 2)});
  const std::int64_t running = ids[0], interrupted = ids[1];
  auto control = register_download(running);
  const auto leftovers = leave_partial_data(interrupted);

  std::vector<std::int64_t> too_many(message::kMaxDeleteMessageIds + 1, interrupted);
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    EngineError expected;
    std::string_view line;
  };
  const Case cases[] = {
      {"empty", {}, EngineError::InvalidArgumentMessageIdVec, "invalid 'msg_id_vec': is empty"},
      {"1001 ids", too_many, EngineError::InvalidArgumentMessageIdVec,
       "invalid 'msg_id_vec' length: 1001"},
      {"negative after valid ids",
       {interrupted, running, -1},
       EngineError::InvalidArgumentMessageId,
       "Error: InvalidArgumentMessageId, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rt.run(message::delete_local_messages_by_ids(t.engine, c.ids)).error(), c.expected);
    EXPECT_TRUE(logged(dev_log.take(), c.line));
    EXPECT_TRUE(registered(running));
    EXPECT_EQ(control.try_receive().error(), WaitError::Empty);
    for (const auto& f : leftovers) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(stored(running));
    EXPECT_TRUE(stored(interrupted));
  }
}

TEST_F(LocalOps, ReadReceiptMarksOwnMessagesUpToTheNewestStoredOne) {
  const auto ids =
      store({text(kSent + 10, SentStatus::SENT), text(kSent + 20, SentStatus::FAILED),
             text(kSent + 30, SentStatus::SENDING), text(kSent + 40, SentStatus::DESTROYED),
             text(kSent + 50, SentStatus::CANCELED), text(kSent + 60, SentStatus::RECEIVED),
             text(kSent + 70, SentStatus::RECEIVED, false)});
  const auto statuses = [&] {
    std::vector<SentStatus> out;
    for (const auto id : ids) out.push_back(status(id));
    return out;
  };
  const auto receipt_time = [&] {
    return rt.run(db().for_host_call().get_read_receipt_time(ConversationType::Private, "peer", ""))
        .value();
  };
  const auto receipt = [&](std::int64_t time) {
    return rt.run(message::update_message_read_receipt_status(t.engine, ConversationType::Private,
                                                              "peer", "", time));
  };

  // Beyond the newest message, which is a received one: bounded by it.
  ASSERT_TRUE(receipt(kSent + 1000));
  using S = SentStatus;
  EXPECT_EQ(statuses(), (std::vector<SentStatus>{S::READ, S::FAILED, S::SENDING, S::DESTROYED,
                                                 S::CANCELED, S::READ, S::RECEIVED}));
  EXPECT_EQ(receipt_time(), kSent + 70);

  // Not later than the stored receipt time: what is still SENT up to it
  // becomes READ and the receipt time stays.
  const auto late = store({text(kSent + 12, SentStatus::SENT), text(kSent + 65, SentStatus::SENT)});
  ASSERT_TRUE(receipt(kSent + 12));
  EXPECT_EQ(status(late[0]), SentStatus::READ);
  EXPECT_EQ(status(late[1]), SentStatus::SENT);
  EXPECT_EQ(receipt_time(), kSent + 70);

  auto& dev_log = test::DevLogRecorder::install();
  EXPECT_EQ(receipt(-1).error(), EngineError::InvalidArgumentTimestamp);
  EXPECT_TRUE(logged(dev_log.take(), "invalid 'update_time': less than 0"));
  EXPECT_EQ(status(late[1]), SentStatus::SENT);

  // A conversation without messages has nothing to mark and no receipt time.
  ASSERT_TRUE(rt.run(message::update_message_read_receipt_status(
      t.engine, ConversationType::Private, "nobody", "", kSent)));
  EXPECT_EQ(
      rt.run(db().for_host_call().get_read_receipt_time(ConversationType::Private, "nobody", ""))
          .value(),
      std::nullopt);
}

TEST_F(LocalOps, ReadStatusSyncTakesTimesFromOne) {
  store({text(kSent, SentStatus::RECEIVED, false)});
  for (const auto& [time, ok] : {std::pair<std::int64_t, bool>{-1, false}, {0, false}, {1, true}}) {
    SCOPED_TRACE(time);
    auto done = rt.run(conversation::clear_messages_unread_status_by_send_time(
        t.engine, ConversationType::Private, "peer", "", time));
    EXPECT_EQ(done.has_value(), ok);
    if (!ok) EXPECT_EQ(done.error(), EngineError::InvalidArgumentTimestamp);
  }
}

TEST_F(LocalOps, WithoutADatabaseEveryStatementFailsNotOpened) {
  const auto ids = store({media("a", kSent + 1)});
  rt.run(db().close());
  auto& dev_log = test::DevLogRecorder::install();
  const Result<void> outcomes[] = {
      rt.run(message::delete_local_messages_by_ids(t.engine, ids)),
      rt.run(message::update_message_read_receipt_status(t.engine, ConversationType::Private, "a",
                                                         "", kSent)),
      rt.run(conversation::clear_messages_unread_status_by_send_time(
          t.engine, ConversationType::Private, "a", "", kSent)),
  };
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome, std::unexpected(EngineError::DatabaseNotOpened));
  }
  EXPECT_TRUE(logged(dev_log.take(), "Error: DatabaseNotOpened, "));
  // The row is still there once the database is back.
  EXPECT_TRUE(rt.run(db().try_open(t.engine, t.app_folder().string(), kMe)));
  EXPECT_TRUE(stored(ids[0]));
}

TEST_F(LocalOps, ConversationRowsBecomeRecordsInTheirOrder) {
  store({text(kSent + 1, SentStatus::SENT), media("b", kSent + 2)});
  auto rows = rt.run(db().for_host_call().get_conversations_by_types(
                         {ConversationType::Private}, std::nullopt, false, std::nullopt,
                         std::nullopt, std::nullopt, {}))
                  .value();
  ASSERT_EQ(rows.size(), 2u);
  // A row whose latest message is gone (deleted meanwhile) still gives a
  // record.
  rows.push_back(rows[0]);
  rows.back().latest_message.reset();
  const auto records = conversation::conversations_from_table(*t.engine, rows);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target_id, "b");
  EXPECT_EQ(records[0].latest_object_name, kMediaKind);
  EXPECT_EQ(records[1].target_id, "peer");
  EXPECT_EQ(records[1].latest_object_name, "VL:TxtMsg");
  EXPECT_EQ(records[1].latest_sender_id, kMe);
  EXPECT_EQ(records[2].target_id, "b");
  EXPECT_NE(records[2].latest_object_name, kMediaKind);
  EXPECT_EQ(records[2].latest_sender_id, "");
}

}  // namespace
}  // namespace vlim
