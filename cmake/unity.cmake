# Unity builds: a target's files are compiled in batches of VLIM_UNITY_BATCH,
# each batch one translation unit. Files of one area include the same headers
# and instantiate the same templates (Boost.Asio's coroutine machinery,
# GoogleTest, nlohmann/json); a batch parses and generates that code once
# instead of once per file, which about halves the compile time of the
# sanitized builds. Every build of the libraries (the fuzz build too)
# compiles the same batches, so a file that uses what only a neighbour
# includes breaks every build or none. Files still include what they use:
# a file added moves the batches after it, and a file that leaned on a
# neighbour would break then, far from its cause (VLIM_ALONE=all
# scripts/test checks each file on its own). Names private to a file live in
# an anonymous namespace and must not clash with those of other files of the
# same target (so a file's developer-log target is named after the file:
# kDbAgentTarget).
# A file that cannot share a batch (its private names clash with a
# neighbour's) is listed with vlim_unity_alone in its folder's CMakeLists.

# vlim_unity_alone(<file...>)
# Compiles these files of the current folder on their own, outside the
# batches.
function(vlim_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
set(VLIM_UNITY_BATCH 4 CACHE STRING "Source files per unity batch (1: every file on its own)")

# vlim_unity(<target>)
function(vlim_unity target)
  if(VLIM_UNITY_BATCH GREATER 1 AND NOT VLIM_CHECK_ALONE)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VLIM_UNITY_BATCH})
    # In a batch every file but the batch's own is a header to the compiler,
    # which then reports a type of one file's anonymous namespace used by that
    # file's coroutine frames, as it would in a header.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
