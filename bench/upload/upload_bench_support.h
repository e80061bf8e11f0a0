#pragma once
// What the upload benchmarks share: a 64 MiB file, an in-process store that
// keeps no body (it answers a plain PUT, and the start, parts and completion
// of a multipart upload), and the raw baseline: one libcurl PUT of the file
// (CURLOPT_UPLOAD, CURLOPT_INFILESIZE_LARGE, a read callback on fread).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "engine/src/network/http/uploader/upload_trait.h"
#include "engine/src/platform/unique_function.h"
#include "tests/support/http_test_server.h"

namespace vlim::bench {

inline constexpr std::uint64_t kUploadFileSize = 64u * 1024 * 1024;

// Made once per process, removed at exit.
const std::string& upload_file();

// Answers 200 to a PUT whose body is the whole file and to every part; the
// multipart start with the upload id "u1", the completion with a Location.
test::HttpTestServer& upload_store();

void BM_CurlPut(benchmark::State& state);

using MakeUpload =
    UniqueFunction<asio::awaitable<Result<HttpAnswer>>(ProgressFn, HttpClient, common::UniqueFd)>;

// Each iteration runs one upload made by `make` from a progress callback, a
// client and the file opened anew; one that does not end with 200 and 100 %
// fails the run.
void run_uploads(benchmark::State& state, MakeUpload make);

}  // namespace vlim::bench
