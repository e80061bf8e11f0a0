#include "engine/src/storage/kvdb/kv_pickle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using test::names_in;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

KvPickle open_kv(const fs::path& folder, std::string_view name = "t.kv") {
  auto kv = KvPickle::try_open(folder, name);
  EXPECT_TRUE(kv.has_value());
  return std::move(*kv);
}

TEST(KvPickle, OpenCreatesTheFolderChainButNoFile) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  auto kv = open_kv(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / "t.kv"));
  EXPECT_EQ(kv.path(), folder / "t.kv");
  EXPECT_TRUE(kv.keys().empty());
}

TEST(KvPickle, FileFormatIsByteExact) {
  test::TempDir dir;
  auto kv = open_kv(dir.path());
  ASSERT_TRUE(kv.set_int("a", 5));
  EXPECT_EQ(read_file(kv.path()), R"([{"a":"5"},{}])");

  // Values are JSON inside JSON strings: a quote is escaped twice.
  ASSERT_TRUE(kv.set_text("b", "x\"y"));
  ASSERT_TRUE(kv.set_bool("c", false));
  ASSERT_TRUE(kv.set_int("d", -17));
  EXPECT_EQ(read_file(kv.path()), R"([{"a":"5","b":"\"x\\\"y\"","c":"false","d":"-17"},{}])");

  auto again = open_kv(dir.path());
  EXPECT_EQ(again.get_int("a"), 5);
  EXPECT_EQ(again.get_text("b"), "x\"y");
  EXPECT_EQ(again.get_bool("c"), false);
  EXPECT_EQ(again.get_int("d"), -17);
}

TEST(KvPickle, ReadsOfTheWrongKindOrAbsentKeysGiveNothing) {
  test::TempDir dir;
  auto kv = open_kv(dir.path());
  ASSERT_TRUE(kv.set_text("t", "5"));
  ASSERT_TRUE(kv.set_int("i", 1));
  ASSERT_TRUE(kv.set_bool("b", true));
  EXPECT_EQ(kv.get_int("t"), std::nullopt);
  EXPECT_EQ(kv.get_text("i"), std::nullopt);
  EXPECT_EQ(kv.get_bool("i"), std::nullopt);
  EXPECT_EQ(kv.get_int("b"), std::nullopt);
  EXPECT_EQ(kv.get_int("missing"), std::nullopt);
  EXPECT_EQ(kv.get_text("t"), "5");
  EXPECT_EQ(kv.get_bool("b"), true);
  ASSERT_TRUE(kv.set_int("max", INT64_MAX));
  ASSERT_TRUE(kv.set_int("min", INT64_MIN));
  EXPECT_EQ(kv.get_int("max"), INT64_MAX);
  EXPECT_EQ(kv.get_int("min"), INT64_MIN);
  EXPECT_EQ(kv.get_text(""), std::nullopt);
  ASSERT_TRUE(kv.set_text("", "é\n"));
  EXPECT_EQ(open_kv(dir.path()).get_text(""), "é\n");
}

TEST(KvPickle, DamagedFilesOpenEmptyAndAreReplacedByTheFirstChange) {
  const std::vector<std::string> damaged{
      "",
      "not json",
      R"([{"a":"5"},{})",        // cut short
      R"([{"a":"5"}])",          // one object
      R"([{"a":"5"},{},{}])",    // three
      R"({"a":"5"})",            // not an array
      R"([{"a":5},{}])",         // value not stored as text
      R"([{"a":"5"},{"l":1}])",  // list table entry that is no list
      "[{\"a\":\"\xff\"},{}]",   // invalid UTF-8
  };
  auto& dev_log = test::DevLogRecorder::install();
  for (const auto& content : damaged) {
    test::TempDir dir;
    write_file(dir.path() / "t.kv", content);
    auto kv = open_kv(dir.path());
    EXPECT_TRUE(kv.keys().empty()) << content;
    EXPECT_EQ(read_file(kv.path()), content) << "opening must not write";
    // The loss is reported, naming the file.
    const auto records = dev_log.take();
    ASSERT_EQ(records.size(), 1u) << content;
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].text, "kv file damaged, opened empty: \"" + kv.path().string() + "\"");
    ASSERT_TRUE(kv.set_int("n", 1));
    EXPECT_EQ(read_file(kv.path()), R"([{"n":"1"},{}])");
  }
  // A missing file is a new table, not a damaged one.
  test::TempDir dir;
  open_kv(dir.path());
  EXPECT_TRUE(dev_log.take().empty());
}

