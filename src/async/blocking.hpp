// Blocking work started from asynchronous code goes to a blocking pool, never to the runtime's
// workers: the pool of the runtime serving the current thread, or a small shared one.
#pragma once

#include <utility>

#include "async/blocking_pool.hpp"

namespace kestrane::async {

// The current runtime's blocking pool; on a thread without one (a bare io_context in a tool or a
// test), a small pool shared by the process, started on first use. Thread safety: any thread.
BlockingPool& blocking_pool();

// Not a coroutine on purpose (see BlockingPool::run).
template <class F>
auto run_blocking(F fn) {
  return blocking_pool().run(std::move(fn));
}

}  // namespace kestrane::async
