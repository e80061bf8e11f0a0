if(VLIM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VLIM_SANITIZE STREQUAL "thread")
  # Asio issues std::atomic_thread_fence, which g++ warns about under TSan;
  # its handlers are also ordered by the scheduler's mutex, which TSan sees.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT VLIM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VLIM_SANITIZE must be address, thread or empty")
endif()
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
endif()
if(VLIM_FUZZ)
  # Coverage instrumentation for libFuzzer on everything we compile.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12's stable_sort uses get_temporary_buffer, which newer clang
  # marks deprecated inside the standard library itself.
  add_compile_options(-Wno-deprecated-declarations)
endif()
