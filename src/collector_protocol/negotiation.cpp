/*
 * Decides from a collector's handshake whether the host can proceed and on what terms. It refuses
 * on a different major version first, then on requested capabilities the collector lacks, then on
 * a zero chunk limit. Otherwise it returns the capture, the requested capabilities, the smaller
 * chunk limit and the version.
 */
#include "collector_protocol/negotiation.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestrane::collector_protocol {

using model::ErrorStage;
using model::KestraneError;

model::Result<NegotiatedProtocol> negotiate_protocol(const CollectorHandshake& handshake, std::uint16_t host_major,
                                                     std::uint16_t host_minor, std::uint64_t host_chunk_limit) {
  // Only the major version must match, and it is checked first, so major 0 or 2 is reported even
  // when every later check would fail too.
  if (handshake.protocol.major != host_major) {
    return base::err(KestraneError("kestrane.collector.protocol_major", ErrorStage::Collection,
                                   fmt::format("collector protocol major {} is incompatible with host major {}",
                                               handshake.protocol.major, host_major)));
  }
  // Names are joined in the set's order: requesting HiddenElementRemoval, Cssom and FormState with
  // only FormState available gives "Cssom,HiddenElementRemoval".
  auto missing = handshake.requested_capabilities.minus(handshake.available_capabilities);
  if (!missing.empty()) {
    std::string names;
    for (auto c : missing.members()) {
      if (!names.empty()) names += ',';
      names += display_name(c);
    }
    return base::err(KestraneError("kestrane.collector.capability", ErrorStage::Collection,
                                   "collector is missing a requested capability")
                         .with_detail("missing", names));
  }
  // Zero on either side makes the limit zero; 1000000 against a host limit of 65536 gives 65536.
  const std::uint64_t limit = std::min(handshake.maximum_chunk_bytes, host_chunk_limit);
  if (limit == 0) {
    return base::err(KestraneError("kestrane.collector.chunk_limit", ErrorStage::Collection,
                                   "collector chunk limit must be greater than zero"));
  }
  NegotiatedProtocol out;
  out.capture_id = handshake.capture_id;
  out.capabilities = handshake.requested_capabilities;
  out.maximum_chunk_bytes = limit;
  // A collector minor of 9 against host minor 5 gives version 1.5.
  out.version = ProtocolVersion{host_major, std::min(handshake.protocol.minor, host_minor)};
  return out;
}

}  // namespace kestrane::collector_protocol
