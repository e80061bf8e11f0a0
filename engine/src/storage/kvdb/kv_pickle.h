#pragma once
// The client of one JSON key/value file: small persistent caches (login and
// report caches, per-user sync cursors, failed command messages).
//
// File format, shared by every such file: a compact JSON array of exactly two
// objects. The first maps each key to a JSON string holding the JSON text of
// the value (so values are encoded twice: the integer 5 is written "5", the
// text abc is written "\"abc\""); the second is a list table that this system
// never fills but keeps when it finds one.
//
// Reads are served from memory; every change rewrites the whole file through
// a temporary file that is flushed to disk and renamed over the old one, so a
// crash leaves either the old or the new table. A missing or damaged file
// opens as an empty table and is replaced by the first change. A write that
// fails (a full disk fails every one while it lasts) is told to the
// developer log only when it starts a stretch of failures, with its cause,
// and the first write that works again tells how many failed, as does the
// close of the file when the stretch lasts until then; the failures come
// marked `reported`.
//
// A KvPickle has no lock of its own: its owner serialises every use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_value.h"
#include "common/sql/write_failures.h"
#include "engine/src/storage/kvdb/kv_error.h"

namespace vlim {

class KvPickle {
 public:
  // Opens `file_name` in `folder`, creating the folder chain (0777 before the
  // process's umask). Fails when the folder cannot be created: OpenFailed
  // with the folder as text ("./" when it is not UTF-8); and when the file
  // name is not one plain path component (empty, ".", "..", a separator or
  // a control character), or too long to leave room for the temporary
  // file's suffix within a 255-byte name: OpenFailed saying so. Temporary
  // files of the file that a killed writer left (its process gone, or
  // unchanged for a minute) are deleted. A damaged file is reported to the
  // developer log.
  [[nodiscard]] static std::expected<KvPickle, KvError> try_open(
      const std::filesystem::path& folder, std::string_view file_name);

  KvPickle(KvPickle&&) noexcept = default;
  // Closes the file held before, as the destructor does.
  KvPickle& operator=(KvPickle&& other) noexcept;
  // Closes the file: a stretch of failed writes that lasts until then ends
  // here, and is told with the number of writes it counted.
  ~KvPickle();

  // Typed reads: the value, or none when the key is absent or its stored text
  // is not of the requested kind.
  [[nodiscard]] std::optional<std::int64_t> get_int(std::string_view key) const;
  [[nodiscard]] std::optional<bool> get_bool(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> get_text(std::string_view key) const;

  // What a change does when the file cannot be written. Restore: the table
  // is restored and the file keeps its previous content. Keep: the change
  // stays in the table, where reads see it, and the next write of the file
  // (whatever it changes) takes it along; for caches, which the engine goes
  // on with from memory. Either way the write's error is given.
  enum class OnWriteFailure : std::uint8_t { Restore, Keep };

  // Stores a value and rewrites the file.
  std::expected<void, KvError> set_int(std::string_view key, std::int64_t value,
                                       OnWriteFailure failure = OnWriteFailure::Restore);
  std::expected<void, KvError> set_bool(std::string_view key, bool value,
                                        OnWriteFailure failure = OnWriteFailure::Restore);
  std::expected<void, KvError> set_text(std::string_view key, std::string_view value,
                                        OnWriteFailure failure = OnWriteFailure::Restore);

  // Removes a key from both tables; true when it existed. The file is
  // rewritten only then; on a failure that restores, the entry is put back.
  std::expected<bool, KvError> remove(std::string_view key,
                                      OnWriteFailure failure = OnWriteFailure::Restore);

  // Whether the table holds changes the file does not have yet.
  [[nodiscard]] bool has_unsaved_changes() const noexcept { return unsaved_; }

  // Every key: entry keys, then list keys.
  [[nodiscard]] std::vector<std::string> keys() const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit KvPickle(std::filesystem::path path)
      : path_(std::move(path)), failures_(std::make_unique<common::sql::WriteFailures>()) {}

  // Why a write of the file failed: the step, the file it acted on, errno.
  struct FileFailure {
    std::string_view what;
    std::filesystem::path path;
    int err = 0;
  };

  // Reads the file; false when one exists and cannot be read as a table
  // (the client then stays empty).
  [[nodiscard]] bool load();
  // The stored JSON text of `key`, parsed; none when absent or unreadable.
  [[nodiscard]] std::optional<common::json::Value> stored_value(std::string_view key) const;
  std::expected<void, KvError> store(std::string_view key, std::string stored,
                                     OnWriteFailure failure);
  [[nodiscard]] std::string encode() const;
  // Writes the table; a write that works leaves nothing unsaved, one that
  // fails a change kept unsaved.
  [[nodiscard]] std::expected<void, KvError> write_file(OnWriteFailure failure);
  [[nodiscard]] std::expected<void, FileFailure> write_table() const;
  // Ends a stretch of failed writes going on at the close of the file.
  void end_failures_at_close() noexcept;

  std::filesystem::path path_;
  // key → JSON text of the value
  std::map<std::string, std::string, std::less<>> entries_;
  // the list table found in the file, kept as it was
  std::map<std::string, nlohmann::ordered_json, std::less<>> lists_;
  // changes kept in the table that the file does not have yet
  bool unsaved_ = false;
  // the stretch of failed writes going on, if any (behind a pointer: the
  // client moves)
  std::unique_ptr<common::sql::WriteFailures> failures_;
};

}  // namespace vlim
