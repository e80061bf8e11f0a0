/*
 * Uploads a file to Qiniu as one form that carries the upload token. The token step stores the
 * token and the url, the upload step posts token, key and file, and the last step asks for the
 * download URL. Without a successful token step both members of a new object are empty, so the
 * upload must wait for it.
 */
#include "engine/src/network/http/uploader/impls/qiniu.h"

#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"

namespace vlim {

asio::awaitable<Result<void>> QiNiuImpl::get_info_before_http_request(const UploadContext& ctx,
                                                                      const UploadOption& option) {
  return token_step(ctx.queries, single_upload_token_query(option), kQiniuLogTarget,
                    [this, host = option.host](UploadTokenResult&& answer) -> Result<void> {
                      // No bucket name is checked, unlike in the OSS and S3 back-ends, because
                      // none is used: the url is made from the host alone.
                      token = std::move(answer.token);
                      url = handle_url(host);
                      return {};
                    });
}

asio::awaitable<Result<HttpAnswer>> QiNiuImpl::upload_file(ProgressFn progress, HttpClient client,
                                                           const UploadContext&,
                                                           const UploadOption& option,
                                                           common::UniqueFd file) const {
  // Hands over the back-end itself, whose token and url must be set by now, and gives up the
  // descriptor.
  return upload_form(*this, std::move(progress), std::move(client), option, std::move(file));
}

asio::awaitable<Result<std::string>> QiNiuImpl::get_url_after_upload(const UploadContext& ctx,
                                                                     const UploadOption& option,
                                                                     std::string_view) const {
  return ask_download_url(ctx.queries, download_url_query(option, 0), kQiniuLogTarget);
}

MultipartForm QiNiuImpl::get_form_with_part(UploadBody file_part,
                                            const UploadOption& option) const {
  // The token is copied, not moved, as this method is const and the back-end keeps it; the file
  // part is moved into the form.
  return {{{"token", token}, {"key", option.file_name}}, "file", std::move(file_part)};
}

}  // namespace vlim
