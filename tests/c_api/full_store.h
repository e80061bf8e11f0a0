/* A full disk under one user's store, for a C host linked against the
 * library: while it is full, every write the library makes to a file whose
 * path starts with the folder given and holds the user's folder fails with
 * ENOSPC, as on a full file system: the user database's writes (the
 * database, its log and its journal alike, so SQLite reports SQLITE_FULL
 * and rolls the statement back) and those of the user's key/value files.
 * What the disk took before it filled stays: a flush (fsync) of it works,
 * so a commit whose log frames were written before the disk filled is
 * committed, and one whose frames were refused is not (a refused flush
 * would fail a commit whose frames are on disk, which the next open of the
 * store then finds). Reads go on; other files (the log database, the
 * engine's copies of images, standard output) are untouched.
 *
 * The host program defines the platform's write calls (write, pwrite,
 * pwrite64) in full_store.c, which the library's calls reach before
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
/* The writes refused so far. */
size_t full_store_refused(void);

#endif
