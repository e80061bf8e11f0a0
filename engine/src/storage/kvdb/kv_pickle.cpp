#include "engine/src/storage/kvdb/kv_pickle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/path_component.h"
#include "common/stack_capture.h"
#include "common/utf8.h"

namespace vlim {
namespace {

constexpr std::string_view kPickleTarget = "vlim::storage::kvdb::kv_pickle";
// What write_file appends to the file name for its temporary file, at its
// longest: ".temp." seconds "." process id "." counter.
constexpr std::size_t kMaxTempSuffixBytes = 6 + 20 + 1 + 10 + 1 + 20;
constexpr std::size_t kMaxNameBytes = 255;
// A temporary file this old is no write in progress, whoever made it.
constexpr std::chrono::minutes kStaleTempAge{1};
constexpr std::string_view kDefTarget = "vlim::storage::kvdb::kv_def";

std::string quoted_path(const std::filesystem::path& path) {
  return common::debug_quote(common::utf8::to_valid_lossy(path.string()));
}

std::string json_string(std::string_view text) {
  return common::json::dump(nlohmann::json(text));
}

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The process id in a temporary name of `file_name` (file_name + ".temp." +
// digits + "." + digits + "." + digits); none for any other name.
std::optional<pid_t> temp_owner(std::string_view name, std::string_view file_name) {
  constexpr std::string_view kMark = ".temp.";
  if (!name.starts_with(file_name) || !name.substr(file_name.size()).starts_with(kMark)) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(file_name.size() + kMark.size());
  std::int64_t fields[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == 0 || end == std::string_view::npos || end > 20) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : rest.substr(0, end)) {
      if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    fields[i] = value;
    rest.remove_prefix(i < 2 ? end + 1 : end);
  }
  if (fields[1] <= 0 || fields[1] > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(fields[1]);
}

// Deletes the temporary files of `file_name` in `folder` that no write is
// using any more: a writer killed between creating its temporary file and
// renaming it leaves one behind. One is stale when the process that made it
// is gone, or when it has not changed for a while (a process id may have been
// given to another process since).
void remove_stale_temps(const std::filesystem::path& folder, std::string_view file_name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    const auto owner = temp_owner(path.filename().native(), file_name);
    if (!owner) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool gone = *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    const bool old = std::chrono::system_clock::now() - changed > kStaleTempAge;
    if (gone || old) ::unlink(path.c_str());
  }
}

}  // namespace

std::expected<KvPickle, KvError> KvPickle::try_open(const std::filesystem::path& folder,
                                                    std::string_view file_name) {
  const std::string folder_text =
      common::utf8::is_valid(folder.native()) ? folder.native() : std::string("./");
  const auto refuse = [](KvError error) {
    if (common::dev_log::enabled()) {
      common::dev_log::error(kPickleTarget, "Error: {}, {}", error.debug(),
                             common::capture_stack());
    }
    return std::unexpected(std::move(error));
  };
  // The file stays inside the folder: a name with a separator, "." or ".."
  // would reach elsewhere.
  if (!common::is_plain_path_component(file_name)) {
    return refuse(KvError::open_failed("not a plain file name: " + common::debug_quote(file_name)));
  }
  // Every write goes through a temporary file named after the file: a name
  // that leaves it no room would open and then never write.
  if (file_name.size() + kMaxTempSuffixBytes > kMaxNameBytes) {
    return refuse(
        KvError::open_failed("file name too long: " + std::to_string(file_name.size()) + " bytes"));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    return refuse(KvError::open_failed(folder_text));
  }
  remove_stale_temps(folder, file_name);
  KvPickle pickle(folder / std::filesystem::path(file_name));
  if (!pickle.load()) {
    // Its content is lost with the first change: say so where it can be seen.
    common::dev_log::warn(kPickleTarget, "kv file damaged, opened empty: {}",
                          quoted_path(pickle.path_));
  }
  return pickle;
}

KvPickle& KvPickle::operator=(KvPickle&& other) noexcept {
  if (this == &other) return *this;
  end_failures_at_close();
  path_ = std::move(other.path_);
  entries_ = std::move(other.entries_);
  lists_ = std::move(other.lists_);
  unsaved_ = other.unsaved_;
  failures_ = std::move(other.failures_);
  return *this;
}

KvPickle::~KvPickle() {
  end_failures_at_close();
}

void KvPickle::end_failures_at_close() noexcept {
  // A client moved from has no stretch of its own.
  if (!failures_) return;
  // Otherwise the refused writes of a stretch that a logout or another
  // user's login cuts short would never be counted in the log.
  try {
    if (const auto failed = failures_->closed()) {
      common::dev_log::warn(kDefTarget, "closing {} while writing fails: {} writes failed{}",
                            quoted_path(path_), *failed,
                            unsaved_ ? ", the latest changes are not in the file" : "");
    }
  } catch (...) {
    // No memory for the record: the close goes on without it.
  }
}

bool KvPickle::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    return !std::filesystem::exists(path_, ec) && !ec;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  auto parsed = common::json::parse(buffer.str());
  if (!parsed) return false;
  const auto* doc = parsed->as_array();
  if (doc == nullptr || doc->size() != 2) return false;
  const auto* entries = (*doc)[0].as_object();
  const auto* lists = (*doc)[1].as_object();
  if (entries == nullptr || lists == nullptr) return false;

