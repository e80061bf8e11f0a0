/*
 * Uploads a file to Qiniu in parts. The bucket is not a field of its own in the server's answer,
 * so the token step reads it out of the upload token with parse_bucket and checks it. The upload
 * step builds the address of the multipart upload from host, bucket and key and gives it to
 * multipart_upload with the token as authorization.
 */
#include "engine/src/network/http/uploader/impls/qiniu_split.h"

#include "common/base64.h"
#include "common/json/json_reader.h"
#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"

namespace vlim {

Result<std::string> parse_bucket(std::string_view token) {
  const auto refused = std::unexpected(EngineError::JsonParserFailed);
  const std::size_t first = token.find(':');
  const std::size_t second = first == std::string_view::npos ? first : token.find(':', first + 1);
  // The token must have exactly three sections, thus two colons: "a:b" and "a:b:c:d" are both
  // refused.
  if (second == std::string_view::npos || token.find(':', second + 1) != std::string_view::npos) {
    return refused;
  }
  // The third section is the policy, a JSON object in Base64; the first two are not examined.
  const auto policy = common::base64::decode_lenient(token.substr(second + 1));
  if (!policy) return refused;
  const auto object = common::json::parse_object(*policy);
  if (!object) return refused;
  const auto* scope = object->find("scope");
  // "deadline" has to be present, but its value is not read or compared with the clock.
  if (scope == nullptr || object->find("deadline") == nullptr) return refused;
  const std::string* text = scope->as_string();
  // A scope that is no string gives an empty bucket name, not an error, and leaves the decision to
  // the caller's bucket_name_ok.
  if (text == nullptr) return std::string();
  // A scope "photos:a.jpg" gives "photos". Without a colon, find returns npos and substr keeps the
  // whole text, so "photos" stays "photos".
  return text->substr(0, text->find(':'));
}

asio::awaitable<Result<void>> QiNiuSplitImpl::get_info_before_http_request(
    const UploadContext& ctx, const UploadOption& option) {
  return token_step(ctx.queries, single_upload_token_query(option), kQiniuSplitLogTarget,
                    [this, host = option.host](UploadTokenResult&& answer) -> Result<void> {
                      // Stored before the check, so after a refusal the new token remains while
                      // bucket and url keep their former values.
                      token = std::move(answer.token);
                      const auto parsed = parse_bucket(token);
                      if (!parsed || !bucket_name_ok(*parsed)) {
                        return refuse_token(kQiniuSplitLogTarget);
                      }
                      bucket = *parsed;
                      url = handle_url(host);
                      return {};
                    });
}

asio::awaitable<Result<HttpAnswer>> QiNiuSplitImpl::upload_file(ProgressFn progress,
                                                                HttpClient client,
                                                                const UploadContext& ctx,
                                                                const UploadOption& option,
                                                                common::UniqueFd) const {
  // The plan gets the longer address under the bucket, while the member `url` holds just the host
  // part. The bucket was checked in the token step, before it becomes part of this path.
  MultipartPlan plan{
      kQiniuSplitLogTarget, false,
      handle_url(option.host) + "/buckets/" + bucket + "/objects/" + option.file_name + "/uploads",
      get_header(), std::string()};
  return multipart_upload(std::move(plan), std::move(progress), std::move(client), ctx, option);
}

asio::awaitable<Result<std::string>> QiNiuSplitImpl::get_url_after_upload(
    const UploadContext& ctx, const UploadOption& option, std::string_view) const {
  return ask_download_url(ctx.queries, download_url_query(option, 0), kQiniuSplitLogTarget);
}

// Depends on the token step too: before it, the authorization value of a new object is empty.
HeaderMap QiNiuSplitImpl::get_header() const {
  return {{"Authorization", token}, {"Content-Type", "application/octet-stream"}};
}

}  // namespace vlim
