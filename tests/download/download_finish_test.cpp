// Finishing a download (merge, save under a free name), clearing a cancelled
// one, and the registry of running downloads.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/network/http/uploader/file_service/download_registry.h"
#include "engine/src/network/http/uploader/file_service/download_utils.h"
#include "tests/download/download_fixture.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using testing::names_in;
using testing::read_file;
using testing::write_file;

// A plan of `file` in `count` parts under dir/u.temp, with the part files
// written as planned.
DownloadFileInfo write_parts(const std::filesystem::path& dir, const std::string& file,
                             std::uint64_t count) {
  const auto partial = dir / "u.temp";
  auto plan = DownloadFileInfo::new_("u", partial.native(), "http://h/f", file.size(), count);
  for (auto& chunk : plan.chunk_info_vec) {
    write_file(chunk.save_path, file.substr(chunk.range_start, chunk.size));
    chunk.downloaded_size = chunk.size;
  }
  return plan;
}

TEST(DownloadFinish, MergeJoinsThePartsInOrderAndDeletesThem) {
  test::TempDir dir;
  const std::string file = "0123456789";
  const auto plan = write_parts(dir.path(), file, 4);
  ASSERT_TRUE(file_service::merge_parts(plan, dir.path() / "u.temp"));
  EXPECT_EQ(read_file(dir.path() / "u.temp"), file);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"u.temp"});

  // A staging file a cut-off merge left is written over.
  const auto again = write_parts(dir.path(), file, 4);
  std::filesystem::remove(dir.path() / "u.temp");
  write_file(dir.path() / "u.temp.staging", std::string(20, 'x'));
  ASSERT_TRUE(file_service::merge_parts(again, dir.path() / "u.temp"));
  EXPECT_EQ(read_file(dir.path() / "u.temp"), file);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"u.temp"});
}

TEST(DownloadFinish, AMergeThatFailsLeavesNothingOfTheDownload) {
  const std::string file = "0123456789";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"second part missing", [](const auto& d) { std::filesystem::remove(d / "u.temp_1"); }, {}},
      {"short part", [](const auto& d) { write_file(d / "u.temp_2", "6"); }, {}},
      {"long part", [](const auto& d) { write_file(d / "u.temp_3", "89x"); }, {}},
      {"part is a link",
       [](const auto& d) {
         std::filesystem::rename(d / "u.temp_0", d / "elsewhere");
         std::filesystem::create_symlink(d / "elsewhere", d / "u.temp_0");
       },
       {"elsewhere"}},
      // Something appeared at the partial path: it is not ours to delete.
      {"partial path taken", [](const auto& d) { write_file(d / "u.temp", "theirs"); }, {"u.temp"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto plan = write_parts(dir.path(), file, 4);
    c.damage(dir.path());
    EXPECT_EQ(file_service::merge_parts(plan, dir.path() / "u.temp"),
              std::unexpected(EngineError::InvalidArgumentFileStoragePath))
        << c.name;
    EXPECT_EQ(names_in(dir.path()), c.left) << c.name;
  }
}

TEST(DownloadFinish, SaveTakesTheFirstFreeName) {
  struct Case {
    std::string target;
    std::vector<std::string> taken;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", {}, "photo.jpg"},
      {"photo.jpg", {"photo.jpg"}, "photo(1).jpg"},
      {"photo.jpg", {"photo.jpg", "photo(1).jpg"}, "photo(2).jpg"},
      {"README", {"README"}, "README(1)."},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar(1).gz"},
      {".profile", {".profile"}, ".profile(1)."},
      {"dir", {"dir/"}, "dir(1)."},
      {std::string(251, 'n') + ".jpg",
       {std::string(251, 'n') + ".jpg"},
       std::string(248, 'n') + "(1).jpg"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& name : c.taken) {
      if (name.ends_with('/')) {
        std::filesystem::create_directory(dir.path() / name);
      } else {
        write_file(dir.path() / name, "taken");
      }
    }
    write_file(dir.path() / "u.temp", "new");
    const auto saved =
        file_service::save_to_free_name(dir.path() / c.target, dir.path() / "u.temp");
    ASSERT_TRUE(saved) << c.target;
    EXPECT_EQ(*saved, dir.path() / c.saved) << c.target;
    EXPECT_EQ(read_file(*saved), "new") << c.target;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "u.temp"));
    for (const auto& name : c.taken) {
      if (!name.ends_with('/')) {
        EXPECT_EQ(read_file(dir.path() / name), "taken") << name;
      }
    }
  }
}

