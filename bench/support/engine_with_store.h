#pragma once
// An engine handle whose user database is open, as a login leaves it, for
// the benchmarks that drive the handle's store calls without a link.

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/store/db_agent.h"

namespace vlim::bench {

// The engine built from `config`, with the database of `user` open in its
// store folder; throws when either cannot be had.
inline EngineSync engine_with_store(EngineConfig config, const std::string& user) {
  const std::string store = app_store_folder(config);
  auto made = EngineAsync::try_new(std::move(config));
  if (!made) throw std::runtime_error("the engine could not be built");
  EngineSync engine = EngineSync::new_(std::move(*made));
  auto ctx = engine.context();
  auto opened = engine.invoke("open", [ctx, store, user]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await ctx->db_agent().try_open(ctx, store, user);
  });
  if (!opened) throw std::runtime_error("the user database could not be opened");
  return engine;
}

}  // namespace vlim::bench
