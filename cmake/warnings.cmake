# Our own code builds with strict warnings; third-party code is compiled
# without them (see sqlcipher.cmake).
add_library(vlim_warnings INTERFACE)
target_compile_options(vlim_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
  # g++ 12 at -O2/-O3 reports std::expected/std::optional moves through inlined
  # handlers as "maybe uninitialized" (a known false positive); sanitized
  # Debug builds keep the warning.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized>)
