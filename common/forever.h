#pragma once
// Values made once that live as long as the process. The process may exit
// while an engine's threads, its teardown or the process-wide pool still
// run, and its exit handlers destroy every static that has a destructor;
// a thread that reads one afterwards reads freed memory. What is made here
// is never destroyed, so such a thread still finds it whole.
//
//   static const std::string& text = common::forever<std::string>("SELECT " + ...);
//
// The build refuses a static or global with a destructor in our libraries
// (-Wexit-time-destructors): make it through this, or make it a constant
// without one (constexpr std::string_view, an array of them).

#include <utility>

namespace vlim::common {

template <class T, class... Args>
[[nodiscard]] T& forever(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

}  // namespace vlim::common

// Around the few declarations whose destructor may run at exit without harm:
// a thread_local, destroyed when its own thread ends (the exit handlers
// destroy only the exiting thread's, and our thread_locals live on engine
// threads), or a tag whose destructor does nothing.
#if defined(__clang__)
#define VLIM_EXIT_DESTRUCTOR_ALLOWED_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")
#define VLIM_EXIT_DESTRUCTOR_ALLOWED_END _Pragma("clang diagnostic pop")
#else
#define VLIM_EXIT_DESTRUCTOR_ALLOWED_BEGIN
#define VLIM_EXIT_DESTRUCTOR_ALLOWED_END
#endif
