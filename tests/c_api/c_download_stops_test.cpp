// What downloads by URL leave in their folder when they stop, through the C
// functions, against a file server: destroy soon after small downloads
// started leaves only parts with their records, which the next start of
// their id resumes, or nothing; a killed process's staging files, and parts
// that no record names, go with the next download into their folder, of any
// id, in another process, while a part with its record stays for its id and
// what an owner whose lock is held (another engine running) has stays its
// own; a file a download was told 0 for never has a name of that kind, so
// the sweep never takes it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/src/network/http/download/download_file_info.h"
#include "tests/c_api/c_download_calls.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/c_api/c_message_calls.h"
#include "tests/support/child_process.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "vlim.h"

namespace vlim::test::c_download_stops {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockFile = ".vlim-downloads.lock";
constexpr const char* kChildTest = "CDownloadStops.ChildDownloadsUntilKilled";
constexpr const char* kChildFiles = "VLIM_STOPS_CHILD_FILES";
constexpr const char* kChildServer = "VLIM_STOPS_CHILD_SERVER";

// The folder of downloads by URL of an engine whose file folder is `files`.
std::filesystem::path other_folder(const std::filesystem::path& files) {
  return files / "Velaro/file/download/other";
}

// How the server answers the first request of a target; later ones are
// answered in full.
enum class First : std::uint8_t {
  Whole,           // in full
  StallAfterHead,  // the head, then nothing
  StallMidBody,    // the head and `stall_at` bytes of the body, then nothing
};

// The file server: its files by target, each named as its tags say, and
// how each target's first request is answered.
struct Served {
  struct File {
    std::shared_ptr<const ServedFile> file;
    First first = First::Whole;
    std::size_t stall_at = 0;
  };
  std::mutex mutex;
  std::map<std::string, File> files;
  std::set<std::string> asked;
};

class CDownloadStops : public CMessageCalls {
 protected:
  void SetUp() override {
    CMessageCalls::SetUp();
    http.handle([served = served](const HttpRequestRecord& request) {
      std::lock_guard lock(served->mutex);
      const auto found = served->files.find(request.target.substr(0, request.target.find('?')));
      if (found == served->files.end()) return HttpReply::with(404);
      HttpReply reply = range_reply(*found->second.file, request);
      const bool first = served->asked.insert(request.target).second;
      if (!first || reply.status != 200) return reply;
      switch (found->second.first) {
        case First::Whole: break;
        case First::StallAfterHead: reply.as(HttpReply::Mode::StallAfterHead); break;
        case First::StallMidBody:
          reply.cut_at = found->second.stall_at;
          reply.as(HttpReply::Mode::StallMidBody);
          break;
      }
      return reply;
    });
  }
  void TearDown() override {
    CMessageCalls::TearDown();
    EXPECT_EQ(http.errors(), std::vector<std::string>{});
  }

  void serve(const std::string& target, std::string bytes, FileTags tags,
             First first = First::Whole, std::size_t stall_at = 0) {
    std::lock_guard lock(served->mutex);
    served->files[target] = {
        std::make_shared<const ServedFile>(std::move(bytes), kFileLastModified, tags), first,
        stall_at};
  }

  // A C engine of its own, its store in `store` of the test's folder and
  // its files under `files`, connected. The test destroys it.
  VlimEngine* own_engine(const std::string& store, const std::filesystem::path& files,
                         Timeouts timeouts = fixture_timeouts()) {
    VlimEngineBuilder* builder = builder_for_servers(true, store);
    EXPECT_EQ(vlim_engine_builder_set_file_path(builder, files.c_str()), 0);
    return connected_own(builder, std::move(timeouts));
  }

  // Starts the download `id` of `target` saved as `name`.
  Heard& start(VlimEngine* engine, const std::string& id, const std::string& target,
               const std::string& name) {
    auto& heard = outliving<Heard>();
    vlim_engine_download_file_with_unique_id(engine, id.c_str(), http.url(target).c_str(),
                                             name.c_str(), &heard, heard_text, heard_progress);
    return heard;
  }
  static CCall result(Heard& heard) { return told_once(heard); }

