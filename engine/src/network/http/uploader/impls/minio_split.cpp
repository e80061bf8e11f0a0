/*
 * Starts a MinIO multipart upload and leaves the parts and the completion to multipart_upload. The
 * token step gets a signature for the start request alone; the upload step packs that request's
 * url and headers into a plan together with the extension text, which the later signing queries
 * need as well. The last step asks for the download URL with the same extension text.
 */
#include "engine/src/network/http/uploader/impls/minio_split.h"

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"

namespace vlim {

std::string get_ext(const UploadContext& ctx, std::string_view host) {
  return minio_extension(ctx.config->cloud_type, host, ctx.config->network_env);
}

asio::awaitable<Result<void>> MinioSplitImpl::get_info_before_http_request(
    const UploadContext& ctx, const UploadOption& option) {
  UploadTokenQuery query = single_upload_token_query(option, get_ext(ctx, option.host));
  // The signature covers method and query string, so these two values must match the request that
  // starts the upload, including the "?uploads" given to sign below.
  query.http_method = "POST";
  query.query_info = "uploads";
  return token_step(ctx.queries, std::move(query), kMinioSplitLogTarget,
                    [this, option](UploadTokenResult&& answer) {
                      return sign(std::move(answer), option, "?uploads", kMinioSplitLogTarget);
                    });
}

asio::awaitable<Result<HttpAnswer>> MinioSplitImpl::upload_file(ProgressFn progress,
                                                                HttpClient client,
                                                                const UploadContext& ctx,
                                                                const UploadOption& option,
                                                                common::UniqueFd) const {
  // Read after the token step, since url and headers come from it. The descriptor parameter is
  // unnamed and unused; multipart_upload receives `option` instead.
  MultipartPlan plan{kMinioSplitLogTarget, true, url, get_header(), get_ext(ctx, option.host)};
  return multipart_upload(std::move(plan), std::move(progress), std::move(client), ctx, option);
}

asio::awaitable<Result<std::string>> MinioSplitImpl::get_url_after_upload(
    const UploadContext& ctx, const UploadOption& option, std::string_view) const {
  return ask_download_url(ctx.queries, download_url_query(option, 4, get_ext(ctx, option.host)),
                          kMinioSplitLogTarget);
}

}  // namespace vlim
