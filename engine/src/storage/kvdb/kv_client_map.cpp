#include "engine/src/storage/kvdb/kv_client_map.h"

namespace vlim {

std::filesystem::path KvClientMap::key_of(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) absolute = folder;
  auto normal = absolute.lexically_normal();
  // "a/b/" and "a/b" name one folder.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

KvClientMap& kv_client_map() {
  // Never destroyed: clients live until the process ends, also during the
  // destruction of other statics that may still use them.
  static auto* map = new KvClientMap;
  return *map;
}

}  // namespace vlim
