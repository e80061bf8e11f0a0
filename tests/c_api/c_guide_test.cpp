// What the README and the header tell a host about the files and the log
// its engine writes, as a run shows it: the store encrypted when asked for,
// its key written nowhere, the log database beside it plain; the engine's
// own copies of sent images and GIFs, which stay until the host removes
// them; the warn records of a run that works.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sql/connection.h"
#include "tests/c_api/c_message_calls.h"
#include "tests/media/media_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::test::c_guide {
namespace {

namespace fs = std::filesystem;

// The key of the fixture user's encrypted store, computed outside this
// project (`printf 'fixtureappkey001test-user' | md5sum`).
constexpr std::string_view kStoreKey = "eb6ba39cf232526f76c6c8d7d0782181";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The member `key` of a content JSON; "" when it has none.
std::string member_of(const char* content, const char* key) {
  const auto json = nlohmann::json::parse(content != nullptr ? content : "", nullptr, false);
  return json.is_object() && json.contains(key) && json[key].is_string()
             ? json[key].get<std::string>()
             : "";
}

// A content JSON with the local path `path` and the members of `more`.
std::string content_of(const std::string& path, nlohmann::json more = nlohmann::json::object()) {
  more["localPath"] = path;
  return more.dump();
}

// What one send's callbacks heard: the local path in the stored copy, in
// the host's upload handler and in the result.
struct Sent {
  std::mutex mutex;
  std::int64_t id = 0;
  std::string saved;
  std::string handed;
  std::int32_t code = -1;
  std::string result;
  std::string url;
  std::atomic<bool> done{false};
};
Sent& sent_of(void* c) {
  return *static_cast<Sent*>(c);
}
void on_saved(void* c, const VlimMessageBox* m) {
  std::lock_guard lock(sent_of(c).mutex);
  sent_of(c).id = m->message_id;
  sent_of(c).saved = member_of(m->content, "localPath");
}
void on_result(void* c, std::int32_t code, const VlimMessageBox* m) {
  {
    std::lock_guard lock(sent_of(c).mutex);
    sent_of(c).code = code;
    if (m != nullptr) {
      sent_of(c).result = member_of(m->content, "localPath");
      sent_of(c).url = member_of(m->content, "imageUri");
    }
  }
  sent_of(c).done = true;
}
void on_upload(void* c, const VlimMessageBox* m, VlimMediaHandlerContext* handle,
               VlimMediaProgressFunction, VlimMediaResultFunction result) {
  {
    std::lock_guard lock(sent_of(c).mutex);
    sent_of(c).handed = member_of(m->content, "localPath");
  }
  result(handle, 0, "https://files.example/guide.jpg");
}

// The stored row's local path, by the C host's lookup.
struct Row {
  std::mutex mutex;
  std::string path;
  std::atomic<bool> done{false};
};
void on_row(void* c, std::int32_t, const VlimMessageBox* m) {
  auto& row = *static_cast<Row*>(c);
  {
    std::lock_guard lock(row.mutex);
    if (m != nullptr) row.path = member_of(m->content, "localPath");
  }
  row.done = true;
}

void on_code(void* c, std::int32_t code) {
  recorder_of(c).add(c, code, "");
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CGuide : public CMessageCalls {
 protected:
  enum class Through { MediaSend, Send, HostUpload };

  // Sends `content` of kind `name` to the peer and waits for the result.
  Sent& send(VlimEngine* engine, const char* name, const std::string& content,
             Through through = Through::MediaSend) {
    auto& sent = outliving<Sent>();
    auto& message = outliving<CMessageRecord>();
    message.object_name = name;
    message.content = content;
    if (through == Through::Send) {
      vlim_engine_send_message(engine, message.get(), nullptr, &sent, on_result, on_saved);
    } else {
      vlim_engine_send_media_message(engine, message.get(), nullptr, &sent, on_result, on_saved,
                                     nullptr, through == Through::HostUpload ? on_upload : nullptr);
    }
    EXPECT_TRUE(testing::wait_until([&] { return sent.done.load(); }));
    return sent;
  }
  std::string stored_path(VlimEngine* engine, std::int64_t id) {
    auto& row = outliving<Row>();
    vlim_engine_get_local_message_by_id(engine, id, &row, on_row);
    EXPECT_TRUE(testing::wait_until([&] { return row.done.load(); }));
    std::lock_guard lock(row.mutex);
    return row.path;
  }
  // Sends a text and disconnects, the engine kept.
  void normal_run(VlimEngine* engine, const std::string& text) {
    CMessageRecord message;
    message.content = nlohmann::json{{"content", text}}.dump();
    auto& sent = outliving<Sent>();
    vlim_engine_send_message(engine, message.get(), nullptr, &sent, on_result, on_saved);
    ASSERT_TRUE(testing::wait_until([&] { return sent.done.load(); }));
    EXPECT_EQ(sent.code, 0);
    auto& disconnected = outliving<CCallRecorder>();
    vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, &disconnected, on_code);
    ASSERT_TRUE(disconnected.wait_for(1));
    EXPECT_EQ(disconnected.calls().at(0).code, 0);
  }

  DevLogRecorder& log = DevLogRecorder::install();
};

// An encrypted store: "storage.db" with no plain SQLite header, opened by
// the key made from the app key and the user id; after a run the key's
// text is in no file the engine wrote, no developer record and no
// structured record. The log database is plain and holds the text sent.
TEST_F(CGuide, AnEncryptedStoresKeyIsWrittenNowhere) {
  VlimEngine* engine = connected("c-store", true);
  LogListenerRecords records(engine->sync.context()->logger);
  normal_run(engine, "guide text at rest");
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);