// Temporary files of the file are stale when their process is gone or they
// are old; those of a live writer, of other files, and look-alikes stay.
TEST(KvPickle, OpeningRemovesStaleTemporaryFilesOfTheFile) {
  test::TempDir dir;
  // A process that has ended: its id names no process until it is reaped.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {"t.kv.temp.1700000000." + gone + ".0",
                                          "t.kv.temp.1700000000." + gone + ".17"};
  const std::string old_own = "t.kv.temp.1600000000." + self + ".3";
  const std::vector<std::string> kept = {
      "t.kv.temp.1700000000." + self + ".5",  // a write of this process, under way
      "u.kv.temp.1700000000." + gone + ".0",  // another file's
      "t.kv.temp.x." + gone + ".0",           // not of the form
      "t.kv.temp.1700000000." + gone,        "t.kv.tmp.1700000000." + gone + ".0",
  };
  for (const auto& name : stale) write_file(dir.path() / name, "[{},{}]");
  for (const auto& name : kept) write_file(dir.path() / name, "[{},{}]");
  write_file(dir.path() / old_own, "[{},{}]");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir.path() / old_own, hour_ago);

  auto kv = open_kv(dir.path());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  ASSERT_TRUE(kv.set_int("a", 1));
  expected.push_back("t.kv");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// A name that leaves no room for its temporary file's suffix would open and
// never write: it is refused at the opening.
TEST(KvPickle, ANameTooLongForItsTemporaryFileIsRefused) {
  test::TempDir dir;
  for (const std::size_t length : {255u, 198u}) {
    auto kv = KvPickle::try_open(dir.path(), std::string(length, 'n'));
    ASSERT_FALSE(kv) << length;
    EXPECT_EQ(kv.error().kind, KvError::Kind::OpenFailed);
  }
  auto kv = open_kv(dir.path(), std::string(197, 'n'));
  EXPECT_TRUE(kv.set_int("a", 1));
  EXPECT_EQ(open_kv(dir.path(), std::string(197, 'n')).get_int("a"), 1);
}

TEST(KvPickle, AFileNameThatLeavesTheFolderIsRefused) {
  test::TempDir dir;
  for (const char* name : {"", ".", "..", "../t.kv", "a/t.kv", "a\\t.kv", "t\n.kv"}) {
    auto kv = KvPickle::try_open(dir.path() / "kv", name);
    ASSERT_FALSE(kv) << name;
    EXPECT_EQ(kv.error().kind, KvError::Kind::OpenFailed) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "kv"));
}

TEST(KvPickle, ListTableFoundInAFileIsKeptAndRemovable) {
  test::TempDir dir;
  write_file(dir.path() / "t.kv", R"([{"a":"1"},{"l":["x","y"]}])");
  auto kv = open_kv(dir.path());
  EXPECT_EQ(kv.keys(), (std::vector<std::string>{"a", "l"}));
  ASSERT_TRUE(kv.set_int("b", 2));
  EXPECT_EQ(read_file(kv.path()), R"([{"a":"1","b":"2"},{"l":["x","y"]}])");
  EXPECT_EQ(kv.remove("l"), true);
  EXPECT_EQ(read_file(kv.path()), R"([{"a":"1","b":"2"},{}])");
}

TEST(KvPickle, RemoveRewritesOnlyWhenTheKeyExisted) {
  test::TempDir dir;
  auto kv = open_kv(dir.path());
  EXPECT_EQ(kv.remove("x"), false);
  EXPECT_FALSE(fs::exists(kv.path()));
  ASSERT_TRUE(kv.set_int("x", 1));
  ASSERT_TRUE(kv.set_int("y", 2));
  EXPECT_EQ(kv.remove("x"), true);
  EXPECT_EQ(read_file(kv.path()), R"([{"y":"2"},{}])");
  EXPECT_EQ(kv.remove("x"), false);
}

// A client holding kept=1 and gone=2 whose file can no longer be written: a
// folder where the file should be makes the rename fail.
KvPickle unwritable_kv(const fs::path& folder) {
  auto kv = open_kv(folder);
  EXPECT_TRUE(kv.set_int("kept", 1));
  EXPECT_TRUE(kv.set_int("gone", 2));
  fs::remove(kv.path());
  fs::create_directories(kv.path() / "blocker");
  return kv;
}

TEST(KvPickle, AFailedWriteRestoresTheTable) {
  test::TempDir dir;
  auto kv = unwritable_kv(dir.path());

  auto replaced = kv.set_int("kept", 10);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), KvError::of(KvError::Kind::IOError));
  EXPECT_EQ(kv.get_int("kept"), 1);
  EXPECT_FALSE(kv.set_int("new", 3));
  EXPECT_EQ(kv.get_int("new"), std::nullopt);
  EXPECT_FALSE(kv.remove("gone"));
  EXPECT_EQ(kv.get_int("gone"), 2);
  EXPECT_EQ(kv.keys(), (std::vector<std::string>{"gone", "kept"}));
  // No temporary file is left behind by the failures.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  fs::remove_all(kv.path());
  ASSERT_TRUE(kv.set_int("new", 3));
  EXPECT_EQ(read_file(kv.path()), R"([{"gone":"2","kept":"1","new":"3"},{}])");
}

