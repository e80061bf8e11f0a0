/*
 * Builds the query that asks for the authorisation of one download and reads the answer.
 * download_auth_query marks the shared upload-token query as a download through a fixed file type
 * and size. DownloadAuthInfo::from copies the token before it parses the JSON text, so a bad text
 * costs the url and type but not the token.
 */
#include "engine/src/network/http/download/download_auth_info.h"

#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"

namespace vlim {

namespace {

namespace json = common::json;

// The file type of a download authorisation query.
constexpr std::int32_t kDownloadAuthFileType = 1;
// The size of a download authorisation query: there is no upload.
constexpr std::int64_t kDownloadAuthSize = -1;

}  // namespace

DownloadAuthInfo DownloadAuthInfo::from(const UploadTokenResult& answer) {
  DownloadAuthInfo info;
  info.token = answer.token;
  const auto object = json::parse_object(answer.download_auth_info);
  if (!object || object->first_duplicate() != nullptr) return info;
  // Both values wait in locals until each has passed: {"url":"x","type":256} fails at type, and
  // the url is not kept either.
  std::string url;
  std::uint8_t type = 0;
  if (const json::Value* value = object->find("url")) {
    const auto text = json::expect_string(*value, "url");
    if (!text) return info;
    url = *text;
  }
  if (const json::Value* value = object->find("type")) {
    const auto number = json::expect_integer<std::uint8_t>(*value, "type");
    if (!number) return info;
    type = *number;
  }
  info.url = std::move(url);
  info.type = type;
  return info;
}

UploadTokenQuery download_auth_query(const EngineConfig& config, std::string url) {
  UploadTokenQuery query;
  query.file_type = kDownloadAuthFileType;
  query.url = std::move(url);
  query.ext = environment_extension(config.cloud_type, config.network_env);
  query.size = kDownloadAuthSize;
  return query;
}

}  // namespace vlim
