#include "tests/support/full_disk.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "tests/support/gate.h"

namespace vlim::test {
namespace {

using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);

// The one disk of the program. Never destroyed: engine threads may still
// write while the program exits.
struct DiskLayer {
  std::atomic<bool> full{false};
  std::atomic<std::size_t> refused{0};
  // The gate the next write under the folder waits at; null for none.
  std::atomic<Gate*> stall{nullptr};
  std::mutex mutex;
  std::string folder;  // canonical, ending in '/'; empty while no FullDisk lives
  // The platform's own calls; null where SQLite does not use one.
  PwriteCall pwrite = nullptr;
  PwriteCall pwrite64 = nullptr;
  WriteCall write = nullptr;
  bool installed = false;
};

DiskLayer& disk_layer() {
  static auto* const layer = new DiskLayer;
  return *layer;
}

// Whether the descriptor's file is under the disk's folder (under its
// mutex).
bool under_folder(const DiskLayer& layer, int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n <= 0) return false;
  const std::string_view file(path, static_cast<std::size_t>(n));
  return !layer.folder.empty() && file.starts_with(layer.folder);
}

// Whether the write to `fd` hits the full disk: the descriptor's file is
// under its folder.
bool refuse_write(int fd) {
  DiskLayer& layer = disk_layer();
  if (!layer.full.load()) return false;
  std::lock_guard lock(layer.mutex);
  if (!layer.full.load() || !under_folder(layer, fd)) return false;
  ++layer.refused;
  return true;
}

// A write of SQLite's under the folder waits at the gate asked for, if any;
// the next one goes on.
void stall_write(int fd) {
  DiskLayer& layer = disk_layer();
  if (layer.stall.load() == nullptr) return;
  Gate* gate = nullptr;
  {
    std::lock_guard lock(layer.mutex);
    if (under_folder(layer, fd)) gate = layer.stall.exchange(nullptr);
  }
  if (gate != nullptr) gate->pass();
}

ssize_t full_pwrite(int fd, const void* data, size_t size, off_t at) {
  stall_write(fd);
  if (refuse_write(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return disk_layer().pwrite(fd, data, size, at);
}

ssize_t full_pwrite64(int fd, const void* data, size_t size, off_t at) {
  stall_write(fd);
  if (refuse_write(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return disk_layer().pwrite64(fd, data, size, at);
}

ssize_t full_write(int fd, const void* data, size_t size) {
  stall_write(fd);
  if (refuse_write(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return disk_layer().write(fd, data, size);
}

// Puts the layer under SQLite's platform calls that write. Every file layer
// of the platform ("unix" and its variants, and the engine's own layer on
// top of it) shares these calls.
bool install_disk_layer() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
  DiskLayer& layer = disk_layer();
  const auto take = [vfs](const char* name, auto& original, auto replacement) {
    sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, name);
    if (current == nullptr) return true;
    original = reinterpret_cast<std::remove_reference_t<decltype(original)>>(current);
    return vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) ==
           SQLITE_OK;
  };
  layer.installed = take("pwrite", layer.pwrite, &full_pwrite) &&
                    take("pwrite64", layer.pwrite64, &full_pwrite64) &&
                    take("write", layer.write, &full_write);
  return layer.installed;
}

// Before main: no thread can be inside SQLite while its calls are replaced.
[[maybe_unused]] const bool kDiskLayerInstalled = install_disk_layer();

}  // namespace

FullDisk::FullDisk(const std::filesystem::path& folder) {
  DiskLayer& layer = disk_layer();
  if (!layer.installed)
    throw std::runtime_error("FullDisk: SQLite's write calls cannot be replaced");
  std::string canonical = std::filesystem::weakly_canonical(folder).string();
  if (canonical.empty() || canonical.back() != '/') canonical += '/';
  std::lock_guard lock(layer.mutex);
  if (!layer.folder.empty()) throw std::logic_error("FullDisk: one at a time");
  layer.folder = std::move(canonical);
  layer.refused = 0;
  layer.full = true;
}

FullDisk::~FullDisk() {
  DiskLayer& layer = disk_layer();
  std::lock_guard lock(layer.mutex);
  layer.full = false;
  layer.stall = nullptr;
  layer.folder.clear();
}

void FullDisk::free_space() {
  disk_layer().full = false;
}

void FullDisk::fill() {
  disk_layer().full = true;
}

void FullDisk::stall_next_write(Gate& gate) {
  disk_layer().stall = &gate;
}

std::size_t FullDisk::refused() const {
  return disk_layer().refused.load();
}

}  // namespace vlim::test

// The engine's own files are flushed with fsync() before they take the
// place of the old ones: on the full disk the flush fails.
extern "C" int fsync(int fd) {
  if (vlim::test::refuse_write(fd)) {
    errno = ENOSPC;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return next(fd);
}
