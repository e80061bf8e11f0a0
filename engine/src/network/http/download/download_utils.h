#pragma once
// Downloads of media and files into the engine's file folder.
//
// One download fetches one URL into a partial file T (named "<name>.temp",
// in the target's folder). Its first request is a GET of the whole file,
// whose answer is the download: a server that declares a length, serves
// byte ranges and tags its file with a strong ETag has the answer written
// into the first part file (T + "_0") of a one-part plan, with a resume
// record beside T ("<name>_cache_info.txt") once it does not come in one
// block; above the split threshold that answer is stopped at its head and
// the file comes in 4 parts side by side, each into its own part file. A
// paused or failed download started again into the same T fetches only what
// is missing; the parts are then merged into T. Any other server's answer
// is streamed into T's staging file, of which nothing is kept when it
// stops. The caller moves T (or the one answer's file, download_file's
// `unpublished`) to its final name and clears a cancelled download's
// leftovers (clear_download_cache).
//
// The name is the caller's: the engine names a download's files by its
// unique id and by its owner (owned_partial_path), since a file folder may
// be shared by several engines of a process and by several processes; the
// caller holds the owner's DownloadLock while it uses them. Bytes held are
// joined to others only under the strong ETag of the file they are of: every
// part, the first run's too, is asked with If-Range and the record's tag,
// and only a 206 that carries the same tag is written. A weak tag, a date or
// nothing proves nothing of the bytes (a file replaced within a second, or
// copied with its date), and a tag that moves between answers (the file
// replaced, or back ends that each tag it their own way) proves no part is
// of the others' file: the file then comes as one whole answer.
//
// A process may be killed at any point of this and start the download again:
// the record is replaced whole, never rewritten in place; T is assembled
// under a staging name (T + ".staging") and renamed to T once complete, and
// the parts go only after that; what a killed run leaves half-made is
// removed at the next start, which goes on from the record and the parts.
//
// Every stop the process lives through (a pause, a cancel, a failure, a
// logout, the engine's end) leaves a part only with a record that plans it,
// or nothing: the staging file goes, and a one-part answer's part is
// recorded as far as it holds bytes (keep_single_part) or goes. What only a
// killed process leaves (a staging file, a part before its first record, a
// half-written record) may never meet a start of its id, as a download by
// URL draws a new id per call: the first download of each engine into a
// folder sweeps it (sweep_leftovers), once, so that a download pays no
// listing of a folder of many files; what a running download of any engine
// or process holds, its lock tells, and stays.
//
// File names taken from URLs or from the host are reduced to one safe path
// component; unique ids that could leave the folder are refused; the files a
// download creates are never opened through a symbolic link.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/unique_fd.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/download/download_auth_info.h"
#include "engine/src/network/http/download/download_file_info.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

class BlockingPool;
class EngineContext;
struct EngineConfig;
class UploadQuerySender;

// Developer-log target of the download code (the service's own,
// kFileServiceLogTarget, is upload_utils.h's).
inline constexpr std::string_view kDownloadLogTarget =
    "vlim::network::http::uploader::file_service::download_utils";
// Tag of the download's structured records.
inline constexpr std::string_view kFileDownloadingTag = "P-file_downloading-S";

// The longest file name the engine makes, in bytes, and the longest
// extension kept when a name is cut to it.
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxKeptExtensionBytes = 16;

// Whole percentages, 0 to 100, called on the runtime worker that runs the
// download.
using DownloadProgress = UniqueFunction<void(std::uint8_t)>;

// What a download uses of its engine. The caller fills it from the engine's
// context; every member outlives the downloads that use it.
struct DownloadContext {
  std::shared_ptr<EngineContext> engine;       // logger and connection status
  std::shared_ptr<const EngineConfig> config;  // file path, platform, cloud type, split threshold
  BlockingPool* blocking = nullptr;            // file work; not null
  // The private cloud's authorisation query; needed only when the cloud type
  // is 1 or 2.
  std::shared_ptr<UploadQuerySender> queries;
  Millis http_timeout = Timeouts{}.http_download;  // each request, body included
  // A request of the download that moves no byte this long ends.
  Millis stall_limit = Timeouts{}.http_download_stall;
};

