// Checks the store an exit host left behind, the way the next start finds it:
//
//   exit_store_check FOLDER APP_KEY USER_ID encrypted|plain [TOLD_FOLDER]
//
// opens the database of USER_ID under FOLDER (an encrypted one with the key
// the engine derives), and fails unless it is the kind the host asked for
// (an encrypted one holding no plain SQLite header, so that the encryption
// library really ran in the host), SQLite's integrity check passes, every
// send the host was told had succeeded (TOLD_FOLDER/told-sent, one row id a
// line, and after it the uid the host was told, when it wrote one) is a
// SENT row with that uid and every send told its link closed
// (TOLD_FOLDER/told-failed, if there is one) a FAILED row, and the store
// holds, for each line "<uid prefix> <count> [<other count>]" of
// TOLD_FOLDER/told-rows (if there is one), exactly that many messages whose
// uid starts with the prefix (or the other count, when given), for each
// line "<row id> <text>" of TOLD_FOLDER/told-content (if there is one) a
// row of that id whose content holds the text, for each line "<row id>
// <status> [<other status>]" of TOLD_FOLDER/told-status (if there is one) a
// row of that id whose sent status is that status (or the other one, when
// given), and exactly the number of messages TOLD_FOLDER/told-total holds
// (if there is one), and of the user's own (sent) messages
// TOLD_FOLDER/told-own-total holds (if there is one). TOLD_FOLDER is FOLDER unless given. A
// host that connected the user has exactly one database of it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/md5_hex.h"
#include "common/sql/connection.h"

