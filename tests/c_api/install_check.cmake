# cmake -DBUILD_DIR=<build> -DWORK_DIR=<dir> -DSOURCE_DIR=<host project>
#       -DCC=<c compiler> [-DREADME=<README.md> -DPEERS=<peer_servers>
#       -DRUN_WITH_PEERS=<run_with_peers>] -P install_check.cmake
# Installs the library into a fresh prefix and builds a one-file C11 host
# against it twice, as a host developer would, with no flags of the host's
# own: as a CMake project through find_package(vlim), and with the flags
# pkg-config gives. Both hosts must build and run against the installed
# copy. With README, the README's first host is built and run as well: its
# program and the commands that build it and run it beside the peer servers
# are taken from the README's text and run as they stand there; then, with
# its developer log on, twice against newly started servers, whose second
# run shows the README's records of such a run. The prefix
# (the asan library is large) is removed when every host passed.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

# The text of the first block of `text` fenced as ```<lang> that holds
# `needle`, with its last newline.
function(fenced_block out text lang needle)
  set(opening "```${lang}\n")
  string(LENGTH "${opening}" opening_length)
  set(rest "${text}")
  while(TRUE)
    string(FIND "${rest}" "${opening}" start)
    if(start EQUAL -1)
      message(FATAL_ERROR "${README}: no ```${lang} block holds '${needle}'")
    endif()
    math(EXPR start "${start} + ${opening_length}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "\n```" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${README}: a ```${lang} block is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} block)
    string(FIND "${block}" "${needle}" found)
    if(NOT found EQUAL -1)
      set(${out} "${block}\n" PARENT_SCOPE)
      return()
    endif()
    string(SUBSTRING "${rest}" ${end} -1 rest)
  endwhile()
endfunction()

# The host runs with the installed library's folder on the loader's path, as
# after installing into a system prefix; the build tree's copy is on no path.
function(run_host program libdir)
  run("${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" ldd "${program}")
  if(NOT run_out MATCHES "libvlim\\.so\\.[0-9]+ => ${libdir}/libvlim\\.so")
    message(FATAL_ERROR "${program} does not load the installed library:\n${run_out}")
  endif()
  run("${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}" "${program}")
endfunction()

# A folder of this run's own: two runs of the tests in one build folder
# (a developer's beside a loop of them) must not remove each other's.
string(TIMESTAMP run_id "%s%f")
set(WORK_DIR "${WORK_DIR}-${run_id}")
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

file(GLOB_RECURSE configs "${prefix}/*/vlimConfig.cmake")
file(GLOB_RECURSE pc_files "${prefix}/*/vlim.pc")
file(GLOB_RECURSE libraries "${prefix}/*/libvlim.so")
if(NOT EXISTS "${prefix}/include/vlim.h" OR NOT configs OR NOT pc_files OR NOT libraries)
  message(FATAL_ERROR "the install misses the header, the library or a package file")
endif()
get_filename_component(libdir "${libraries}" DIRECTORY)
file(GLOB sonames "${libdir}/libvlim.so.[0-9]")
if(NOT sonames)
  message(FATAL_ERROR "no libvlim.so.<major> installed")
endif()

# 1. A CMake project.
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-host" -G Ninja
  "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_PREFIX_PATH=${prefix}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-host")
run_host("${WORK_DIR}/cmake-host/host" "${libdir}")

# 2. pkg-config: what it prints is all the compiler is given.
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
run(pkg-config --cflags --libs vlim)
string(STRIP "${run_out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("${CC}" -std=c11 -Wall -Wextra -Werror -pedantic "${SOURCE_DIR}/host.c" ${pc_flags}
  -o "${WORK_DIR}/pc-host")
run_host("${WORK_DIR}/pc-host" "${libdir}")

