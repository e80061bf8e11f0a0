#pragma once
// Qiniu multipart upload: started by a POST to /buckets/<bucket>/objects/<key>/uploads
// authorised with the upload token, then the parts and the completion signed
// by the messaging server in the S3 form.

#include <string>
#include <string_view>

#include "engine/src/network/http/uploader/multipart_upload.h"
#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

inline constexpr std::string_view kQiniuSplitLogTarget =
    "vlim::network::http::uploader::impls::qiniu_split";

struct QiNiuSplitImpl {
  std::string url;     // handle_url of the store host
  std::string token;   // the upload token: the start's Authorization
  std::string bucket;  // read from the token's policy

  asio::awaitable<Result<void>> get_info_before_http_request(const UploadContext& ctx,
                                                             const UploadOption& option);
  asio::awaitable<Result<HttpAnswer>> upload_file(ProgressFn progress, HttpClient client,
                                                  const UploadContext& ctx,
                                                  const UploadOption& option,
                                                  common::UniqueFd file) const;
  asio::awaitable<Result<std::string>> get_url_after_upload(const UploadContext& ctx,
                                                            const UploadOption& option,
                                                            std::string_view answer) const;
  // "Authorization" = the token, "Content-Type" = "application/octet-stream".
  [[nodiscard]] HeaderMap get_header() const;
};

static_assert(UploaderBaseTrait<QiNiuSplitImpl>);

using QiniuSplitPartImpl = SplitPartRequest;
using QiNiuSplitCompleteImpl = SplitCompleteRequest;

// The bucket named by an upload token "<access key>:<signature>:<policy>":
// the policy is Base64 (standard or URL-safe, padded or not) of a JSON object
// holding "scope" and "deadline"; the bucket is the scope up to its first ":",
// or "" when the scope is no text or empty. Anything else: JsonParserFailed.
[[nodiscard]] Result<std::string> parse_bucket(std::string_view token);

}  // namespace vlim
