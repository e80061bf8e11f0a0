// Finishing a download (merge, save under a free name), clearing a cancelled
// one, and the registry of running downloads.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/network/http/download/download_registry.h"
#include "engine/src/network/http/download/download_utils.h"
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
      // No extension: the number ends the name, with no dot after it.
      {"README", {"README", "README(1)"}, "README(2)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar(1).gz"},
      {".profile", {".profile"}, ".profile(1)"},
      {"name.", {"name."}, "name(1)."},
      {"dir", {"dir/"}, "dir(1)"},
      {std::string(251, 'n') + ".jpg",
       {std::string(251, 'n') + ".jpg"},
       std::string(248, 'n') + "(1).jpg"},
      {std::string(255, 'n'), {std::string(255, 'n')}, std::string(252, 'n') + "(1)"},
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
  file_service::clear_parts(dir.path() / "u.temp");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"u.temp", "v.temp_0"}));

  // Nothing to clear is no failure.
  file_service::clear_parts(dir.path() / "u.temp");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"u.temp", "v.temp_0"}));
}

// What an older version left under an id's own names is removed: a record
// of that id, the parts and staging file of the partial file it plans, and
// that partial file only when it is the whole merge the record plans. A
// record under that name that is another id's (a download named by its
// owner whose id is the old id with a dot and more), a record that does not
// read, and a partial file no record accounts for stay.
TEST(DownloadFinish, WhatAnOlderVersionLeftUnderTheIdsNamesGoes) {
  test::TempDir dir;
  const auto in = [&](const std::string& name) { return dir.path() / name; };
  struct Case {
    const char* name;
    std::function<void()> leave;
    std::vector<std::string> kept;
    std::string id = "u";  // cleared
  };
  const auto plan_of = [&](const std::string& id, std::uint64_t size) {
    const auto partial = file_service::get_downloading_temp_path(dir.path(), id);
    auto plan = DownloadFileInfo::new_(id, partial.native(), "http://h/f", size, 2);
    plan.chunk_info_vec[0].downloaded_size = 1;
    return plan;
  };
  const std::vector<Case> cases = {
      {"a record with its parts and a killed run's files",
       [&] {
         ASSERT_TRUE(plan_of("u", 10).to_file_path(in("u_cache_info.txt")));
         write_file(in("u.temp_0"), "0");
         write_file(in("u.temp_1"), "");
         write_file(in("u.temp.staging"), "01");
         write_file(in("u_cache_info.txt.tmp"), "{");
       },
       {}},
      {"the whole merge a killed run left",
       [&] {
         ASSERT_TRUE(plan_of("u", 10).to_file_path(in("u_cache_info.txt")));
         write_file(in("u.temp"), "0123456789");
       },
       {}},
      {"a host's own file of the partial file's name",
       [&] {
         ASSERT_TRUE(plan_of("u", 10).to_file_path(in("u_cache_info.txt")));
         write_file(in("u.temp_0"), "0");
         write_file(in("u.temp"), "mine");
       },
       {"u.temp"}},
      {"no record", [&] { write_file(in("u.temp"), "mine"); }, {"u.temp"}},
      {"a record that does not read",
       [&] {
         write_file(in("u_cache_info.txt"), "{}");
         write_file(in("u.temp_0"), "0");
       },
       {"u.temp_0", "u_cache_info.txt"}},
      {"another id's record under the name",
       [&] {
         // The files of the download "t" of the owner "owner".
         auto other = plan_of("t.owner", 10);
         other.unique_id = "t";
         ASSERT_TRUE(other.to_file_path(in("t.owner_cache_info.txt")));
         write_file(in("t.owner.temp_0"), "0");
       },
       {"t.owner.temp_0", "t.owner_cache_info.txt"},
       "t.owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names_in(dir.path())) std::filesystem::remove(in(name));
    c.leave();
    file_service::clear_id_leftovers(dir.path(), c.id);
    EXPECT_EQ(names_in(dir.path()), c.kept);
  }
}

TEST(DownloadRegistry, OneRegistrationPerIdAndOperationsReachTheirTask) {
  using Op = DownloadHandlerOperation;
  DownloadRegistry registry;
  auto first = registry.try_register("vl_message[1]");
  ASSERT_TRUE(first);
  auto control = first->take_control();
  EXPECT_FALSE(first->after_earlier());
  EXPECT_EQ(registry.try_register("vl_message[1]").error(), EngineError::DownloadRequestExist);
  EXPECT_TRUE(registry.contains("vl_message[1]"));

  ASSERT_TRUE(registry.operate("vl_message[1]", Op::Pause));
  EXPECT_EQ(control.try_receive(), Op::Pause);
  // Reached, it takes no further operation, and its entry stays until its
  // task has ended.
  EXPECT_FALSE(registry.contains("vl_message[1]"));
  EXPECT_FALSE(registry.operate("vl_message[1]", Op::Cancel));
  EXPECT_EQ(registry.ids(), std::vector<std::string>{"vl_message[1]"});
  EXPECT_EQ(first->settle(), Op::Pause);
  first->release();
  EXPECT_TRUE(registry.ids().empty());

  // A task that no longer listens is not reached.
  auto deaf = registry.try_register("u");
  ASSERT_TRUE(deaf);
  { auto gone = deaf->take_control(); }
  EXPECT_FALSE(registry.operate("u", Op::Cancel));
  EXPECT_EQ(deaf->settle(), std::nullopt);

  // The network notice pauses every running download at once.
  auto second = registry.try_register("v");
  ASSERT_TRUE(second);
  auto second_control = second->take_control();
  registry.operate_all(Op::Pause);
  EXPECT_EQ(second_control.try_receive(), Op::Pause);
  EXPECT_EQ(second->settle(), Op::Pause);
  EXPECT_EQ(registry.ids(), (std::vector<std::string>{"u", "v"}));

  // A host's download takes the id: the running one sees its channel closed
  // and ends as paused.
  auto third = registry.try_register("w");
  ASSERT_TRUE(third);
  auto third_control = third->take_control();
  auto host = registry.replace("w");
  EXPECT_EQ(third_control.try_receive(), std::unexpected(WaitError::Closed));
  EXPECT_EQ(third->settle(), Op::Pause);
  EXPECT_TRUE(registry.contains("w"));
  // The replaced task's release leaves the host's entry alone.
  third->release();
  EXPECT_TRUE(registry.contains("w"));
}

// A download of an id that a pause or cancel reached, or a host's download
// replaced, keeps the id until its task ends: a start meanwhile waits for
// that end, and one while its transfer's outcome is being saved is refused.
TEST(DownloadRegistry, AStartWaitsForAnEndingDownloadOfItsId) {
  using Op = DownloadHandlerOperation;
  testing::Runtime rt{1};
  DownloadRegistry registry;
  // The wait of `lease` for the earlier downloads of its id, under way.
  const auto wait_of = [&](const DownloadRegistry::Lease& lease) {
    return rt.start(lease.earlier_ended());
  };
  // A wait that does not end while the earlier one holds: a short look.
  const auto waiting = [](std::future<void>& wait) {
    return wait.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
  };
  const auto ended = [](std::future<void>& wait) {
    return wait.wait_for(testing::kDeadline) == std::future_status::ready;
  };
  // Each stops the running download of "id"; the next download of the id
  // is a start, or the host's download that took the id.
  struct Case {
    const char* name;
    std::function<std::optional<DownloadRegistry::Lease>()> stop;
    Op seen;  // what the stopped task settles with
  };
  const std::vector<Case> cases{
      {"paused",
       [&] {
         EXPECT_TRUE(registry.operate("id", Op::Pause));
         return std::optional<DownloadRegistry::Lease>();
       },
       Op::Pause},
      {"cancelled",
       [&] {
         EXPECT_EQ(registry.cancel_or_take("id"), std::nullopt);
         return std::optional<DownloadRegistry::Lease>();
       },
       Op::Cancel},
      {"all paused",
       [&] {
         registry.operate_all(Op::Pause);
         return std::optional<DownloadRegistry::Lease>();
       },
       Op::Pause},
      {"replaced by the host's", [&] { return std::optional(registry.replace("id")); }, Op::Pause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto earlier = registry.try_register("id");
    ASSERT_TRUE(earlier);
    auto next = c.stop();
    if (!next) {
      auto started = registry.try_register("id");
      ASSERT_TRUE(started);
      next.emplace(std::move(*started));
    }
    EXPECT_TRUE(next->after_earlier());
    auto next_wait = wait_of(*next);
    EXPECT_TRUE(waiting(next_wait));
    EXPECT_EQ(earlier->settle(), c.seen);
    EXPECT_TRUE(waiting(next_wait));
    earlier->release();
    EXPECT_TRUE(ended(next_wait));
    // The next one runs now: it is reached, and a further start is refused.
    EXPECT_TRUE(registry.contains("id"));
    EXPECT_EQ(registry.try_register("id").error(), EngineError::DownloadRequestExist);
    next->release();
    EXPECT_TRUE(registry.ids().empty());
  }

  // Saving: no operation reaches it and a start is refused; a cancel's
  // clear-up waits for its end, and a start behind the clear-up for that.
  auto saving = registry.try_register("id");
  ASSERT_TRUE(saving);
  EXPECT_EQ(saving->settle(), std::nullopt);
  EXPECT_FALSE(registry.contains("id"));
  EXPECT_FALSE(registry.operate("id", Op::Pause));
  EXPECT_EQ(registry.try_register("id").error(), EngineError::DownloadRequestExist);
  auto clearing = registry.cancel_or_take("id");
  ASSERT_TRUE(clearing);
  auto clearing_wait = wait_of(*clearing);
  auto after_clearing = registry.try_register("id");
  ASSERT_TRUE(after_clearing);
  auto after_clearing_wait = wait_of(*after_clearing);
  EXPECT_TRUE(waiting(clearing_wait));
  saving->release();
  EXPECT_TRUE(ended(clearing_wait));
  EXPECT_TRUE(waiting(after_clearing_wait));
  clearing->release();
  EXPECT_TRUE(ended(after_clearing_wait));
  after_clearing->release();

  // Without a download of the id, a cancel's clear-up starts at once.
  auto alone = registry.cancel_or_take("id");
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->after_earlier());
  auto alone_wait = wait_of(*alone);
  EXPECT_TRUE(ended(alone_wait));
}

TEST(DownloadRegistry, OfSimultaneousStartsExactlyOneRegisters) {
  DownloadRegistry registry;
  std::vector<std::optional<DownloadRegistry::Lease>> leases(8);
  std::vector<std::thread> threads;
  for (auto& lease : leases) {
    threads.emplace_back([&registry, &lease] {
      if (auto made = registry.try_register("same")) lease.emplace(std::move(*made));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::ranges::count_if(leases, [](const auto& l) { return l.has_value(); }), 1);
}

// The engine's end hands EngineEnded to every running download and waits
// for their leases only within its bound: at once with none; until the last
// lease goes when a download ends through its stop (released on its own
// thread); and never past the bound behind one that does not end.
TEST(DownloadRegistry, TheEndWaitsForTheLeasesOnlyWithinItsBound) {
  using Op = DownloadHandlerOperation;
  DownloadRegistry registry;
  EXPECT_TRUE(registry.wait_idle(std::chrono::milliseconds{0}));

  auto ending = registry.try_register("ends");
  ASSERT_TRUE(ending);
  auto control = ending->take_control();
  registry.operate_all(Op::EngineEnded);
  EXPECT_EQ(control.try_receive(), Op::EngineEnded);
  auto task = std::async(std::launch::async, [&] {
    EXPECT_EQ(ending->settle(), Op::EngineEnded);
    ending->release();
  });
  EXPECT_TRUE(registry.wait_idle(std::chrono::minutes{1}));
  task.get();

  auto stuck = registry.try_register("never ends");
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(registry.wait_idle(std::chrono::milliseconds{20}));
  stuck->release();
  EXPECT_TRUE(registry.wait_idle(std::chrono::milliseconds{0}));
}

}  // namespace
}  // namespace vlim