  const fs::path app = dir.path() / "c-store" / "Velaro" / kFixtureAppKey;
  const fs::path store = app / kFixtureUser / "storage.db";
  EXPECT_FALSE(fs::exists(app / kFixtureUser / "storage"));
  EXPECT_NE(read_file(store).substr(0, 16), kSqliteHeader);
  common::sql::OpenOptions options;
  options.key = std::string(kStoreKey);
  auto opened = common::sql::Connection::open(store.string(), options);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened
                ->query_one<std::int64_t>(
                    "SELECT count(*) FROM vlt_message WHERE content LIKE '%guide text%'")
                .value_or(0),
            1);

  std::vector<std::string> texts;
  for (const auto& file : files_in(dir.path())) texts.push_back(read_file(file));
  for (const auto& record : log.take()) texts.push_back(record.text);
  for (const auto& record : records.kept()) texts.push_back(record.tag + " " + record.content);
  for (const auto& key : {std::string(kStoreKey), upper(kStoreKey)}) {
    for (const auto& text : texts) EXPECT_EQ(text.find(key), std::string::npos) << text;
  }

  // One log database per app key in a process: that of the app key's
  // first engine, here the fixture's own.
  std::vector<std::string> log_dbs;
  for (const auto& file : files_in(dir.path())) {
    if (file.ends_with("/Velaro/" + std::string(kFixtureAppKey) + "/vl-log.db")) {
      log_dbs.push_back(file);
    }
  }
  ASSERT_EQ(log_dbs.size(), 1u);
  const std::string& log_db = log_dbs[0];
  EXPECT_EQ(read_file(log_db).substr(0, 16), kSqliteHeader);
  auto plain = common::sql::Connection::open(log_db);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(testing::wait_until([&] {
    return plain
               ->query_one<std::int64_t>(
                   "SELECT count(*) FROM vllog WHERE tag = 'P-sending_message-S' AND content "
                   "LIKE '%guide text at rest%'")
               .value_or(0) > 0;
  }));
}