// A cache's changes stay in memory when the file cannot take them, and the
// next write of the file, whatever it changes, takes them along; a change
// that restores on failure leaves them there.
TEST(KvPickle, ChangesKeptThroughAFailedWriteGoWithTheNextWrite) {
  using Keep = KvPickle::OnWriteFailure;
  test::TempDir dir;
  auto kv = unwritable_kv(dir.path());

  EXPECT_EQ(kv.set_int("kept", 10, Keep::Keep).error(), KvError::of(KvError::Kind::IOError));
  EXPECT_EQ(kv.set_text("new", "n", Keep::Keep).error(), KvError::of(KvError::Kind::IOError));
  EXPECT_EQ(kv.remove("gone", Keep::Keep).error(), KvError::of(KvError::Kind::IOError));
  EXPECT_FALSE(kv.set_int("restored", 3));
  EXPECT_EQ(kv.get_int("kept"), 10);
  EXPECT_EQ(kv.get_text("new"), "n");
  EXPECT_EQ(kv.get_int("gone"), std::nullopt);
  EXPECT_EQ(kv.get_int("restored"), std::nullopt);
  EXPECT_TRUE(kv.has_unsaved_changes());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  fs::remove_all(kv.path());
  ASSERT_TRUE(kv.set_int("later", 4));
  EXPECT_FALSE(kv.has_unsaved_changes());
  EXPECT_EQ(read_file(kv.path()), R"([{"kept":"10","later":"4","new":"\"n\""},{}])");
}

// A file that cannot be written fails every write for a while (a full
// disk): the developer log tells of it once when the failures start, with
// their cause, and once when a write works again, with how many failed.
// Neither the writes in between nor their conversion to the engine's error
// write anything, whether the change is kept or taken back; the next
// stretch is told again, counted from nothing.
TEST(KvPickle, AStretchOfFailedWritesIsToldWhenItStartsAndWhenWritingWorksAgain) {
  using Keep = KvPickle::OnWriteFailure;
  auto& dev_log = test::DevLogRecorder::install();
  test::TempDir dir;
  auto kv = unwritable_kv(dir.path());
  const std::string path = kv.path().string();
  for (const int failed : {5, 2}) {
    SCOPED_TRACE(failed);
    dev_log.take();
    for (int i = 0; i < failed; ++i) {
      auto written = kv.set_int("n", i, i % 2 == 0 ? Keep::Keep : Keep::Restore);
      ASSERT_FALSE(written);
      EXPECT_EQ(EngineError::from(written.error()), EngineError::KvStoreIOError);
    }
    const auto started = dev_log.take();
    ASSERT_EQ(started.size(), 1u) << started.back().text;
    EXPECT_EQ(started[0].level, 1);
    EXPECT_TRUE(started[0].text.starts_with("kv file error: rename " + path + ": "))
        << started[0].text;

    fs::remove_all(kv.path());
    ASSERT_TRUE(kv.set_int("later", 1));
    ASSERT_TRUE(kv.set_int("later", 2));
    const auto ended = dev_log.take();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, 2);
    EXPECT_EQ(ended[0].text,
              "writing \"" + path + "\" works again: " + std::to_string(failed) + " writes failed");
    fs::remove(kv.path());
    fs::create_directories(kv.path() / "blocker");
  }
}

// A stretch of failed writes that lasts until the file closes is told at
// the close, once, with its count, as a write that works tells it: whether
// the client goes or another file takes its place. A client moved from
// tells nothing; nor does the close after a write that works.
TEST(KvPickle, AStretchOfFailedWritesIsToldWhenTheFileClosesDuringIt) {
  using Keep = KvPickle::OnWriteFailure;
  auto& dev_log = test::DevLogRecorder::install();
  test::TempDir dir;
  const struct {
    const char* name;
    std::function<void(std::optional<KvPickle>&, const fs::path& folder)> close;
  } closes[] = {
      {"Destroyed", [](std::optional<KvPickle>& kv, const fs::path&) { kv.reset(); }},
      {"Replaced",
       [](std::optional<KvPickle>& kv, const fs::path& folder) {
         *kv = open_kv(folder / "other");
         kv.reset();
       }},
      {"MovedAway",
       [](std::optional<KvPickle>& kv, const fs::path&) {
         KvPickle taken = std::move(*kv);
         kv.reset();
       }},
  };
  for (const auto& c : closes) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? " kept" : " restored"));
      const fs::path folder = dir.path() / c.name / (kept ? "kept" : "restored");
      std::optional<KvPickle> kv = unwritable_kv(folder);
      const std::string path = kv->path().string();
      for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(kv->set_int("n", i, kept ? Keep::Keep : Keep::Restore));
      dev_log.take();
      c.close(kv, folder);
      const auto told = dev_log.take();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].level, 2);
      EXPECT_EQ(told[0].text, "closing \"" + path + "\" while writing fails: 3 writes failed" +
                                  (kept ? ", the latest changes are not in the file" : ""));
    }
  }

  auto kv = std::make_optional(unwritable_kv(dir.path() / "again"));
  ASSERT_FALSE(kv->set_int("n", 1, Keep::Keep));
  fs::remove_all(kv->path());
  ASSERT_TRUE(kv->set_int("n", 2));
  dev_log.take();
  kv.reset();
  EXPECT_TRUE(dev_log.take().empty());
}

