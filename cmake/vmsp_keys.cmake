# The three 8-byte payload scramble keys of the link protocol, a deployment
# setting: they must equal the server's. Each is 16 hex digits, first byte
# first. Frames use key 0 when the engine's cloud type is 0, key 1 when it is
# 1 and key 2 otherwise. The defaults are this project's own values, shared
# with the test server; override them at configure time, e.g.
#   cmake --preset release -DVLIM_VMSP_SCRAMBLE_KEY_0=0123456789abcdef
set(VLIM_VMSP_SCRAMBLE_KEY_0 "7a2f5c9e13b8d046" CACHE STRING "Scramble key of cloud type 0 (16 hex digits)")
set(VLIM_VMSP_SCRAMBLE_KEY_1 "c3e18a5f720d9b64" CACHE STRING "Scramble key of cloud type 1 (16 hex digits)")
set(VLIM_VMSP_SCRAMBLE_KEY_2 "5d90b7e24a1fc836" CACHE STRING "Scramble key of the other cloud types (16 hex digits)")

# vlim_vmsp_keys: an interface target giving VLIM_VMSP_SCRAMBLE_KEY_<n> as a
# brace-free list of byte literals (0x7a,0x2f,...).
add_library(vlim_vmsp_keys INTERFACE)
foreach(n 0 1 2)
  set(hex "${VLIM_VMSP_SCRAMBLE_KEY_${n}}")
  if(NOT hex MATCHES "^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
    message(FATAL_ERROR "VLIM_VMSP_SCRAMBLE_KEY_${n} must be 16 hex digits, got '${hex}'")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE ",$" "" bytes "${bytes}")
  target_compile_definitions(vlim_vmsp_keys INTERFACE "VLIM_VMSP_SCRAMBLE_KEY_${n}=${bytes}")
endforeach()
