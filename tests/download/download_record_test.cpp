// The resume record: plans, its JSON text, reading and writing its file, and
// when a stored record may drive a download.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/network/http/download/download_file_info.h"
#include "tests/download/download_fixture.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using testing::read_file;
using testing::write_file;

// One part of a plan without its number, path and progress. The end is inclusive, as in a Range
// header, so size is end - start + 1.
struct Part {
  std::uint64_t size, start, end;
  bool operator==(const Part&) const = default;
};

std::vector<Part> parts_of(const DownloadFileInfo& info) {
  std::vector<Part> parts;
  for (const auto& c : info.chunk_info_vec) parts.push_back({c.size, c.range_start, c.range_end});
  return parts;
}

TEST(DownloadRecord, PlansSplitTheFileWithTheFirstPartsOneByteLonger) {
  struct Case {
    std::uint64_t size, count;
    std::vector<Part> parts;
  };
  // The remainder goes out one byte at a time from the front: 10 in 4 is 2 each with 2 left over,
  // so the sizes are 3, 3, 2, 2. For 20'971'523 the base is 5'242'880 with 3 left over, so three
  // parts are longer and the last is not. A count of 1 gives the whole file as one range.
  const std::vector<Case> cases = {
      {10, 4, {{3, 0, 2}, {3, 3, 5}, {2, 6, 7}, {2, 8, 9}}},
      {7, 4, {{2, 0, 1}, {2, 2, 3}, {2, 4, 5}, {1, 6, 6}}},
      {5, 1, {{5, 0, 4}}},
      {20'971'520, 1, {{20'971'520, 0, 20'971'519}}},
      {20'971'523,
       4,
       {{5'242'881, 0, 5'242'880},
        {5'242'881, 5'242'881, 10'485'761},
        {5'242'881, 10'485'762, 15'728'642},
        {5'242'880, 15'728'643, 20'971'522}}},
  };
  for (const auto& c : cases) {
    const auto info = DownloadFileInfo::new_("vl_message[7]", "/d/vl_message[7].temp", "http://h/f",
                                             c.size, c.count);
    EXPECT_EQ(parts_of(info), c.parts) << c.size << "/" << c.count;
    EXPECT_EQ(info.file_size, c.size);
    // A part's number is its index and also the ending of its file's name; a plan that breaks this
    // is refused further down.
    for (std::size_t i = 0; i < info.chunk_info_vec.size(); ++i) {
      EXPECT_EQ(info.chunk_info_vec[i].number, i);
      EXPECT_EQ(info.chunk_info_vec[i].downloaded_size, 0u);
      EXPECT_EQ(info.chunk_info_vec[i].save_path, "/d/vl_message[7].temp_" + std::to_string(i));
    }
    EXPECT_TRUE(info.plans("/d/vl_message[7].temp", c.size));
  }
}

TEST(DownloadRecord, TextIsCompactWithKeysInOrderAndReadsBackEqual) {
  // The quote in the id also ends up in the paths, so escaping is checked in several fields, while
  // the URL's bytes above ASCII must come out unescaped.
  auto info =
      DownloadFileInfo::new_("u\"1", "/d/u\"1.temp", "http://h/\xE7\x85\xA7.jpg?a=1", 10, 2);
  // Progress that is neither zero nor the full 5 bytes, so a field that is dropped or mixed up
  // with the size shows in the text.
  info.chunk_info_vec[1].downloaded_size = 4;
  info.owner = "0a1b";
  info.validator = "\"e1\"";
  const std::string text = info.to_json_text();
  // Compared as exact text: a change of key order, spacing or escaping fails here even when the
  // record would still read back equal.
  EXPECT_EQ(text,
            "{\"unique_id\":\"u\\\"1\",\"download_path\":\"/d/u\\\"1.temp\",\"remote_url\":"
            "\"http://h/\xE7\x85\xA7.jpg?a=1\",\"file_size\":10,\"chunk_info_vec\":["
            "{\"number\":0,\"size\":5,\"downloaded_size\":0,\"save_path\":\"/d/u\\\"1.temp_0\","
            "\"range_start\":0,\"range_end\":4},"
            "{\"number\":1,\"size\":5,\"downloaded_size\":4,\"save_path\":\"/d/u\\\"1.temp_1\","
            "\"range_start\":5,\"range_end\":9}],\"owner\":\"0a1b\",\"validator\":\"\\\"e1\\\"\"}");
  EXPECT_EQ(DownloadFileInfo::from_json_text(text), info);

  test::TempDir dir;
  const auto path = dir.path() / "r_cache_info.txt";
  // Longer than the record, so writing over it without cutting it would leave a tail that the
  // comparison of the whole file finds.
  write_file(path,
             "stale content that is longer than the record itself, much longer......"
             "...................................................................."
             "....................................................................");
  ASSERT_TRUE(info.to_file_path(path));
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(DownloadFileInfo::from_file_path(path), info);
}

