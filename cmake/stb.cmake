# stb's image decoder, encoder and resampler (Debian libstb-dev headers),
# compiled once into a static library. Third-party code: no warnings; it stays
# under the sanitizers, since it reads outside input, except for one check:
# its PNG reader copies zero bytes from a null buffer (an empty first IDAT
# chunk), which does nothing but would stop every sanitized run.
find_path(VLIM_STB_INCLUDE stb_image.h PATH_SUFFIXES stb REQUIRED)
add_library(vlim_stb STATIC "${CMAKE_SOURCE_DIR}/engine/stb/stb_impl.cpp")
target_include_directories(vlim_stb SYSTEM PUBLIC "${VLIM_STB_INCLUDE}")
vlim_code_flags(vlim_stb common)
target_compile_options(vlim_stb PRIVATE -w -O2)
if(VLIM_SANITIZE STREQUAL "address")
  target_compile_options(vlim_stb PRIVATE -fno-sanitize=nonnull-attribute)
endif()