// The context of a download by `engine`: the engine, its configuration, its
// blocking pool, its download time-out and its link's queries
// (EngineUploadQueries).
[[nodiscard]] DownloadContext make_download_context(const std::shared_ptr<EngineContext>& engine);

// The whole file of a download that is not yet under the partial file's
// name: the answer it came in, left where it was written for the caller to
// move in a job of its own (file_service::save_downloaded), so that a small
// download renames its file once.
struct DownloadedFile {
  std::filesystem::path path;  // holds the whole file
  std::uint64_t size = 0;      // its length, checked by the move; 0: not known
  bool drop_record = false;    // the record beside the partial file goes with the move
  bool saved = false;          // `path` is already its saved name (OwnerFiles::save_as)
};

// What a download whose files are named by their owner asks of
// download_file beyond the rest.
struct OwnerFiles {
  // Where a file that came as one answer of its declared length is moved, on
  // the libcurl thread as that answer ends (never over anything there);
  // `on_saved` runs there just after, when the answer came in one block
  // (nothing of it was recorded to resume from). Empty: not moved there.
  std::filesystem::path save_as;
  UniqueFunction<void()> on_saved;
  // The partial file is the owner's by its name: whatever is at it that the
  // owner's record does not plan goes at the start (prepare_start).
  bool partial_is_owners = false;
  // The unique id was made for this download just now: no file of an
  // earlier run can bear its names, so the look takes the owner's lock and
  // looks for nothing else.
  bool new_id = false;
};

// A download's look at its files, started ahead of it (DownloadUtils::start_look).
class DownloadLookAhead;

class DownloadUtils {
 public:
  // F/"download"/"other", F the configured file path. No file access.
  [[nodiscard]] static std::filesystem::path get_download_dir_from_url(const EngineConfig& config);
  // F/"download"/ "video", "audio", "image" or "file" by the whole object
  // name. No file access.
  [[nodiscard]] static std::filesystem::path get_download_dir_from_msg(
      const EngineConfig& config, std::string_view object_name);

  // The file name of a URL: the last path segment (before any "?"),
  // percent-decoded when that gives valid UTF-8, then cleaned by
  // format_download_file_name. A URL without "/" before its query, or a
  // segment that cleans to "", only dots or only spaces, gets the MD5 name:
  // the 32 lower-case hex digits of the whole URL.
  [[nodiscard]] static std::string get_file_name_from_url(std::string_view url);

  // Target path of a file download: the "other" folder (created with its
  // parents when missing; a failure shows later) joined with the host's
  // name when it gave one, cleaned (and given the URL's MD5 name when that
  // leaves nothing usable), else the URL's name. Never fails.
  static asio::awaitable<std::filesystem::path> get_download_path_from_url(DownloadContext ctx,
                                                                           std::string url,
                                                                           std::string file_name);

  // Asks the messaging server, through the context's query sender, for a
  // private cloud's authorisation of `url`. The query's error is passed on;
  // a query dropped unanswered (only the tests' scripted sender drops one) or
  // no sender gives RequestUploadTokenError with its record; an answer that
  // comes after the caller stopped waiting writes "oneshot channel closed
  // before send".
  static asio::awaitable<Result<DownloadAuthInfo>> get_private_cloud_url(DownloadContext ctx,
                                                                         std::string url);

