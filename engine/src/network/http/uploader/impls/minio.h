#pragma once
// MinIO signed upload: the file in one PUT to host/bucket/key with the
// signing headers that the messaging server computed for it.

#include <string>
#include <string_view>

#include "engine/src/network/http/uploader/signed_request.h"
#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

inline constexpr std::string_view kMinioLogTarget = "vlim::network::http::uploader::impls::minio";

struct MinioImpl : SignedRequest {
  asio::awaitable<Result<void>> get_info_before_http_request(const UploadContext& ctx,
                                                             const UploadOption& option);
  asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress, HttpClient client,
                                                  const UploadContext& ctx,
                                                  const UploadOption& option,
                                                  common::UniqueFd file) const;
  asio::awaitable<Result<std::string>> get_url_after_upload(const UploadContext& ctx,
                                                            const UploadOption& option,
                                                            std::string_view answer) const;
  // The three signing headers and "Content-Disposition": "attachment;filename="
  // + the object key for a combined message (MimeType 5), else "inline".
  [[nodiscard]] HeaderMap get_header(const UploadOption& option) const;
};

static_assert(UploaderBaseTrait<MinioImpl>);

}  // namespace vlim
