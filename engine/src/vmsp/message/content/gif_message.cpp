/*
 * Maps a GIF content to and from JSON and prepares it for sending. prepare_gif_message fills the
 * name, copies the file, measures it, checks the limit and opens the image only when a dimension
 * is missing. Once the copy is made, local_path names it, so the later steps work on the copy and
 * their order matters. gif_size_over_limit and build_gif_save_file_name are helpers of that
 * sequence that change no content.
 */
#include "engine/src/vmsp/message/content/gif_message.h"

#include "common/base64.h"
#include "engine/src/vmsp/message/content/image_processing.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"

namespace vlim {

using namespace content_json;

namespace {

constexpr std::string_view kGifMessageTarget = "vlim::vmsp::message::content::gif_message";
constexpr std::size_t kNameChars = 32;

template <class J>
J tree(const GifMessage& m, J out, bool with_local_path) {
  out["name"] = m.media_name;
  if (with_local_path) out["localPath"] = m.local_path;
  out["remoteUrl"] = m.remote_url;
  out["width"] = m.width;
  out["height"] = m.height;
  out["gifDataSize"] = m.size;
  return out;
}

}  // namespace

MessageType GifMessage::get_msg_type() {
  return MessageType{"VL:GIFMsg", MessageFlag::Count, true, false, false};
}

content_json::JsonResult<GifMessage> GifMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("GifMessage");
  const Fields fields(*object,
                      {"name", "localPath", "remoteUrl", "width", "height", "gifDataSize"});
  GifMessage m;
  if (!fields.ok() || !read(fields.get("name"), m.media_name) ||
      !read(fields.get("localPath"), m.local_path) ||
      !read(fields.get("remoteUrl"), m.remote_url) || !read(fields.get("width"), m.width) ||
      !read(fields.get("height"), m.height) || !read(fields.get("gifDataSize"), m.size)) {
    return refused("GifMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> GifMessage::encode() const {
  return dump(tree(*this, ordered_with_base(base_info), true));
}

Result<std::string> GifMessage::encode_for_send() const {
  return dump(tree(*this, sorted_with_base(base_info), false));
}

std::string GifMessage::debug() const {
  return DebugRecord("GifMessage")
      .field("base_info", debug_base_info(base_info))
      .field("media_name", debug_text(media_name))
      .field("local_path", debug_text(local_path))
      .field("remote_url", debug_text(remote_url))
      .field("width", std::to_string(width))
      .field("height", std::to_string(height))
      .field("size", std::to_string(size))
      .finish();
}

bool gif_size_over_limit(std::uint64_t size, std::optional<std::int64_t> gif_max_kb) {
  // The limit itself is still allowed: 3145728 bytes pass, 3145729 do not.
  if (!gif_max_kb) return size > kDefaultGifMaxBytes;
  // This must come before the cast below, which would turn a negative limit into a huge one.
  if (*gif_max_kb < 0) return true;
  __extension__ using Wide = unsigned __int128;
  // A 63-bit limit times 1024 needs up to 73 bits, so both sides are widened before multiplying.
  // With a limit of 2, 2048 bytes pass and 2049 are over; with 0 only an empty file passes.
  return static_cast<Wide>(size) > static_cast<Wide>(*gif_max_kb) * 1024;
}

std::string build_gif_save_file_name(std::string_view text) {
  const std::string encoded = common::base64::encode(text);
  std::string name;
  // The cut comes before the skipping, so the stem can be shorter than 32 characters: "ab" encodes
  // to "YWI=" and gives "YWI". At 6 bits a character, at most the first 24 bytes of the text
  // count.
  for (char c : std::string_view(encoded).substr(0, kNameChars)) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    // A "/" would act as a directory separator in the file name.
    name.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return name;
}

Result<void> prepare_gif_message(GifMessage& gif, std::string_view file_path,
                                 std::optional<std::int64_t> gif_max_kb) {
  if (!gif.remote_url.empty()) return {};
  if (gif.local_path.empty()) {
    return std::unexpected(record_error(kGifMessageTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  // The name is taken while local_path still names the host's file; after the copy it would come
  // from the generated stem.
  if (auto named = media_file::fill_media_name(gif.media_name, gif.local_path, kGifMessageTarget); !named) {
    return named;
  }
  const auto folder = media_file::image_folder(file_path);
  if (!folder) return std::unexpected(folder.error());
  auto copy = media_file::copy_file_to_local_path(gif.local_path, *folder,
                                                  build_gif_save_file_name(gif.local_path), "gif");
  if (!copy) return std::unexpected(copy.error());
  gif.local_path = std::move(*copy);

  if (gif.size == 0) {
    const auto size = media_file::size(gif.local_path);
    if (!size) return std::unexpected(size.error());
    gif.size = *size;
  }
  // The check follows the measuring, because an unmeasured size of 0 would pass any limit that is
  // not negative. When it fails, the copy has already been made and local_path names it.
  if (gif_size_over_limit(gif.size, gif_max_kb)) {
    return std::unexpected(record_error(kGifMessageTarget, EngineError::GifMessageSizeOutOfLimit));
  }
  // One missing dimension replaces both: a width of 100 with a height of 0 is overwritten by the
  // image's own width and height.
  if (gif.width == 0 || gif.height == 0) {
    const auto image = open_image(gif.local_path);
    if (!image) return std::unexpected(image.error());
    gif.width = image->width();
    gif.height = image->height();
  }
  return {};
}

}  // namespace vlim
