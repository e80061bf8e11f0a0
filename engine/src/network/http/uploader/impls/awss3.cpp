/*
 * Uploads a file to S3 as one signed form. The token step copies the signing values from the
 * server's answer and derives the url from bucket and host; the upload step posts them together
 * with the file, and the last step asks for the download URL. The MIME value of the upload decides
 * two form fields, the content type and the disposition.
 */
#include "engine/src/network/http/uploader/impls/awss3.h"

#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"

namespace vlim {

// The results are string literals, so the returned view stays valid however long the caller keeps
// it.
std::string_view s3_content_type(MimeType mime) noexcept {
  switch (mime.value) {
    case 1: return "image/jpeg";
    case 2: return "audio/amr";
    case 3: return "application/octet-stream";
    case 4: return "video/mpeg4";
    case 5: return "text/html";
    default: return "none";
  }
}

asio::awaitable<Result<void>> AwsS3Impl::get_info_before_http_request(const UploadContext& ctx,
                                                                      const UploadOption& option) {
  return token_step(ctx.queries, single_upload_token_query(option), kAwsS3LogTarget,
                    [this, host = option.host](UploadTokenResult&& answer) -> Result<void> {
                      // A refused bucket name ends the step before any member changes; the name
                      // itself is not kept, since it is needed just for the url below.
                      if (!bucket_name_ok(answer.s3_bucket_name)) {
                        return refuse_token(kAwsS3LogTarget);
                      }
                      // These values belong to one signature and are taken from the same answer;
                      // mixing them with values of another answer would make S3 reject the form.
                      credential = std::move(answer.s3_credential);
                      algorithm = std::move(answer.s3_algorithm);
                      date = std::move(answer.s3_date);
                      policy = std::move(answer.s3_policy);
                      signature = std::move(answer.s3_signature);
                      url = handle_url_with_bucket(answer.s3_bucket_name, host);
                      return {};
                    });
}

asio::awaitable<Result<HttpAnswer>> AwsS3Impl::upload_file(ProgressFn progress, HttpClient client,
                                                           const UploadContext&,
                                                           const UploadOption& option,
                                                           common::UniqueFd file) const {
  // Passes the whole back-end, so the form is built from the members that the token step filled.
  return upload_form(*this, std::move(progress), std::move(client), option, std::move(file));
}

asio::awaitable<Result<std::string>> AwsS3Impl::get_url_after_upload(const UploadContext& ctx,
                                                                     const UploadOption& option,
                                                                     std::string_view) const {
  return ask_download_url(ctx.queries, download_url_query(option, 2), kAwsS3LogTarget);
}

MultipartForm AwsS3Impl::get_form_with_part(UploadBody file_part,
                                            const UploadOption& option) const {
  // A combined message opens in the browser; every other file downloads.
  const std::string disposition =
      option.mime_type.value == 5 ? "inline" : "attachment; filename=" + option.file_name;
  // For MIME value 4 and file name "a.mp4" the form says "attachment; filename=a.mp4" and
  // "video/mpeg4"; for value 5 it says "inline" and "text/html". The file has to stay last,
  // because S3 ignores form fields that follow it.
  return {{{"key", option.file_name},
           {"Content-Disposition", disposition},
           {"policy", policy},
           {"x-amz-credential", credential},
           {"x-amz-algorithm", algorithm},
           {"x-amz-date", date},
           {"x-amz-signature", signature},
           {"Content-Type", std::string(s3_content_type(option.mime_type))}},
          "file",
          std::move(file_part)};
}

}  // namespace vlim
