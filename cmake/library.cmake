# vlim_library(<name> DIR <dir> [DEPS ...])
# A static library made of every .cpp below <dir>. Include paths start at the
# repository root, so code includes "common/x.h", "logger/src/log/y.h",
# "engine/src/vmsp/z.h".
function(vlim_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vlim_warnings)
endfunction()

# vlim_test(<name> LABELS <label...> SOURCES <src...> [DEPS ...])
# One GoogleTest executable registered with CTest under the given labels.
function(vlim_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  if(VLIM_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main vlim_warnings)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# vlim_bench(<name> SOURCES <src...> [DEPS ...])
# A Google Benchmark executable; main() calls vlim::bench::run_with_ratios.
# scripts/bench runs every executable made this way.
function(vlim_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vlim_bench_support vlim_warnings)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY VLIM_BENCHES ${name})
endfunction()

# vlim_fuzz(<name> SOURCES <src...> [DEPS ...])
# A libFuzzer target (LLVMFuzzerTestOneInput), built only with -DVLIM_FUZZ=ON
# (preset "fuzz", clang-19). Never part of the test run.
function(vlim_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VLIM_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
