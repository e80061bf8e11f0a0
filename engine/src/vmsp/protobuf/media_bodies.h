#pragma once
// Bodies of media transfer (upload token, download URL), push settings and
// the public-service pull.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// The byte count in whole kibibytes, a started one counting as whole; 0 and
// below are sent unchanged.
[[nodiscard]] std::int64_t upload_size_kib(std::int64_t byte_count) noexcept;

// The media type of an upload, from the object name of the message.
[[nodiscard]] std::int32_t upload_media_type(std::optional<std::string_view> object_name) noexcept;

// The HTTP method and query text that a token is asked to sign.
struct UploadTokenStep {
  std::string http_method;
  std::string query_info;
  bool operator==(const UploadTokenStep&) const = default;
};
// A single upload, or the start of a Qiniu multipart upload.
[[nodiscard]] UploadTokenStep single_upload_step();
[[nodiscard]] UploadTokenStep minio_multipart_start_step();
[[nodiscard]] UploadTokenStep multipart_part_step(std::int64_t part_number,
                                                  std::string_view upload_id);
[[nodiscard]] UploadTokenStep multipart_complete_step(std::string_view upload_id);

// The upload-token query: file name, HTTP method, query info and URL always
// present (also when empty), `ext` only when not empty, the size in whole KiB
// (upload_size_kib).
[[nodiscard]] pb::PbGetUploadTokenRequest make_upload_token_body(
    std::int32_t file_type, std::string_view file_name, std::string_view http_method,
    std::string_view query_info, std::string_view url, std::string_view ext,
    std::int64_t byte_count);
// The token of one upload step: no URL.
[[nodiscard]] pb::PbGetUploadTokenRequest make_upload_token_body(std::int32_t file_type,
                                                                 std::string_view file_name,
                                                                 const UploadTokenStep& step,
                                                                 std::string_view ext,
                                                                 std::int64_t byte_count);
// The private-cloud download authorisation of a media URL: file type 1, no
// file name, size -1.
[[nodiscard]] pb::PbGetUploadTokenRequest make_download_auth_token_body(
    std::string_view url, std::string_view environment_ext);

// Extension texts; empty means "send none". A cloud type of 0 is the public
// deployment, which sends no extension.
[[nodiscard]] std::string minio_extension(std::uint8_t cloud_type, std::string_view upload_domain,
                                          std::string_view network_env);
[[nodiscard]] std::string environment_extension(std::uint8_t cloud_type,
                                                std::string_view network_env);
// The download-URL extension of a single MinIO upload.
[[nodiscard]] std::string uploaded_url_extension(std::string_view url);

// `key` goes into mime_key, `file_name` into file_name, both always present;
// `ext` only when not empty.
[[nodiscard]] pb::PbGetDownloadUrlRequest make_download_url_body(std::int32_t file_type,
                                                                 std::string_view key,
                                                                 std::string_view file_name,
                                                                 std::string_view ext);
// By store kind: 0 "qnUrl", 1 "aliUrl", 2 "s3Url", 3 "stcUrl", any other
// "minioUrl".
[[nodiscard]] std::string_view download_url_topic(std::uint8_t store) noexcept;

enum class PushSettingKind : std::uint8_t { Language = 1, ContentShow = 2, Receive = 3 };
[[nodiscard]] std::string_view push_setting_topic(PushSettingKind kind) noexcept;
// The user-setting key under which the answer's version is stored.
[[nodiscard]] std::string_view push_setting_key(PushSettingKind kind) noexcept;
[[nodiscard]] pb::PbSetPushSettingRequest make_push_setting_body(std::int64_t version, bool on);

struct LatestPublicService {
  std::string id;
  std::int64_t time = 0;
};
// md5 is the lower-case hex MD5 of the latest stored account's id; without
// one, the empty text and time 0.
[[nodiscard]] pb::PbPullPublicServiceRequest make_pull_public_service_body(
    const std::optional<LatestPublicService>& latest);

// Exactly "mc" is an app public service; every other text a public service.
[[nodiscard]] ConversationType public_service_conversation_type(
    std::string_view conv_type) noexcept;

struct PublicServiceAccount {
  std::string id;
  std::string name;
  ConversationType conversation_type = ConversationType::PublicService;
  std::int64_t time = 0;
  std::string portrait;
  std::string extra;
  bool operator==(const PublicServiceAccount&) const = default;
};
[[nodiscard]] std::vector<PublicServiceAccount> read_public_services(
    const pb::PbPullPublicServiceResponse& answer);

}  // namespace vlim