  // The GETs of `target`, in order.
  std::vector<HttpRequestRecord> gets_of(const std::string& target) const {
    std::vector<HttpRequestRecord> out;
    for (auto& request : http.requests()) {
      if (request.target == target && request.header("Connection") != "close") {
        out.push_back(std::move(request));
      }
    }
    return out;
  }

  // Fetches `target` again under `id` with `engine` and checks that it
  // goes on from the `held` bytes its part holds, under the file's tag (a
  // part that holds the whole file asks nothing), and ends with the file
  // byte for byte.
  void expect_resumed(VlimEngine* engine, const std::string& id, const std::string& target,
                      std::uint64_t held) {
    SCOPED_TRACE(id);
    const std::size_t asked = gets_of(target).size();
    const CCall ended = result(start(engine, id, target, id + "-again.bin"));
    ASSERT_EQ(ended.code, 0);
    std::shared_ptr<const ServedFile> file;
    {
      std::lock_guard lock(served->mutex);
      file = served->files.at(target).file;
    }
    EXPECT_TRUE(read_file(ended.values) == file->bytes()) << "not the file byte for byte";
    std::filesystem::remove(ended.values);
    const auto gets = gets_of(target);
    if (held == file->bytes().size()) {
      EXPECT_EQ(gets.size(), asked);
      return;
    }
    ASSERT_GT(gets.size(), asked);
    const auto range = gets[asked].header("Range").value_or("");
    EXPECT_TRUE(range.starts_with("bytes=" + std::to_string(held) + "-")) << range;
    EXPECT_EQ(gets[asked].header("If-Range"), file->etag());
  }

  // Stores a received file message of `url` in `engine`'s store and
  // downloads its media; what the download was told.
  CCall download_media(VlimEngine* engine, const std::string& url) {
    CMessageRecord record;
    record.object_name = "VL:FileMsg";
    record.content = R"({"name":"f.bin","fileUrl":")" + url + R"(","type":"bin"})";
    std::string sender = "peer";
    VlimMessageBox* box = record.get();
    box->sender_id = sender.data();
    struct Inserted {
      CCallRecorder calls;
      std::int64_t id = 0;
    };
    auto& inserted = outliving<Inserted>();
    vlim_engine_insert_local_message(engine, box, &inserted,
                                     [](void* c, std::int32_t code, const VlimMessageBox* message) {
                                       auto& in = *static_cast<Inserted*>(c);
                                       if (message != nullptr) in.id = message->message_id;
                                       in.calls.add(c, code, "");
                                     });
    EXPECT_TRUE(inserted.calls.wait_for(1));
    EXPECT_EQ(inserted.calls.calls().front().code, 0);
    auto& heard = outliving<Heard>();
    vlim_engine_download_media_message(
        engine, inserted.id, &heard, heard_text, [](void*, std::int64_t, std::int32_t) {}, nullptr);
    return result(heard);
  }

