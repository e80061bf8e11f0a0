#pragma once
// Qiniu form upload: one multipart/form-data POST to the store host carrying
// the upload token and the object key, then the file.

#include <string>
#include <string_view>

#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

inline constexpr std::string_view kQiniuLogTarget = "vlim::network::http::uploader::impls::qiniu";

struct QiNiuImpl {
  std::string token;  // form field "token"
  std::string url;    // the POST target

  asio::awaitable<Result<void>> get_info_before_http_request(const UploadContext& ctx,
                                                             const UploadOption& option);
  asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress, HttpClient client,
                                                  const UploadContext& ctx,
                                                  const UploadOption& option,
                                                  common::UniqueFd file) const;
  asio::awaitable<Result<std::string>> get_url_after_upload(const UploadContext& ctx,
                                                            const UploadOption& option,
                                                            std::string_view answer) const;
  // "token", "key", then the file part as "file".
  [[nodiscard]] MultipartForm get_form_with_part(UploadBody file_part,
                                                 const UploadOption& option) const;
};

static_assert(UploaderBaseTrait<QiNiuImpl>);

}  // namespace vlim
