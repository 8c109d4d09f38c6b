/*
 * Formats broadcast receive errors as text, with an empty-channel message as the fallback.
 */
#include "async/broadcast.hpp"

namespace kestrane::async {

std::string BroadcastRecvError::message() const {
  switch (kind) {
    case Kind::lagged: return "channel lagged by " + std::to_string(skipped);
    case Kind::closed: return "channel closed";
    case Kind::empty: break;
  }
  return "channel empty";
}

}  // namespace kestrane::async