  std::map<std::string, std::string, std::less<>> loaded_entries;
  for (const auto& member : entries->members) {
    const auto* text = member.value.as_string();
    if (text == nullptr) return false;
    loaded_entries.insert_or_assign(member.key, *text);
  }
  std::map<std::string, nlohmann::ordered_json, std::less<>> loaded_lists;
  for (const auto& member : lists->members) {
    if (!member.value.is_array()) return false;
    loaded_lists.insert_or_assign(member.key, common::json::to_ordered_json(member.value));
  }
  entries_ = std::move(loaded_entries);
  lists_ = std::move(loaded_lists);
  return true;
}

std::optional<common::json::Value> KvPickle::stored_value(std::string_view key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto value = common::json::parse(it->second);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::int64_t> KvPickle::get_int(std::string_view key) const {
  const auto value = stored_value(key);
  return value ? value->as_integer<std::int64_t>() : std::nullopt;
}

std::optional<bool> KvPickle::get_bool(std::string_view key) const {
  const auto value = stored_value(key);
  return value ? value->as_bool() : std::nullopt;
}

std::optional<std::string> KvPickle::get_text(std::string_view key) const {
  auto value = stored_value(key);
  auto* text = value ? value->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::move(*text);
}

std::expected<void, KvError> KvPickle::set_int(std::string_view key, std::int64_t value,
                                               OnWriteFailure failure) {
  return store(key, std::to_string(value), failure);
}

std::expected<void, KvError> KvPickle::set_bool(std::string_view key, bool value,
                                                OnWriteFailure failure) {
  return store(key, value ? "true" : "false", failure);
}

std::expected<void, KvError> KvPickle::set_text(std::string_view key, std::string_view value,
                                                OnWriteFailure failure) {
  // Invalid UTF-8 cannot be written as JSON without changing it.
  if (!common::utf8::is_valid(value))
    return std::unexpected(KvError::of(KvError::Kind::SerializationError));
  return store(key, json_string(value), failure);
}

std::expected<void, KvError> KvPickle::store(std::string_view key, std::string stored,
                                             OnWriteFailure failure) {
  if (!common::utf8::is_valid(key)) {
    return std::unexpected(KvError::of(KvError::Kind::SerializationError));
  }
  std::optional<std::pair<std::string, nlohmann::ordered_json>> old_list;
  if (auto list = lists_.find(key); list != lists_.end()) {
    auto node = lists_.extract(list);
    old_list.emplace(std::move(node.key()), std::move(node.mapped()));
  }

  std::optional<std::string> previous;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    previous = std::exchange(it->second, std::move(stored));
  } else {
    it = entries_.emplace(std::string(key), std::move(stored)).first;
  }

  auto written = write_file(failure);
  if (!written && failure == OnWriteFailure::Restore) {
    if (previous) {
      it->second = std::move(*previous);
    } else {
      entries_.erase(it);
    }
    if (old_list) lists_.insert(std::move(*old_list));
  }
  return written;
}