  HttpTestServer http;
  std::shared_ptr<Served> served = std::make_shared<Served>();
};

// A part of an owner's download and its record, as a stop leaves them to
// resume from.
struct KeptPart {
  std::string target;
  std::uint64_t held = 0;
};

// Eight 4 KB downloads by URL, destroyed 0 to 12 ms after they started, or
// once some held the head of their answer and some half its body, 30
// rounds: every download is told once; told 0, its file is saved byte for
// byte; what stays in the folder is only parts with their records (a strong
// tag), which the next start of their id resumes, or nothing.
TEST_F(CDownloadStops, DestroySoonAfterSmallDownloadsStartLeavesOnlyPartsTheirIdsResume) {
  constexpr std::size_t kDownloads = 8;
  constexpr std::size_t kBytes = 4096;
  struct Case {
    FileTags tags;
    const char* name;
  };
  const Case cases[] = {{FileTags::StrongAndDate, "strong"}, {FileTags::WeakAndDate, "weak"}};
  // Milliseconds from the last start to destroy, by round in turn; none:
  // once the half-sent answers have reached their part or staging file.
  constexpr std::size_t kRounds = 30;
  const std::optional<int> delays[] = {0, 2, 4, 6, 8, 10, 12, std::nullopt};
  const std::string bytes = generated_file(kDownloads * kBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = dir.path() / (std::string("files-") + c.name);
    const auto folder = other_folder(files);
    std::map<std::string, KeptPart> kept;  // by id
    std::map<std::int32_t, int> told;      // downloads by the code they were told
    std::size_t stray = 0;                 // files left that nothing takes
    for (std::size_t round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto& delay = delays[round % std::size(delays)];
      VlimEngine* engine = own_engine(std::string("store-") + c.name, files);
      std::vector<Heard*> heard;
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < kDownloads; ++i) {
        const std::string id =
            std::string(c.name) + "-" + std::to_string(round) + "-" + std::to_string(i);
        const std::string target = "/" + id + ".bin";
        const First first = i % 4 == 0   ? First::StallAfterHead
                            : i % 4 == 1 ? First::StallMidBody
                                         : First::Whole;
        serve(target, bytes.substr(i * kBytes, kBytes), c.tags, first, kBytes / 2);
        ids.push_back(id);
        heard.push_back(&start(engine, id, target, id + ".bin"));
      }
      if (delay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
      } else {
        for (std::size_t i = 1; i < kDownloads; i += 4) {
          ASSERT_TRUE(testing::wait_until([&] { return heard[i]->percent.load() >= 50; }));
        }
      }
      ASSERT_EQ(vlim_destroy_engine(engine), 0);

      std::set<std::string> expected = {kLockFile};
      for (std::size_t i = 0; i < kDownloads; ++i) {
        SCOPED_TRACE(ids[i]);
        const auto calls = heard[i]->calls.calls();
        ASSERT_EQ(calls.size(), 1u) << "told once, before destroy returned";
        const auto saved = folder / (ids[i] + ".bin");
        ++told[calls.front().code];
        if (calls.front().code == 0) {
          EXPECT_EQ(calls.front().values, saved.string());
          EXPECT_TRUE(read_file(saved) == bytes.substr(i * kBytes, kBytes));
          expected.insert(saved.filename().string());
        } else {
          EXPECT_EQ(calls.front().code, VlimEngineError_EngineDropped);
        }
      }
      // A part stays only with its record, which plans it.
      for (const auto& name : names_in(folder)) {
        const auto cut = name.find(".temp_0");
        if (cut == std::string::npos || cut + 7 != name.size()) continue;
        const auto partial = folder / name.substr(0, cut + 5);
        const auto record_path = download_record_path(partial);
        const auto record = DownloadFileInfo::from_file_path(record_path);
        if (!record || !record->plans(partial, kBytes)) continue;
        expected.insert(name);
        expected.insert(record_path.filename().string());
        const std::string id = name.substr(0, name.find('.'));
        kept[id] = {"/" + id + ".bin", record->chunk_info_vec.at(0).downloaded_size};
      }
      const auto left = names_in(folder);
      EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
      for (const auto& name : left) {
        if (expected.contains(name)) continue;
        ++stray;
        // Each round shows its own.
        std::filesystem::remove(folder / name);
      }
      for (const auto& name : expected) {
        if (name.ends_with(".bin")) std::filesystem::remove(folder / name);
      }
    }
    std::printf("%s: told 0 %d times, 34400 %d times; %zu parts kept, %zu files nothing takes\n",
                c.name, told[0], told[VlimEngineError_EngineDropped], kept.size(), stray);
    if (kept.empty()) continue;
    // The next start of a kept part's id goes on from it.
    VlimEngine* engine = own_engine(std::string("store-") + c.name, files);
    for (const auto& [id, part] : kept) expect_resumed(engine, id, part.target, part.held);
    EXPECT_EQ(vlim_destroy_engine(engine), 0);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{kLockFile});
  }
}

