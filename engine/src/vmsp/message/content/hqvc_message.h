#pragma once
// "VL:HQVCMsg": a high-quality recording kept as a file, uploaded before the
// message is sent and then referred to by its address.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

class HQVoiceMessage final : public ContentWithBase<HQVoiceMessage> {
 public:
  std::string media_name;
  std::string local_path;  // local only, never sent
  std::string remote_url;
  std::uint32_t duration = 0;  // seconds

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, media_name, local_path, remote_url, duration);
  }

  [[nodiscard]] static content_json::JsonResult<HQVoiceMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Without "localPath", keys sorted.
  [[nodiscard]] Result<std::string> encode_for_send() const override;
  [[nodiscard]] std::string debug() const override;

  [[nodiscard]] std::string_view get_media_url() const override { return remote_url; }
  void set_media_url(std::string url) override { remote_url = std::move(url); }
  [[nodiscard]] std::string get_local_path() const override { return local_path; }
  void set_local_path(std::string path) override { local_path = std::move(path); }
  [[nodiscard]] std::string get_media_name() const override { return media_name; }
  void set_media_name(std::string name) override { media_name = std::move(name); }
};

// The check before sending: an uploaded recording passes as it is; otherwise
// it needs a local path (InvalidArgumentMediaLocalPath) and a duration of 1 to
// 60 seconds (InvalidArgumentAudioDuration), and an empty name is taken from
// the path's last component. Never looks at the file.
[[nodiscard]] Result<void> handle_msg_before_send(HQVoiceMessage& hqvc);

}  // namespace vlim
