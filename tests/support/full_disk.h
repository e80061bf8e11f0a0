#pragma once
// A disk that fills up under the store: while a FullDisk is full, every
// write SQLite makes to a file under its folder fails in the platform's own
// write call with ENOSPC, exactly as on a full filesystem, so SQLite reports
// SQLITE_FULL and rolls the statement back (the database, its log and its
// journal alike). The key/value files, which the engine writes itself,
// fail too: their flush to the disk (fsync) fails with ENOSPC, as on a file
// system that finds the space only then. Reads go on; files elsewhere (the
// log database, other tests' folders) are untouched.
//
//   FullDisk disk(user_folder);  // full from here
//   ... a write fails ...
//   disk.free_space();           // writes work again
//   disk.fill();                 // and fail again
//   disk.stall_next_write(gate); // the next one waits at the gate first
//
// The layer is SQLite's own hook for the platform's system calls, put in
// place once, before main, for the whole program: no engine thread can be
// writing while it is installed; and this program's own fsync(), which
// comes before the C library's for every caller (no sanitizer stands
// between them). One FullDisk at a time.

#include <cstddef>
#include <filesystem>

namespace vlim::test {

class Gate;

class FullDisk {
 public:
  // Full from the start.
  explicit FullDisk(const std::filesystem::path& folder);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void free_space();
  void fill();
  // The next write SQLite makes to a file under the folder first passes
  // `gate` (which holds it until opened, as a disk that stalls does), then
  // goes on as the disk is by then: it fails if the disk is full again.
  // The key/value files' flushes never wait. The gate outlives the write.
  void stall_next_write(Gate& gate);
  // Writes (and flushes of the key/value files) refused so far by this disk.
  [[nodiscard]] std::size_t refused() const;
};

}  // namespace vlim::test
