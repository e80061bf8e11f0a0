/*
 * Converts picture messages to and from JSON and readies them for sending. Both encoders share one
 * field writer and differ in key order and in whether the local path is written. Preparation works
 * in place on the message: it may first point `local_path` at a reduced copy, then reads whatever
 * that path names to fill `base64`. That order makes the thumbnail show the file the message
 * refers to.
 */
#include "engine/src/vmsp/message/content/image_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "engine/src/vmsp/message/content/image_processing.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"
#include "logger/src/log/logger.h"

namespace vlim {

using namespace content_json;

namespace {

constexpr std::string_view kImageMessageTarget = "vlim::vmsp::message::content::image_message";
constexpr std::string_view kCompressTag = "P-save_compressed_image-S";

// `out` arrives already holding the base fields, and its type `J` decides the key order, so one
// body serves both encoders.
template <class J>
J tree(const ImageMessage& m, J out, bool with_local_path) {
  out["name"] = m.media_name;
  if (with_local_path) out["localPath"] = m.local_path;
  out["imageUri"] = m.remote_url;
  // Without a thumbnail the key is left out altogether rather than written as null or empty.
  if (m.base64) out["content"] = *m.base64;
  out["isFull"] = m.is_original;
  return out;
}

// Saves `image` as JPEG into a new file named after `origin` in `folder`,
// or as PNG under the same name when JPEG fails. The new file's path, or
// none (with the error record) when nothing could be saved.
std::optional<std::string> save_compressed(const Image& image, std::string_view origin,
                                           const std::string& folder) {
  const auto jpeg = encode_jpeg(image, kCompressedImageQuality);
  auto target = media_file::create_numbered(folder, build_image_save_file_name(origin), "jpg");
  if (!target) return std::nullopt;
  const int fd = target->file.get();
  bool saved = jpeg && media_file::write_all(fd, *jpeg);
  if (!saved) {
    const auto png = encode_png(image);
    // A failed JPEG write may leave a partial file. Truncating does not move the file offset, so
    // the seek is needed too, or the PNG would start after a gap of zero bytes.
    saved = png && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 &&
            media_file::write_all(fd, *png);
  }
  // `close()` stands first so that it runs even when nothing was saved; a failing close also
  // counts as a failed save.
  if (!target->file.close() || !saved) {
    record_error(kImageMessageTarget, EngineError::InvalidArgumentFileStoragePath);
    return std::nullopt;
  }
  return std::move(target->path);
}

// The compressed copy of the image at `origin`, or none when it cannot be
// made (each failure already recorded): the host's file is then sent.
std::optional<std::string> make_compressed_copy(const std::string& origin,
                                                const std::string& folder,
                                                const ImageSettings& settings) {
  auto decoded = open_image(origin);
  if (!decoded) return std::nullopt;
  if (settings.logger) {
    settings.logger->debug(kCompressTag,
                           logging::Logger::create_log_content("origin_path", {origin}), 0,
                           logging::log_location());
  }
  Image image = std::move(*decoded);
  // With a limit of 1080, 2160x1440 becomes 1080x720. A smaller image keeps its size but is still
  // encoded anew.
  if (std::max(image.width(), image.height()) > settings.compress_max_side) {
    image = handle_image_reduce_long_to_size(std::move(image), settings.compress_max_side);
  }
  return save_compressed(image, origin, folder);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

content_json::JsonResult<ImageMessage> ImageMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ImageMessage");
  const Fields fields(*object, {"name", "localPath", "imageUri", "content", "isFull"});
  ImageMessage m;
  // One field that cannot be read refuses the whole message; no partly filled one is returned.
  if (!fields.ok() || !read(fields.get("name"), m.media_name) ||
      !read(fields.get("localPath"), m.local_path) || !read(fields.get("imageUri"), m.remote_url) ||
      !read(fields.get("content"), m.base64) || !read(fields.get("isFull"), m.is_original)) {
    return refused("ImageMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> ImageMessage::encode() const {
  return dump(tree(*this, ordered_with_base(base_info), true));
}

Result<std::string> ImageMessage::encode_for_send() const {
  return dump(tree(*this, sorted_with_base(base_info), false));
}

std::string ImageMessage::debug() const {
  return DebugRecord("ImageMessage")
      .field("base_info", debug_base_info(base_info))
      .field("media_name", debug_text(media_name))
      .field("local_path", debug_text(local_path))
      .field("remote_url", debug_text(remote_url))
      .field("base64", debug_option(base64))
      .field("is_original", is_original)
      .finish();
}

Result<void> prepare_image_message(ImageMessage& image, const ImageSettings& settings) {
  if (!image.remote_url.empty()) return {};
  if (image.local_path.empty()) {
    return std::unexpected(record_error(kImageMessageTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  // Tested after the path, so a thumbnail does not excuse a missing path. A repeated call ends
  // here instead of compressing again.
  if (image.base64) return {};

  if (!image.is_original) {
    const auto folder = media_file::image_folder(settings.file_path);
    if (!folder) return std::unexpected(folder.error());
    if (auto copy = make_compressed_copy(image.local_path, *folder, settings);
        copy && is_regular_file(*copy) && common::utf8::is_valid(*copy)) {
      if (settings.logger) {
        settings.logger->debug(
            kCompressTag,
            logging::Logger::create_log_content("origin_path|new_path|", {image.local_path, *copy}),
            0, logging::log_location());
      }
      // Moved only after logging, which still needs both paths. If a later step fails, the message
      // keeps the copy's path.
      image.local_path = std::move(*copy);
    }
  }

  // If the copy failed because the host's file cannot be decoded, this open fails as well and its
  // error ends the preparation.
  auto decoded = open_image(image.local_path);
  if (!decoded) return std::unexpected(decoded.error());
  // With sides 240 and 100, 960x640 is scaled to 240x160, while the elongated 1000x200 is scaled
  // to 500x100 and cut to its middle 240x100.
  const Image thumbnail = make_thumbnail(std::move(*decoded), settings.thumbnail_long_side,
                                         settings.thumbnail_short_side);
  const auto jpeg = encode_jpeg(thumbnail, static_cast<int>(settings.thumbnail_quality));
  if (!jpeg) {
    return std::unexpected(record_error(kImageMessageTarget, EngineError::ImageFormatError));
  }
  // Set last, so a failed attempt leaves no thumbnail and a retry does not return early.
  image.base64 = common::base64::encode(*jpeg);
  return {};
}

}  // namespace vlim
