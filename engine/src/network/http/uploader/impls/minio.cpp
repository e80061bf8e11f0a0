/*
 * Uploads a whole file to MinIO with one signed PUT. The token step passes the server's answer to
 * sign, the upload step sends the body with the signing headers plus a disposition, and the last
 * step asks for the download URL. The url and headers are read when upload_file is called, so the
 * token step must have succeeded by then.
 */
#include "engine/src/network/http/uploader/impls/minio.h"

#include "engine/src/network/http/uploader/impls/minio_split.h"
#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"

namespace vlim {

asio::awaitable<Result<void>> MinioImpl::get_info_before_http_request(const UploadContext& ctx,
                                                                      const UploadOption& option) {
  // The extension text goes into the query before it is sent, because the server computes the
  // signature from what the query tells it.
  return token_step(ctx.queries, single_upload_token_query(option, get_ext(ctx, option.host)),
                    kMinioLogTarget, [this, option](UploadTokenResult&& answer) {
                      return sign(std::move(answer), option, "", kMinioLogTarget);
                    });
}

asio::awaitable<Result<HttpAnswer>> MinioImpl::upload_file(ProgressFn progress, HttpClient client,
                                                           const UploadContext&,
                                                           const UploadOption& option,
                                                           common::UniqueFd file) const {
  return send_put(std::move(client), url, get_header(option),
                  get_upload_body_with_progress(std::move(progress), std::move(file)));
}

asio::awaitable<Result<std::string>> MinioImpl::get_url_after_upload(const UploadContext& ctx,
                                                                     const UploadOption& option,
                                                                     std::string_view) const {
  // The extension is built from the handled host URL here, not with get_ext as in the token query,
  // so a change to one does not reach the other.
  return ask_download_url(
      ctx.queries, download_url_query(option, 4, uploaded_url_extension(handle_url(option.host))),
      kMinioLogTarget);
}

HeaderMap MinioImpl::get_header(const UploadOption& option) const {
  // The base class must be named: the get_header of this class hides the inherited one, which
  // takes no argument.
  HeaderMap headers = SignedRequest::get_header();
  // The choice runs opposite to the S3 form's: MIME value 5 gives "attachment" here and "inline"
  // there.
  headers["Content-Disposition"] =
      option.mime_type.value == 5 ? "attachment;filename=" + option.file_name : "inline";
  return headers;
}

}  // namespace vlim
