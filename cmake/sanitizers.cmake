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
  # Sanitized test builds still want some speed.
  add_compile_options(-O1 -g)
endif()
if(VLIM_FUZZ)
  # Coverage instrumentation for libFuzzer on everything we compile.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