  // Fetches `origin_url` into `local_path` (T), which must not exist, unless
  // an earlier run of the same download was killed after T was complete
  // (then Ok at once, progress 100). Ok once T holds the whole file, byte
  // for byte one answer of the server or parts that all carried the same
  // strong tag. What earlier runs into T left is resumed from only when its
  // record was made for `owner` (download_owner) and the server still gives
  // the strong tag it was made of; anything else there is removed first,
  // and this one starts from nothing. A ranged run whose answers show
  // another tag drops what it fetched and fetches the file as one whole
  // answer, which fails it only when that answer fails, leaving nothing.
  // Progress only rises, across such a start too. The caller holds T's
  // DownloadLock. Cancel it by cancelling the awaiting coroutine: it then
  // ends with system_error(operation_aborted) once none of its files is
  // written any more; parts and the resume record of a ranged run stay for
  // a later start of the same owner, a whole answer's file goes.
  // `take_files`, when given, runs on the blocking pool in the job that
  // looks at what earlier runs left, before it (the caller takes its lock
  // there); its error ends the download before anything is touched. With
  // `unpublished`, a file that came in one answer is told there where it
  // was written (its staging file or first part file) instead of being
  // renamed to T, and the caller moves it; any other is told there as T.
  // With `ahead` (start_look), its look is the one made first; `take_files`
  // then goes unused.
  // With `unpublished`, `owned.save_as` may take such a file as it ends
  // (told there `saved`); a download that then fails or is stopped removes
  // it there before it ends.
  static asio::awaitable<Result<void>> download_file(
      DownloadContext ctx, std::string origin_url, std::filesystem::path local_path,
      std::string unique_id, std::string owner, DownloadProgress progress,
      UniqueFunction<Result<void>()> take_files = {}, DownloadedFile* unpublished = nullptr,
      OwnerFiles owned = {}, std::shared_ptr<DownloadLookAhead> ahead = {});

  // Starts on the blocking pool the look at the files of a download into
  // `local_path` for `owner` that download_file makes first (with
  // `take_files`, `partial_is_owners` and `new_id` as it would), so that it runs while
  // the download is set up: download_file given it makes none of its own.
  // The caller starts it only while connected, as download_file
  // would look, and whether or not a download goes on from it, awaits
  // look_ended before it touches anything `take_files` fills.
  [[nodiscard]] static std::shared_ptr<DownloadLookAhead> start_look(
      DownloadContext ctx, std::filesystem::path local_path, std::string owner,
      UniqueFunction<Result<void>()> take_files, bool partial_is_owners, bool new_id = false);
  // Once this returns, the job of `look` (none: nothing) has ended.
  static asio::awaitable<void> look_ended(std::shared_ptr<DownloadLookAhead> look);

  // Runs the unfinished parts of `info` side by side, each asked of the
  // file whose strong tag is `info.validator`, records their progress in the record file
  // `record_path` (never ahead of the part files, never backwards, at most
  // one write at a time) and reports the percentage of the whole file: the
  // recorded one first, then only rises. Ends when the parts have ended:
  // Served; FileChanged as soon as an answer shows another file (the others
  // are stopped, the record is left as it was); or the first part's error
  // (the others are stopped and the record keeps what they brought). With
  // `whole`, a part answered with the server's whole current file (a 200
  // with its own end) takes it there, the others are stopped and the
  // record left as it was: Whole once it has come whole, else its error
  // (what it wrote there is the caller's to remove). `info` must plan its
  // partial file.
  static asio::awaitable<Result<RangeAnswer>> chunk_download_file(
      DownloadContext ctx, HttpClient client, std::string url, HeaderMap headers,
      DownloadFileInfo info, std::filesystem::path record_path, DownloadProgress progress,
      std::shared_ptr<WholeAnswer> whole = {});

  // Joins the parts of `plan` into `partial` on the blocking pool, then
  // deletes the resume record `record_path`, whatever the merge gave; see
  // file_service::merge_parts.
  static asio::awaitable<Result<void>> merge_files_and_cleanup(DownloadContext ctx,
                                                               DownloadFileInfo plan,
                                                               std::filesystem::path partial,
                                                               std::filesystem::path record_path);
  // Moves `partial` to `target`, or to the first free "stem(n).ext" beside
  // it, on the blocking pool; see file_service::save_to_free_name.
  static asio::awaitable<Result<std::filesystem::path>> save_download_file(
      DownloadContext ctx, std::filesystem::path target, std::filesystem::path partial);
  // Deletes the part files and the resume record of the download into
  // `partial` on the blocking pool (file_service::clear_parts); the partial
  // file stays. Never fails.
  static asio::awaitable<void> clear_download_cache(DownloadContext ctx,
                                                    std::filesystem::path partial);
};

