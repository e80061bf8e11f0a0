/*
 * Does the JSON work shared by the two command kinds: reading, writing and printing a name and a
 * data text. NamedCommandContent passes in its own fields, and the kind is known here only as the
 * label for debug output.
 */
#include "engine/src/vmsp/message/content/command_message.h"

namespace vlim::content_json {

bool read_command(std::string_view text, std::optional<BaseInfo>& base_info, std::string& name,
                  std::string& data) {
  const auto object = parse_object(text);
  if (!object) return false;
  const Fields fields(*object, {"name", "data"});
  // `name` is stored before `data` is checked, so false can leave the outputs half filled;
  // NamedCommandContent drops its message in that case.
  if (!fields.ok() || !read(fields.get("name"), name) || !read(fields.get("data"), data)) {
    return false;
  }
  base_info = fields.base_info();
  return true;
}

Result<std::string> write_command(const std::optional<BaseInfo>& base_info, const std::string& name,
                                  const std::string& data) {
  OrderedJson out = ordered_with_base(base_info);
  out["name"] = name;
  out["data"] = data;
  return dump(out);
}

std::string debug_command(std::string_view kind, const std::optional<BaseInfo>& base_info,
                          const std::string& name, const std::string& data) {
  return DebugRecord(kind)
      .field("base_info", debug_base_info(base_info))
      .field("name", debug_text(name))
      .field("data", debug_text(data))
      .finish();
}

}  // namespace vlim::content_json
