// The builder functions: a builder from the host's identity record, its
// setters, the host's trusted roots, and the build that consumes it.

#include "engine/src/ffi/ffi_c_builder.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"

namespace vlim::ffi {

EngineConfig take_config(std::unique_ptr<VlimEngineBuilder> builder) {
  EngineBuilder engine_builder = std::move(builder->builder);
  if (builder->navi_servers) engine_builder.set_navi_server_vec(*builder->navi_servers);
  builder.reset();
  return std::move(engine_builder).build_config();
}

Result<VlimEngine*> build_engine(std::unique_ptr<VlimEngineBuilder> builder, Timeouts timeouts,
                                 std::shared_ptr<const WallClock> clock) {
  auto made =
      EngineAsync::try_new(take_config(std::move(builder)), std::move(timeouts), std::move(clock));
  if (!made) return std::unexpected(made.error());
  return new VlimEngine(EngineSync::new_(std::move(*made)));
}

}  // namespace vlim::ffi

namespace {

using vlim::ffi::fail_now;
using vlim::ffi::sync_call;

// A setter's frame: the builder checked first, then the body.
template <class Body>
std::int32_t with_builder(std::string_view function, VlimEngineBuilder* builder, Body&& body) {
  return sync_call(function, [&]() -> std::int32_t {
    if (builder == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineBuilder);
    return std::forward<Body>(body)(*builder);
  });
}

}  // namespace

extern "C" {

int32_t vlim_create_engine_builder(const VlimEngineBuilderParam* param, VlimEngineBuilder** out) {
  return sync_call("vlim_create_engine_builder", [&]() -> std::int32_t {
    if (param == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineBuilderParam);
    auto converted = vlim::ffi::to_engine(*param);
    if (!converted) return converted.error();
    if (out == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineBuilder);
    *out = new VlimEngineBuilder(std::move(*converted));
    return 0;
  });
}

int32_t vlim_destroy_engine_builder(VlimEngineBuilder* builder) {
  return with_builder("vlim_destroy_engine_builder", builder, [&](VlimEngineBuilder& b) {
    delete &b;
    return 0;
  });
}

int32_t vlim_engine_builder_set_cloud_type(VlimEngineBuilder* builder, int32_t cloud_type) {
  return with_builder("vlim_engine_builder_set_cloud_type", builder, [&](VlimEngineBuilder& b) {
    b.builder.set_cloud_type(static_cast<std::uint8_t>(cloud_type & 0xff));
    return 0;
  });
}

int32_t vlim_engine_builder_set_db_encrypted(VlimEngineBuilder* builder, bool on) {
  return with_builder("vlim_engine_builder_set_db_encrypted", builder, [&](VlimEngineBuilder& b) {
    b.builder.set_db_encrypted(on);
    return 0;
  });
}

int32_t vlim_engine_builder_set_enable_group_call(VlimEngineBuilder* builder, bool on) {
  return with_builder("vlim_engine_builder_set_enable_group_call", builder,
                      [&](VlimEngineBuilder& b) {
                        b.builder.set_enable_group_call(on);
                        return 0;
                      });
}

int32_t vlim_engine_builder_set_enable_reconnect_kick(VlimEngineBuilder* builder, bool on) {
  return with_builder("vlim_engine_builder_set_enable_reconnect_kick", builder,
                      [&](VlimEngineBuilder& b) {
                        b.builder.set_enable_reconnect_kick(on);
                        return 0;
                      });
}

// The engine's builder ignores an empty text, as these setters promise.
int32_t vlim_engine_builder_set_store_path(VlimEngineBuilder* builder, const char* path) {
  return with_builder("vlim_engine_builder_set_store_path", builder, [&](VlimEngineBuilder& b) {
    auto text = vlim::ffi::to_cow(path);
    if (!text) return fail_now(VlimEngineError_InvalidArgumentFileStoragePath);
    b.builder.set_store_path(std::move(*text));
    return 0;
  });
}

int32_t vlim_engine_builder_set_file_path(VlimEngineBuilder* builder, const char* path) {
  return with_builder("vlim_engine_builder_set_file_path", builder, [&](VlimEngineBuilder& b) {
    auto text = vlim::ffi::to_cow(path);
    if (!text) return fail_now(VlimEngineError_InvalidArgumentFileStoragePath);
    b.builder.set_file_path(std::move(*text));
    return 0;
  });
}

int32_t vlim_engine_builder_set_network_env(VlimEngineBuilder* builder, const char* env) {
  return with_builder("vlim_engine_builder_set_network_env", builder, [&](VlimEngineBuilder& b) {
    if (auto text = vlim::ffi::to_cow(env)) b.builder.set_network_env(std::move(*text));
    return 0;
  });
}

int32_t vlim_engine_builder_set_navi_server(VlimEngineBuilder* builder, const char* const* servers,
                                            int32_t count) {
  return with_builder("vlim_engine_builder_set_navi_server", builder, [&](VlimEngineBuilder& b) {
    auto list = vlim::ffi::to_string_vec(servers, count);
    if (!list) return fail_now(VlimEngineError_InvalidArgumentNaviUrl);
    b.navi_servers = std::move(*list);
    return 0;
  });
}

int32_t vlim_engine_builder_set_statistic_server(VlimEngineBuilder* builder, const char* url) {
  return with_builder("vlim_engine_builder_set_statistic_server", builder,
                      [&](VlimEngineBuilder& b) {
                        auto text = vlim::ffi::to_cow(url);
                        if (!text) return fail_now(VlimEngineError_InvalidArgumentStatisticUrl);
                        b.builder.set_statistic_server(std::move(*text));
                        return 0;
                      });
}

int32_t vlim_engine_builder_set_area_code(VlimEngineBuilder* builder, int32_t area_code) {
  return with_builder("vlim_engine_builder_set_area_code", builder, [&](VlimEngineBuilder& b) {
    if (!b.builder.set_area_code(area_code)) return fail_now(VlimEngineError_InvalidEnumOutOfRange);
    return 0;
  });
}

int32_t vlim_engine_builder_add_trusted_roots_pem(VlimEngineBuilder* builder, const char* pem) {
  return with_builder("vlim_engine_builder_add_trusted_roots_pem", builder,
                      [&](VlimEngineBuilder& b) {
                        auto text = vlim::ffi::to_cow(pem);
                        if (!text || !b.builder.add_trusted_roots_pem(std::move(*text))) {
                          return fail_now(VlimEngineError_InvalidArgumentTrustedRoots);
                        }
                        return 0;
                      });
}

int32_t vlim_engine_builder_build(VlimEngineBuilder* builder, VlimEngine** out) {
  return sync_call("vlim_engine_builder_build", [&]() -> std::int32_t {
    if (builder == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineBuilder);
    // The build consumes the builder in every case, so a host that keeps to
    // that never releases it twice; without an out-pointer nobody would hold
    // the engine, whose threads would run to the end of the process.
    std::unique_ptr<VlimEngineBuilder> owned(builder);
    if (out == nullptr) return fail_now(VlimEngineError_InvalidArgumentEngineSync);
    auto built = vlim::ffi::build_engine(std::move(owned));
    if (!built) return vlim::ffi::to_c_error(built.error());
    *out = *built;
    return 0;
  });
}

}  // extern "C"