// The child of the test below: an engine whose files are in the folder the
// parent names downloads three files of the parent's server, by a weak tag,
// by none and by a strong tag, says "ready" once each has come to 30 %, and
// waits to be killed.
TEST_F(CDownloadStops, ChildDownloadsUntilKilled) {
  const char* files = std::getenv(kChildFiles);
  const char* server = std::getenv(kChildServer);
  if (files == nullptr || server == nullptr) GTEST_SKIP() << "run by the test below";
  VlimEngine* engine = own_engine("child-store", files);
  std::vector<Heard*> heard;
  for (const char* id : {"weak", "none", "strong"}) {
    auto& h = outliving<Heard>();
    const std::string url = std::string(server) + "/" + id + ".bin";
    vlim_engine_download_file_with_unique_id(engine, id, url.c_str(), "child.bin", &h, heard_text,
                                             heard_progress);
    heard.push_back(&h);
  }
  for (auto* h : heard) ASSERT_TRUE(testing::wait_until([&] { return h->percent.load() >= 29; }));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// kill -9 of a process whose downloads by URL were at 30 %: the next
// download into the folder, of another id, in another process, removes the
// staging files of the untagged and weakly tagged ones and a part that no
// record names; the strongly tagged one's part and record stay and its id's
// next start goes on from them, byte for byte. While the child ran, and for
// a download of another engine that runs, their files stay: their owner's
// lock is held. Files of other names stay.
TEST_F(CDownloadStops, AKilledRunsFilesThatNothingResumesGoWithTheNextDownloadIntoTheirFolder) {
  constexpr std::size_t kBytes = 3'000'000;
  const auto files = dir.path() / "shared-files";
  const auto folder = other_folder(files);
  const struct {
    const char* id;
    FileTags tags;
  } killed[] = {{"weak", FileTags::WeakAndDate},
                {"none", FileTags::None},
                {"strong", FileTags::StrongAndDate}};
  for (const auto& k : killed) {
    serve(std::string("/") + k.id + ".bin", generated_file(kBytes), k.tags, First::StallMidBody,
          kBytes * 3 / 10);
  }
  serve("/small.bin", "a small file", FileTags::StrongAndDate);
  serve("/held.bin", generated_file(kBytes), FileTags::WeakAndDate, First::StallMidBody,
        kBytes / 10);

  RunningChild child;
  const auto child_tmp = dir.path() / "child-tmp";
  std::filesystem::create_directories(child_tmp);
  start_self(child, kChildTest,
             {std::string(kChildFiles) + "=" + files.string(),
              std::string(kChildServer) + "=" + http.url(""), "TMPDIR=" + child_tmp.string()});
  ASSERT_TRUE(child.wait_for_output("ready", 120s));
  // What each killed download leaves: a staging file, or a part and its
  // record (written as the part comes).
  std::map<std::string, std::string> staging;
  std::string strong_part;
  std::string strong_record;
  ASSERT_TRUE(testing::wait_until([&] {
    staging.clear();
    for (const auto& name : names_in(folder)) {
      if (name.ends_with(".temp.staging")) staging[name.substr(0, name.find('.'))] = name;
      if (name.starts_with("strong.") && name.ends_with(".temp_0")) strong_part = name;
      if (name.starts_with("strong.") && name.ends_with("_cache_info.txt")) strong_record = name;
    }
    return staging.size() == 2 && !strong_part.empty() && !strong_record.empty();
  }));
  ASSERT_TRUE(staging.contains("weak") && staging.contains("none"));
  const std::string owner_suffix =
      staging["weak"].substr(4, staging["weak"].size() - 4 - std::string(".temp.staging").size());

  // A download into the folder while the child runs: the child's files are
  // its own.
  VlimEngine* first = own_engine("store-first", files);
  const CCall small = result(start(first, "small", "/small.bin", "small.bin"));
  ASSERT_EQ(small.code, 0);
  std::filesystem::remove(small.values);
  for (const auto& [id, name] : staging) {
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << " of a running process";
  }
  EXPECT_TRUE(std::filesystem::exists(folder / strong_part));

  child.kill_and_reap();
  // An owner's download running in another engine, a part no record names,
  // and a host's own files.
  Heard& held = start(first, "held", "/held.bin", "held.bin");
  ASSERT_TRUE(testing::wait_until([&] { return held.percent.load() >= 9; }));
  const std::string held_staging = "held" + owner_suffix + ".temp.staging";
  ASSERT_TRUE(std::filesystem::exists(folder / held_staging));
  const std::string orphan = "orphan" + owner_suffix + ".temp_0";
  const std::vector<std::string> hosts = {"notes.temp_0", "mine.temp.staging", "a.b.temp.staging",
                                          "photo.jpg"};
  for (const auto& name : hosts) std::ofstream(folder / name) << "the host's";
  std::ofstream(folder / orphan) << std::string(1000, 'x');

  VlimEngine* second = own_engine("store-second", files);
  const CCall another = result(start(second, "another", "/small.bin", "another.bin"));
  ASSERT_EQ(another.code, 0);
  std::filesystem::remove(another.values);
  std::set<std::string> expected(hosts.begin(), hosts.end());
  expected.insert({kLockFile, strong_part, strong_record, held_staging});
  const auto left = names_in(folder);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);

  const auto record = DownloadFileInfo::from_file_path(folder / strong_record);
  ASSERT_TRUE(record.has_value());
  const std::uint64_t recorded = record->chunk_info_vec.at(0).downloaded_size;
  EXPECT_GT(recorded, 0u);
  expect_resumed(second, "strong", "/strong.bin", recorded);

  auto& paused = outliving<CCallRecorder>();
  vlim_engine_pause_download_file(first, "held", &paused, heard_code);
  ASSERT_TRUE(paused.wait_for(1));
  EXPECT_EQ(paused.calls().front().code, 0);
  EXPECT_EQ(result(held).code, VlimEngineError_RequestPaused);
  EXPECT_EQ(vlim_destroy_engine(first), 0);
  EXPECT_EQ(vlim_destroy_engine(second), 0);
  expected = {hosts.begin(), hosts.end()};
  expected.insert(kLockFile);
  const auto end = names_in(folder);
  EXPECT_EQ(std::set<std::string>(end.begin(), end.end()), expected);
}

