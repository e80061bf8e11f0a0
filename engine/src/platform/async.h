#pragma once
// The engine's asynchronous toolkit, on Boost.Asio coroutines:
//   Chan<T>           bounded / unbounded multi-producer single-consumer channel
//   OneShot<T>        one value, from any thread (make_one_shot)
//   AsyncMutex<T>     FIFO lock with owned guards
//   AsyncRwLock<T>    writer-preferring read-write lock
//   race, with_timeout  racing operations without dropping completed values
//   Ticker, sleep     interval timer with an immediate first tick
//   Timeouts          every production duration, shortened by tests
//   run_blocking      the bridge to the blocking-work pool
//   UniqueFunction, OnceCallback  move-only and at-most-once callables
//   ThreadRole        what the current thread is for
//   spawn             detached tasks whose exceptions are logged
//
// Rules for all code built on it:
// - Never hold a std::mutex across co_await. Never await a handler, a bounded
//   send or a host callback while holding a table lock: take what you need
//   under the lock, release it, then await.
// - A detached coroutine owns what it touches (shared_ptrs, moved values),
//   never `this` of a shorter-lived object; coroutine lambdas take their state
//   as parameters, because captures die with the lambda object.
// - Spawned tasks that throw are logged (spawn), never swallowed silently.
// - g++ 12 may destroy temporaries of a co_await expression twice: build
//   lambdas with captures and other owning temporaries into named locals
//   before the co_await that consumes them.
// - Every handler has an executor (coroutines and race give one; elsewhere
//   use asio::bind_executor): an operation on a channel or lock completes on
//   its handler's executor, never on the system executor's threads, which
//   would outlive the runtime. A handler without one does not compile, so
//   race toolkit operations with race/with_timeout rather than with
//   asio::experimental::parallel_group, whose handlers name none.

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"
