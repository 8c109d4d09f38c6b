// One blocking pool for the tests of an executable, for code that hands file and process work to a pool.
// Thread safety: any thread (the pool is created on first use and lives until the process exits).
#pragma once

#include "async/blocking_pool.hpp"

namespace kestrane::testing {

inline async::BlockingPool& test_blocking_pool() {
  static async::BlockingPool pool(2);
  return pool;
}

}  // namespace kestrane::testing
