#pragma once
// Amazon S3 browser-based form upload (POST object) to the bucket's host.

#include <string>
#include <string_view>

#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

inline constexpr std::string_view kAwsS3LogTarget = "vlim::network::http::uploader::impls::awss3";

struct AwsS3Impl {
  std::string credential;  // form field "x-amz-credential"
  std::string algorithm;   // "x-amz-algorithm"
  std::string date;        // "x-amz-date"
  std::string policy;      // "policy"
  std::string signature;   // "x-amz-signature"
  std::string url;         // the bucket's host: the POST target

  asio::awaitable<Result<void>> get_info_before_http_request(const UploadContext& ctx,
                                                             const UploadOption& option);
  asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress, HttpClient client,
                                                  const UploadContext& ctx,
                                                  const UploadOption& option,
                                                  common::UniqueFd file) const;
  asio::awaitable<Result<std::string>> get_url_after_upload(const UploadContext& ctx,
                                                            const UploadOption& option,
                                                            std::string_view answer) const;
  // "key", "Content-Disposition", "policy", "x-amz-credential",
  // "x-amz-algorithm", "x-amz-date", "x-amz-signature", "Content-Type", then
  // the file part.
  [[nodiscard]] MultipartForm get_form_with_part(UploadBody file_part,
                                                 const UploadOption& option) const;
};

static_assert(UploaderBaseTrait<AwsS3Impl>);

// The form's "Content-Type" of a MimeType value; "none" for 0 and values
// outside the table.
[[nodiscard]] std::string_view s3_content_type(MimeType mime) noexcept;

}  // namespace vlim
