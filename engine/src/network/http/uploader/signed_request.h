#pragma once
// A store request signed by the messaging server (MinIO and the S3-style
// parts of multipart uploads): the server answers a token query with the
// values of three signing headers and the bucket, and the request goes to
// host/bucket/key plus its query.

#include <string>
#include <string_view>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/uploader/upload_option.h"
#include "engine/src/network/http/uploader/upload_token_result.h"

namespace vlim {

struct SignedRequest {
  std::string url;
  std::string authorization;   // header Authorization
  std::string content_sha256;  // header x-amz-content-sha256
  std::string date;            // header x-amz-date

  // "Authorization", "x-amz-content-sha256" and "x-amz-date", empty values
  // included.
  [[nodiscard]] HeaderMap get_header() const;

  // Takes the answer's MinIO values; the URL becomes handle_url of host "/"
  // bucket "/" key and `ending` (such as "?uploads"), inserted as they are. A
  // bucket name that may not go into a URL refuses the answer (the token
  // step's RequestUploadTokenError, with its record under `target`) and
  // leaves the fields as they were.
  Result<void> sign(UploadTokenResult&& answer, const UploadOption& option, std::string_view ending,
                    std::string_view target);
};

}  // namespace vlim
