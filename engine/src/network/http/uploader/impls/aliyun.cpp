/*
 * Uploads a file to OSS as one signed form. The token step fills the credentials and the url from
 * the server's answer, the upload step sends a form made of those fields, and the last step asks
 * for the download URL. In a new object the fields are empty until the token step succeeds, so it
 * has to come first.
 */
#include "engine/src/network/http/uploader/impls/aliyun.h"

#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"

namespace vlim {

asio::awaitable<Result<void>> ALiYunImpl::get_info_before_http_request(const UploadContext& ctx,
                                                                       const UploadOption& option) {
  return token_step(ctx.queries, single_upload_token_query(option), kAliyunLogTarget,
                    [this, host = option.host](UploadTokenResult&& answer) -> Result<void> {
                      // Checked before the first field is written, so a refused bucket name leaves
                      // the object as it was.
                      if (!bucket_name_ok(answer.oss_bucket_name)) {
                        return refuse_token(kAliyunLogTarget);
                      }
                      access_key_id = std::move(answer.oss_token);
                      signature = std::move(answer.oss_signature);
                      policy = std::move(answer.oss_policy);
                      // `host` is the lambda's own copy, so building the url does not depend on
                      // `option` when the answer arrives.
                      url = handle_url_with_bucket(answer.oss_bucket_name, host);
                      return {};
                    });
}

asio::awaitable<Result<HttpAnswer>> ALiYunImpl::upload_file(ProgressFn progress, HttpClient client,
                                                            const UploadContext&,
                                                            const UploadOption& option,
                                                            common::UniqueFd file) const {
  return upload_form(*this, std::move(progress), std::move(client), option, std::move(file));
}

asio::awaitable<Result<std::string>> ALiYunImpl::get_url_after_upload(const UploadContext& ctx,
                                                                      const UploadOption& option,
                                                                      std::string_view) const {
  // The store's reply to the upload is ignored; the URL comes from a separate query over the same
  // link as the token.
  return ask_download_url(ctx.queries, download_url_query(option, 1), kAliyunLogTarget);
}

MultipartForm ALiYunImpl::get_form_with_part(UploadBody file_part,
                                             const UploadOption& option) const {
  // The object key is option.file_name unchanged. The file comes last because OSS expects it as
  // the final form field.
  return {{{"OSSAccessKeyId", access_key_id},
           {"key", option.file_name},
           {"policy", policy},
           {"Signature", signature}},
          "file",
          std::move(file_part)};
}

}  // namespace vlim