// A host's name, or a URL's, of the form of a download's own files (a
// partial file, a part, a staging file, a record's temporary file, each of
// an id and a 32-hex-digit owner), saved by a download told 0, then another
// engine's first download into the folder (which sweeps it): the saved file
// stays byte for byte. The saved file takes the next free name, which is of
// no such form.
TEST_F(CDownloadStops, ASavedFileIsNeverTakenByTheSweep) {
  const std::string owner = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> forms = {"report." + owner + ".temp", "x." + owner + ".temp_0",
                                          "y." + owner + ".temp.staging",
                                          "z." + owner + "_cache_info.txt.tmp"};
  const auto files = dir.path() / "named-files";
  const auto media_folder = files / "Velaro/file/download/file";
  struct Saved {
    std::string path;
    std::string bytes;
  };
  std::vector<Saved> saved;
  VlimEngine* first = own_engine("store-first", files);
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    for (const FileTags tags : {FileTags::StrongAndDate, FileTags::WeakAndDate}) {
      const std::string tag = tags == FileTags::StrongAndDate ? "strong" : "weak";
      const std::string bytes = "the file of " + forms[i] + " " + tag;
      // As the host's name.
      const std::string target = "/" + tag + std::to_string(i) + ".bin";
      serve(target, bytes, tags);
      const CCall by_host = result(start(first, tag + std::to_string(i), target, forms[i]));
      ASSERT_EQ(by_host.code, 0);
      saved.push_back({by_host.values, bytes});
      // As the URL's name of a message's media.
      const std::string media = "/" + tag + "/" + forms[i];
      serve(media, bytes + " by its URL", tags);
      const CCall by_url = download_media(first, http.url(media));
      ASSERT_EQ(by_url.code, 0);
      EXPECT_EQ(std::filesystem::path(by_url.values).parent_path(), media_folder);
      saved.push_back({by_url.values, bytes + " by its URL"});
    }
  }
  EXPECT_EQ(vlim_destroy_engine(first), 0);

  serve("/small.bin", "a small file", FileTags::StrongAndDate);
  serve("/small-media.bin", "a small medium", FileTags::StrongAndDate);
  VlimEngine* second = own_engine("store-second", files);
  const CCall small = result(start(second, "small", "/small.bin", "small.bin"));
  ASSERT_EQ(small.code, 0);
  const CCall medium = download_media(second, http.url("/small-media.bin"));
  ASSERT_EQ(medium.code, 0);
  EXPECT_EQ(vlim_destroy_engine(second), 0);
  for (const auto& file : saved) {
    EXPECT_TRUE(read_file(file.path) == file.bytes) << file.path << " is gone or changed";
  }
}

