#pragma once
// "VL:FileMsg": any file, sent unchanged, with its name, type and size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/media_content.h"

namespace vlim {

class FileMessage final : public MediaContent<FileMessage> {
 public:
  std::string file_type;   // the extension without its point ("pdf")
  std::uint64_t size = 0;  // bytes

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, media_name, local_path, remote_url, file_type, size);
  }

  [[nodiscard]] static content_json::JsonResult<FileMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Without "localPath", keys sorted.
  [[nodiscard]] Result<std::string> encode_for_send() const override;
  [[nodiscard]] std::string debug() const override;

  // Always one word, the file name (also when empty).
  [[nodiscard]] std::optional<std::vector<std::string>> get_searchable_words() const override {
    return std::vector<std::string>{media_name};
  }
};

// The preparation before sending, blocking (it may measure the file): an
// uploaded file passes as it is; otherwise it needs a local path, and fills an
// empty name from the path, an empty type from the name's extension ("bin"
// without one) and a size of 0 from the file. A failure keeps what was filled
// in before it.
[[nodiscard]] Result<void> prepare_file_message(FileMessage& file);

}  // namespace vlim
