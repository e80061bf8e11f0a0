/* The full disk of full_store.h. The write calls below take the place of
 * the C library's for every library the program loads (the program's own
 * definitions come first), and go to the system by its call numbers, so
 * that nothing of the C library or the sanitizer runtime they would call
 * stands between. */
#define _GNU_SOURCE

#include "full_store.h"

#include <errno.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_int full;
static atomic_size_t refused;
/* Set while `full` is 0. */
static char folder_prefix[PATH_MAX];
static char user_part[256];

void full_store_fill(const char* folder, const char* user) {
  char canonical[PATH_MAX];
  if (realpath(folder, canonical) == NULL) snprintf(canonical, sizeof canonical, "%s", folder);
  snprintf(folder_prefix, sizeof folder_prefix, "%s/", canonical);
  snprintf(user_part, sizeof user_part, "/%s/", user);
  atomic_store(&full, 1);
}

void full_store_free(void) {
  atomic_store(&full, 0);
}

size_t full_store_refused(void) {
  return atomic_load(&refused);
}

/* Whether the write to `fd` hits the full disk. */
static int refuse(int fd) {
  if (!atomic_load(&full)) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t prefix = strlen(folder_prefix);
  if (strncmp(path, folder_prefix, prefix) != 0 || strstr(path + prefix - 1, user_part) == NULL) {
    return 0;
  }
  atomic_fetch_add(&refused, 1);
  errno = ENOSPC;
  return 1;
}

ssize_t write(int fd, const void* data, size_t size) {
  if (refuse(fd)) return -1;
  return syscall(SYS_write, fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  if (refuse(fd)) return -1;
  return syscall(SYS_pwrite64, fd, data, size, at);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  if (refuse(fd)) return -1;
  return syscall(SYS_pwrite64, fd, data, size, at);
}
