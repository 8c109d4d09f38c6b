#include "core/runtime/blocking.hpp"

#include "async/current.hpp"

namespace kestrane::core {

async::BlockingPool& blocking_pool() {
  if (async::BlockingPool* pool = async::current_blocking_pool()) return *pool;
  // Never destroyed: work may still be queued from other static destructors at exit.
  static async::BlockingPool* fallback = new async::BlockingPool(2, std::nullopt, "kestrane-fbk");
  return *fallback;
}

}  // namespace kestrane::core
