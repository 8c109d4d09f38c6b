// Deciding whether the host can work with a frame's collector, from its handshake.
#pragma once

#include <cstdint>

#include "collector_protocol/messages.hpp"
#include "model/result.hpp"

namespace kestrane::collector_protocol {

// The protocol version every caller passes as the host's.
inline constexpr std::uint16_t kHostProtocolMajor = 1;
inline constexpr std::uint16_t kHostProtocolMinor = 5;
// The chunk limit of callers without an observation request (doctor, capability probe).
inline constexpr std::uint64_t kProbeChunkLimit = 65536;

struct NegotiatedProtocol {
  model::CaptureId capture_id{model::Ulid{}};
  CapabilitySet capabilities;             // the handshake's requested set
  std::uint64_t maximum_chunk_bytes = 0;  // never 0
  ProtocolVersion version;                // host major, the smaller minor
  friend bool operator==(const NegotiatedProtocol&, const NegotiatedProtocol&) = default;
};

// Checks, in order: the major version, the requested capabilities, the chunk limit (the smaller of the
// collector's proposal and `host_chunk_limit`). Minor versions never make the two incompatible.
model::Result<NegotiatedProtocol> negotiate_protocol(const CollectorHandshake& handshake, std::uint16_t host_major,
                                                     std::uint16_t host_minor, std::uint64_t host_chunk_limit);

}  // namespace kestrane::collector_protocol
