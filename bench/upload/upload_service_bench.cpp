// A 64 MiB file through the upload service as "minio" picks it: the
// multipart upload (7 parts of 10 MiB, at most 4 in flight, each signed by a
// server query that the stand-in answers at once) to an in-process store
// that keeps no body, against the raw baseline of one libcurl PUT of the
// same file.

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/ratio.h"
#include "bench/upload/upload_bench_support.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/file_service.h"
#include "logger/src/log/logger.h"
#include "tests/support/scripted_upload_queries.h"

namespace {

namespace asio = boost::asio;
using vlim::bench::kUploadFileSize;

void BM_ServiceMultipart(benchmark::State& state) {
  vlim::UploadContext ctx{std::make_shared<vlim::EngineConfig>(),
                          std::make_shared<vlim::logging::Logger>("bench", nullptr),
                          std::make_shared<vlim::test::ScriptedUploadQueries>()};
  const auto option =
      vlim::UploadOption::new_(vlim::bench::upload_file(), vlim::MediaType{4}, vlim::MimeType{3},
                               vlim::bench::upload_store().url(""), "object", kUploadFileSize, 1);
  auto service = vlim::FileService::new_("minio", kUploadFileSize);
  if (!service || service->backend().index() != 4) {
    state.SkipWithError("minio did not pick the multipart upload");
    return;
  }
  asio::io_context io;
  auto token =
      asio::co_spawn(io, service->get_info_before_http_request(ctx, option), asio::use_future);
  io.run();
  if (!token.get()) {
    state.SkipWithError("the token step failed");
    return;
  }
  vlim::bench::run_uploads(
      state, [&](vlim::ProgressFn progress, vlim::HttpClient client, vlim::common::UniqueFd file) {
        return service->upload_file(std::move(progress), std::move(client), ctx, option,
                                    std::move(file));
      });
}

BENCHMARK(BM_ServiceMultipart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vlim::bench::BM_CurlPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"64 MiB file through the upload service (multipart)", "BM_ServiceMultipart/real_time",
        "vlim::bench::BM_CurlPut/real_time"}});
}
