#pragma once
// Alibaba Cloud OSS form upload (POST object) to the bucket's host.

#include <string>
#include <string_view>

#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

inline constexpr std::string_view kAliyunLogTarget = "vlim::network::http::uploader::impls::aliyun";

struct ALiYunImpl {
  std::string access_key_id;  // form field "OSSAccessKeyId"
  std::string signature;      // "Signature"
  std::string policy;         // "policy"
  std::string url;            // the bucket's host: the POST target

  asio::awaitable<Result<void>> get_info_before_http_request(const UploadContext& ctx,
                                                             const UploadOption& option);
  asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress, HttpClient client,
                                                  const UploadContext& ctx,
                                                  const UploadOption& option,
                                                  common::UniqueFd file) const;
  asio::awaitable<Result<std::string>> get_url_after_upload(const UploadContext& ctx,
                                                            const UploadOption& option,
                                                            std::string_view answer) const;
  // "OSSAccessKeyId", "key", "policy", "Signature", then the file part.
  [[nodiscard]] MultipartForm get_form_with_part(UploadBody file_part,
                                                 const UploadOption& option) const;
};

static_assert(UploaderBaseTrait<ALiYunImpl>);

}  // namespace vlim
