#include "common/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace vlim::common {

void set_thread_name(std::string_view name) noexcept {
  // The kernel keeps 15 bytes and the NUL.
  std::array<char, 16> text{};
  const std::size_t n = std::min(name.size(), text.size() - 1);
  std::copy_n(name.data(), n, text.data());
  (void)pthread_setname_np(pthread_self(), text.data());
}

}  // namespace vlim::common
