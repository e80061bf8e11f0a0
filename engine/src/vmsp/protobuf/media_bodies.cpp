/*
 * Builds the requests for upload tokens, download URLs, push settings and the public-service pull,
 * and picks the topic or key text that belongs to some of them. An upload step supplies the HTTP
 * method and query text, which the token builder copies into the request beside the file data. The
 * download authorisation uses the same token request, with a URL in place of a step. Extension
 * texts are JSON objects made separately and passed in, where an empty text leaves the field
 * unset. Nothing is sent or kept here.
 */
#include "engine/src/vmsp/protobuf/media_bodies.h"

#include <memory>

#include "common/json/json_writer.h"
#include "common/md5_hex.h"

namespace vlim {

std::int64_t upload_size_kib(std::int64_t byte_count) noexcept {
  // Lets the -1 of make_download_auth_token_body reach the wire as it is.
  if (byte_count <= 0) return byte_count;
  // 1024 bytes give 1, 1025 give 2. Testing the remainder avoids adding 1023 first, which could
  // overflow near the int64 maximum.
  return byte_count / 1024 + (byte_count % 1024 != 0 ? 1 : 0);
}

// No name at all gives 0, while a name that is not listed, even an empty one, gives 4. The
// comparison is exact and case-sensitive.
std::int32_t upload_media_type(std::optional<std::string_view> object_name) noexcept {
  if (!object_name) return 0;
  if (*object_name == "VL:ImgMsg" || *object_name == "VL:GIFMsg") return 1;
  if (*object_name == "VL:HQVCMsg") return 2;
  if (*object_name == "VL:SightMsg") return 5;
  if (*object_name == "VL:CombineMsg") return 6;
  return 4;
}

UploadTokenStep single_upload_step() {
  // Both texts stay empty, and the token builder still writes them into the request.
  return {};
}

// Opens the multipart sequence in the S3 style: this start yields the upload id that each part
// step and the completing step must then quote.
UploadTokenStep minio_multipart_start_step() {
  return {"POST", "uploads"};
}

// Part 3 of upload "abc" gives PUT with "partNumber=3&uploadId=abc". The id is inserted as given,
// without URL encoding.
UploadTokenStep multipart_part_step(std::int64_t part_number, std::string_view upload_id) {
  return {"PUT",
          "partNumber=" + std::to_string(part_number) + "&uploadId=" + std::string(upload_id)};
}

UploadTokenStep multipart_complete_step(std::string_view upload_id) {
  return {"POST", "uploadId=" + std::string(upload_id)};
}

pb::PbGetUploadTokenRequest make_upload_token_body(std::int32_t file_type,
                                                   std::string_view file_name,
                                                   std::string_view http_method,
                                                   std::string_view query_info,
                                                   std::string_view url, std::string_view ext,
                                                   std::int64_t byte_count) {
  pb::PbGetUploadTokenRequest body;
  body.set_file_type(file_type);
  body.set_file_name(std::string(file_name));
  body.set_http_method(std::string(http_method));
  body.set_query_info(std::string(query_info));
  body.set_url(std::string(url));
  if (!ext.empty()) body.set_ext(std::string(ext));
  body.set_size(upload_size_kib(byte_count));
  return body;
}

pb::PbGetUploadTokenRequest make_upload_token_body(std::int32_t file_type,
                                                   std::string_view file_name,
                                                   const UploadTokenStep& step,
                                                   std::string_view ext, std::int64_t byte_count) {
  // The empty URL marks the difference from a download authorisation, which fills the URL and
  // leaves the method and query empty.
  return make_upload_token_body(file_type, file_name, step.http_method, step.query_info, "", ext,
                                byte_count);
}

pb::PbGetUploadTokenRequest make_download_auth_token_body(std::string_view url,
                                                          std::string_view environment_ext) {
  return make_upload_token_body(1, "", "", "", url, environment_ext, -1);
}

std::string minio_extension(std::uint8_t cloud_type, std::string_view upload_domain,
                            std::string_view network_env) {
  if (cloud_type == 0) return {};
  // Keys in sorted order: "env" before "uploadDomain".
  nlohmann::json ext;
  // Assignment order does not matter because nlohmann::json keeps its keys sorted. The
  // ordered_json used by the other extension texts would put this key first.
  ext["uploadDomain"] = upload_domain;
  // An empty environment leaves the key out here, whereas environment_extension writes it with an
  // empty value.
  if (!network_env.empty()) ext["env"] = network_env;
  return common::json::dump(ext);
}

std::string environment_extension(std::uint8_t cloud_type, std::string_view network_env) {
  if (cloud_type == 0) return {};
  nlohmann::ordered_json ext;
  ext["env"] = network_env;
  return common::json::dump(ext);
}

// Takes no cloud type and so always returns an object; the caller decides whether to send one.
std::string uploaded_url_extension(std::string_view url) {
  nlohmann::ordered_json ext;
  ext["url"] = url;
  return common::json::dump(ext);
}

pb::PbGetDownloadUrlRequest make_download_url_body(std::int32_t file_type, std::string_view key,
                                                   std::string_view file_name,
                                                   std::string_view ext) {
  pb::PbGetDownloadUrlRequest body;
  body.set_file_type(file_type);
  body.set_mime_key(std::string(key));
  body.set_file_name(std::string(file_name));
  if (!ext.empty()) body.set_ext(std::string(ext));
  return body;
}

std::string_view download_url_topic(std::uint8_t store) noexcept {
  switch (store) {
    case 0: return "qnUrl";
    case 1: return "aliUrl";
    case 2: return "s3Url";
    case 3: return "stcUrl";
    default: return "minioUrl";
  }
}

std::string_view push_setting_topic(PushSettingKind kind) noexcept {
  switch (kind) {
    case PushSettingKind::Language: return "setLan";
    case PushSettingKind::ContentShow: return "setPushSwit";
    case PushSettingKind::Receive: return "setMobPushSwit";
  }
  // Reached only by a value outside the enumerators, such as one cast from 0. push_setting_key
  // falls back to Language too, so topic and key stay a matching pair.
  return "setLan";
}

std::string_view push_setting_key(PushSettingKind kind) noexcept {
  switch (kind) {
    case PushSettingKind::Language: return "Lan";
    case PushSettingKind::ContentShow: return "ShPushSwit";
    case PushSettingKind::Receive: return "MobPushSwit";
  }
  return "Lan";
}

pb::PbSetPushSettingRequest make_push_setting_body(std::int64_t version, bool on) {
  pb::PbSetPushSettingRequest body;
  body.set_version(version);
  body.set_value(on ? "1" : "0");
  return body;
}

pb::PbPullPublicServiceRequest make_pull_public_service_body(
    const std::optional<LatestPublicService>& latest) {
  pb::PbPullPublicServiceRequest body;
  body.set_time(latest ? latest->time : 0);
  // If the hash cannot be made, the text is empty as it is without an account, but the account's
  // time is still sent.
  body.set_md5(latest ? common::md5_hex({latest->id}).value_or(std::string()) : std::string());
  return body;
}

ConversationType public_service_conversation_type(std::string_view conv_type) noexcept {
  return conv_type == "mc" ? ConversationType::AppPublicService : ConversationType::PublicService;
}

// Gives one account per entry in answer order, without filtering or merging equal ids.
std::vector<PublicServiceAccount> read_public_services(
    const pb::PbPullPublicServiceResponse& answer) {
  std::vector<PublicServiceAccount> out;
  out.reserve(static_cast<std::size_t>(answer.info_vec_size()));
  for (const auto& info : answer.info_vec()) {
    out.push_back({info.id(), info.name(), public_service_conversation_type(info.conv_type()),
                   info.time(), info.portrait(), info.extra()});
  }
  return out;
}

}  // namespace vlim
