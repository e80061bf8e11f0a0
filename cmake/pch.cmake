# Precompiled headers: the headers nearly every file of ours includes are
# parsed once per build instead of once per file.
#
# Three sets: cmake/pch/common.h for the common and logger libraries,
# cmake/pch/engine.h (the same plus the engine's most included headers) for
# the engine library, and cmake/pch/test.h (the engine set plus GoogleTest)
# for test and benchmark executables and the helper libraries only they link.
# Each is compiled by a small owner target; every other target reuses the
# owner's result (REUSE_FROM), so a build compiles each set once. The fuzz
# build, which has no tests or benchmarks, makes only the first two.
#
# A precompiled header is only valid where the compiler flags and the macros
# that its headers test are the same as when it was made. So every user of a
# set takes that set's usage requirements (vlim_pch_defs_<set>: the macros of
# fmt, spdlog, stack capture, SQLCipher and GoogleTest), and CMake adds
# -Winvalid-pch, which -Werror turns into an error should a file ever stop
# matching.
option(VLIM_PCH "Precompile the common headers" ON)

if(VLIM_PCH AND NOT VLIM_CHECK_ALONE)
  set(vlim_pch_dir "${CMAKE_BINARY_DIR}/pch")
  file(WRITE "${vlim_pch_dir}/pch_owner.cpp.in" "// Owner of a precompiled header.\n")
  configure_file("${vlim_pch_dir}/pch_owner.cpp.in" "${vlim_pch_dir}/pch_owner.cpp" COPYONLY)

  add_library(vlim_pch_defs_common INTERFACE)
  target_link_libraries(vlim_pch_defs_common INTERFACE
    fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json Boost::headers vlim_stacktrace)
  target_compile_definitions(vlim_pch_defs_common INTERFACE SPDLOG_FMT_EXTERNAL SQLITE_HAS_CODEC)
  add_library(vlim_pch_defs_engine INTERFACE)
  target_link_libraries(vlim_pch_defs_engine INTERFACE vlim_pch_defs_common)
  add_library(vlim_pch_defs_test INTERFACE)
  target_link_libraries(vlim_pch_defs_test INTERFACE vlim_pch_defs_engine GTest::gmock GTest::gtest)

  # set name -> kind of code (compile options) of its users
  set(vlim_pch_sets common:common engine:common)
  if(NOT VLIM_FUZZ)
    list(APPEND vlim_pch_sets test:test)
  endif()
  foreach(set_kind IN LISTS vlim_pch_sets)
    string(REPLACE ":" ";" set_kind "${set_kind}")
    list(GET set_kind 0 set)
    list(GET set_kind 1 kind)
    add_library(vlim_pch_${set} OBJECT "${vlim_pch_dir}/pch_owner.cpp")
    target_include_directories(vlim_pch_${set} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
    if(kind STREQUAL "test")
      target_link_libraries(vlim_pch_${set} PRIVATE vlim_warnings vlim_pch_defs_${set})
    else()
      target_link_libraries(vlim_pch_${set} PRIVATE vlim_library_warnings vlim_pch_defs_${set})
    endif()
    vlim_code_flags(vlim_pch_${set} ${kind})
    # Included by its name under the checkout (the owner's include path has
    # the checkout), not by its absolute path: the header CMake writes around
    # it is then the same text in every build folder and checkout, which the
    # compiler cache hashes.
    target_precompile_headers(vlim_pch_${set} PRIVATE "<cmake/pch/${set}.h>")
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Without the headers' times in it: ccache caches the files compiled
      # with a precompiled header only then, and a header made again by the
      # build (the protocol's) leaves it the same. Ninja rebuilds it when one
      # of its inputs changes. (Each build folder makes its own, which names
      # its own files; the compiles that use it are served from the cache
      # through its checksum, see cmake/ccache_launcher.)
      target_compile_options(vlim_pch_${set} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    if(NOT set STREQUAL "common")
      # The engine set (and the test set, which includes it) holds the
      # protocol's generated header, which the build makes (engine/proto)
      # before the set is compiled.
      target_include_directories(vlim_pch_${set} SYSTEM PRIVATE "${CMAKE_BINARY_DIR}")
      add_dependencies(vlim_pch_${set} vlim_proto_sources)
    endif()
  endforeach()
  # Code of executables is compiled -fPIE, that of libraries -fPIC, and a
  # precompiled header serves only one of the two. The test set serves test
  # and benchmark executables and the helper libraries they alone link, so
  # those helpers are compiled -fPIE too.
  if(TARGET vlim_pch_test)
    set_property(TARGET vlim_pch_test PROPERTY POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vlim_pch_test PRIVATE -fPIE)
  endif()
endif()

# vlim_code(<target> common|test [<set>])
# Our code of one kind (see cmake/sanitizers.cmake): its compile options and
# its set of precompiled headers (by default the kind's own; the engine
# library names the engine set). common: our libraries; test: test and
# benchmark executables and their helper libraries.
function(vlim_code target kind)
  vlim_code_flags(${target} ${kind})
  set(set ${kind})
  if(ARGC GREATER 2)
    set(set ${ARGV2})
  endif()
  if(NOT TARGET vlim_pch_${set})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM vlim_pch_${set})
  target_link_libraries(${target} PRIVATE vlim_pch_defs_${set})
  get_target_property(type ${target} TYPE)
  if(kind STREQUAL "test" AND NOT type STREQUAL "EXECUTABLE")
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIE)
  endif()
endfunction()
