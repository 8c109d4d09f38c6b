#include "async/blocking.hpp"

#include "async/current.hpp"

namespace kestrane::async {

BlockingPool& blocking_pool() {
  if (BlockingPool* pool = current_blocking_pool()) return *pool;
  // Never destroyed: work may still be queued from other static destructors at exit.
  static BlockingPool* fallback = new BlockingPool(2, std::nullopt, "kestrane-fbk");
  return *fallback;
}

}  // namespace kestrane::async
