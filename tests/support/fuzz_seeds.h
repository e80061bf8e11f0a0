#pragma once
// What the seed programs of the fuzz targets share. Each one is called as
//   <target>_seeds <corpus folder>
// (scripts/fuzz runs it before its target) and writes its seeds, inputs of
// its own target's form, into that folder, one file each, replacing files of
// the same names, so that fuzzing starts from inputs that reach past the
// first checks.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

namespace vlim::test {

struct FuzzSeed {
  std::string name;   // the file's name in the corpus
  std::string bytes;  // the input
};

// The seed program's main: 0 once every seed is written, 2 for a call
// without exactly one folder, 1 when a file cannot be written.
inline int write_fuzz_seeds(int argc, char** argv, std::span<const FuzzSeed> seeds) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argc > 0 ? argv[0] : "seeds");
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  for (const auto& seed : seeds) {
    std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], (folder / seed.name).c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace vlim::test