// An image and a GIF are sent from copies the engine makes in its file
// folder, whose path the stored copy, the stored row, the host's upload and
// the result carry; each send makes a new one, also one that then fails,
// and deleting the messages leaves them. Every other media kind, and an
// image sent in full, goes out from the host's file, which stays as it was.
TEST_F(CGuide, ImagesAndGifsAreSentFromTheEnginesOwnCopies) {
  VlimEngine* engine = connected();
  const fs::path host = dir.path() / "host";
  fs::create_directories(host);
  const auto put = [&](const char* name, const std::string& bytes) {
    const std::string path = (host / name).string();
    write_file(path, bytes);
    return path;
  };
  const std::string png_bytes = test::png_bytes(40, 30);
  const std::string gif_bytes = test::gif_bytes(2, 2);
  const std::string png = put("red.png", png_bytes);
  const std::string gif = put("anim.gif", gif_bytes);
  const std::string images = (dir.path() / "files" / "Velaro" / "file" / "image").string() + "/";
  std::vector<std::int64_t> ids;
  // The same path in every place the host sees the message.
  const auto path_of = [&](Sent& sent) {
    std::lock_guard lock(sent.mutex);
    EXPECT_EQ(sent.result, sent.saved);
    EXPECT_EQ(stored_path(engine, sent.id), sent.saved);
    ids.push_back(sent.id);
    return sent.saved;
  };

  // Through the engine's own upload, for which the fixture's navigation
  // names no service: 30004, after the copy was stored.
  Sent& first = send(engine, "VL:ImgMsg", content_of(png));
  EXPECT_EQ(first.code, VlimEngineError_NaviReqFailed);
  const std::string copy = path_of(first);
  ASSERT_TRUE(copy.starts_with(images) && copy.ends_with(".jpg")) << copy;
  const std::string stem = copy.substr(0, copy.size() - 4);
  EXPECT_EQ(read_file(copy).substr(0, 3), "\xFF\xD8\xFF");  // a JPEG, from a PNG
  EXPECT_EQ(encoded_size(read_file(copy)), (EncodedSize{40, 30}));
  EXPECT_EQ(path_of(send(engine, "VL:ImgMsg", content_of(png))), stem + "(1).jpg");
  EXPECT_EQ(path_of(send(engine, "VL:ImgMsg", content_of(png), Through::Send)), stem + "(2).jpg");
  Sent& uploaded = send(engine, "VL:ImgMsg", content_of(png), Through::HostUpload);
  EXPECT_EQ(uploaded.code, 0);
  EXPECT_EQ(uploaded.handed, stem + "(3).jpg");
  EXPECT_EQ(uploaded.url, "https://files.example/guide.jpg");
  EXPECT_EQ(path_of(uploaded), stem + "(3).jpg");

  const std::string gif_copy = path_of(send(engine, "VL:GIFMsg", content_of(gif)));
  EXPECT_TRUE(gif_copy.starts_with(images) && gif_copy.ends_with(".gif")) << gif_copy;
  EXPECT_EQ(read_file(gif_copy), gif_bytes);

  struct Case {
    const char* name;
    std::string content;
  };
  const Case from_the_host[] = {
      {"VL:ImgMsg", content_of(png, {{"isFull", true}})},
      {"VL:FileMsg", content_of(put("paper.pdf", "%PDF-1.4 guide"))},
      {"VL:HQVCMsg", content_of(put("voice.aac", std::string(64, 'a')), {{"duration", 5}})},
      {"VL:SightMsg",
       content_of(put("clip.mp4", std::string(64, 'v')), {{"duration", 5}, {"isFull", true}})},
      {"VL:CombineV2Msg", content_of(put("chat.html", "<html></html>"))},
  };
  for (const auto& c : from_the_host) {
    SCOPED_TRACE(c.name);
    Sent& sent = send(engine, c.name, c.content);
    EXPECT_EQ(sent.code, VlimEngineError_NaviReqFailed);
    EXPECT_EQ(path_of(sent), member_of(c.content.c_str(), "localPath"));
  }

  const std::vector<std::string> copies = {stem + "(1).jpg", stem + "(2).jpg", stem + "(3).jpg",
                                           copy, gif_copy};
  std::vector<std::string> expected = copies;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(images), expected);
  auto& deleted = outliving<CCallRecorder>();
  vlim_engine_delete_local_messages_by_ids(
      engine, ids.data(), static_cast<std::int32_t>(ids.size()), &deleted, on_code);
  ASSERT_TRUE(deleted.wait_for(1));
  EXPECT_EQ(deleted.calls().at(0).code, 0);
  EXPECT_EQ(stored_path(engine, first.id), "");
  EXPECT_EQ(files_in(images), expected);
  EXPECT_EQ(read_file(png), png_bytes);
  EXPECT_EQ(read_file(gif), gif_bytes);
}

