#pragma once
// Loopback requests never go through a proxy named by the environment.

#include <cstdlib>

namespace vlim::test {

inline void clear_proxies() {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

}  // namespace vlim::test