std::expected<bool, KvError> KvPickle::remove(std::string_view key, OnWriteFailure failure) {
  const bool restore = failure == OnWriteFailure::Restore;
  std::optional<KvError> error;
  bool found = false;
  if (auto entry = entries_.find(key); entry != entries_.end()) {
    auto node = entries_.extract(entry);
    found = true;
    if (auto written = write_file(failure); !written) {
      if (restore) {
        entries_.insert(std::move(node));
        return std::unexpected(written.error());
      }
      error = written.error();
    }
  }
  if (auto list = lists_.find(key); list != lists_.end()) {
    auto node = lists_.extract(list);
    found = true;
    if (auto written = write_file(failure); !written) {
      if (restore) {
        lists_.insert(std::move(node));
        return std::unexpected(written.error());
      }
      error = written.error();
    }
  }
  if (error) return std::unexpected(std::move(*error));
  return found;
}

std::vector<std::string> KvPickle::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size() + lists_.size());
  for (const auto& [key, _] : entries_) out.push_back(key);
  for (const auto& [key, _] : lists_) out.push_back(key);
  return out;
}

std::string KvPickle::encode() const {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [key, text] : entries_) entries[key] = text;
  nlohmann::ordered_json lists = nlohmann::ordered_json::object();
  for (const auto& [key, list] : lists_) lists[key] = list;
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  doc.push_back(std::move(entries));
  doc.push_back(std::move(lists));
  return common::json::dump(doc);
}

std::expected<void, KvError> KvPickle::write_file(OnWriteFailure failure) {
  auto written = write_table();
  if (written) {
    unsaved_ = false;
    if (const auto failed = failures_->stored()) {
      common::dev_log::warn(kDefTarget, "writing {} works again: {} writes failed",
                            quoted_path(path_), *failed);
    }
    return {};
  }
  if (failure == OnWriteFailure::Keep) unsaved_ = true;
  // A full disk fails every write for as long as it lasts: the first
  // failure of a stretch is told, with its cause, and stands for the rest.
  if (failures_->failed() && common::dev_log::enabled()) {
    common::dev_log::error(kDefTarget, "kv file error: {} {}: {}, {}", written.error().what,
                           common::utf8::to_valid_lossy(written.error().path.string()),
                           std::strerror(written.error().err), common::capture_stack());
  }
  KvError error = KvError::of(KvError::Kind::IOError);
  error.reported = true;
  return std::unexpected(std::move(error));
}

std::expected<void, KvPickle::FileFailure> KvPickle::write_table() const {
  const std::string text = encode();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::filesystem::path temp = path_;
  // Two clients of one file (two engines of one user) may write in the same
  // second: the process id and a counter keep their temporary files apart.
  static std::atomic<std::uint64_t> counter{0};
  temp += ".temp." + std::to_string(seconds) + "." + std::to_string(::getpid()) + "." +
          std::to_string(counter.fetch_add(1, std::memory_order_relaxed));

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FileFailure{"create", temp, errno});
  // The data must be on disk before the rename makes it the file: otherwise a
  // crash right after the rename could leave an empty or partial file.
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(FileFailure{"write", temp, err});
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(FileFailure{"close", temp, err});
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(FileFailure{"rename", path_, err});
  }
  // Make the rename itself durable.
  const auto folder = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vlim