// Without a file folder the copies go under the working folder, and with a
// relative one (the README's host-data) under that: either way the path
// the host is given is relative, and resolves only from the working folder.
TEST_F(CGuide, ACopysPathIsRelativeToTheWorkingFolderWithoutAnAbsoluteFileFolder) {
  const fs::path host = dir.path() / "host";
  fs::create_directories(host);
  const std::string png = (host / "red.png").string();
  write_file(png, test::png_bytes(40, 30));
  struct Case {
    const char* file_folder;  // null: not set
    std::string copies;
  };
  const Case cases[] = {{nullptr, "./Velaro/file/image/"},
                        {"host-data", "host-data/Velaro/file/image/"}};
  // The engine's paths are relative: the working folder stays the test's
  // until the engine is gone.
  struct Cwd {
    fs::path was = fs::current_path();
    ~Cwd() { fs::current_path(was); }
  } cwd;
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copies);
    VlimEngineBuilder* builder = builder_for_servers(true, "c-store");
    if (c.file_folder != nullptr) {
      ASSERT_EQ(vlim_engine_builder_set_file_path(builder, c.file_folder), 0);
    }
    VlimEngine* engine = connected(builder);
    Sent& sent = send(engine, "VL:ImgMsg", content_of(png));
    EXPECT_EQ(sent.code, VlimEngineError_NaviReqFailed);
    {
      std::lock_guard lock(sent.mutex);
      EXPECT_TRUE(sent.saved.starts_with(c.copies) && sent.saved.ends_with(".jpg")) << sent.saved;
      EXPECT_EQ(sent.result, sent.saved);
      EXPECT_EQ(stored_path(engine, sent.id), sent.saved);
      EXPECT_TRUE(fs::is_regular_file(dir.path() / sent.saved)) << sent.saved;
    }
    EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);
  }
}

// The two warn records of a run that works: the log database's opening
// when the process builds its first engine for an app key (not again for
// that key), and the link's closing at a disconnect. (The demo's test
// shows that a run beside the peer servers writes no other.)
TEST_F(CGuide, ARunThatWorksWarnsAtTheStartAndAtTheDisconnect) {
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& r : log.take()) {
      if (r.level == 2) out.push_back(r.text);
    }
    return out;
  };
  CHostRecord record;
  std::copy_n("guideappkey00001", sizeof record.app_key, record.app_key);
  std::vector<std::string> starts;
  for (const char* folder : {"first-start", "second-start"}) {
    VlimEngineBuilder* builder = nullptr;
    ASSERT_EQ(vlim_create_engine_builder(&record.param, &builder), 0);
    const std::string store = (dir.path() / folder).string();
    ASSERT_EQ(vlim_engine_builder_set_store_path(builder, store.c_str()), 0);
    ASSERT_EQ(vlim_engine_builder_set_file_path(builder, store.c_str()), 0);
    VlimEngine* built = build(builder);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(vlim_destroy_engine(built), 0);
    for (auto& text : warnings()) starts.push_back(std::move(text));
  }
  EXPECT_EQ(starts, std::vector<std::string>{
                        "log_db -> initialize_log_database: app_key: guideappkey00001, "
                        "store_path: " +
                        (dir.path() / "first-start" / "Velaro").string()});

  const std::string closed = "socket closed! Operation canceled";
  VlimEngine* engine = connected();
  std::vector<std::string> warned = warnings();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), closed), 0);
  normal_run(engine, "hello");
  EXPECT_TRUE(testing::wait_until([&] {
    for (auto& text : warnings()) warned.push_back(std::move(text));
    return std::count(warned.begin(), warned.end(), closed) > 0;
  }));
  EXPECT_EQ(std::count(warned.begin(), warned.end(), closed), 1);
}

}  // namespace
}  // namespace vlim::test::c_guide
