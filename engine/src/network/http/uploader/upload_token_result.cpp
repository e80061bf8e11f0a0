/*
 * Converts the protobuf upload-token answer into the plain struct used by the upload code, so that
 * users of that struct need not include the generated header. Values are carried over unchecked;
 * whether the time is usable is decided later, in ask_upload_token.
 */
#include "engine/src/network/http/uploader/upload_token_result.h"

#include "engine/proto/vmsp_msg.pb.h"

namespace vlim {

// Taken by value because its strings are moved out: a caller that passes an lvalue keeps its own
// message intact.
UploadTokenResult UploadTokenResult::from(pb::PbGetUploadTokenResponse answer) {
  UploadTokenResult r;
  // Absent fields read as their defaults: 0 and the empty text.
  r.time = answer.time();
  // mutable_token() points at the message's own string, so the move can take over its buffer
  // instead of copying the secret. The text fields below work the same way.
  r.token = std::move(*answer.mutable_token());
  r.alternative = std::move(*answer.mutable_alternative());
  r.date = std::move(*answer.mutable_date());
  r.path = std::move(*answer.mutable_path());
  r.oss_token = std::move(*answer.mutable_oss_token());
  r.oss_policy = std::move(*answer.mutable_oss_policy());
  r.oss_signature = std::move(*answer.mutable_oss_signature());
  r.oss_bucket_name = std::move(*answer.mutable_oss_bucket_name());
  r.s3_credential = std::move(*answer.mutable_s3_credential());
  r.s3_algorithm = std::move(*answer.mutable_s3_algorithm());
  r.s3_date = std::move(*answer.mutable_s3_date());
  r.s3_policy = std::move(*answer.mutable_s3_policy());
  r.s3_signature = std::move(*answer.mutable_s3_signature());
  r.s3_bucket_name = std::move(*answer.mutable_s3_bucket_name());
  r.stc_authorization = std::move(*answer.mutable_stc_authorization());
  r.stc_content_sha256 = std::move(*answer.mutable_stc_content_sha256());
  r.stc_date = std::move(*answer.mutable_stc_date());
  r.stc_bucket_name = std::move(*answer.mutable_stc_bucket_name());
  r.minio_authorization = std::move(*answer.mutable_minio_authorization());
  r.minio_content_sha256 = std::move(*answer.mutable_minio_content_sha256());
  r.minio_date = std::move(*answer.mutable_minio_date());
  r.minio_bucket_name = std::move(*answer.mutable_minio_bucket_name());
  r.download_auth_info = std::move(*answer.mutable_download_auth_info());
  return r;
}

}  // namespace vlim
