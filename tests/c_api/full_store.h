/* A full disk under one user's store, for a C host linked against the
 * library: while it is full, every write the library makes to a file whose
 * path starts with the folder given and holds the user's folder fails with
 * ENOSPC, as on a full file system: the user database's writes (the
 * database, its log and its journal alike, so SQLite reports SQLITE_FULL
 * and rolls the statement back) and the flush (fsync) of the user's
 * key/value files. Reads go on; other files (the log database, the
 * engine's copies of images, standard output) are untouched.
 *
 * The host program defines the platform's write calls (write, pwrite,
 * pwrite64, fsync) in full_store.c, which the library's calls reach before
 * the C library's, and which hand every other write to the system as it
 * is. Link full_store.c into one host only. */
#ifndef VLIM_TESTS_FULL_STORE_H
#define VLIM_TESTS_FULL_STORE_H

#include <stddef.h>

/* Full from here, for the files under `folder` whose path holds `/<user>/`.
 * One at a time. */
void full_store_fill(const char* folder, const char* user);
/* Writes work again. */
void full_store_free(void);
/* The writes and flushes refused so far. */
size_t full_store_refused(void);

#endif
