#pragma once
// The engine builder a host holds (VlimEngineBuilder of vlim.h): the
// engine's builder and the navigation list of the C setter. The C setter
// promises that its last call wins while the engine's builder appends, so
// the list is kept here and handed over once, when the engine is built.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_builder/engine_builder.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_def/engine_builder_param.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/timeouts.h"
#include "vlim.h"

struct VlimEngineBuilder {
  explicit VlimEngineBuilder(vlim::EngineBuilderParam param) : builder(std::move(param)) {}

  vlim::EngineBuilder builder;
  std::optional<std::vector<std::string>> navi_servers;
};

namespace vlim::ffi {

// The engine configuration the builder describes, with the C setter's
// navigation list applied; consumes the builder.
[[nodiscard]] EngineConfig take_config(std::unique_ptr<VlimEngineBuilder> builder);

// Builds the engine on the calling thread and consumes the builder in every
// case: a new handle whose threads run, or the engine's creation error with
// nothing started. The exported build uses the production waits.
[[nodiscard]] Result<VlimEngine*> build_engine(std::unique_ptr<VlimEngineBuilder> builder,
                                               Timeouts timeouts = {},
                                               std::shared_ptr<const WallClock> clock = nullptr);

}  // namespace vlim::ffi
