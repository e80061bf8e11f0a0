#pragma once
// What every media kind keeps beside its own fields: the file's name, its
// path on this device (local only, never sent) and its address once
// uploaded, with the content interface's media operations on them.

#include <string>
#include <string_view>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

template <class Derived>
class MediaContent : public ContentWithBase<Derived> {
 public:
  std::string media_name;
  std::string local_path;
  std::string remote_url;

  [[nodiscard]] std::string_view get_media_url() const override { return remote_url; }
  void set_media_url(std::string url) override { remote_url = std::move(url); }
  [[nodiscard]] std::string get_local_path() const override { return local_path; }
  void set_local_path(std::string path) override { local_path = std::move(path); }
  [[nodiscard]] std::string get_media_name() const override { return media_name; }
  void set_media_name(std::string name) override { media_name = std::move(name); }
};

}  // namespace vlim
