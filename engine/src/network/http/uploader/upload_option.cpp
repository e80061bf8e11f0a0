/*
 * Classifies a message's content for upload and works out the parts of a multipart upload. Both
 * classifications test is_media_msg first and then go by the object name, while slice_file is pure
 * arithmetic on sizes and touches no file.
 */
#include "engine/src/network/http/uploader/upload_option.h"

#include <fmt/format.h>

#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"

namespace vlim {

MediaType MediaType::get_media_type(const MessageType& type) noexcept {
  if (!type.is_media_msg) return MediaType{0};
  return MediaType{static_cast<std::uint8_t>(upload_media_type(type.object_name))};
}

// Names are compared exactly. Type 3 is the fallback both for non-media messages and for media
// names not listed here.
MimeType MimeType::get_mime_type(const MessageType& type) noexcept {
  if (!type.is_media_msg) return MimeType{3};
  const std::string_view name = type.object_name;
  if (name == "VL:ImgMsg" || name == "VL:GIFMsg") return MimeType{1};
  if (name == "VL:HQVCMsg") return MimeType{2};
  if (name == "VL:SightMsg") return MimeType{4};
  if (name == "VL:CombineMsg") return MimeType{5};
  return MimeType{3};
}

// chunk_size is not a parameter: it keeps its default, kUploadChunkSize, until the caller changes
// it.
UploadOption UploadOption::new_(std::string_view local_path, MediaType media_type,
                                MimeType mime_type, std::string_view host,
                                std::string_view file_name, std::uint64_t file_size,
                                std::int64_t message_id) {
  UploadOption option;
  option.local_path = local_path;
  option.media_type = media_type;
  option.mime_type = mime_type;
  option.host = host;
  option.file_name = file_name;
  option.file_size = file_size;
  option.message_id = message_id;
  return option;
}

// Example: 25,000,000 bytes in chunks of 10,485,760 give full = 2 and rest = 4,028,480, so three
// parts starting at 0, 10,485,760 and 20,971,520, the last one holding the rest.
std::vector<UploadChunkInfo> UploadChunkInfo::slice_file(std::uint64_t file_size,
                                                         std::uint64_t chunk_size) {
  std::vector<UploadChunkInfo> parts;
  if (file_size == 0) return parts;
  // Must come before the division below, which a zero chunk size would break.
  if (chunk_size == 0) chunk_size = file_size;
  const std::uint64_t full = file_size / chunk_size;
  const std::uint64_t rest = file_size % chunk_size;
  const std::uint64_t count = full + (rest > 0 ? 1 : 0);
  parts.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) {
    parts.push_back({static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(i),
                     i <= full ? chunk_size : rest, (i - 1) * chunk_size});
  }
  return parts;
}

std::string UploadChunkInfo::debug() const {
  return fmt::format("UploadChunkInfo {{ total_count: {}, number: {}, size: {}, start: {} }}",
                     total_count, number, size, start);
}

}  // namespace vlim
