#pragma once
// The store credentials of one upload, as the messaging server's upload-token
// answer gives them. Every value is a secret or names where one applies: the
// type has no debug or text form, and nothing that logs may print its fields
// (write a length and a hash prefix instead).

#include <cstdint>
#include <string>

namespace vlim {

namespace pb {
class PbGetUploadTokenResponse;
}

struct UploadTokenResult {
  std::int64_t time = 0;  // above 0 for a usable answer
  std::string token;
  std::string alternative;
  std::string date;
  std::string path;
  std::string oss_token;
  std::string oss_policy;
  std::string oss_signature;
  std::string oss_bucket_name;
  std::string s3_credential;
  std::string s3_algorithm;
  std::string s3_date;
  std::string s3_policy;
  std::string s3_signature;
  std::string s3_bucket_name;
  std::string stc_authorization;
  std::string stc_content_sha256;
  std::string stc_date;
  std::string stc_bucket_name;
  std::string minio_authorization;
  std::string minio_content_sha256;
  std::string minio_date;
  std::string minio_bucket_name;
  std::string download_auth_info;  // authorisation of downloads from a private cloud

  // Takes the answer's fields over; an absent text becomes empty, an absent
  // time 0. Never fails.
  [[nodiscard]] static UploadTokenResult from(pb::PbGetUploadTokenResponse answer);

  bool operator==(const UploadTokenResult&) const = default;
};

}  // namespace vlim
