# The sanitized builds check two kinds of code differently (see vlim_code).
#   common: our libraries. AddressSanitizer with UndefinedBehaviorSanitizer,
#           or ThreadSanitizer.
#   test:   tests, their helpers and benchmarks. In the ASan build they take
#           AddressSanitizer only: UBSan's checks on every pointer use and
#           arithmetic step of GoogleTest's and Boost.Asio's inlined code
#           doubled what a test file cost to compile, while what they look
#           for (undefined behaviour in the engine) lies in the libraries,
#           which keep them. ASan stays, so a test that reads memory the
#           engine has freed is still caught in the test's own code. Under
#           TSan every file is instrumented alike: an uninstrumented file
#           would hide the order its atomics give.
# Optimisation: our code is compiled without it in both sanitized builds.
# The tests' speed is their waits and the uninstrumented SQLCipher (which
# keeps -O1), not our own code: unoptimised, the ASan suite took about 7 %
# longer to run while the engine cost a third as much to compile (at -O1 it
# was the largest part of a cold two-core CI run). TSan also sees every load and store the
# source makes (the optimiser merges or drops some before TSan sees them).
# UBSan's object-size check finds less without the optimiser's view of
# object sizes; AddressSanitizer checks every access against its object's
# bounds regardless. The release and fuzz builds keep their optimisation.
# Third-party code (SQLCipher, protoc's output) takes neither kind: its
# compile commands are then the same in the asan and the tsan build, so one
# build's compiler cache serves the other.
set(VLIM_CODE_common_OPTIONS "")
set(VLIM_CODE_test_OPTIONS "")
if(VLIM_SANITIZE STREQUAL "address")
  set(VLIM_CODE_common_OPTIONS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(VLIM_CODE_test_OPTIONS -fsanitize=address)
  add_compile_options(-fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VLIM_SANITIZE STREQUAL "thread")
  # Asio issues std::atomic_thread_fence, which g++ warns about under TSan;
  # its handlers are also ordered by the scheduler's mutex, which TSan sees.
  set(VLIM_CODE_common_OPTIONS -fsanitize=thread $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  set(VLIM_CODE_test_OPTIONS ${VLIM_CODE_common_OPTIONS})
  add_compile_options(-fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VLIM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VLIM_SANITIZE must be address, thread or empty")
endif()
if(NOT VLIM_SANITIZE STREQUAL "" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND VLIM_CODE_test_OPTIONS -O0)
  list(APPEND VLIM_CODE_common_OPTIONS -O0)
endif()
# g++ 12 optimising tests (Release, for the benchmarks) reports
# `"text" + std::to_string(n)` as a memcpy past the largest object size: a
# known false positive of its inlined std::string concatenation (reported as
# an overflow, an out-of-bounds pointer or an overlap), which test code uses
# freely. The libraries keep these warnings.
list(APPEND VLIM_CODE_test_OPTIONS
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-stringop-overflow>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Sanitized test builds still want some speed. Line tables are all that a
  # sanitizer report or a captured stack needs (every frame, inlined ones too,
  # with file and line); full debug information (locals for a debugger) makes
  # coroutine-heavy files cost half as much again to compile. Configure with
  # -DVLIM_DEBUG_INFO=-g to debug locals.
  set(VLIM_DEBUG_INFO "-g1" CACHE STRING "Debug information of the sanitized builds: -g1 or -g")
  set(CMAKE_C_FLAGS_DEBUG "")
  set(CMAKE_CXX_FLAGS_DEBUG "")
  add_compile_options(-O1 ${VLIM_DEBUG_INFO})
  # Compressed line tables: every test program links the static engine with
  # its debug sections, and uncompressed they were a third of a program's
  # size and most of a build folder's several gigabytes, more than a CI disk
  # may have free. The symbolizers and captured stacks read them as they are.
  add_compile_options(-gz=zlib)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
if(VLIM_FUZZ)
  # Coverage instrumentation for libFuzzer on everything we compile.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# vlim_code_flags(<target> common|test)
# The compile options of one kind of code (above) for a target's files.
function(vlim_code_flags target kind)
  if(NOT kind MATCHES "^(common|test)$")
    message(FATAL_ERROR "vlim_code_flags(${target}): kind ${kind} is not common or test")
  endif()
  if(VLIM_CODE_${kind}_OPTIONS)
    target_compile_options(${target} PRIVATE ${VLIM_CODE_${kind}_OPTIONS})
  endif()
endfunction()

# vlim_sanitizer_runtimes(<out>)
# The shared sanitizer runtimes a program needs to load a library of this
# build, full paths in load order: empty for an unsanitized build, and also
# when the compiler does not name them (the caller decides what then).
function(vlim_sanitizer_runtimes out)
  set(names "")
  set(arch "${CMAKE_SYSTEM_PROCESSOR}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # ASan's runtime carries UBSan's; the name has the architecture in the
    # compiler's older layout of its runtime folder, not in the newer.
    if(VLIM_SANITIZE STREQUAL "address")
      set(names "libclang_rt.asan-${arch}.so|libclang_rt.asan.so")
    elseif(VLIM_SANITIZE STREQUAL "thread")
      set(names "libclang_rt.tsan-${arch}.so|libclang_rt.tsan.so")
    endif()
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(VLIM_SANITIZE STREQUAL "address")
      set(names libasan.so libubsan.so)
    elseif(VLIM_SANITIZE STREQUAL "thread")
      set(names libtsan.so)
    endif()
  endif()
  set(found "")
  foreach(choices IN LISTS names)
    string(REPLACE "|" ";" choices "${choices}")
    set(path "")
    foreach(name IN LISTS choices)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" "-print-file-name=${name}"
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
        break()
      endif()
      set(path "")
    endforeach()
    if(NOT path)
      set(found "")
      break()
    endif()
    list(APPEND found "${path}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
