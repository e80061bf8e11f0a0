# The compiler cache. The presets name ccache as the compilers' launcher; a
# compile that uses a precompiled header (nearly all of ours) is cached only
# with the sloppiness pch_defines,time_macros, which a build started without
# the scripts would not set. So a launcher that is ccache runs through
# cmake/ccache_launcher, which sets it (unless the environment names one):
# `cmake --preset release && cmake --build --preset release` is then cached
# as the scripts' builds are.
foreach(lang C CXX)
  set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
  list(LENGTH launcher words)
  get_filename_component(name "${launcher}" NAME)
  if(words EQUAL 1 AND name STREQUAL "ccache")
    if(NOT IS_ABSOLUTE "${launcher}")
      find_program(VLIM_CCACHE_PROGRAM ccache)
      set(launcher "${VLIM_CCACHE_PROGRAM}")
    endif()
    if(launcher)
      set(CMAKE_${lang}_COMPILER_LAUNCHER sh "${CMAKE_SOURCE_DIR}/cmake/ccache_launcher"
        "${CMAKE_SOURCE_DIR}" "${launcher}")
    endif()
  endif()
endforeach()
