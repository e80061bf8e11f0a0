# The sender id of the service's system account, a deployment setting: the
# engine obeys log-upload commands only from this sender, in a System
# conversation. Exactly 15 characters, or empty (the default), which makes the
# engine ignore every log command. Set it at configure time, e.g.
#   cmake --preset release -DVLIM_SYSTEM_ACCOUNT_ID=<the 15-character id>
# Also runs as a script (cmake -DVLIM_SYSTEM_ACCOUNT_ID=... -P this file),
# which only checks the value.
set(VLIM_SYSTEM_ACCOUNT_ID "" CACHE STRING "Sender id of the system account (15 characters, or empty)")

string(LENGTH "${VLIM_SYSTEM_ACCOUNT_ID}" vlim_system_account_length)
if(NOT vlim_system_account_length EQUAL 0 AND NOT vlim_system_account_length EQUAL 15)
  message(FATAL_ERROR
    "VLIM_SYSTEM_ACCOUNT_ID must be 15 characters or empty, got ${vlim_system_account_length}")
endif()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # vlim_system_account: an interface target giving VLIM_SYSTEM_ACCOUNT_ID_BYTES
  # as byte literals, each followed by a comma (0x61,0x62,...,), or nothing.
  # Bytes, so that no character of the id can break the literal.
  string(HEX "${VLIM_SYSTEM_ACCOUNT_ID}" vlim_system_account_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," vlim_system_account_bytes
         "${vlim_system_account_hex}")
  add_library(vlim_system_account INTERFACE)
  target_compile_definitions(vlim_system_account INTERFACE
    "VLIM_SYSTEM_ACCOUNT_ID_BYTES=${vlim_system_account_bytes}")
endif()
