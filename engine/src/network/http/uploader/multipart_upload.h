#pragma once
// The multipart upload of the MinIO and Qiniu back-ends, in the form of the
// S3 multipart protocol: one request starts the upload and yields its id; the
// file goes in parts of the option's chunk size, each asking the messaging
// server for its signature just before its PUT, at most kMaxPartsInFlight at
// once; once every part has its ETag, a signed request completes the upload
// with the parts listed in part order. A failure of any step ends the upload
// with that step's error; the parts still running are abandoned and nothing
// asks the store to abort. Progress counts the bytes of all parts against the
// file size, on the join's strand.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/network/http/uploader/signed_request.h"
#include "engine/src/network/http/uploader/store_xml.h"
#include "engine/src/network/http/uploader/upload_trait.h"

namespace vlim {

// Parts (each with its token query and PUT) in flight at once.
inline constexpr std::size_t kMaxPartsInFlight = 4;

// The signed PUT of one part.
struct SplitPartRequest : SignedRequest {
  std::string upload_id;

  [[nodiscard]] static SplitPartRequest new_(std::string_view upload_id);
};

// The signed completion of an upload.
struct SplitCompleteRequest : SignedRequest {
  std::string upload_id;
  std::vector<PartUploadResult> parts;  // in part order

  [[nodiscard]] static SplitCompleteRequest new_(std::string_view upload_id,
                                                 std::vector<PartUploadResult> parts);
  [[nodiscard]] std::string get_request_xml() const { return complete_multipart_xml(parts); }
};

// An upload id goes into query texts as it stands, so only 1 or more of
// letters, digits and ._~%=+/- are taken.
[[nodiscard]] bool upload_id_ok(std::string_view id) noexcept;

// What tells the two stores' uploads apart.
struct MultipartPlan {
  std::string_view target;     // the back-end's module, for its records
  bool minio_records = false;  // the MinIO upload's step records
  std::string start_url;
  HeaderMap start_headers;
  std::string ext;  // of the part and completion token queries
};

// (status, Location) of the completion's answer.
asio::awaitable<Result<HttpAnswer>> multipart_upload(MultipartPlan plan, ProgressFn progress,
                                                     HttpClient client, UploadContext ctx,
                                                     UploadOption option);

}  // namespace vlim
