#pragma once

namespace vlim::common {

// Initialises OpenSSL without its exit handler, once per process. That
// handler frees OpenSSL's global state while the process exits, and an
// engine's threads may still use it then (a TLS link, the database's page
// cipher): the process may exit while an engine runs. The state is left to
// the system to reclaim instead. It takes effect only when it comes before
// OpenSSL's first use in the process: a host that initialised OpenSSL
// itself keeps its own choice. Call it before anything that may use
// OpenSSL, directly or through libcurl or the database.
void init_openssl_without_exit_cleanup() noexcept;

}  // namespace vlim::common
