#include "common/sql/wal_batch_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vlim::common::sql {

namespace {

// Gathered log bytes are written out at this size at the latest.
constexpr std::size_t kMaxPending = std::size_t{1} << 20;
// One write to the platform layer: its writes take less than 128 KiB.
constexpr std::size_t kWritePiece = std::size_t{64} << 10;

sqlite3_vfs* g_base = nullptr;

// One open file: the platform's own file object lives right behind it.
struct BatchFile {
  sqlite3_file head{};  // must come first: SQLite sees this
  sqlite3_file* real = nullptr;
  bool wal = false;
  // The database's log, or the log's database, while both are open.
  BatchFile* peer = nullptr;
  // Main database files: the name SQLite opened it by, which its log's name
  // leads back to.
  sqlite3_filename name = nullptr;
  // Log files: the gathered bytes, which belong at `pending_at`.
  std::vector<char> pending;
  sqlite3_int64 pending_at = 0;
  // A failure to write gathered bytes where no error could be returned,
  // reported by the next call on the log.
  int deferred = SQLITE_OK;
  // Log files: a commit frame has been written and the database has not
  // published it yet. Until then every write reaches the file before it
  // returns, so that a failed write fails the commit.
  bool committing = false;
};

constexpr std::size_t kRealOffset = (sizeof(BatchFile) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

// Open main database files by name, for their logs to find them. Only the
// opening and closing of files touch it; a connection's files are used by
// one thread at a time. Never destroyed: an engine's teardown may run on a
// thread of its own that closes its databases while the process exits.
std::mutex g_registry_mutex;
std::map<sqlite3_filename, BatchFile*>& registry() {
  static auto* const files = new std::map<sqlite3_filename, BatchFile*>;
  return *files;
}

BatchFile* of(sqlite3_file* f) {
  return reinterpret_cast<BatchFile*>(f);
}

const sqlite3_io_methods& real_methods(BatchFile* p) {
  return *p->real->pMethods;
}

// Writes the gathered bytes; they are dropped whatever the outcome, as a
// failed write of the platform layer would have dropped them.
int write_pending(BatchFile* p) {
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < p->pending.size() && rc == SQLITE_OK; at += kWritePiece) {
    const std::size_t n = std::min(kWritePiece, p->pending.size() - at);
    rc = real_methods(p).xWrite(p->real, p->pending.data() + at, static_cast<int>(n),
                                p->pending_at + static_cast<sqlite3_int64>(at));
  }
  p->pending.clear();
  return rc;
}

// Brings the log file up to date before a call that depends on its content;
// the error of an earlier write that could not be reported comes first.
int settle(BatchFile* p) {
  if (p->deferred != SQLITE_OK) return std::exchange(p->deferred, SQLITE_OK);
  return p->pending.empty() ? SQLITE_OK : write_pending(p);
}

// From the database file: its log's frames must be in the file before the
// shared index names them.
void settle_log_of(BatchFile* p) {
  BatchFile* log = p->peer;
  if (log == nullptr) return;
  log->committing = false;
  if (log->pending.empty()) return;
  if (const int rc = write_pending(log); rc != SQLITE_OK && log->deferred == SQLITE_OK) {
    log->deferred = rc;
  }
}

// Size of a frame header in the log, and where in it the database size
// after a commit stands (big-endian; 0 in every frame but a commit's).
constexpr int kFrameHeaderSize = 24;
constexpr int kCommitSizeAt = 4;
// The log's own header, before the first frame.
constexpr sqlite3_int64 kLogHeaderSize = 32;

// A write of the header of a frame that ends a transaction. SQLite writes a
// frame's header and its page in two writes, the header first. (Another
// write of this size, a piece of a page split at a sync point, only makes a
// commit's frames go out a little earlier.)
bool is_commit_frame_header(const void* data, int amount, sqlite3_int64 offset) {
  if (amount != kFrameHeaderSize || offset < kLogHeaderSize) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[kCommitSizeAt] | bytes[kCommitSizeAt + 1] | bytes[kCommitSizeAt + 2] |
          bytes[kCommitSizeAt + 3]) != 0;
}

// The platform's `Method` on the file; a log is brought up to date first.
template <auto Method, class... Args>
int settled(sqlite3_file* f, Args... args) {
  BatchFile* p = of(f);
  if (p->wal) {
    if (const int rc = settle(p); rc != SQLITE_OK) return rc;
  }
  return (real_methods(p).*Method)(p->real, args...);
}

int x_close(sqlite3_file* f) {
  BatchFile* p = of(f);
  int rc = p->wal ? settle(p) : SQLITE_OK;
  if (!p->wal) settle_log_of(p);
  {
    std::lock_guard lock(g_registry_mutex);
    if (p->peer != nullptr) p->peer->peer = nullptr;
    if (!p->wal && p->name != nullptr) registry().erase(p->name);
  }
  const int closed = real_methods(p).xClose(p->real);
  p->~BatchFile();
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return settled<&sqlite3_io_methods::xRead>(f, out, amount, offset);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  BatchFile* p = of(f);
  if (!p->wal) return real_methods(p).xWrite(p->real, data, amount, offset);
  if (p->deferred != SQLITE_OK) return std::exchange(p->deferred, SQLITE_OK);
  // After a commit's frame (its page, the padding, checksums rewritten in
  // place) nothing waits: with synchronous NORMAL or OFF no sync follows,
  // and the database publishes the commit at the barrier, which cannot
  // report an error.
  if (p->committing && p->pending.empty()) {
    return real_methods(p).xWrite(p->real, data, amount, offset);
  }
  // Only a write that continues the gathered bytes joins them.
  if (!p->pending.empty() &&
      offset != p->pending_at + static_cast<sqlite3_int64>(p->pending.size())) {
    if (const int rc = write_pending(p); rc != SQLITE_OK) return rc;
  }
  if (p->pending.empty()) p->pending_at = offset;
  const auto* bytes = static_cast<const char*>(data);
  p->pending.insert(p->pending.end(), bytes, bytes + amount);
  if (is_commit_frame_header(data, amount, offset)) {
    // The commit frame's page comes next and takes the gathered frames
    // out with it, so a failed write fails the commit.
    p->committing = true;
    return p->pending.size() >= kMaxPending ? write_pending(p) : SQLITE_OK;
  }
  if (p->committing || p->pending.size() >= kMaxPending) return write_pending(p);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return settled<&sqlite3_io_methods::xTruncate>(f, size);
}

