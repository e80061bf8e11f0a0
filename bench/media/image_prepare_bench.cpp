// The image preparation of a sent photo (compressed copy + thumbnail) of a
// 12-megapixel JPEG, against stb's plain decode of the same file. Besides the
// time per image (CPU time of the one thread that does the work, so that a
// busy machine disturbs the ratio less), each run reports the peak resident
// memory it added.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "bench/support/ratio.h"
#include "engine/src/vmsp/message/content/image_message.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A folder with a photo-like 4000 x 3000 JPEG: smooth shading with grain, so
// that the entropy-coded data is about as dense as a camera's.
class Fixture {
 public:
  Fixture() {
    dir_ = fs::temp_directory_path() / ("vlim-bench-media-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::vector<unsigned char> px(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int grain = static_cast<int>(noise >> 27);  // 0..31
        unsigned char* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 3];
        p[0] = static_cast<unsigned char>((x * 200 / kWidth) + grain);
        p[1] = static_cast<unsigned char>((y * 200 / kHeight) + grain);
        p[2] = static_cast<unsigned char>(((x + y) * 100 / (kWidth + kHeight)) + grain);
      }
    }
    std::string jpeg;
    stbi_write_jpg_to_func(
        [](void* out, void* data, int size) {
          static_cast<std::string*>(out)->append(static_cast<const char*>(data),
                                                 static_cast<std::size_t>(size));
        },
        &jpeg, kWidth, kHeight, 3, px.data(), 92);
    photo_ = (dir_ / "photo.jpg").string();
    std::ofstream(photo_, std::ios::binary)
        .write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const std::string& photo() const { return photo_; }
  std::string file_path() const { return (dir_ / "files").string(); }
  std::uintmax_t photo_bytes() const { return fs::file_size(photo_); }

 private:
  fs::path dir_;
  std::string photo_;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Resident memory in KiB from /proc/self/status ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Starts a new peak (Linux resets VmHWM to the current RSS on "5").
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

double peak_prepare_mib = 0;
double peak_decode_mib = 0;

void report_peak(benchmark::State& state, long base_kib, double& keep) {
  keep = static_cast<double>(status_kib("VmHWM") - base_kib) / 1024.0;
  state.counters["peak_MiB"] = keep;
  state.SetItemsProcessed(state.iterations());
}

void BM_PrepareImage(benchmark::State& state) {
  const Fixture& f = fixture();
  vlim::ImageSettings settings;
  settings.file_path = f.file_path();
  const long base = reset_peak();
  for (auto _ : state) {
    vlim::ImageMessage image;
    image.local_path = f.photo();
    const auto done = vlim::prepare_image_message(image, settings);
    if (!done || !image.base64 || image.local_path == f.photo()) {
      state.SkipWithError("preparation failed");
      break;
    }
    state.PauseTiming();
    fs::remove(image.local_path);  // keeps the copy's name free
    state.ResumeTiming();
  }
  report_peak(state, base, peak_prepare_mib);
  state.counters["jpeg_MiB"] = static_cast<double>(f.photo_bytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PrepareImage)->Unit(benchmark::kMillisecond);

void BM_StbDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  const long base = reset_peak();
  for (auto _ : state) {
    int w = 0;
    int h = 0;
    int comp = 0;
    unsigned char* pixels = stbi_load(f.photo().c_str(), &w, &h, &comp, 0);
    if (!pixels) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
  report_peak(state, base, peak_decode_mib);
}
BENCHMARK(BM_StbDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = vlim::bench::run_with_ratios(
      argc, argv,
      {{"compressed copy + thumbnail of a 12-megapixel JPEG", "BM_PrepareImage", "BM_StbDecode"}});
  if (peak_decode_mib > 0) {
    std::printf(
        "peak memory of one image: BM_PrepareImage %.1f MiB vs BM_StbDecode %.1f MiB "
        "ratio %.3f\n",
        peak_prepare_mib, peak_decode_mib, peak_prepare_mib / peak_decode_mib);
  }
  return status;
}
