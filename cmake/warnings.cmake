# Our own code builds with strict warnings; third-party code is compiled
# without them (see sqlcipher.cmake).
add_library(vlim_warnings INTERFACE)
target_compile_options(vlim_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
  # Boost.Asio allocates coroutine frames with aligned_alloc and frees them
  # through its own operator delete, which calls free: a correct pair that
  # g++ 12 reports as mismatched once it inlines both ends into a coroutine.
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>
  # g++ 12 at -O2/-O3 reports std::expected/std::optional moves through inlined
  # handlers as "maybe uninitialized" (a known false positive); sanitized
  # Debug builds keep the warning.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized>
  # libstdc++ 12's stable_sort uses get_temporary_buffer, which clang marks
  # deprecated inside the standard library itself; g++ builds keep the
  # warning for our own code.
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-deprecated-declarations>)

# The libraries' code: their threads may still run while the process's exit
# handlers destroy statics, so no static or global of theirs may have a
# destructor (common/forever.h). Tests and benchmarks end their own threads.
add_library(vlim_library_warnings INTERFACE)
target_compile_options(vlim_library_warnings INTERFACE
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wexit-time-destructors>)
target_link_libraries(vlim_library_warnings INTERFACE vlim_warnings)