# 3. The README's first host: the program and the commands as printed there,
#    run in a folder of the host's own with `prefix` naming the install and
#    `vlim` a checkout whose build made the peer servers.
if(README)
  file(READ "${README}" readme)
  fenced_block(host_c "${readme}" c "/* host.c:")
  fenced_block(commands "${readme}" sh "run_with_peers")
  set(checkout "${WORK_DIR}/checkout")
  file(MAKE_DIRECTORY "${checkout}/tests/c_api" "${checkout}/build/asan/tests/support")
  file(CREATE_LINK "${RUN_WITH_PEERS}" "${checkout}/tests/c_api/run_with_peers" SYMBOLIC)
  file(CREATE_LINK "${PEERS}" "${checkout}/build/asan/tests/support/peer_servers" SYMBOLIC)
  set(host_dir "${WORK_DIR}/readme-host")
  file(WRITE "${host_dir}/host.c" "${host_c}")
  # Warning-free as C11 with the strictest flags a host may use.
  run("${CC}" -std=c11 -Wall -Wextra -Werror -pedantic "${host_dir}/host.c" ${pc_flags}
    -o "${WORK_DIR}/strict-host")
  set(ENV{prefix} "${prefix}")
  set(ENV{vlim} "${checkout}")
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND bash -euo pipefail -c "${commands}" WORKING_DIRECTORY "${host_dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the README's host failed (${status}):\n${commands}\n${out}\n${err}")
  endif()
  foreach(line "connect: 0 demo-user" "received: demo-peer VL:TxtMsg" "disconnect: 0")
    string(FIND "${out}" "${line}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "the README's host did not print '${line}':\n${out}\n${err}")
    endif()
  endforeach()
  # Its files go where it named them, nothing into the folder it ran in.
  file(GLOB made RELATIVE "${host_dir}" "${host_dir}/*")
  list(SORT made)
  if(NOT made STREQUAL "host;host-data;host.c" OR NOT IS_DIRECTORY "${host_dir}/host-data/Velaro")
    message(FATAL_ERROR "the README's host left in its folder: ${made}")
  endif()
  # It asks for its store encrypted: the user's store is "storage.db", with
  # no plain SQLite header, and there is no plain "storage" beside it.
  file(GLOB stores "${host_dir}/host-data/Velaro/*/demo-user/storage*")
  if(NOT stores MATCHES "^[^;]*/demo-user/storage\\.db$")
    message(FATAL_ERROR "the README's host left as its user's store: '${stores}'")
  endif()
  file(READ "${stores}" header LIMIT 16 HEX)
  # "SQLite format 3" and its NUL.
  if(header STREQUAL "53514c69746520666f726d6174203300")
    message(FATAL_ERROR "the README's host left a plain store: ${stores}")
  endif()
  # Run by hand, the servers serve any number of runs of it: here two, one
  # after the other in the same folder, against one start of the servers.
  set(twice "${WORK_DIR}/host-twice")
  file(WRITE "${twice}" "#!/bin/sh\n./host \"$@\" && ./host \"$@\"\n")
  file(CHMOD "${twice}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}"
    bash "${RUN_WITH_PEERS}" "${PEERS}" "${twice}" WORKING_DIRECTORY "${host_dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "two runs of the README's host against one start of the servers "
      "failed (${status}):\n${out}\n${err}")
  endif()
  foreach(line "connect: 0 demo-user" "received: demo-peer VL:TxtMsg" "disconnect: 0")
    string(REGEX MATCHALL "${line}" seen "${out}")
    list(LENGTH seen times)
    if(NOT times EQUAL 2)
      message(FATAL_ERROR "two runs of the README's host printed '${line}' ${times} times:\n"
        "${out}\n${err}")
    endif()
  endforeach()
  # With its developer log switched on as the README says, run twice in one
  # folder, each time beside newly started servers: the second run's
  # records are the README's.
  set(main_line "int main(int argc, char** argv) {\n")
  string(REPLACE "${main_line}" "${main_line}  vlim_dev_log_init(NULL);\n" logging_c "${host_c}")
  if(logging_c STREQUAL host_c)
    message(FATAL_ERROR "the README's host has no '${main_line}'")
  endif()
  set(logging_dir "${WORK_DIR}/logging-host")
  file(WRITE "${logging_dir}/host.c" "${logging_c}")
  run("${CC}" -std=c11 -Wall -Wextra -Werror -pedantic "${logging_dir}/host.c" ${pc_flags}
    -o "${logging_dir}/host")
  get_filename_component(c_api_dir "${RUN_WITH_PEERS}" DIRECTORY)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${libdir}"
    bash "${c_api_dir}/readme_second_run" "${README}" "${RUN_WITH_PEERS}" "${PEERS}"
    "${logging_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the README's host run a second time against new servers (${status}):\n"
      "${out}\n${err}")
  endif()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed library used through CMake and pkg-config")
