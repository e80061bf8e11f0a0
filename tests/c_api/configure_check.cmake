# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<dir> -DCC=<c> -DCXX=<c++>
#       [-DGXX=<g++>] -P configure_check.cmake
# A configure without a preset, as a host developer types it, gives the
# build a host ships: build type Release and no sanitizer. With g++ 12 (GXX,
# when it is that version), which miscompiles the engine, the configure
# stops and names the release preset.
function(configure dir)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${dir}" -G Ninja
    ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(configure_status "${status}" PARENT_SCOPE)
  set(configure_out "${out}${err}" PARENT_SCOPE)
endfunction()

# A folder of this run's own: two runs of the tests in one build folder
# (a developer's beside a loop of them) must not remove each other's.
string(TIMESTAMP run_id "%s%f")
set(WORK_DIR "${WORK_DIR}-${run_id}")
file(REMOVE_RECURSE "${WORK_DIR}")

configure(plain "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}")
if(NOT configure_status EQUAL 0)
  message(FATAL_ERROR "the plain configure failed:\n${configure_out}")
endif()
file(STRINGS "${WORK_DIR}/plain/CMakeCache.txt" cache
  REGEX "^(CMAKE_BUILD_TYPE|VLIM_SANITIZE):")
if(NOT cache STREQUAL "CMAKE_BUILD_TYPE:STRING=Release;VLIM_SANITIZE:STRING=")
  message(FATAL_ERROR "the plain configure chose: ${cache}")
endif()

set(gxx_version "")
if(GXX)
  execute_process(COMMAND "${GXX}" -dumpfullversion OUTPUT_VARIABLE gxx_version
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(gxx_version MATCHES "^12\\.")
  configure(gxx "-DCMAKE_CXX_COMPILER=${GXX}")
  string(REGEX REPLACE "[ \n]+" " " said "${configure_out}")
  if(configure_status EQUAL 0 OR NOT said MATCHES "miscompiles.*cmake --preset release")
    message(FATAL_ERROR "g++ 12 was not refused with the preset to use:\n${configure_out}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
