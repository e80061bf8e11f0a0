# The SQLCipher amalgamation unpacked by scripts/setup, built once as a static
# library against OpenSSL's libcrypto.
set(VLIM_SQLCIPHER_DIR "${CMAKE_SOURCE_DIR}/third_party/sqlcipher")
if(NOT EXISTS "${VLIM_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation missing: run ./scripts/setup")
endif()

# SQLCipher frees its private heap, which holds every open database's codec
# state, from an exit handler of its own and again from the library's
# finaliser. An engine's database threads may still write or close a store
# while the process exits (a host may exit at any time), and would then run
# into freed memory. The build compiles a copy of the amalgamation in which
# both only return: the heap goes with the process, as every other page
# does; closing a database still wipes its keys as before.
set(vlim_sqlcipher_source "${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c")
set(vlim_sqlcipher_exit_cleanup [=[
static void sqlcipher_atexit(void) {
  sqlcipher_log(SQLCIPHER_LOG_DEBUG, SQLCIPHER_LOG_CORE, "%s: calling sqlcipher_extra_shutdown()", __func__);
  sqlcipher_extra_shutdown();
}

static void sqlcipher_fini(void) {
  sqlcipher_log(SQLCIPHER_LOG_DEBUG, SQLCIPHER_LOG_CORE, "%s: calling sqlcipher_extra_shutdown()", __func__);
  sqlcipher_extra_shutdown();
}
]=])
set(vlim_sqlcipher_no_exit_cleanup [=[
static void sqlcipher_atexit(void) {}

static void sqlcipher_fini(void) {}
]=])
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VLIM_SQLCIPHER_DIR}/sqlite3.c")
if(NOT EXISTS "${vlim_sqlcipher_source}"
   OR "${VLIM_SQLCIPHER_DIR}/sqlite3.c" IS_NEWER_THAN "${vlim_sqlcipher_source}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${vlim_sqlcipher_source}")
  file(READ "${VLIM_SQLCIPHER_DIR}/sqlite3.c" vlim_sqlcipher_text)
  string(FIND "${vlim_sqlcipher_text}" "${vlim_sqlcipher_exit_cleanup}" vlim_sqlcipher_at)
  if(vlim_sqlcipher_at EQUAL -1)
    message(FATAL_ERROR "SQLCipher's exit clean-up is not where this build expects it: "
                        "check cmake/sqlcipher.cmake against the amalgamation")
  endif()
  string(REPLACE "${vlim_sqlcipher_exit_cleanup}" "${vlim_sqlcipher_no_exit_cleanup}"
         vlim_sqlcipher_text "${vlim_sqlcipher_text}")
  # Written under another name and moved: an interrupted configure leaves no
  # half-written copy that looks current.
  file(WRITE "${vlim_sqlcipher_source}.part" "${vlim_sqlcipher_text}")
  file(RENAME "${vlim_sqlcipher_source}.part" "${vlim_sqlcipher_source}")
  unset(vlim_sqlcipher_text)
endif()
add_library(vlim_sqlcipher STATIC "${vlim_sqlcipher_source}")
target_include_directories(vlim_sqlcipher SYSTEM PUBLIC "${VLIM_SQLCIPHER_DIR}")
target_compile_definitions(vlim_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_EXTRA_INIT=sqlcipher_extra_init
          SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown HAVE_STDINT_H=1)
# Third-party code: no warnings, and no sanitizer instrumentation (it is large
# and well fuzzed upstream; instrumenting it only slows every test down).
# -O2 outside the sanitized builds; in them the builds' own -O1 compiles the
# amalgamation in half the time, and the tests hardly notice. Even so the one
# 9 MB file took 30 s there; without inlining of functions not marked inline
# it takes under 20 s.
target_compile_options(vlim_sqlcipher PRIVATE -w $<$<NOT:$<CONFIG:Debug>>:-O2>
                       $<$<CONFIG:Debug>:-fno-inline-functions>)
target_link_libraries(vlim_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
