#pragma once
// What the upload benchmarks share: a 64 MiB file, an in-process store that
// keeps no body (it answers a plain PUT, and the start, parts and completion
// of a multipart upload), and the raw baseline: one libcurl PUT of the file
// (CURLOPT_UPLOAD, CURLOPT_INFILESIZE_LARGE, a read callback on fread).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tests/support/http_test_server.h"

namespace vlim::bench {

inline constexpr std::uint64_t kUploadFileSize = 64u * 1024 * 1024;

// Made once per process, removed at exit.
const std::string& upload_file();

// Answers 200 to a PUT whose body is the whole file and to every part; the
// multipart start with the upload id "u1", the completion with a Location.
test::HttpTestServer& upload_store();

void BM_CurlPut(benchmark::State& state);

}  // namespace vlim::bench
