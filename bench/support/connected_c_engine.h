#pragma once
// A C engine built through the builder functions and connected, as a host
// has it: beside a navigation server and a link server that acknowledges
// every publish and answers the pull after the login with an empty page;
// over TLS with the test authority's root added to the engine's trusted
// roots, or plain with no roots added (a host of a deployment whose
// certificates a public authority signs adds none).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/support/countdown.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/ffi/ffi_c_builder.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"
#include "vlim.h"

namespace vlim::bench {

class ConnectedCEngine {
 public:
  enum class Link : bool { Tls, Plain };

  // Its store in `store` and its files in `file_path`.
  ConnectedCEngine(const std::string& store, const std::string& file_path, Link link = Link::Tls)
      : navi_(test::kFixtureAppKey, link == Link::Tls ? test::HttpTestServer::Transport::Tls
                                                      : test::HttpTestServer::Transport::Plain) {
    const bool tls = link == Link::Tls;
    test::clear_proxies();
    ::setenv("VLIM_BACKTRACE", "0", 1);
    vmsp_.keep_frames(false);
    const std::uint16_t port = vmsp_.listen(tls ? test::VmspTestServer::Behavior::Tls
                                                : test::VmspTestServer::Behavior::Accept);
    navi_.answer_all(test::NaviReply::ok(test::NaviAnswer{}.server(port, tls ? 2 : 1, 1)));
    vmsp_.on_query("pullMsg", [](const test::ReceivedFrame&) {
      pb::PbPullMessageResponse page;
      page.set_recv_time(0);
      page.set_is_finished(1);
      const std::string bytes = page.SerializeAsString();
      return test::Answer{.body = test::Bytes(bytes.begin(), bytes.end())};
    });
    vmsp_.on_publish("", test::Answer{});

    VlimEngineBuilder* builder = nullptr;
    test::CHostRecord record;
    if (vlim_create_engine_builder(&record.param, &builder) != 0) fail("no builder");
    const std::string navi_url = navi_.base_url();
    const char* servers[] = {navi_url.c_str()};
    if (vlim_engine_builder_set_store_path(builder, store.c_str()) != 0 ||
        vlim_engine_builder_set_file_path(builder, file_path.c_str()) != 0 ||
        vlim_engine_builder_set_navi_server(builder, servers, 1) != 0 ||
        (tls && vlim_engine_builder_add_trusted_roots_pem(
                    builder, test::test_certificates().ca_pem.c_str()) != 0)) {
      fail("the builder refused a setting");
    }
    auto built =
        ffi::build_engine(std::unique_ptr<VlimEngineBuilder>(builder), test::fixture_timeouts());
    if (!built) fail("no engine");
    engine_ = *built;
    Countdown connected;
    connected.arm(1);
    vlim_engine_connect(engine_, test::kFixtureToken, 0, &connected, on_connected);
    connected.wait();
  }
  ~ConnectedCEngine() { (void)vlim_destroy_engine(engine_); }
  ConnectedCEngine(const ConnectedCEngine&) = delete;
  ConnectedCEngine& operator=(const ConnectedCEngine&) = delete;

  [[nodiscard]] VlimEngine* engine() const { return engine_; }

 private:
  [[noreturn]] static void fail(const char* what) { throw std::runtime_error(what); }
  static void on_connected(void* context, std::int32_t code, const char*) {
    if (code != 0) std::abort();
    static_cast<Countdown*>(context)->hit();
  }

  test::NaviTestServer navi_;
  test::VmspTestServer vmsp_;
  VlimEngine* engine_ = nullptr;
};

}  // namespace vlim::bench
