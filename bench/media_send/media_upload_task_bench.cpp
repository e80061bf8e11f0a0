// A 64 MiB media message uploaded by the send's upload task to s3rver as
// "minio" (the multipart upload), its token and URL queries asked over the
// engine's link and answered by the strict test server, against the same
// upload service driven with the scripted queries that answer at once. The
// ratio shows what the query path over the link adds.

#include <memory>
#include <string>

#include "bench/support/ratio.h"
#include "bench/upload/upload_bench_support.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/file_service.h"
#include "logger/src/log/logger.h"
#include "tests/media_send/upload_fixture.h"
#include "tests/upload/backend_fixture.h"

namespace {

using vlim::bench::kUploadFileSize;
using namespace std::chrono_literals;

// Made by main before the benchmarks run and ended before s3rver.
std::unique_ptr<vlim::test::UploadEngine>& engine_slot() {
  static std::unique_ptr<vlim::test::UploadEngine> made;
  return made;
}

void make_engine() {
  auto e = std::make_unique<vlim::test::UploadEngine>();
  e->fx.server.keep_frames(false);
  e->fx.logs->keep(false);
  e->fx.server.on_query("qnTkn",
                        [](const vlim::test::ReceivedFrame&) { return vlim::test::store_token(); });
  e->fx.server.on_query("minioUrl", vlim::test::url_answer("https://cdn.example/bench"));
  e->set_stores({{"minio", vlim::test::s3rver().host(), 1}});
  engine_slot() = std::move(e);
}

vlim::test::UploadEngine& engine() {
  return *engine_slot();
}

void BM_MediaUploadTask(benchmark::State& state) {
  auto& e = engine();
  for (auto _ : state) {
    auto message = vlim::test::file_message(vlim::bench::upload_file(), "bench.bin");
    vlim::test::ProgressSeen seen;
    const auto done = vlim::test::run_upload(e.fx.runtime, e.fx.engine, message, seen.callback());
    if (!done || seen.values().back() != 100) {
      state.SkipWithError("the upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadFileSize));
}

void BM_ServiceScriptedQueries(benchmark::State& state) {
  vlim::UploadContext ctx{std::make_shared<vlim::EngineConfig>(),
                          std::make_shared<vlim::logging::Logger>("bench", nullptr),
                          std::make_shared<vlim::test::ScriptedUploadQueries>()};
  const auto option = vlim::UploadOption::new_(vlim::bench::upload_file(), vlim::MediaType{4},
                                               vlim::MimeType{3}, vlim::test::s3rver().host(),
                                               "QmVuY2g=bench.bin", kUploadFileSize, 1);
  vlim::testing::Runtime rt{4};
  for (auto _ : state) {
    auto service = vlim::FileService::new_("minio", kUploadFileSize);
    const auto url = vlim::testing::run_step(
        rt,
        vlim::testing::service_upload(*service, ctx, option, vlim::testing::ProgressLog{}, 300s));
    if (!url) {
      state.SkipWithError("the upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadFileSize));
}

BENCHMARK(BM_MediaUploadTask)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServiceScriptedQueries)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  vlim::test::start_s3rver();
  make_engine();
  // s3rver answers its first uploads slowly: one of each before measuring.
  {
    auto message = vlim::test::file_message(vlim::bench::upload_file(), "warm.bin");
    vlim::test::ProgressSeen seen;
    (void)vlim::test::run_upload(engine().fx.runtime, engine().fx.engine, message, seen.callback());
  }
  const int status =
      vlim::bench::run_with_ratios(argc, argv,
                                   {{"64 MiB media message to s3rver, queries over the link",
                                     "BM_MediaUploadTask/iterations:3/real_time",
                                     "BM_ServiceScriptedQueries/iterations:3/real_time"}});
  engine_slot().reset();
  vlim::test::stop_s3rver();
  return status;
}
