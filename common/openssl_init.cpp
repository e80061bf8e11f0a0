#include "common/openssl_init.h"

#include <openssl/crypto.h>

namespace vlim::common {

void init_openssl_without_exit_cleanup() noexcept {
  // OpenSSL runs its initialisation once per process itself; a repeated
  // call only checks its flags.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace vlim::common
