#pragma once
// MinIO multipart upload: start ("?uploads"), parts of 10 MiB
// ("?partNumber=n&uploadId=id") and completion ("?uploadId=id"), each signed
// by the messaging server just before it is sent. The upload service picks it
// for files above one part.

#include <string>
#include <string_view>

#include "engine/src/network/http/uploader/multipart_upload.h"
#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

inline constexpr std::string_view kMinioSplitLogTarget =
    "vlim::network::http::uploader::impls::minio_split";

// The signed request that starts the upload.
struct MinioSplitImpl : SignedRequest {
  asio::awaitable<Result<void>> get_info_before_http_request(const UploadContext& ctx,
                                                             const UploadOption& option);
  asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress, HttpClient client,
                                                  const UploadContext& ctx,
                                                  const UploadOption& option,
                                                  common::UniqueFd file) const;
  asio::awaitable<Result<std::string>> get_url_after_upload(const UploadContext& ctx,
                                                            const UploadOption& option,
                                                            std::string_view answer) const;
};

static_assert(UploaderBaseTrait<MinioSplitImpl>);

using MinioSplitPartImpl = SplitPartRequest;
using MinioSplitCompleteImpl = SplitCompleteRequest;

// The extension text of MinIO token and download-URL queries: none on the
// public cloud (cloud type 0), else {"env":<network env>,"uploadDomain":<host>}
// with "env" only when the engine has one.
[[nodiscard]] std::string get_ext(const UploadContext& ctx, std::string_view host);

}  // namespace vlim
