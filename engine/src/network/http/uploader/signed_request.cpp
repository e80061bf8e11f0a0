/*
 * Turns a token answer into the URL and headers of one store request; sign() has to succeed before
 * get_header() and `url` are of use.
 */
#include "engine/src/network/http/uploader/signed_request.h"

#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"

namespace vlim {

HeaderMap SignedRequest::get_header() const {
  return {{"Authorization", authorization},
          {"x-amz-content-sha256", content_sha256},
          {"x-amz-date", date}};
}

Result<void> SignedRequest::sign(UploadTokenResult&& answer, const UploadOption& option,
                                 std::string_view ending, std::string_view target) {
  if (!bucket_name_ok(answer.minio_bucket_name)) return refuse_token(target);
  std::string path = option.host;
  // Host "h", bucket "b", key "k" and ending "?uploads" make "h/b/k?uploads", which handle_url
  // then takes.
  path.append("/").append(answer.minio_bucket_name).append("/").append(option.file_name);
  path.append(ending);
  url = handle_url(path);
  authorization = std::move(answer.minio_authorization);
  content_sha256 = std::move(answer.minio_content_sha256);
  date = std::move(answer.minio_date);
  return {};
}

}  // namespace vlim
