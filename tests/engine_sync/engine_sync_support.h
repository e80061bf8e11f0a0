#pragma once
// An engine handle over a fresh store folder, and recorders of what reaches
// its callbacks, for the tests of the handle.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "tests/support/call_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {

inline EngineConfig handle_config(const std::filesystem::path& store, std::string app_key) {
  EngineConfig config;
  config.builder_param.app_key = std::move(app_key);
  config.builder_param.platform = Platform::Linux;
  config.store_path = store.string();
  config.file_path = (store / "file").string();
  return config;
}

inline EngineSync make_handle(const TempDir& dir, const std::string& app_key,
                              std::shared_ptr<const WallClock> clock = nullptr) {
  auto made =
      EngineAsync::try_new(handle_config(dir.path() / "store", app_key), {}, std::move(clock));
  if (!made) throw std::runtime_error("the engine could not be built");
  return EngineSync::new_(std::move(*made));
}

}  // namespace vlim::test
