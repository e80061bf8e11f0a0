// Download folders, file names taken from URLs and from the host, and the
// temporary paths beside the target.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/md5_hex.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/download/download_utils.h"
#include "tests/download/download_fixture.h"

namespace vlim {
namespace {

using testing::DownloadTest;

std::string md5(std::string_view text) {
  return *common::md5_hex({text});
}

TEST(DownloadNames, NameOfAUrlIsOneSafeComponent) {
  struct Case {
    std::string url;
    std::string name;
  };
  const std::string long_stem(296, 'a');
  const std::vector<Case> cases = {
      {"http://h/p/photo%20one.jpg?sig=a/b", "photo one.jpg"},
      {"abc", md5("abc")},
      {"http://h/p/", md5("http://h/p/")},
      {"x?a=b/c", md5("x?a=b/c")},
      {"http://h/a%2Fb", "a_b"},
      {"http://h/a%2fb", "a_b"},
      {"http://h/50%", "50_"},
      {"http://h/%zz", "_zz"},
      {"http://h/a+b", "a_b"},
      {"http://h/%FF", "_FF"},
      {"http://h/report\xEF\xBC\x88"
       "final\xEF\xBC\x89\xE3\x80\x90"
       "1\xE3\x80\x91.pdf",
       "report_final__1_.pdf"},
      {"http://h/a~b[1].txt", "a~b[1].txt"},
      {"http://h/..", md5("http://h/..")},
      {"http://h/.", md5("http://h/.")},
      {"http://h/%2E%2E", md5("http://h/%2E%2E")},
      {"http://h/%20%20", md5("http://h/%20%20")},
      {"http://h/%E2%80%AEfdp.exe", "_fdp.exe"},
      {"http://h/a%5Cb", "a_b"},
      {"http://h/a\\b", "a_b"},
      {"http://h/a%00b%0Ac%7F", "a_b_c_"},
      {"http://h/caf%C3%A9 \"q\"-_.", "caf\xC3\xA9 \"q\"-_."},
      {"http://h/\xFF"
       "a",
       "_a"},
      {"http://h/" + long_stem + ".jpg", std::string(251, 'a') + ".jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadUtils::get_file_name_from_url(c.url), c.name) << c.url;
  }
}

TEST(DownloadNames, CleaningReplacesOneUnderscorePerCharacterAndCutsLongNames) {
  struct Case {
    std::string name;
    std::string cleaned;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes, kept
  const std::vector<Case> cases = {
      {"`!@#$%^&*()+=|{}':;,/<>?", std::string(24, '_')},
      {"\xEF\xBC\x81\xEF\xBF\xA5\xE2\x80\xA6\xEF\xBC\x88\xEF\xBC\x89\xE2\x80\x94\xE3\x80\x90"
       "\xE3\x80\x91\xE2\x80\x98\xEF\xBC\x9B\xEF\xBC\x9A\xE2\x80\x9D\xE2\x80\x9C\xE2\x80\x99"
       "\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xEF\xBC\x9F",
       std::string(18, '_')},
      {"a/b.txt", "a_b.txt"},
      // Marks that turn text around: "photo\u202Egpj.exe" shows as
      // "photoexe.jpg". Each is three bytes, and one "_".
      {"photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
       "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       std::string(11, '_')},
      // Their neighbours stay.
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"~[]-_. \"" + euro, "~[]-_. \"" + euro},
      {"", ""},
      {std::string(300, 'x'), std::string(255, 'x')},
      // Cut on a character boundary: 85 three-byte characters are 255 bytes.
      {std::string(10, 'a') +
           [&] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += euro;
             return s;
           }(),
       std::string(10, 'a') +
           [&] {
             std::string s;
             for (int i = 0; i < 81; ++i) s += euro;
             return s;
           }()},
      // An extension above 16 bytes is cut with the rest.
      {std::string(250, 'x') + "." + std::string(20, 'e'),
       std::string(250, 'x') + "." + std::string(4, 'e')},
      {std::string(300, 'x') + ".jpg", std::string(251, 'x') + ".jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_download_file_name(c.name), c.cleaned) << c.name.substr(0, 40);
  }
}

TEST(DownloadNames, HostNamesAreCleanedNotDecoded) {
  const std::string url = "http://h/p/f.bin";
  struct Case {
    std::string host;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "a_b.txt"},
      {"a%20b", "a_20b"},
      {"..", md5(url)},
      {".", md5(url)},
      // Dots only: a hidden file with no name to show.
      {"...", md5(url)},
      {"..a", "..a"},
      {"a\\b", "a_b"},
      {"", "f.bin"},
      {"/", "_"},
      // A name of spaces only names a file no one can see in a list.
      {" ", md5(url)},
      {"   ", md5(url)},
      {" a ", " a "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_service::download_file_name(url, c.host), c.name) << c.host;
  }
}

TEST(DownloadNames, FoldersByObjectNameAndTemporaryPathsByConcatenation) {
  EngineConfig config;
  config.file_path = "/f/Velaro/file";
  struct Case {
    std::string object_name;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"VL:SightMsg", "video"}, {"VL:HQVCMsg", "audio"}, {"VL:ImgMsg", "image"},
      {"VL:GIFMsg", "image"},   {"VL:VcMsg", "file"},    {"VL:FileMsg", "file"},
      {"VL:ImgMsgX", "file"},   {"app:custom", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadUtils::get_download_dir_from_msg(config, c.object_name),
              std::filesystem::path("/f/Velaro/file/download/" + c.folder))
        << c.object_name;
  }
  EXPECT_EQ(DownloadUtils::get_download_dir_from_url(config),
            std::filesystem::path("/f/Velaro/file/download/other"));

  EXPECT_EQ(file_service::get_downloading_temp_path("/d", "vl_message[7]").native(),
            "/d/vl_message[7].temp");
  EXPECT_EQ(file_service::get_downloading_temp_info_path("/d", "vl_message[7]").native(),
            "/d/vl_message[7]_cache_info.txt");
  EXPECT_EQ(file_service::get_downloading_temp_path("/d/", "vl_message[7]").native(),
            "/d//vl_message[7].temp");
  // Folder bytes are kept as they are, valid UTF-8 or not.
  EXPECT_EQ(file_service::get_downloading_temp_path("/d\xFF", "u").native(), "/d\xFF/u.temp");
  EXPECT_EQ(download_part_path("/d/u.temp", 3).native(), "/d/u.temp_3");
  EXPECT_EQ(download_record_path("/d/u.temp").native(), "/d/u_cache_info.txt");
  EXPECT_EQ(download_lock_path("/d/u.temp").native(), "/d/.vlim-downloads.lock");
}

// A download's files are named by its id and its owner: owners of one id
// differ, an owner finds its own again, and an id too long to leave room for
// the owner and the endings gives its digest in its place, every name of
// the download still one file name.
TEST(DownloadNames, FilesAreNamedByTheIdAndTheirOwner) {
  const std::string a = download_owner({"message", "app", "user-a", "uid-1"});
  const std::string b = download_owner({"message", "app", "user-b", "uid-1"});
  const auto of_a = file_service::owned_partial_path("/d", "vl_message[7]", a);
  EXPECT_EQ(of_a.native(), "/d/vl_message[7]." + a.substr(0, 32) + ".temp");
  EXPECT_NE(file_service::owned_partial_path("/d", "vl_message[7]", b), of_a);
  EXPECT_EQ(file_service::owned_partial_path("/d", "vl_message[7]", a), of_a);
  EXPECT_NE(of_a, file_service::get_downloading_temp_path("/d", "vl_message[7]"));

  const std::string fits(203, 'i');
  const std::string too_long(204, 'i');
  EXPECT_TRUE(
      file_service::owned_partial_path("/d", fits, a).filename().native().starts_with(fits));
  for (const auto& id : {fits, too_long, std::string(255, 'j')}) {
    const auto partial = file_service::owned_partial_path("/d", id, a);
    EXPECT_EQ(partial.parent_path(), "/d");
    for (const auto& path : {partial, download_record_temp_path(download_record_path(partial)),
                             download_staging_path(partial), download_part_path(partial, 3),
                             download_lock_path(partial)}) {
      EXPECT_LE(path.filename().native().size(), kMaxFileNameBytes) << path;
    }
  }
  EXPECT_NE(file_service::owned_partial_path("/d", too_long, a),
            file_service::owned_partial_path("/d", std::string(205, 'i'), a));
}

// A listing finds a download's files by their names: each file a download
// into a partial file makes gives that download's name and which file it
// is, and no other name gives one.
TEST(DownloadNames, EachFileOfADownloadNamesItsDownload) {
  using Kind = DownloadFileKind;
  const std::string owner = download_owner({"message", "app", "user-a", "uid-1"});
  for (const std::string& name : {file_service::owned_download_name("vl_message[7]", owner),
                                  file_service::owned_download_name(std::string(240, 'i'), owner),
                                  std::string("vl_message[7]")}) {
    SCOPED_TRACE(name);
    const auto partial = file_service::get_downloading_temp_path("/d", name);
    std::vector<std::pair<std::filesystem::path, Kind>> files = {
        {partial, Kind::Partial},
        {download_staging_path(partial), Kind::Staging},
        {download_record_path(partial), Kind::Record},
        {download_record_temp_path(download_record_path(partial)), Kind::RecordTemp},
    };
    for (std::size_t i = 0; i < kMaxDownloadParts; ++i) {
      files.emplace_back(download_part_path(partial, i), Kind::Part);
    }
    for (const auto& [path, kind] : files) {
      const std::string file = path.filename().native();
      const auto found = download_file_name_of(file);
      ASSERT_TRUE(found) << path;
      EXPECT_EQ(found->name, name) << path;
      EXPECT_EQ(found->kind, kind) << path;
    }
  }
  EXPECT_EQ(file_service::owned_partial_path("/d", "vl_message[7]", owner),
            file_service::get_downloading_temp_path(
                "/d", file_service::owned_download_name("vl_message[7]", owner)));
  for (const std::string_view other :
       {"photo.jpg", ".temp", "_cache_info.txt", ".temp_0", "u.temp_4", "u.temp_9", "u.temp_10",
        "u.temp_", "u.temp_x", "u.tempo", "u_cache_info.txt.bak", ".vlim-downloads.lock", ""}) {
    EXPECT_FALSE(download_file_name_of(other)) << other;
  }
}

TEST_F(DownloadTest, TheFileDownloadFolderIsMadeWithItsParents) {
  const auto folder = dir.path() / "file" / "download" / "other";
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "file"));
  const auto path_of = [&](std::string url, std::string name) {
    return testing::run_value(
        rt, DownloadUtils::get_download_path_from_url(context(), std::move(url), std::move(name)));
  };
  EXPECT_EQ(path_of("http://h/p/x.bin", "a/b.txt"), folder / "a_b.txt");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(path_of("http://h/p/x%20y.bin?q=1", ""), folder / "x y.bin");
  // A plain file where the folder belongs is left alone; the download's own
  // files fail later.
  std::filesystem::remove(folder);
  testing::write_file(folder, "mine");
  EXPECT_EQ(path_of("http://h/p/x.bin", ""), folder / "x.bin");
  EXPECT_EQ(testing::read_file(folder), "mine");
}

}  // namespace
}  // namespace vlim
