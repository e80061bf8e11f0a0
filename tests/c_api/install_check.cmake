# cmake -DBUILD_DIR=<build> -DWORK_DIR=<dir> -DSOURCE_DIR=<host project>
#       -DCC=<c compiler> -P install_check.cmake
# Installs the library into a fresh prefix and builds a one-file C11 host
# against it twice, as a host developer would, with no flags of the host's
# own: as a CMake project through find_package(vlim), and with the flags
# pkg-config gives. Both hosts must build and run against the installed
# copy. The prefix (the asan library is large) is removed when they did.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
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

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed library used through CMake and pkg-config")
