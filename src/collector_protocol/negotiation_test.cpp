/*
 * Checks negotiate_protocol against the host constants. On success it checks the agreed version,
 * chunk size and capabilities. On failure it checks the code, message, stage and detail of
 * whichever check fails first.
 */
#include "collector_protocol/negotiation.hpp"

#include <gtest/gtest.h>

namespace kestrane::collector_protocol {
namespace {

using C = CollectorCapability;

// Builds a handshake with a fixed valid capture ID; the other handshake fields keep their
// defaults.
CollectorHandshake handshake(std::uint16_t major, std::uint16_t minor, CapabilitySet requested, CapabilitySet available,
                             std::uint64_t chunk_bytes) {
  CollectorHandshake h;
  h.protocol = {major, minor};
  h.capture_id = *model::CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  h.requested_capabilities = requested;
  h.available_capabilities = available;
  h.maximum_chunk_bytes = chunk_bytes;
  return h;
}

TEST(Negotiation, Successes) {
  struct Case {
    const char* name;
    CollectorHandshake h;
    std::uint64_t host_limit;
    ProtocolVersion version;
    std::uint64_t chunk;
    CapabilitySet capabilities;
  };
  const CapabilitySet all = CapabilitySet::all();
  // Collector 1.9 settles on the host's 1.5, while collector 1.0 keeps 1.0. The limit cases pick
  // the smaller of the collector and host limits. An empty requested set negotiates to an empty
  // set.
  const std::vector<Case> cases = {
      {"newer minor", handshake(1, 9, all, all, 65536), 65536, {1, 5}, 65536, all},
      {"older minor", handshake(1, 0, all, all, 65536), 65536, {1, 0}, 65536, all},
      {"host limit smaller", handshake(1, 5, {}, all, 1000000), 65536, {1, 5}, 65536, {}},
      {"collector limit smaller", handshake(1, 5, {C::Cssom}, all, 4096), 65536, {1, 5}, 4096, {C::Cssom}},
  };
  for (const auto& c : cases) {
    auto n = negotiate_protocol(c.h, kHostProtocolMajor, kHostProtocolMinor, c.host_limit);
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(n->version, c.version) << c.name;
    EXPECT_EQ(n->maximum_chunk_bytes, c.chunk) << c.name;
    EXPECT_EQ(n->capabilities, c.capabilities) << c.name;
    EXPECT_EQ(n->capture_id, c.h.capture_id) << c.name;
  }
}

TEST(Negotiation, FailuresInOrder) {
  struct Case {
    const char* name;
    CollectorHandshake h;
    std::uint64_t host_limit;
    const char* code;
    const char* message;
    const char* missing;  // detail, when expected
  };
  const CapabilitySet all = CapabilitySet::all();
  // These cases pin the order of checks. Major 0 with nothing available and chunk 0 reports only
  // the major. Missing capabilities with chunk 0 reports only the capabilities.
  const std::vector<Case> cases = {
      {"major", handshake(2, 5, all, all, 65536), 65536, "kestrane.collector.protocol_major",
       "collector protocol major 2 is incompatible with host major 1", nullptr},
      {"major before capabilities", handshake(0, 5, all, {}, 0), 65536, "kestrane.collector.protocol_major",
       "collector protocol major 0 is incompatible with host major 1", nullptr},
      {"missing capabilities", handshake(1, 5, {C::HiddenElementRemoval, C::Cssom, C::FormState}, {C::FormState}, 0),
       65536, "kestrane.collector.capability", "collector is missing a requested capability",
       "Cssom,HiddenElementRemoval"},
      {"collector chunk zero", handshake(1, 5, all, all, 0), 65536, "kestrane.collector.chunk_limit",
       "collector chunk limit must be greater than zero", nullptr},
      {"host chunk zero", handshake(1, 5, all, all, 65536), 0, "kestrane.collector.chunk_limit",
       "collector chunk limit must be greater than zero", nullptr},
  };
  for (const auto& c : cases) {
    auto n = negotiate_protocol(c.h, kHostProtocolMajor, kHostProtocolMinor, c.host_limit);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().code, c.code) << c.name;
    EXPECT_EQ(n.error().message, c.message) << c.name;
    EXPECT_EQ(n.error().stage, model::ErrorStage::Collection) << c.name;
    // Only the capability failure carries a detail, exactly one, under "missing"; every other
    // failure has none.
    if (c.missing) {
      ASSERT_NE(n.error().detail("missing"), nullptr);
      EXPECT_EQ(*n.error().detail("missing")->as_string(), c.missing) << c.name;
      EXPECT_EQ(n.error().details.size(), 1u);
    } else {
      EXPECT_TRUE(n.error().details.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrane::collector_protocol
