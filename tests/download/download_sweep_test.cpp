// The sweep of a download folder: what stopped processes left under their
// owners' names and nothing resumes goes, while what a running download's
// lock holds, a part or merge with the record that plans it, and every
// name not of the engine's making stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/network/http/download/download_utils.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using test::names_in;
using test::write_file;

TEST(DownloadSweep, WhatNothingResumesGoesUnlessItsOwnersLockIsHeld) {
  test::TempDir dir;
  const std::string owner = download_owner({"url", "sweep"});
  // "<id>.<owner digits>", as the engine names a download's files.
  const auto stem = [&](const std::string& id) {
    const auto name = file_service::owned_partial_path(dir.path(), id, owner).filename().string();
    return name.substr(0, name.size() - std::string(".temp").size());
  };
  const auto partial = [&](const std::string& id) {
    return file_service::owned_partial_path(dir.path(), id, owner);
  };
  const auto record = [&](const std::string& id, const std::string& planned_id,
                          std::uint64_t parts) {
    auto plan = DownloadFileInfo::new_(id, partial(planned_id).native(), "http://h/f", 100, parts);
    plan.owner = owner;
    plan.validator = "\"tag\"";
    ASSERT_TRUE(plan.to_file_path(download_record_path(partial(id))));
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;  // written, with `leave` run after
    std::function<void()> leave = [] {};
    bool held = false;  // the owner's lock of the id "x" is held meanwhile
  };
  const std::vector<Case> gone = {
      {"a staging file", {stem("x") + ".temp.staging"}},
      {"a part no record names", {stem("x") + ".temp_0", stem("x") + ".temp_3"}},
      {"a part past its record's plan", {stem("x") + ".temp_1"}, [&] { record("x", "x", 1); }},
      {"a part whose record plans another download",
       {stem("x") + ".temp_0"},
       [&] { record("x", "y", 1); }},
      {"a partial file no record plans", {stem("x") + ".temp"}},
      {"half a record", {stem("x") + "_cache_info.txt.tmp"}},
  };
  const std::vector<Case> kept = {
      {"a running download's staging file", {stem("x") + ".temp.staging"}, [] {}, true},
      {"a running download's part", {stem("x") + ".temp_0"}, [] {}, true},
      {"a part with its record", {stem("x") + ".temp_0"}, [&] { record("x", "x", 1); }},
      {"the merge its record plans", {stem("x") + ".temp"}, [&] { record("x", "x", 4); }},
      {"a host's files",
       {"notes.temp_0", "notes.temp", "a.b.temp.staging", "photo.jpg",
        "x." + std::string(32, 'A') + ".temp_0", stem("x") + ".temp_x", stem("x") + ".temp_100",
        std::string(32, 'a') + ".temp.staging"}},
  };
  const auto run = [&](const Case& c) {
    for (const auto& name : names_in(dir.path())) std::filesystem::remove_all(dir.path() / name);
    // The folder's lock file, as the first download there made it.
    EXPECT_TRUE(file_service::DownloadLock::take(partial("first")));
    for (const auto& name : c.files) write_file(dir.path() / name, "bytes");
    c.leave();
    std::optional<file_service::DownloadLock> lock;
    if (c.held) lock.emplace(file_service::DownloadLock::take(partial("x")).value());
    const auto before = names_in(dir.path());
    file_service::sweep_leftovers(dir.path());
    return std::pair(before, names_in(dir.path()));
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.name);
    const auto [before, after] = run(c);
    std::vector<std::string> expected;
    for (const auto& name : before) {
      if (std::find(c.files.begin(), c.files.end(), name) == c.files.end()) {
        expected.push_back(name);
      }
    }
    EXPECT_EQ(after, expected);
  }
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    const auto [before, after] = run(c);
    EXPECT_EQ(after, before);
  }
  // A folder where no download ever ran has no lock file: nothing goes.
  for (const auto& name : names_in(dir.path())) std::filesystem::remove_all(dir.path() / name);
  write_file(dir.path() / (stem("x") + ".temp.staging"), "bytes");
  file_service::sweep_leftovers(dir.path());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{stem("x") + ".temp.staging"});
  file_service::sweep_leftovers(dir.path() / "missing");
}

}  // namespace
}  // namespace vlim
