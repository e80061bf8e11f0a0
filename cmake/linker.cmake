# LLVM's linker when the compiler can use it: a sanitized test executable
# carries the whole engine with its line tables, and lld links one in about
# two fifths of the time GNU ld takes. scripts/setup installs it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VLIM_HAVE_LLD)
if(VLIM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