int x_sync(sqlite3_file* f, int flags) {
  return settled<&sqlite3_io_methods::xSync>(f, flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return settled<&sqlite3_io_methods::xFileSize>(f, size);
}

int x_lock(sqlite3_file* f, int level) {
  BatchFile* p = of(f);
  return real_methods(p).xLock(p->real, level);
}

int x_unlock(sqlite3_file* f, int level) {
  return settled<&sqlite3_io_methods::xUnlock>(f, level);
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
  BatchFile* p = of(f);
  return real_methods(p).xCheckReservedLock(p->real, out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  // Controls may look at or change the file (size hints, persistence,
  // renames): the log is brought up to date first.
  return settled<&sqlite3_io_methods::xFileControl>(f, op, arg);
}

int x_sector_size(sqlite3_file* f) {
  BatchFile* p = of(f);
  return real_methods(p).xSectorSize(p->real);
}

int x_device_characteristics(sqlite3_file* f) {
  BatchFile* p = of(f);
  return real_methods(p).xDeviceCharacteristics(p->real);
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  BatchFile* p = of(f);
  if (real_methods(p).iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real_methods(p).xShmMap(p->real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  BatchFile* p = of(f);
  if (real_methods(p).iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  settle_log_of(p);
  return real_methods(p).xShmLock(p->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* f) {
  BatchFile* p = of(f);
  // The database publishes new frames in its shared index right after this.
  settle_log_of(p);
  if (real_methods(p).iVersion >= 2) real_methods(p).xShmBarrier(p->real);
}

int x_shm_unmap(sqlite3_file* f, int remove) {
  BatchFile* p = of(f);
  if (real_methods(p).iVersion < 2) return SQLITE_OK;
  settle_log_of(p);
  return real_methods(p).xShmUnmap(p->real, remove);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  BatchFile* p = of(f);
  *out = nullptr;
  if (p->wal || real_methods(p).iVersion < 3) return SQLITE_OK;
  return real_methods(p).xFetch(p->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  BatchFile* p = of(f);
  if (p->wal || real_methods(p).iVersion < 3) return SQLITE_OK;
  return real_methods(p).xUnfetch(p->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* p = new (f) BatchFile();
  p->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  std::memset(p->real, 0, static_cast<std::size_t>(g_base->szOsFile));
  const int rc = g_base->xOpen(g_base, name, p->real, flags, out_flags);
  if (p->real->pMethods == nullptr) {
    p->~BatchFile();
    f->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // From here SQLite closes the file through us, also after a failure.
  p->head.pMethods = &kMethods;
  p->wal = (flags & SQLITE_OPEN_WAL) != 0;
  if (rc != SQLITE_OK || name == nullptr) return rc;
  std::lock_guard lock(g_registry_mutex);
  if (p->wal) {
    const auto it = registry().find(sqlite3_filename_database(name));
    if (it != registry().end() && it->second->peer == nullptr) {
      p->peer = it->second;
      it->second->peer = p;
    }
  } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    p->name = name;
    registry()[name] = p;
  }
  return rc;
}

// The rest of the layer is the platform's, called as itself.
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_base->xDelete(g_base, name, sync_dir);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_base->xFullPathname(g_base, name, size, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) {
  return g_base->xDlOpen(g_base, name);
}
void v_dl_error(sqlite3_vfs*, int size, char* out) {
  g_base->xDlError(g_base, size, out);
}
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) {
  g_base->xDlClose(g_base, handle);
}
int v_randomness(sqlite3_vfs*, int size, char* out) {
  return g_base->xRandomness(g_base, size, out);
}
int v_sleep(sqlite3_vfs*, int micros) {
  return g_base->xSleep(g_base, micros);
}
int v_current_time(sqlite3_vfs*, double* out) {
  return g_base->xCurrentTime(g_base, out);
}
int v_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_base->xGetLastError(g_base, size, out);
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base->xCurrentTimeInt64(g_base, out);
}

sqlite3_vfs g_vfs{};

const char* register_vfs() {
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return nullptr;
  // The version without the system-call overrides, which only tests of
  // SQLite itself use.
  if (g_base->iVersion < 2 || g_base->xCurrentTimeInt64 == nullptr) return nullptr;
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_base->szOsFile;
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "vlim-wal-batch";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full_pathname;
  g_vfs.xDlOpen = v_dl_open;
  g_vfs.xDlError = v_dl_error;
  g_vfs.xDlSym = v_dl_sym;
  g_vfs.xDlClose = v_dl_close;
  g_vfs.xRandomness = v_randomness;
  g_vfs.xSleep = v_sleep;
  g_vfs.xCurrentTime = v_current_time;
  g_vfs.xGetLastError = v_get_last_error;
  g_vfs.xCurrentTimeInt64 = v_current_time_int64;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
  return g_vfs.zName;
}

}  // namespace

const char* wal_batch_vfs_name() noexcept {
  static const char* const name = register_vfs();
  return name;
}

}  // namespace vlim::common::sql
