# vlim_library(<name> DIR <dir> [DEPS ...] [PCH <set>] [EXCLUDE <regex>])
# A static library made of every .cpp below <dir> (but those whose path
# matches EXCLUDE). Include paths start at the
# repository root, so code includes "common/x.h", "logger/src/log/y.h",
# "engine/src/vmsp/z.h".
# PCH names the set of precompiled headers (cmake/pch.cmake; default common).
function(vlim_library name)
  cmake_parse_arguments(ARG "" "DIR;PCH;EXCLUDE" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE vlim_library_warnings)
  if(NOT ARG_PCH)
    set(ARG_PCH common)
  endif()
  vlim_code(${name} common ${ARG_PCH})
  vlim_unity(${name})
endfunction()

# vlim_test(<name> LABELS <label...> SOURCES <src...> [DEPS ...] [TIMEOUT s] [ALONE])
# A CTest test <name> under the given labels that runs the GoogleTest suites
# defined in <src...>.
#
# Linking a sanitized test executable costs seconds, and compiling a file
# alone repeats the work that files of one area share: so the tests of one
# folder build into one executable, <folder>_tests, compiled in unity batches
# (see vlim_unity). In the TSan build, which builds only the executables of
# the tests labelled tsan (scripts/test --tsan), those tests build into
# <folder>_tests_tsan instead, so that build compiles nothing else. Each test
# still runs on its own, in parallel with the others, as that executable
# filtered to the suites of its own files; a suite name used by two tests of
# one executable is refused. ALONE keeps a test in an executable of its own,
# named <name>, for tests that change the whole process (a global test
# environment) or whose suites another test of the folder shares.
function(vlim_test name)
  cmake_parse_arguments(ARG "ALONE" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  if(VLIM_FUZZ)
    return()
  endif()
  get_filename_component(area "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  if(ARG_ALONE)
    set(exe ${name})
  else()
    set(exe "${area}_tests")
    if(VLIM_SANITIZE STREQUAL "thread" AND "tsan" IN_LIST ARG_LABELS)
      string(APPEND exe "_tsan")
    endif()
  endif()
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE GTest::gmock GTest::gtest_main vlim_warnings)
    target_include_directories(${exe} PRIVATE "${CMAKE_SOURCE_DIR}")
    vlim_code(${exe} test)
    vlim_unity(${exe})
  endif()
  target_sources(${exe} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})

  # The suites of this test's own files (TEST, TEST_F, TEST_P, TYPED_TEST).
  set(suites "")
  foreach(src IN LISTS ARG_SOURCES)
    set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(STRINGS "${path}" lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "vlim_test(${name}): no TEST in ${ARG_SOURCES}")
  endif()
  set(filter "")
  get_property(claimed TARGET ${exe} PROPERTY VLIM_TEST_SUITES)
  foreach(suite IN LISTS suites)
    if(suite IN_LIST claimed)
      message(FATAL_ERROR "vlim_test(${name}): suite ${suite} is also another test's in ${exe}")
    endif()
    # Plain, parameterised (Prefix/Suite.Test/N) and typed (Suite/N.Test).
    list(APPEND filter "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  set_property(TARGET ${exe} APPEND PROPERTY VLIM_TEST_SUITES ${suites})
  list(JOIN filter ":" filter)

  # Far above an idle run: a sanitized suite on a busy machine runs several
  # times slower (scripts/test --load), and only a hang should end it.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  add_test(NAME ${name} COMMAND ${exe} --gtest_filter=${filter})
  file(APPEND "${CMAKE_BINARY_DIR}/test_targets.txt" "${name} ${exe}\n")
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(DEFINED VLIM_COST_${name})
    set_tests_properties(${name} PROPERTIES COST ${VLIM_COST_${name}})
  endif()
endfunction()

# vlim_bench(<name> SOURCES <src...> [DEPS ...])
# A Google Benchmark executable; main() calls vlim::bench::run_with_ratios.
# scripts/bench runs every executable made this way.
function(vlim_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vlim_bench_support vlim_warnings)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  vlim_code(${name} test)
  set_property(GLOBAL APPEND PROPERTY VLIM_BENCHES ${name})
endfunction()

# vlim_fuzz(<name> SOURCES <src...> SEEDS <src> [DEPS ...])
# A libFuzzer target (LLVMFuzzerTestOneInput), built only with -DVLIM_FUZZ=ON
# (preset "fuzz", clang-19). Never part of the test run. SEEDS builds
# <name>_seeds, a program that writes the target's own seed inputs into the
# folder it is given (scripts/fuzz runs it on the corpus before fuzzing;
# tests/support/fuzz_seeds.h): every target starts from inputs of its own
# form rather than an empty corpus. The fuzz build lists
# each target, with its seed program, in fuzz_targets.txt of the build folder
# (see the root CMakeLists.txt), from which scripts/fuzz builds the one it
# runs.
function(vlim_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SEEDS)
    message(FATAL_ERROR "vlim_fuzz(${name}): name the program that writes its seeds (SEEDS)")
  endif()
  if(VLIM_CHECK_ALONE AND NOT VLIM_FUZZ)
    # Every file the fuzz build compiles on its own for this target, as it
    # compiles them: its own, its seed program's and a library's file it
    # compiles again outside the library's batches (once, however many
    # targets compile it). scripts/test builds these objects.
    set(own "")
    get_property(checked GLOBAL PROPERTY VLIM_FUZZ_CHECKED)
    foreach(src IN LISTS ARG_SOURCES ARG_SEEDS)
      get_filename_component(path "${src}" ABSOLUTE)
      if(NOT path IN_LIST checked)
        list(APPEND own "${path}")
        set_property(GLOBAL APPEND PROPERTY VLIM_FUZZ_CHECKED "${path}")
      endif()
    endforeach()
    add_library(${name}_alone OBJECT EXCLUDE_FROM_ALL ${own})
    target_link_libraries(${name}_alone PRIVATE ${ARG_DEPS})
    target_include_directories(${name}_alone PRIVATE "${CMAKE_SOURCE_DIR}")
    vlim_code_flags(${name}_alone common)
    return()
  endif()
  if(NOT VLIM_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  vlim_code_flags(${name} common)
  add_executable(${name}_seeds ${ARG_SEEDS})
  target_link_libraries(${name}_seeds PRIVATE ${ARG_DEPS})
  target_include_directories(${name}_seeds PRIVATE "${CMAKE_SOURCE_DIR}")
  vlim_code_flags(${name}_seeds common)
  set_property(GLOBAL APPEND PROPERTY VLIM_FUZZ_TARGETS "${name} ${name}_seeds")
endfunction()
