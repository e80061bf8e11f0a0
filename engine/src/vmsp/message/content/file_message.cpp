/*
 * Converts a file content between its fields and JSON, and fills in what is missing before
 * sending. Both encoders share tree: encode keeps the local path, encode_for_send leaves it out.
 * prepare_file_message changes the content in place, in the order name, type, size, and stops at
 * the first failure. It has to run before encode_for_send if the filled values are to be in that
 * text.
 */
#include "engine/src/vmsp/message/content/file_message.h"

#include "common/utf8.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"

namespace vlim {

using namespace content_json;

namespace {
constexpr std::string_view kFileMessageTarget = "vlim::vmsp::message::content::file_message";
constexpr std::string_view kUnknownType = "bin";

// `out` arrives with the base part's keys already in it. For an ordered tree the assignments below
// fix the key order; a plain tree sorts them whatever their order here.
template <class J>
J tree(const FileMessage& m, J out, bool with_local_path) {
  out["name"] = m.media_name;
  if (with_local_path) out["localPath"] = m.local_path;
  // from_json reads this same key; change both together, or a written content loses its URL when
  // read back.
  out["fileUrl"] = m.remote_url;
  out["type"] = m.file_type;
  out["size"] = m.size;
  return out;
}
}  // namespace

content_json::JsonResult<FileMessage> FileMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("FileMessage");
  const Fields fields(*object, {"name", "localPath", "fileUrl", "type", "size"});
  FileMessage m;
  if (!fields.ok() || !read(fields.get("name"), m.media_name) ||
      !read(fields.get("localPath"), m.local_path) || !read(fields.get("fileUrl"), m.remote_url) ||
      !read(fields.get("type"), m.file_type) || !read(fields.get("size"), m.size)) {
    return refused("FileMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> FileMessage::encode() const {
  return dump(tree(*this, ordered_with_base(base_info), true));
}

Result<std::string> FileMessage::encode_for_send() const {
  return dump(tree(*this, sorted_with_base(base_info), false));
}

std::string FileMessage::debug() const {
  return DebugRecord("FileMessage")
      .field("base_info", debug_base_info(base_info))
      .field("media_name", debug_text(media_name))
      .field("local_path", debug_text(local_path))
      .field("remote_url", debug_text(remote_url))
      .field("file_type", debug_text(file_type))
      .field("size", std::to_string(size))
      .finish();
}

Result<void> prepare_file_message(FileMessage& file) {
  // Nothing is filled in for an uploaded file: an empty name or a size of 0 stays as it is.
  if (!file.remote_url.empty()) return {};
  if (file.local_path.empty()) {
    return std::unexpected(record_error(kFileMessageTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  if (auto named = media_file::fill_media_name(file.media_name, file.local_path, kFileMessageTarget); !named) {
    return named;
  }
  if (file.file_type.empty()) {
    // The type comes from the path, whatever name the host gave; only the
    // extension's own bytes must be text, not the rest of the name.
    const auto ext = media_file::extension(media_file::last_component(file.local_path));
    // An extension that is not valid UTF-8 would make dump fail later, so it gives "bin", as does
    // a path without one.
    file.file_type =
        ext && common::utf8::is_valid(*ext) ? std::string(*ext) : std::string(kUnknownType);
  }
  // 0 means not yet measured; a size set by the host is kept without a look at the file.
  if (file.size != 0) return {};
  auto size = media_file::size(file.local_path);
  if (!size) return std::unexpected(size.error());
  file.size = *size;
  return {};
}

}  // namespace vlim