TEST(DownloadFinish, SaveNeverReplacesANameTakenMeanwhile) {
  // Another thread keeps taking the names a save would choose; every save
  // must land on a name of its own and every file keep its content.
  test::TempDir dir;
  constexpr int kFiles = 40;
  write_file(dir.path() / "photo.jpg", "first");
  std::atomic<bool> go{false};
  std::thread rival([&] {
    while (!go.load()) std::this_thread::yield();
    for (int n = 1; n <= kFiles; ++n) {
      const auto path = dir.path() / ("photo(" + std::to_string(n) + ").jpg");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "rival", 5), 5);
        ::close(fd);
      }
    }
  });
  std::set<std::filesystem::path> saved;
  go.store(true);
  for (int i = 0; i < kFiles; ++i) {
    const auto partial = dir.path() / ("u" + std::to_string(i) + ".temp");
    write_file(partial, "mine " + std::to_string(i));
    const auto path = file_service::save_to_free_name(dir.path() / "photo.jpg", partial);
    ASSERT_TRUE(path);
    EXPECT_TRUE(saved.insert(*path).second);
    EXPECT_EQ(read_file(*path), "mine " + std::to_string(i));
  }
  rival.join();
  EXPECT_EQ(read_file(dir.path() / "photo.jpg"), "first");
  std::size_t rivals = 0;
  for (const auto& name : names_in(dir.path())) {
    if (read_file(dir.path() / name) == "rival") ++rivals;
  }
  EXPECT_EQ(names_in(dir.path()).size(), 1 + saved.size() + rivals);
}

TEST(DownloadFinish, SaveOfAMissingPartialFailsWithOneRecord) {
  test::TempDir dir;
  auto& log = test::DevLogRecorder::install();
  EXPECT_EQ(file_service::save_to_free_name(dir.path() / "photo.jpg", dir.path() / "u.temp"),
            std::unexpected(EngineError::InvalidArgumentFileStoragePath));
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].text.starts_with("Error: InvalidArgumentFileStoragePath, "));
}

TEST(DownloadFinish, ClearingDeletesPartsAndRecordButNotThePartialFile) {
  test::TempDir dir;
  const auto plan = write_parts(dir.path(), "0123456789", 4);
  std::filesystem::remove(dir.path() / "u.temp_2");
  ASSERT_TRUE(plan.to_file_path(dir.path() / "u_cache_info.txt"));
  write_file(dir.path() / "u.temp", "partial");
  // What a killed run leaves half-made goes too.
  write_file(dir.path() / "u.temp.staging", "0123");
  write_file(dir.path() / "u_cache_info.txt.tmp", "{");
  write_file(dir.path() / "v.temp_0", "another download");
  file_service::clear_parts(dir.path(), "u");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"u.temp", "v.temp_0"}));

  // Nothing to clear is no failure; an id that is no plain name touches
  // nothing.
  file_service::clear_parts(dir.path(), "u");
  write_file(dir.path() / "x_cache_info.txt", "{}");
  for (const char* id : {"", ".", "..", "../x", "a/b"}) file_service::clear_parts(dir.path(), id);
  file_service::clear_parts(dir.path() / "sub", "../x");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"u.temp", "v.temp_0", "x_cache_info.txt"}));
}

TEST(DownloadRegistry, OneRegistrationPerIdAndOperationsReachTheirTask) {
  DownloadRegistry registry;
  auto [tx1, rx1] = make_one_shot<DownloadHandlerOperation>();
  auto [tx2, rx2] = make_one_shot<DownloadHandlerOperation>();
  const auto first = registry.try_register("vl_message[1]", std::move(tx1));
  ASSERT_TRUE(first);
  EXPECT_EQ(registry.try_register("vl_message[1]", std::move(tx2)),
            std::unexpected(EngineError::DownloadRequestExist));
  EXPECT_TRUE(registry.contains("vl_message[1]"));

  ASSERT_TRUE(registry.operate("vl_message[1]", DownloadHandlerOperation::Pause));
  EXPECT_EQ(rx1.try_receive(), DownloadHandlerOperation::Pause);
  EXPECT_FALSE(registry.contains("vl_message[1]"));
  EXPECT_EQ(registry.operate("vl_message[1]", DownloadHandlerOperation::Cancel),
            std::unexpected(EngineError::DownloadTaskNotExist));

  // A task that no longer listens.
  auto [tx3, rx3] = make_one_shot<DownloadHandlerOperation>();
  ASSERT_TRUE(registry.try_register("u", std::move(tx3)));
  { auto gone = std::move(rx3); }
  EXPECT_EQ(registry.operate("u", DownloadHandlerOperation::Cancel),
            std::unexpected(EngineError::DownloadTaskNotExist));

  // An old task's removal leaves a newer registration of its id alone.
  auto [tx4, rx4] = make_one_shot<DownloadHandlerOperation>();
  auto [tx5, rx5] = make_one_shot<DownloadHandlerOperation>();
  const auto old_ticket = registry.try_register("w", std::move(tx4));
  ASSERT_TRUE(registry.operate("w", DownloadHandlerOperation::Pause));
  ASSERT_TRUE(registry.try_register("w", std::move(tx5)));
  registry.remove("w", *old_ticket);
  EXPECT_TRUE(registry.contains("w"));

  // Replacing closes the replaced task's channel.
  auto [tx6, rx6] = make_one_shot<DownloadHandlerOperation>();
  registry.replace("w", std::move(tx6));
  EXPECT_EQ(rx5.try_receive(), std::unexpected(WaitError::Closed));
}

TEST(DownloadRegistry, OfSimultaneousStartsExactlyOneRegisters) {
  DownloadRegistry registry;
  std::atomic<int> registered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto [tx, rx] = make_one_shot<DownloadHandlerOperation>();
      if (registry.try_register("same", std::move(tx))) {
        ++registered;
      } else {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registered.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace vlim