// Replaces, one "_" per character, the characters that have a meaning in
// paths, shells or URLs ("`!@#$%^&*()+=|{}':;,/<>?", the backslash, control
// characters, the full-width and CJK punctuation
// "！￥…（）—【】‘；：”“’。，、？", and the marks that change the direction
// of text, U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069),
// and each byte that is not part of valid UTF-8; then cuts a name longer
// than kMaxFileNameBytes on a character boundary, keeping an extension of up
// to kMaxKeptExtensionBytes.
[[nodiscard]] std::string format_download_file_name(std::string_view name);

namespace file_service {

// folder + "/" + name + ".temp", as bytes (no normalising).
[[nodiscard]] std::filesystem::path get_downloading_temp_path(const std::filesystem::path& folder,
                                                              std::string_view name);
// folder + "/" + name + "_cache_info.txt".
[[nodiscard]] std::filesystem::path get_downloading_temp_info_path(
    const std::filesystem::path& folder, std::string_view name);

// The partial file of the download `unique_id` of the owner `owner` (a
// download_owner text of whose the download is) in `folder`:
// get_downloading_temp_path of the name "<id>.<owner>", the owner cut to
// kOwnerNameDigits hex digits; an id too long to leave room for the rest of
// the names gives its own digest in its place. So two owners' downloads of
// one id never share a file, and an owner's files are found again from the
// id and the owner alone.
inline constexpr std::size_t kOwnerNameDigits = 32;
[[nodiscard]] std::filesystem::path owned_partial_path(const std::filesystem::path& folder,
                                                       std::string_view unique_id,
                                                       std::string_view owner);
// The name of those files (download_file_name_of): "<id>.<owner>", the
// owner cut to kOwnerNameDigits, or the id's digest in its place.
[[nodiscard]] std::string owned_download_name(std::string_view unique_id, std::string_view owner);

// The name of a file download's target: the host's name when it gave one,
// cleaned by format_download_file_name, else the URL's name
// (DownloadUtils::get_file_name_from_url); a host's name that cleans to "",
// only dots or only spaces gets the URL's MD5 name.
[[nodiscard]] std::string download_file_name(std::string_view url, std::string_view host_name);

// Blocking file work of a download; run it on the blocking pool.

// The stored record of the download `owner` into `partial` of a
// `file_size`-byte file whose validator is now `validator`, when it is
// usable_for them and no part file holds fewer bytes than recorded; nothing
// otherwise.
[[nodiscard]] std::optional<DownloadFileInfo> load_usable_record(
    const std::filesystem::path& record_path, const std::filesystem::path& partial,
    std::uint64_t file_size, std::string_view owner, std::string_view validator);

// `own` (the record of the download's owner that prepare_start found) when
// a run can go on from it: its plan of `partial` made of a file's strong
// tag, each part file holding at least its recorded bytes. A ranged request
// with that tag (If-Range) then proves the server still has that file.
[[nodiscard]] std::optional<DownloadFileInfo> resumable_record(
    std::optional<DownloadFileInfo> own, const std::filesystem::path& partial);

// Renames the first part file of `partial`, holding the whole `size`-byte
// file from one answer, to `partial`, never replacing anything there. False
// when it cannot, or when the part holds another length: the part file is
// then deleted.
[[nodiscard]] bool publish_part(const std::filesystem::path& partial, std::uint64_t size);

// After a one-part answer into the first part file of `plan` stopped (a
// pause, a failure), records what that file holds, so that the owner's next
// start asks only for the rest; a part file that holds nothing, or a record
// that cannot be written, goes instead (false).
bool keep_single_part(const DownloadFileInfo& plan, const std::filesystem::path& record_path);

// What a download finds at its start (prepare_start).
enum class DownloadStart : std::uint8_t {
  Free,      // nothing at the partial file: the download runs
  Finished,  // the partial file is the whole file of an earlier run
  Taken,     // something else is at the partial file
};

// Looks at what earlier runs of the download into `partial` left, for the
// download `owner`. A record at `record_path` (none when empty) that was not
// made for `owner` (another download's, as of the same message from another
// URL, one that names none, one that cannot be read) is removed with every
// part file, before anything else. When
// something is at `partial`, it is Finished if the owner's record is there
// and `partial` is a regular file of the recorded size, as a run killed
// between its merge and its end leaves it (the parts and the record are then
// removed); the same left by another owner's run is removed with the rest.
// Anything else there is Taken. When nothing is there, a staging file and a
// record's temporary file, which only a killed run leaves, are removed (the
// owner's record and parts stay, to resume from): Free.
// With `own_record`, a Free start hands the owner's record there (what it
// plans stays on disk), or leaves it empty. With `partial_is_owners` (the
// partial file is named by its owner, so nothing at it is another's or a
// host's), whatever is at it that the owner's record does not plan is
// removed first: a run killed after the file was whole and before it was
// saved left it, of a server file that may have changed since. The one
// the record plans is a merge that run finished: Finished.
[[nodiscard]] DownloadStart prepare_start(const std::filesystem::path& partial,
                                          const std::filesystem::path& record_path,
                                          std::string_view owner,
                                          std::optional<DownloadFileInfo>* own_record = nullptr,
                                          bool partial_is_owners = false);

// Appends the part files of `plan` in order, through a fixed buffer, to the
// staging file of `partial` (download_staging_path; what a cut-off merge left
// there is overwritten), flushes it and renames it to `partial`
// (publish_staging); only then are the part files deleted. So `partial`
// never holds part of the file, and a process killed during the merge still
// has every part at its next start. A part whose length is not its planned
// size, or a result whose length is not the plan's file size, fails. On any
// failure the staging file and every part file are deleted:
// InvalidArgumentFileStoragePath.
[[nodiscard]] Result<void> merge_parts(const DownloadFileInfo& plan,
                                       const std::filesystem::path& partial);

// Renames the staging file of `partial` to `partial`, never replacing
// anything there, and flushes the folder. False when it cannot: the staging
// file is then deleted.
[[nodiscard]] bool publish_staging(const std::filesystem::path& partial);

// A `file` already saved stays where it is (its record goes when it says
// so). Else moves `file` (a download into `partial`) by save_to_free_name, after
// checking its length when known; the record beside `partial` goes after it
// when `file` says so. InvalidArgumentFileStoragePath when it holds another
// length (it is then deleted) or cannot be moved.
[[nodiscard]] Result<std::filesystem::path> save_downloaded(const DownloadedFile& file,
                                                            const std::filesystem::path& target,
                                                            const std::filesystem::path& partial);

// Renames `partial` to `target`, or, when that is taken (a folder too), to
// "stem(1).ext", "stem(2).ext", … beside it ("name(1)" for a name without
// an extension, ".bashrc(1)" for one whose only dot starts it), never
// replacing anything. A name of a download's own files (is_leftover_name)
// counts as taken: the sweep would take the saved file for a leftover. The
// path it now has, or InvalidArgumentFileStoragePath (with its error
// record) when it cannot be moved.
[[nodiscard]] Result<std::filesystem::path> save_to_free_name(const std::filesystem::path& target,
                                                              const std::filesystem::path& partial);

// Deletes the record of the download into `partial` (and its temporary
// file), every part file such a download can have, and its staging file.
void clear_parts(const std::filesystem::path& partial);

// Removes from `folder` what downloads stopped without settling their
// files (a process killed, an engine that did not end in time) left under
// their owners' names and nothing can take: each "<id>.<owner>.temp.staging"
// and record temporary file, each part file its record does not plan, and
// each partial file ("<id>.<owner>.temp") no record plans, all only while
// their owner's lock is free (DownloadLock::take_exclusive): a download
// running in this or another engine or process keeps its files. A part
// with its record, and the whole merge its record plans, stay for the next
// start of their id; a name not of the engine's making (no 32-hex-digit
// owner) is never touched. One pass over the folder's listing. Run it on
// the blocking pool, once per engine and folder (SweptFolders), as the
// first download there takes its files.
void sweep_leftovers(const std::filesystem::path& folder);

// True when a file of the name `name` is one sweep_leftovers may remove:
// of the form of a download's files named by their owner
// ("<id>.<owner>.temp", ".temp_<n>", ".temp.staging", "_cache_info.txt.tmp",
// <owner> 32 lower-case hex digits). A saved file never takes such a name.
[[nodiscard]] bool is_leftover_name(std::string_view name);

// Removes what an earlier version left of the download `unique_id` in
// `folder` under the names of the id alone (get_downloading_temp_path and
// get_downloading_temp_info_path of the id), which served any owner: never
// resumed from now. Only what the engine made goes: a record that reads as
// one of that id, the part files and staging file of the partial file it
// plans, its temporary file, and the partial file itself when it is the
// whole merge that record plans. A file of that name the record does not
// account for (a host's own "<id>.temp") stays. Nothing for an id that is
// no plain file name.
void clear_id_leftovers(const std::filesystem::path& folder, std::string_view unique_id);

// The hold of one owner's download on its files, across the engines of a
// process and across processes: an exclusive lock of one byte of the
// folder's lock file download_lock_path(partial), the byte named by the
// partial file's name (an open file description's lock, which two opens in
// one process hold apart as well, and which the system lets go when its
// holder ends, killed or not). The lock file is made once and stays, so a
// download creates and removes no file for its lock. Taken without
// waiting; released when dropped. On a file system that takes no locks
// (some network ones) it is taken without keeping other processes out.
class DownloadLock {
 public:
  DownloadLock() = default;
  DownloadLock(DownloadLock&&) noexcept = default;
  DownloadLock& operator=(DownloadLock&& other) noexcept;
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;
  ~DownloadLock() { release(); }

