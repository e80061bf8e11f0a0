# Our own code builds with strict warnings; third-party code is compiled
# without them (see sqlcipher.cmake).
add_library(vlim_warnings INTERFACE)
target_compile_options(vlim_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
