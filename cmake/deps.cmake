find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_library(PUGIXML_LIB pugixml REQUIRED)

# Boost.Stacktrace through gcc's libbacktrace gives file:line without spawning
# addr2line; fall back to the basic backend when it is not there. clang builds
# use the same library (a plain C one), with its header from gcc's folder.
# common/stack_capture.cpp, the one reader of stacks, keeps one backtrace
# state for the process (its own definition, in common/CMakeLists.txt).
add_library(vlim_stacktrace INTERFACE)
find_library(VLIM_LIBBACKTRACE backtrace
  PATHS /usr/lib/gcc/x86_64-linux-gnu/12 /usr/lib/gcc/aarch64-linux-gnu/12 NO_DEFAULT_PATH)
if(VLIM_LIBBACKTRACE)
  get_filename_component(vlim_backtrace_dir "${VLIM_LIBBACKTRACE}" DIRECTORY)
endif()
if(VLIM_LIBBACKTRACE AND EXISTS "${vlim_backtrace_dir}/include/backtrace.h")
  target_compile_definitions(vlim_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Only the header itself: the folder also holds gcc's own intrinsics.
    set(vlim_backtrace_inc "${CMAKE_BINARY_DIR}/backtrace-include")
    file(COPY "${vlim_backtrace_dir}/include/backtrace.h" DESTINATION "${vlim_backtrace_inc}")
    target_include_directories(vlim_stacktrace SYSTEM INTERFACE "${vlim_backtrace_inc}")
  endif()
  target_link_libraries(vlim_stacktrace INTERFACE ${VLIM_LIBBACKTRACE} ${CMAKE_DL_LIBS})
else()
  target_link_libraries(vlim_stacktrace INTERFACE ${CMAKE_DL_LIBS})
endif()
