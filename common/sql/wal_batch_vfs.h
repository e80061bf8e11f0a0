#pragma once
// A file layer under SQLite that gathers the writes to a write-ahead log and
// hands them to the operating system in a few large writes instead of two
// small ones per page (a frame header and its page). Every other file, and
// every other call, goes straight to the platform's own layer.
//
// Nothing changes in the files or in what a commit guarantees: the gathered
// writes reach the log before it is synced, before anything reads it, before
// its size is asked for or it is cut, before its file is closed or unlocked,
// and before the database publishes new frames to other readers (the memory
// barrier of its shared index), so a reader in another connection or process
// never finds a frame the index names missing from the file. They reach it
// no later than the page of the frame that ends a transaction, and what
// follows that frame until the commit is published is written at once, so a
// write that fails fails the commit under every `synchronous` setting.

namespace vlim::common::sql {

// The name of the layer for sqlite3_open_v2, registered (not as the default)
// on first use; null when it could not be registered, which leaves the
// platform's own layer in use.
[[nodiscard]] const char* wal_batch_vfs_name() noexcept;

}  // namespace vlim::common::sql