// A host whose progress callback holds its thread, once the download has
// come to 10 %, for `hold` or until the test lets it go.
struct HeldHost {
  Heard heard;
  std::chrono::milliseconds hold{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool let_go = false;
  bool returned = false;        // the held call has returned
  bool destroyed = false;       // destroy has returned
  int calls_after_destroy = 0;  // progress calls that started after that
};
void held_progress(void* c, const char* id, std::int32_t percent) {
  heard_progress(c, id, percent);
  auto& host = *reinterpret_cast<HeldHost*>(static_cast<Heard*>(c));
  std::unique_lock lock(host.mutex);
  if (host.destroyed) ++host.calls_after_destroy;
  if (host.returned || host.holding || percent < 10) return;
  host.holding = true;
  host.changed.notify_all();
  host.changed.wait_for(lock, host.hold, [&] { return host.let_go; });
  host.holding = false;
  host.returned = true;
  host.changed.notify_all();
}

// Destroy while the host holds a download's progress callback, with the
// engine's bound for its downloads shortened to 1 s: held 0.4 s (within
// the bound, as 2 s of the default 5 s), destroy returns once it has
// returned; held past the bound (as 8 s and 12 s; here until destroy has
// returned, at most 1.6 s or 2.4 s), destroy returns at the bound while the
// callback still runs. No progress call starts once destroy has returned. Either
// way the download is told once, before destroy returns, and as it ended:
// told 0, its file is saved byte for byte; told anything else, nothing is
// under its name, no staging file stays, a part stays only with a record
// that plans it, and nothing is written after. The next start of its id
// goes on from its part, byte for byte. The file comes whole, or stalls at
// half (so that destroy meets it running).
TEST_F(CDownloadStops, DestroyEndsWithinItsBoundWhateverAProgressCallbackDoes) {
  constexpr std::size_t kBytes = 3'000'000;
  constexpr auto kBound = 1000ms;
  const struct {
    const char* id;
    std::chrono::milliseconds hold;
    bool past_bound;
  } holds[] = {
      {"held-0.4s", 400ms, false}, {"held-1.6s", 1600ms, true}, {"held-2.4s", 2400ms, true}};
  const auto files = dir.path() / "held-files";
  const auto folder = other_folder(files);
  for (const bool stalls : {true, false}) {
    for (const auto& h : holds) {
      const std::string id = std::string(h.id) + (stalls ? "-stalled" : "-whole");
      SCOPED_TRACE(id);
      const std::string target = "/" + id + ".bin";
      serve(target, generated_file(kBytes), FileTags::StrongAndDate,
            stalls ? First::StallMidBody : First::Whole, kBytes / 2);
      Timeouts timeouts = fixture_timeouts();
      timeouts.download_end = kBound;
      VlimEngine* engine = own_engine("store-held", files, timeouts);
      auto& host = outliving<HeldHost>();
      host.hold = h.hold;
      vlim_engine_download_file_with_unique_id(engine, id.c_str(), http.url(target).c_str(),
                                               "stuck.bin", &host.heard, heard_text, held_progress);
      {
        std::unique_lock lock(host.mutex);
        ASSERT_TRUE(host.changed.wait_for(lock, 20s, [&] { return host.holding; }));
      }
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(vlim_destroy_engine(engine), 0);
      const auto took = std::chrono::steady_clock::now() - start;
      bool was_held = false;
      {
        std::lock_guard lock(host.mutex);
        was_held = host.holding;
        host.destroyed = true;
        host.let_go = true;
        host.changed.notify_all();
      }
      std::printf("%s: destroy took %lld ms, the callback %s\n", id.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  was_held ? "still held" : "returned");
      EXPECT_EQ(was_held, h.past_bound) << "destroy waited past its bound for the host";
      const auto calls = host.heard.calls.calls();
      ASSERT_EQ(calls.size(), 1u) << "told once, before destroy returned";
      const std::int32_t code = calls.front().code;
      const auto left = names_in(folder);
      {
        std::unique_lock lock(host.mutex);
        ASSERT_TRUE(host.changed.wait_for(lock, 20s, [&] { return host.returned; }));
      }
      const auto saved = folder / "stuck.bin";
      if (code == 0) {
        EXPECT_EQ(calls.front().values, saved.string());
        EXPECT_TRUE(read_file(saved) == served->files.at(target).file->bytes());
        std::filesystem::remove(saved);
      } else {
        EXPECT_EQ(code, VlimEngineError_EngineDropped);
        std::optional<std::uint64_t> held;
        for (const auto& name : left) {
          EXPECT_FALSE(name.starts_with("stuck")) << name << " saved, and told " << code;
          EXPECT_FALSE(name.ends_with(".staging")) << name;
          if (name.ends_with(".temp_0")) {
            const auto partial = folder / name.substr(0, name.size() - 2);
            const auto record = DownloadFileInfo::from_file_path(download_record_path(partial));
            const bool planned = record && record->plans(partial, kBytes);
            EXPECT_TRUE(planned) << name << " without its record";
            if (planned) held = record->chunk_info_vec.at(0).downloaded_size;
          }
          if (name.ends_with("_cache_info.txt")) {
            const auto record = DownloadFileInfo::from_file_path(folder / name);
            EXPECT_TRUE(record && std::filesystem::exists(record->chunk_info_vec.at(0).save_path))
                << name << " names a part that is gone";
          }
        }
        // Nothing is written once it was told.
        EXPECT_EQ(names_in(folder), left);
        if (held) {
          VlimEngine* next = own_engine("store-held", files);
          expect_resumed(next, id, target, *held);
          EXPECT_EQ(vlim_destroy_engine(next), 0);
        }
      }
      std::lock_guard lock(host.mutex);
      EXPECT_EQ(host.calls_after_destroy, 0) << "a progress call after destroy returned";
    }
  }
}

// A host that destroys the engine inside its download's progress callback,
// once the download has come to 10 %: there destroy cannot wait for the
// callback it runs in.
struct DestroyingHost {
  Heard heard;
  std::mutex mutex;
  std::condition_variable changed;
  VlimEngine* engine = nullptr;
  std::optional<std::int32_t> destroyed;  // destroy's code
  std::chrono::steady_clock::duration took{};
};
void destroying_progress(void* c, const char* id, std::int32_t percent) {
  heard_progress(c, id, percent);
  auto& host = *reinterpret_cast<DestroyingHost*>(static_cast<Heard*>(c));
  VlimEngine* engine = nullptr;
  {
    std::lock_guard lock(host.mutex);
    if (percent < 10 || host.engine == nullptr) return;
    engine = std::exchange(host.engine, nullptr);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t code = vlim_destroy_engine(engine);
  std::lock_guard lock(host.mutex);
  host.took = std::chrono::steady_clock::now() - start;
  host.destroyed = code;
  host.changed.notify_all();
}

// Destroy called inside a download's progress callback returns 0 at once;
// the engine ends on a thread of its own once the callback has returned,
// and the download is told once, 34400, keeping its part with its record.
TEST_F(CDownloadStops, DestroyInsideAProgressCallbackReturnsAtOnce) {
  constexpr std::size_t kBytes = 3'000'000;
  const auto files = dir.path() / "destroying-files";
  serve("/destroying.bin", generated_file(kBytes), FileTags::StrongAndDate, First::StallMidBody,
        kBytes / 2);
  auto& host = outliving<DestroyingHost>();
  VlimEngine* engine = own_engine("store-destroying", files);
  {
    std::lock_guard lock(host.mutex);
    host.engine = engine;
  }
  vlim_engine_download_file_with_unique_id(engine, "destroying",
                                           http.url("/destroying.bin").c_str(), "destroying.bin",
                                           &host.heard, heard_text, destroying_progress);
  {
    std::unique_lock lock(host.mutex);
    ASSERT_TRUE(host.changed.wait_for(lock, 20s, [&] { return host.destroyed.has_value(); }));
    EXPECT_EQ(*host.destroyed, 0);
    EXPECT_LT(host.took, 1s) << "destroy waited for the callback it ran in";
  }
  EXPECT_EQ(result(host.heard).code, VlimEngineError_EngineDropped);
  // The engine ends on its own thread; its download has then let go of its
  // files: a part with the record that plans it.
  const auto folder = other_folder(files);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& name : names_in(folder)) {
      if (!name.ends_with(".temp_0")) continue;
      const auto partial = folder / name.substr(0, name.size() - 2);
      const auto record = DownloadFileInfo::from_file_path(download_record_path(partial));
      return record && record->plans(partial, kBytes);
    }
    return false;
  }));
  for (const auto& name : names_in(folder)) {
    EXPECT_FALSE(name.starts_with("destroying.bin")) << name;
    EXPECT_FALSE(name.ends_with(".staging")) << name;
  }
}

}  // namespace
}  // namespace vlim::test::c_download_stops
