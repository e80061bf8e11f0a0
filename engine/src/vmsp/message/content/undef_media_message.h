#pragma once
// The content of host-registered types with media: the JSON text as given
// plus the three media fields that sending, upload and the host's setters
// read and change. Encoding writes the media fields into the text.

#include <optional>
#include <string>
#include <vector>

#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

class UndefMediaMessage final : public MessageContentTraitCloneable<UndefMediaMessage> {
 public:
  // Never fails. "name", "localPath" and "remoteUrl" must be strings; if any
  // is not (or a text is not an object), the media fields stay empty and
  // the base part absent, but the text is still kept.
  explicit UndefMediaMessage(std::string content_raw);

  [[nodiscard]] static Result<std::unique_ptr<MessageContentTrait>> try_new(std::string_view text);
  // A built-in kind carried raw that still takes media fields (the upload
  // sets its URL): its text is kept byte for byte, for storing and for
  // sending, until a media field is changed here; then it encodes as above.
  [[nodiscard]] static Result<std::unique_ptr<MessageContentTrait>> try_new_carried_raw(
      std::string_view text);

  [[nodiscard]] std::string debug() const override;
  // The stored text: sorted keys, "remoteUrl" always, "localPath" and "name"
  // when set. JsonParserFailed when the raw text is neither an object nor null.
  [[nodiscard]] Result<std::string> encode() const override;
  // The wire text: without "localPath", "remoteUrl" always, the text's own
  // "name" kept in preference to the media name.
  [[nodiscard]] Result<std::string> encode_for_send() const override;

  void set_base_info(std::optional<BaseInfo> base_info) override {
    base_info_ = std::move(base_info);
  }
  [[nodiscard]] const BaseInfo* get_base_info() const override {
    return base_info_ ? &*base_info_ : nullptr;
  }
  void set_searchable_words(std::optional<std::vector<std::string>> words) override {
    searchable_words_ = std::move(words);
  }
  [[nodiscard]] std::optional<std::vector<std::string>> get_searchable_words() const override {
    return searchable_words_;
  }

  [[nodiscard]] std::string_view get_media_url() const override { return remote_url_; }
  void set_media_url(std::string url) override { set_media_field(remote_url_, std::move(url)); }
  [[nodiscard]] std::string get_local_path() const override { return local_path_; }
  void set_local_path(std::string path) override { set_media_field(local_path_, std::move(path)); }
  [[nodiscard]] std::string get_media_name() const override { return media_name_; }
  void set_media_name(std::string name) override { set_media_field(media_name_, std::move(name)); }

  [[nodiscard]] const std::string& content_raw() const noexcept { return content_raw_; }

 private:
  void set_media_field(std::string& field, std::string value) {
    if (field != value) media_changed_ = true;
    field = std::move(value);
  }
  // The text as it came, for a kind carried raw whose media fields are as read.
  [[nodiscard]] bool keeps_text() const noexcept { return carried_raw_ && !media_changed_; }

  std::string content_raw_;
  std::optional<BaseInfo> base_info_;
  std::optional<std::vector<std::string>> searchable_words_;
  std::string media_name_;
  std::string local_path_;
  std::string remote_url_;
  bool carried_raw_ = false;
  bool media_changed_ = false;
};

}  // namespace vlim