TEST(DownloadRecord, ReadingIsStrictButSkipsUnknownKeys) {
  // A valid part, 1 byte of 3 held. The cases below start from it and from a valid record, and
  // change one thing, so that a refusal has one cause.
  const std::string part =
      R"({"number":0,"size":3,"downloaded_size":1,"save_path":"/d/u.temp_0","range_start":0,"range_end":2})";
  // top_extra goes in front of "file_size" and must bring its own closing comma. Without extras
  // the record has neither owner nor validator and must still read, so both keys are optional.
  const auto record = [&](std::string top_extra, std::string the_part) {
    return R"({"unique_id":"u","download_path":"/d/u.temp","remote_url":"http://h/f",)" +
           top_extra + R"("file_size":3,"chunk_info_vec":[)" + the_part + "]}";
  };
  const auto replace = [&](std::string text, std::string from, std::string to) {
    // Changes the first match only. The text to find must be there: otherwise find gives npos and
    // replace throws, so a case with a misspelt key cannot pass unnoticed.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The numbers sit just outside their types: 4294967296 is 2^32, one above the largest 32-bit
  // value, and 18446744073709551616 is 2^64. A size of 3.0 is refused although it is whole. An
  // unknown key is skipped together with its nested value, yet two of the same name are refused,
  // so names are tracked for skipped keys too.
  const std::vector<Case> cases = {
      {"plain, of the older form that names no owner", record("", part), true},
      {"with its owner", record(R"("owner":"0a1b",)", part), true},
      {"owner not a text", record(R"("owner":1,)", part), false},
      {"owner twice", record(R"("owner":"a","owner":"a",)", part), false},
      {"extra key at the top", record(R"("x":[1,{"y":null}],)", part), true},
      {"extra key in a part", record("", replace(part, "{", R"({"x":"y",)")), true},
      {"blanks between tokens", " \n" + record("", part) + " \t\n", true},
      {"no remote_url", replace(record("", part), R"("remote_url":"http://h/f",)", ""), false},
      {"part without range_end", record("", replace(part, R"(,"range_end":2)", "")), false},
      {"number 4294967296", record("", replace(part, R"("number":0)", R"("number":4294967296)")),
       false},
      {"negative size", record("", replace(part, R"("size":3)", R"("size":-3)")), false},
      {"fractional size", record("", replace(part, R"("size":3)", R"("size":3.0)")), false},
      {"size above 64 bits",
       record("", replace(part, R"("size":3)", R"("size":18446744073709551616)")), false},
      {"file_size as a string", replace(record("", part), R"("file_size":3)", R"("file_size":"3")"),
       false},
      {"duplicate key", record(R"("unique_id":"v",)", part), false},
      {"duplicate unknown key", record(R"("x":1,"x":2,)", part), false},
      {"parts not an array", replace(record("", part), "[" + part + "]", part), false},
      {"text after the object", record("", part) + "x", false},
      {"empty", "", false},
      {"invalid UTF-8", replace(record("", part), "http://h/f", "http://h/\xFF"), false},
      {"empty array", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadFileInfo::from_json_text(c.text).has_value(), c.reads) << c.name;
  }

  test::TempDir dir;
  EXPECT_EQ(DownloadFileInfo::from_file_path(dir.path() / "missing"), std::nullopt);
  const auto big = dir.path() / "big";
  // The padding alone is as long as the bound, so the file is above it. Its key is unknown but
  // allowed, which leaves the length as the reason for the refusal.
  write_file(big, record(R"("pad":")" + std::string(kMaxDownloadRecordBytes, 'p') + R"(",)", part));
  EXPECT_EQ(DownloadFileInfo::from_file_path(big), std::nullopt) << "a file above the bound";
  const auto good = dir.path() / "good";
  write_file(good, record("", part));
  ASSERT_EQ(::symlink(good.c_str(), (dir.path() / "link").c_str()), 0);
  // Read directly first: this shows that the record is valid, so the refusal through the link
  // below is due to the link.
  EXPECT_TRUE(DownloadFileInfo::from_file_path(good).has_value());
  EXPECT_EQ(DownloadFileInfo::from_file_path(dir.path() / "link"), std::nullopt)
      << "records are never read through a symbolic link";
}

TEST(DownloadRecord, WritingFailsWithoutCreatingAnything) {
  test::TempDir dir;
  const auto info = DownloadFileInfo::new_("u", "/d/u.temp", "http://h/f", 10, 1);
  // The parent folder does not exist. Writing must report that, not make the folder.
  const auto in_missing = dir.path() / "missing" / "u_cache_info.txt";
  EXPECT_EQ(info.to_file_path(in_missing),
            std::unexpected(EngineError::InvalidArgumentFileStoragePath));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  // A link at the temporary name is never written through.
  const auto target = dir.path() / "elsewhere";
  write_file(target, "keep");
  const auto record = dir.path() / "u_cache_info.txt";
  // The new text goes to the temporary name before it gets the record's name, so a link planted
  // there would lead the write to its target.
  ASSERT_EQ(::symlink(target.c_str(), download_record_temp_path(record).c_str()), 0);
  EXPECT_EQ(info.to_file_path(record),
            std::unexpected(EngineError::InvalidArgumentFileStoragePath));
  // The target is unchanged and no record appeared: the failure came before any byte was written
  // or any name was moved.
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The record is replaced whole: a link at its name is replaced, not followed,
// and no temporary file stays.
TEST(DownloadRecord, WritingReplacesTheWholeFile) {
  test::TempDir dir;
  const auto record = dir.path() / "u_cache_info.txt";
  auto info = DownloadFileInfo::new_("u", "/d/u.temp", "http://h/f", 10, 1);
  // Blanks after the object are accepted by the reader, so leftovers of this longer file would go
  // unseen by reading it back. That is why the text itself is compared.
  write_file(record, std::string(1000, ' '));
  ASSERT_TRUE(info.to_file_path(record));
  EXPECT_EQ(read_file(record), info.to_json_text());

  const auto target = dir.path() / "elsewhere";
  write_file(target, "keep");
  // symlink fails on a name that exists, so the record just written has to go first.
  std::filesystem::remove(record);
  ASSERT_EQ(::symlink(target.c_str(), record.c_str()), 0);
  // Makes this record differ from the one written before, so that reading it back proves the
  // second write.
  info.chunk_info_vec[0].downloaded_size = 4;
  ASSERT_TRUE(info.to_file_path(record));
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(record));
  EXPECT_EQ(DownloadFileInfo::from_file_path(record), info);
  // The full listing of the folder: the temporary name must be gone after both writes.
  EXPECT_EQ(test::names_in(dir.path()),
            (std::vector<std::string>{"elsewhere", "u_cache_info.txt"}));
}

TEST(DownloadRecord, OnlyAPlanOfItsOwnerThatFitsItsFileAndSizeIsUsable) {
  const std::filesystem::path partial = "/d/u.temp";
  // Made from five fields. The three refused owners below differ from it in one field each: the
  // user, the message's uid or the URL.
  const std::string mine = download_owner({"message", "app", "user-a", "uid-1", "http://h/f"});
  const std::string etag = "\"v1\"";
  // Builds a new plan for each case, so no change carries over. Its parts are 0-2, 3-5, 6-7 and
  // 8-9 with nothing downloaded, and it is usable as it stands.
  const auto plan = [&] {
    auto info = DownloadFileInfo::new_("u", partial.native(), "http://h/f", 10, 4);
    info.owner = mine;
    info.validator = etag;
    return info;
  };
  struct Case {
    const char* name;
    std::function<void(DownloadFileInfo&)> change;
    // The length the server reports now, which has to equal the record's file_size.
    std::uint64_t probed;
    bool usable;
    std::string served = "\"v1\"";  // the validator the server gives now
  };
  // A usable record must pass several checks, and most cases break one of them. Part 2 holds 2
  // bytes, so a downloaded_size of 2 is a finished part and still fits, while 4 bytes in part 0,
  // which holds 3, do not. A validator that matches is not enough by itself: a date or a weak tag
  // is refused even when the server gives the same one again. Part paths must be the ones derived
  // from the partial file, so a stored path cannot direct a write elsewhere.
  const std::vector<Case> cases = {
      {"fresh", [](auto&) {}, 10, true},
      {"parts under way", [](auto& i) { i.chunk_info_vec[2].downloaded_size = 2; }, 10, true},
      // The owner holds the URL asked for; the record's may be a private
      // cloud's replacement.
      {"another remote URL", [](auto& i) { i.remote_url = "http://other/f"; }, 10, true},
      {"another user's",
       [](auto& i) {
         i.owner = download_owner({"message", "app", "user-b", "uid-1", "http://h/f"});
       },
       10, false},
      {"another message's",
       [](auto& i) {
         i.owner = download_owner({"message", "app", "user-a", "uid-2", "http://h/f"});
       },
       10, false},
      {"made for another URL",
       [](auto& i) {
         i.owner = download_owner({"message", "app", "user-a", "uid-1", "http://h/g"});
       },
       10, false},
      {"of the older form, naming no owner", [](auto& i) { i.owner.clear(); }, 10, false},
      {"another length", [](auto&) {}, 11, false},
      {"another file on the server", [](auto&) {}, 10, false, "\"v2\""},
      {"a server that names its files no more", [](auto&) {}, 10, false, ""},
      // Nothing proves that held bytes are of the file the server has now.
      {"a server that never named them", [](auto& i) { i.validator.clear(); }, 10, false, ""},
      {"made under a date alone", [](auto& i) { i.validator = "Thu, 24 Dec 2026 10:00:00 GMT"; },
       10, false, "Thu, 24 Dec 2026 10:00:00 GMT"},
      {"made under a weak tag", [](auto& i) { i.validator = "W/\"v1\""; }, 10, false, "W/\"v1\""},
      {"of a form that kept no validator", [](auto& i) { i.validator.clear(); }, 10, false},
      {"length 0",
       [](auto& i) {
         // The probed length is 0 too, so the lengths agree and the refusal is due to the empty
         // file itself.
         i.file_size = 0;
         i.chunk_info_vec.clear();
       },
       0, false},
      {"another partial file", [](auto& i) { i.download_path = "/d/v.temp"; }, 10, false},
      {"a stored part path", [](auto& i) { i.chunk_info_vec[1].save_path = "/etc/passwd"; }, 10,
       false},
      {"parts out of order", [](auto& i) { std::swap(i.chunk_info_vec[0], i.chunk_info_vec[1]); },
       10, false},
      {"a number twice", [](auto& i) { i.chunk_info_vec[1].number = 0; }, 10, false},
      {"five parts",
       [&](auto& i) {
         i = DownloadFileInfo::new_("u", "/d/u.temp", "http://h/f", 10, 5);
         i.owner = mine;
       },
       10, false},
      {"no parts", [](auto& i) { i.chunk_info_vec.clear(); }, 10, false},
      {"a gap",
       [](auto& i) {
         // Start and size move together: part 1 becomes 4-5 with size 2, which is right in itself.
         // Only a comparison with the end of part 0, which is 2, shows that byte 3 belongs to no
         // part.
         i.chunk_info_vec[1].range_start += 1;
         i.chunk_info_vec[1].size -= 1;
       },
       10, false},
      {"short of the end", [](auto& i) { i.chunk_info_vec.pop_back(); }, 10, false},
      {"size not its range", [](auto& i) { i.chunk_info_vec[3].size = 3; }, 10, false},
      {"more downloaded than the size", [](auto& i) { i.chunk_info_vec[0].downloaded_size = 4; },
       10, false},
  };
  for (const auto& c : cases) {
    auto info = plan();
    c.change(info);
    EXPECT_EQ(info.usable_for(partial, c.probed, mine, c.served), c.usable) << c.name;
  }
  // No download owns a record through an empty owner, not even one that
  // names none.
  auto unowned = plan();
  // The record's owner and the one asked for are now equal, and the rest of the plan fits, so a
  // plain comparison of owners would accept it.
  unowned.owner.clear();
  EXPECT_FALSE(unowned.usable_for(partial, 10, "", etag));
}

TEST(DownloadRecord, OwnersOfDifferentDownloadsDiffer) {
  const std::vector<std::string> owners = {
      download_owner({"url", "http://h/a"}),
      download_owner({"url", "http://h/a", ""}),
      download_owner({"ur", "lhttp://h/a"}),
      download_owner({"message", "k", "a", "1", "u"}),
      download_owner({"message", "k", "a1", "", "u"}),
      download_owner({"message", "k", "b", "1", "u"}),
  };
  for (std::size_t i = 0; i < owners.size(); ++i) {
    EXPECT_EQ(owners[i].size(), 64u) << i;
    // Starts at i + 1, so each pair is compared once and no owner with itself.
    for (std::size_t j = i + 1; j < owners.size(); ++j) EXPECT_NE(owners[i], owners[j]) << i << j;
  }
  // A later run has to arrive at the same owner from the same fields, or it could not take up its
  // own record.
  EXPECT_EQ(download_owner({"url", "http://h/a"}), owners[0])
      << "the same download, the same owner";
}

}  // namespace
}  // namespace vlim
