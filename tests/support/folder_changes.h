#pragma once
// What happens to a folder's entries while a test watches it, from the
// kernel's own account (inotify): what a step made, removed, renamed and,
// when asked, opened, whatever code did it.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vlim::test {

// The changes a folder's entries went through, in order, as "+name" (made),
// "-name" (removed), "name>" (renamed from) and ">name" (renamed to); with
// `opens`, also "@name" for each open of an entry and "@" for each open of
// the folder itself (a listing of it).
class FolderChanges {
 public:
  explicit FolderChanges(const std::filesystem::path& folder, bool opens = false)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    const std::uint32_t mask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | (opens ? IN_OPEN : 0u);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), mask), 0);
  }
  ~FolderChanges() { ::close(fd_); }
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = e->len > 0 ? e->name : "";
        if (e->mask & IN_CREATE) out.push_back("+" + name);
        if (e->mask & IN_DELETE) out.push_back("-" + name);
        if (e->mask & IN_MOVED_FROM) out.push_back(name + ">");
        if (e->mask & IN_MOVED_TO) out.push_back(">" + name);
        if (e->mask & IN_OPEN) out.push_back("@" + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

}  // namespace vlim::test
