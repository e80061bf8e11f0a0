# Runs a benchmark with an empty temporary folder of its own (TMPDIR) and
# fails when it exits with an error or leaves anything in that folder.
#   cmake -DBENCH=<executable> -DTMP=<folder> -P bench_leaves_nothing.cmake
file(REMOVE_RECURSE "${TMP}")
file(MAKE_DIRECTORY "${TMP}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${TMP}" "${BENCH}" --benchmark_min_time=0.001
  RESULT_VARIABLE rc OUTPUT_QUIET)
file(GLOB left "${TMP}/*")
file(REMOVE_RECURSE "${TMP}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BENCH} failed: ${rc}")
endif()
if(left)
  message(FATAL_ERROR "${BENCH} left behind: ${left}")
endif()
