# The SQLCipher amalgamation unpacked by scripts/setup, built once as a static
# library against OpenSSL's libcrypto.
set(VLIM_SQLCIPHER_DIR "${CMAKE_SOURCE_DIR}/third_party/sqlcipher")
if(NOT EXISTS "${VLIM_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation missing: run ./scripts/setup")
endif()
add_library(vlim_sqlcipher STATIC "${VLIM_SQLCIPHER_DIR}/sqlite3.c")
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
