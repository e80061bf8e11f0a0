// A 64 MiB file PUT to an in-process server that keeps no body: through the
// MinIO back-end (file body read with pread in 4096-byte pieces on the
// libcurl thread, progress counted on the caller's executor, Content-Length),
// against the raw baseline of one libcurl PUT of the same file.

#include <fcntl.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/ratio.h"
#include "bench/upload/upload_bench_support.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/impls/minio.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vlim::bench::kUploadFileSize;
using vlim::bench::upload_file;

void BM_MinioPut(benchmark::State& state) {
  const std::string url = vlim::bench::upload_store().url("/bucket/object");
  vlim::UploadContext ctx{std::make_shared<vlim::EngineConfig>(), nullptr, nullptr};
  const auto option = vlim::UploadOption::new_(upload_file(), vlim::MediaType{4}, vlim::MimeType{3},
                                               "", "object", kUploadFileSize, 1);
  vlim::MinioImpl backend;
  backend.url = url;
  backend.authorization = "AWS4-HMAC-SHA256 Credential=x";
  backend.content_sha256 = "UNSIGNED-PAYLOAD";
  backend.date = "20240101T000000Z";
  asio::io_context io;
  for (auto _ : state) {
    int last = 0;
    auto upload =
        backend.upload_file([&last](std::uint8_t p) { last = p; },
                            vlim::HttpClient::new_(vlim::Platform::Linux, 0, 300s), ctx, option,
                            vlim::common::UniqueFd(::open(upload_file().c_str(), O_RDONLY)));
    auto done = asio::co_spawn(io, std::move(upload), asio::use_future);
    io.run();
    io.restart();
    const auto result = done.get();
    if (!result || result->status != 200 || last != 100) state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadFileSize));
}

BENCHMARK(BM_MinioPut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vlim::bench::BM_CurlPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"64 MiB file PUT", "BM_MinioPut/real_time", "vlim::bench::BM_CurlPut/real_time"}});
}