namespace {

constexpr std::int32_t kSentStatus = 30;
constexpr std::int32_t kFailedStatus = 20;
// The user database's file, encrypted and plain.
constexpr const char* kEncrypted = "storage.db";
constexpr const char* kPlain = "storage";

// Whether the file starts as every unencrypted SQLite database does.
bool has_plain_header(const std::filesystem::path& file) {
  constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
  char head[sizeof kHeader] = {};
  std::ifstream in(file, std::ios::binary);
  return in.read(head, sizeof head) &&
         std::string_view(head, sizeof head) == std::string_view(kHeader, sizeof kHeader);
}

int check(const std::filesystem::path& folder, const std::string& app_key,
          const std::string& user_id, bool encrypted, const std::filesystem::path& told_folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const auto name = entry.path().filename();
    // Each user's database lies in a folder named after the user.
    if (entry.path().parent_path().filename() != user_id) continue;
    if (name == kEncrypted || name == kPlain) files.push_back(entry.path());
  }
  if (files.size() != 1) {
    std::fprintf(stderr, "exit_store_check: %zu user databases under %s\n", files.size(),
                 folder.c_str());
    return 1;
  }
  const bool found_encrypted = files.front().filename() == kEncrypted;
  if (found_encrypted != encrypted || has_plain_header(files.front()) == encrypted) {
    std::fprintf(stderr, "exit_store_check: %s is not the %s store the host asked for\n",
                 files.front().c_str(), encrypted ? "encrypted" : "plain");
    return 1;
  }
  vlim::common::sql::OpenOptions options;
  options.create = false;
  if (files.front().filename() == kEncrypted) {
    options.key = vlim::common::md5_hex({app_key, user_id}).value_or(std::string());
  }
  auto conn = vlim::common::sql::Connection::open(files.front().string(), options);
  if (!conn) {
    std::fprintf(stderr, "exit_store_check: cannot open the store: %s\n",
                 conn.error().debug().c_str());
    return 1;
  }
  auto integrity = conn->query_all<std::string>("PRAGMA integrity_check");
  if (!integrity || integrity->size() != 1 || integrity->front() != "ok") {
    std::fprintf(stderr, "exit_store_check: the integrity check failed%s%s\n",
                 integrity ? ": " : "",
                 integrity && !integrity->empty() ? integrity->front().c_str() : "");
    return 1;
  }
  struct Told {
    const char* file;
    std::int32_t status;
    const char* what;
  };
  constexpr Told kTold[] = {{"told-sent", kSentStatus, "SENT"},
                            {"told-failed", kFailedStatus, "FAILED"}};
  int missing = 0;
  for (const auto& [told_file, status, what] : kTold) {
    auto rows = conn->query_all<std::int64_t>(
        "SELECT `id` FROM `vlt_message` WHERE `send_status` = ?", status);
    if (!rows) {
      std::fprintf(stderr, "exit_store_check: cannot read the messages: %s\n",
                   rows.error().debug().c_str());
      return 1;
    }
    const std::set<std::int64_t> stored(rows->begin(), rows->end());
    std::ifstream told(told_folder / told_file);
    int told_count = 0;
    for (std::string line; std::getline(told, line);) {
      std::istringstream fields(line);
      std::int64_t id = 0;
      std::string uid;
      if (!(fields >> id)) continue;
      fields >> uid;
      ++told_count;
      if (!stored.contains(id)) {
        std::fprintf(stderr, "exit_store_check: row %lld was told %s and is not %s\n",
                     static_cast<long long>(id), what, what);
        ++missing;
        continue;
      }
      if (uid.empty()) continue;
      auto kept = conn->query_one<std::string>(
          "SELECT `extra_column5` FROM `vlt_message` WHERE `id` = ?", id);
      if (!kept || *kept != uid) {
        std::fprintf(stderr, "exit_store_check: row %lld was told uid %s and holds %s\n",
                     static_cast<long long>(id), uid.c_str(), kept ? kept->c_str() : "nothing");
        ++missing;
      }
    }
    std::printf("exit_store_check: %d told %s, %zu %s rows\n", told_count, what, stored.size(),
                what);
  }
  std::ifstream told_rows(told_folder / "told-rows");
  int groups = 0;
  for (std::string line; std::getline(told_rows, line);) {
    std::istringstream fields(line);
    std::string prefix;
    std::int64_t told = 0;
    // A third count is the other number the store may hold instead.
    std::int64_t or_told = -1;
    if (!(fields >> prefix >> told) || told < 0) {
      std::fprintf(stderr, "exit_store_check: told-rows holds '%s'\n", line.c_str());
      ++missing;
      continue;
    }
    if (std::int64_t other = 0; fields >> other) {
      or_told = other;
    } else if (!fields.eof()) {
      std::fprintf(stderr, "exit_store_check: told-rows holds '%s'\n", line.c_str());
      ++missing;
      continue;
    }
    ++groups;
    auto held = conn->query_one<std::int64_t>(
        "SELECT count(*) FROM `vlt_message` WHERE substr(`extra_column5`, 1, ?) = ?",
        static_cast<std::int64_t>(prefix.size()), prefix);
    if (!held || (*held != told && *held != or_told)) {
      std::fprintf(stderr, "exit_store_check: %lld rows with a uid starting %s, told %lld\n",
                   held ? static_cast<long long>(*held) : -1LL, prefix.c_str(),
                   static_cast<long long>(told));
      ++missing;
    }
  }
  std::printf("exit_store_check: %d groups of rows by uid\n", groups);
  std::ifstream told_content(told_folder / "told-content");
  int contents = 0;
  for (std::string line; std::getline(told_content, line);) {
    std::istringstream fields(line);
    std::int64_t id = 0;
    std::string text;
    if (!(fields >> id >> std::ws) || !std::getline(fields, text) || text.empty()) {
      std::fprintf(stderr, "exit_store_check: told-content holds '%s'\n", line.c_str());
      ++missing;
      continue;
    }
    ++contents;
    auto held =
        conn->query_one<std::string>("SELECT `content` FROM `vlt_message` WHERE `id` = ?", id);
    if (!held || held->find(text) == std::string::npos) {
      std::fprintf(stderr, "exit_store_check: row %lld was told to hold %s and holds %s\n",
                   static_cast<long long>(id), text.c_str(), held ? held->c_str() : "nothing");
      ++missing;
    }
  }
  std::printf("exit_store_check: %d rows told what they hold\n", contents);
  std::ifstream told_status(told_folder / "told-status");
  int statuses = 0;
  for (std::string line; std::getline(told_status, line);) {
    std::istringstream fields(line);
    std::int64_t id = 0;
    std::int32_t status = 0;
    // A second status is the other one the row may hold instead.
    std::int32_t or_status = -1;
    if (!(fields >> id >> status) || (!(fields >> or_status) && !fields.eof())) {
      std::fprintf(stderr, "exit_store_check: told-status holds '%s'\n", line.c_str());
      ++missing;
      continue;
    }
    ++statuses;
    auto held =
        conn->query_one<std::int32_t>("SELECT `send_status` FROM `vlt_message` WHERE `id` = ?", id);
    if (!held || (*held != status && *held != or_status)) {
      std::fprintf(stderr, "exit_store_check: row %lld was told sent_status %d and holds %s\n",
                   static_cast<long long>(id), status,
                   held ? std::to_string(*held).c_str() : "no row");
      ++missing;
    }
  }
  std::printf("exit_store_check: %d rows told their status\n", statuses);
  // All messages, or the user's own (sent) ones alone: a host whose sends
  // are answered also receives the peer's pushes.
  struct Total {
    const char* file;
    const char* count;
  };
  constexpr Total kTotals[] = {
      {"told-total", "SELECT count(*) FROM `vlt_message`"},
      {"told-own-total", "SELECT count(*) FROM `vlt_message` WHERE `message_direction` = 0"}};
  for (const auto& [total_name, count] : kTotals) {
    std::ifstream total_file(told_folder / total_name);
    if (!total_file) continue;
    std::int64_t total = -1;
    auto held = conn->query_one<std::int64_t>(count);
    if (!(total_file >> total) || !held || *held != total) {
      std::fprintf(stderr, "exit_store_check: %lld messages stored (%s), told %lld:\n",
                   held ? static_cast<long long>(*held) : -1LL, total_name,
                   static_cast<long long>(total));
      auto rows = conn->query_all<std::string>(
          "SELECT `id` || ' ' || `clazz_name` || ' ' || `send_status` || ' ' || "
          "`message_direction` FROM `vlt_message`");
      for (const auto& row : rows.value_or(std::vector<std::string>{})) {
        std::fprintf(stderr, "  %s\n", row.c_str());
      }
      ++missing;
    }
  }
  std::printf("exit_store_check: %d missing\n", missing);
  return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc == 5 || argc == 6 ? argv[4] : "";
  if (kind != "encrypted" && kind != "plain") {
    std::fprintf(stderr,
                 "usage: exit_store_check FOLDER APP_KEY USER_ID encrypted|plain [TOLD_FOLDER]\n");
    return 2;
  }
  try {
    return check(argv[1], argv[2], argv[3], kind == "encrypted", argc == 6 ? argv[5] : argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exit_store_check: %s\n", e.what());
    return 1;
  }
}
