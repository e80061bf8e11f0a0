#pragma once
// The parameters of one media upload and the two classifications of the
// content it carries.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vlim {

struct MessageType;

// Part size of multipart uploads; a file of at most this many bytes is always
// sent whole.
inline constexpr std::uint64_t kUploadChunkSize = 10'485'760;

// The media kind of an upload, sent as the file type of the server queries:
// 0 not media, 1 image (also GIF), 2 high-quality voice, 4 file or any other
// media, 5 short video, 6 combined message.
struct MediaType {
  std::uint8_t value = 0;

  [[nodiscard]] static MediaType get_media_type(const MessageType& type) noexcept;
  bool operator==(const MediaType&) const = default;
};

// The content type of an upload: 1 image, 2 voice audio, 3 byte stream,
// 4 short video, 5 combined (HTML) message. 0 exists but is never produced.
struct MimeType {
  std::uint8_t value = 0;

  [[nodiscard]] static MimeType get_mime_type(const MessageType& type) noexcept;
  bool operator==(const MimeType&) const = default;
};

struct UploadOption {
  std::string local_path;
  MediaType media_type;
  MimeType mime_type;
  std::string host;       // upload host of the store being tried, with or without a scheme
  std::string file_name;  // the object key
  std::uint64_t file_size = 0;
  std::int64_t message_id = 0;
  std::uint64_t chunk_size = kUploadChunkSize;

  [[nodiscard]] static UploadOption new_(std::string_view local_path, MediaType media_type,
                                         MimeType mime_type, std::string_view host,
                                         std::string_view file_name, std::uint64_t file_size,
                                         std::int64_t message_id);
  bool operator==(const UploadOption&) const = default;
};

// One part of a multipart upload.
struct UploadChunkInfo {
  std::uint32_t total_count = 0;  // parts of the file
  std::uint32_t number = 0;       // from 1
  std::uint64_t size = 0;         // bytes in this part
  std::uint64_t start = 0;        // offset of its first byte in the file

  // The parts of a file in part order: all of `chunk_size` bytes but the last,
  // which holds the rest. An empty file has none; a chunk size of 0 gives
  // one part of the whole file.
  [[nodiscard]] static std::vector<UploadChunkInfo> slice_file(std::uint64_t file_size,
                                                               std::uint64_t chunk_size);
  // "UploadChunkInfo { total_count: 3, number: 1, size: 10485760, start: 0 }"
  [[nodiscard]] std::string debug() const;
  bool operator==(const UploadChunkInfo&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const UploadChunkInfo& info) {
  return os << info.debug();
}

}  // namespace vlim