TEST(KvPickle, TextThatIsNotUtf8IsRefused) {
  test::TempDir dir;
  auto kv = open_kv(dir.path());
  EXPECT_EQ(kv.set_text("k", "\xff"),
            std::unexpected(KvError::of(KvError::Kind::SerializationError)));
  EXPECT_EQ(kv.set_int("\xff", 1), std::unexpected(KvError::of(KvError::Kind::SerializationError)));
  EXPECT_TRUE(kv.keys().empty());
  EXPECT_FALSE(fs::exists(kv.path()));
}

TEST(KvPickle, ARegularFileWhereTheFolderShouldBeFailsToOpen) {
  test::TempDir dir;
  write_file(dir.path() / "plain", "x");
  const fs::path folder = dir.path() / "plain";
  auto kv = KvPickle::try_open(folder, "t.kv");
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error(), KvError::open_failed(folder.string()));
  auto nested = KvPickle::try_open(folder / "sub", "t.kv");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), KvError::open_failed((folder / "sub").string()));
}

// Two clients of one file (two engines of one user) writing at the same
// time: every rewrite is whole, so the file always holds one of the tables.
TEST(KvPickle, TwoClientsOfOneFileNeverInterleaveTheirWrites) {
  test::TempDir dir;
  const std::string pad(16 * 1024, 'q');
  // Both clients start from the empty table: one opened after the other had
  // written would carry that key along in every rewrite.
  KvPickle clients[] = {open_kv(dir.path()), open_kv(dir.path())};
  std::vector<std::thread> writers;
  for (int c = 0; c < 2; ++c) {
    writers.emplace_back([&, c] {
      const std::string name = c == 0 ? "a" : "b";
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(clients[c].set_text(name, pad + std::to_string(i)));
    });
  }
  for (auto& w : writers) w.join();
  auto kv = open_kv(dir.path());
  const auto keys = kv.keys();
  ASSERT_EQ(keys.size(), 1u) << read_file(kv.path()).substr(0, 40);
  EXPECT_EQ(kv.get_text(keys[0]), pad + "59");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A rewrite interrupted at any point leaves either the old or the new table.
TEST(KvPickle, KillingAWriterNeverLeavesADamagedFile) {
  test::TempDir dir;
  const std::string pad(64 * 1024, 'p');
  {
    auto kv = open_kv(dir.path());
    ASSERT_TRUE(kv.set_int("n", 0));
    ASSERT_TRUE(kv.set_text("pad", pad + "0"));
  }
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto kv = KvPickle::try_open(dir.path(), "t.kv");
      if (!kv) ::_exit(2);
      for (std::int64_t n = kv->get_int("n").value_or(0) + 1;; ++n) {
        // Two keys that must always agree: a torn table would show it.
        if (!kv->set_int("n", n) || !kv->set_text("pad", pad + std::to_string(n))) ::_exit(3);
        if (ready[1] >= 0) {
          (void)!::write(ready[1], "r", 1);
          ::close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "writer did not start";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(137 * (round % 23)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own: " << status;

    auto kv = open_kv(dir.path());
    // The killed writer's temporary file went with the opening.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.kv"}) << "round " << round;
    const auto n = kv.get_int("n");
    const auto text = kv.get_text("pad");
    ASSERT_TRUE(n.has_value()) << "round " << round << ": " << read_file(kv.path()).substr(0, 80);
    ASSERT_TRUE(text.has_value()) << "round " << round;
    // "n" is written first, so "pad" lags by at most one step.
    const bool same = *text == pad + std::to_string(*n);
    const bool behind = *text == pad + std::to_string(*n - 1);
    EXPECT_TRUE(same || behind) << "round " << round << " n=" << *n;
  }
}

}  // namespace
}  // namespace vlim