  // Blocking file work. DownloadRequestExist while another holds the lock;
  // InvalidArgumentFileStoragePath when the lock file cannot be opened.
  [[nodiscard]] static Result<DownloadLock> take(const std::filesystem::path& partial);
  // The same, for what may remove another owner's files: none unless the
  // system holds the lock for this holder alone (none while another holds
  // it, on a file system that takes no locks, or when the folder has no
  // lock file: no download ever ran there).
  [[nodiscard]] static std::optional<DownloadLock> take_exclusive(
      const std::filesystem::path& partial);

  [[nodiscard]] bool held() const noexcept { return static_cast<bool>(fd_); }
  // Lets go.
  void release() noexcept;

 private:
  explicit DownloadLock(common::UniqueFd fd) : fd_(std::move(fd)) {}

  common::UniqueFd fd_;
};

// The locks of several owners' downloads of one folder (DownloadLock's
// bytes) through one open of its lock file, for work on many owners' files
// at once: each is taken without waiting and held until this goes.
class DownloadLocks {
 public:
  // Blocking file work: opens the lock file of `partial`'s folder.
  // InvalidArgumentFileStoragePath when it cannot be opened.
  [[nodiscard]] static Result<DownloadLocks> open(const std::filesystem::path& partial);

  // Takes the lock of the download into `partial`, a file of that folder;
  // false while another holds it.
  [[nodiscard]] bool take(const std::filesystem::path& partial);

 private:
  explicit DownloadLocks(common::UniqueFd fd) : fd_(std::move(fd)) {}

  common::UniqueFd fd_;
};

}  // namespace file_service

}  // namespace vlim
