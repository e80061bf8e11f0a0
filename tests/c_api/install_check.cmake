# cmake -DBUILD_DIR=<build> -DWORK_DIR=<dir> -DSOURCE_DIR=<host project>
#       -DCC=<c compiler> -DHOST_FLAGS=<flags> -DHOST_LINK_FLAGS=<flags>
#       -P install_check.cmake
# Installs the library into a fresh prefix and builds a one-file C host
# against it twice: as a CMake project through find_package(vlim), and by
# hand with the flags pkg-config gives. Both hosts must build and run.
# HOST_FLAGS and HOST_LINK_FLAGS carry the build's sanitizer flags, which an
# instrumented library needs from the program that loads it.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(path lib/libvlim.so include/vlim.h lib/cmake/vlim/vlimConfig.cmake lib/pkgconfig/vlim.pc)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(GLOB sonames "${prefix}/lib/libvlim.so.[0-9]")
if(NOT sonames)
  message(FATAL_ERROR "no libvlim.so.<major> installed")
endif()

separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
separate_arguments(host_link_flags UNIX_COMMAND "${HOST_LINK_FLAGS}")

# 1. A CMake project.
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-host" -G Ninja
  "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DHOST_FLAGS=${HOST_FLAGS}"
  "-DHOST_LINK_FLAGS=${HOST_LINK_FLAGS}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-host")
run("${WORK_DIR}/cmake-host/host")

# 2. pkg-config, by hand.
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(pkg-config --cflags --libs vlim)
string(STRIP "${run_out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("${CC}" -std=c11 -Wall -Wextra -Werror -pedantic ${host_flags}
  "${SOURCE_DIR}/host.c" ${pc_flags} ${host_link_flags} "-Wl,-rpath,${prefix}/lib"
  -o "${WORK_DIR}/pc-host")
run("${WORK_DIR}/pc-host")
message(STATUS "installed library used through CMake and pkg-config")
