// A 64 MiB file PUT to an in-process server that keeps no body: through the
// MinIO back-end (file body read with pread in 4096-byte pieces on the
// libcurl thread, progress counted on the caller's executor, Content-Length),
// against the raw baseline of one libcurl PUT of the same file.

#include <memory>
#include <string>

#include "bench/support/ratio.h"
#include "bench/upload/upload_bench_support.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/impls/minio.h"

namespace {

void BM_MinioPut(benchmark::State& state) {
  vlim::UploadContext ctx{std::make_shared<vlim::EngineConfig>(), nullptr, nullptr};
  const auto option =
      vlim::UploadOption::new_(vlim::bench::upload_file(), vlim::MediaType{4}, vlim::MimeType{3},
                               "", "object", vlim::bench::kUploadFileSize, 1);
  vlim::MinioImpl backend;
  backend.url = vlim::bench::upload_store().url("/bucket/object");
  backend.authorization = "AWS4-HMAC-SHA256 Credential=x";
  backend.content_sha256 = "UNSIGNED-PAYLOAD";
  backend.date = "20240101T000000Z";
  vlim::bench::run_uploads(
      state, [&](vlim::ProgressFn progress, vlim::HttpClient client, vlim::common::UniqueFd file) {
        return backend.upload_file(std::move(progress), std::move(client), ctx, option,
                                   std::move(file));
      });
}

BENCHMARK(BM_MinioPut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vlim::bench::BM_CurlPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"64 MiB file PUT", "BM_MinioPut/real_time", "vlim::bench::BM_CurlPut/real_time"}});
}
