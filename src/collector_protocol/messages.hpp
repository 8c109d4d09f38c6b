// The messages exchanged with the in-page collector: the host's commands and the collector's replies.
//
// Replies are read from JSON values the collector returns (keys it does not list are skipped, the
// positional array form is accepted too). Reading failures carry the JSON reader's text.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "model/id/capture_id.hpp"
#include "model/id/content_digest.hpp"
#include "model/id/ids.hpp"
#include "model/result.hpp"

namespace kestrane::collector_protocol {

namespace json = base::json;

struct ProtocolVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// In the protocol's own order, which sets iterate in (not alphabetical).
enum class CollectorCapability : std::uint8_t {
  AdoptedStylesheets,
  CanvasPixels,
  ClosedShadowRoots,
  Cssom,
  FormState,
  FrameOwnerMapping,
  MediaState,
  OpenShadowRoots,
  ResponsiveImages,
  SelectionCapture,
  SelectorCapture,
  UnusedCssRemoval,
  UnusedFontRemoval,
  HiddenElementRemoval,
};
inline constexpr std::size_t kCollectorCapabilityCount = 14;

// "adopted-stylesheets", ...
std::string_view wire_name(CollectorCapability capability) noexcept;
// "AdoptedStylesheets", ... (error details and debug output)
std::string_view display_name(CollectorCapability capability) noexcept;
std::ostream& operator<<(std::ostream& out, CollectorCapability capability);

// A set of capabilities, iterated in protocol order.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<CollectorCapability> members) {
    for (auto c : members) insert(c);
  }
  static CapabilitySet all();

  void insert(CollectorCapability c) { bits_ |= bit(c); }
  bool contains(CollectorCapability c) const { return (bits_ & bit(c)) != 0; }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const;
  // Members in protocol order.
  std::vector<CollectorCapability> members() const;
  // Members of this set missing from `other`, in protocol order.
  CapabilitySet minus(const CapabilitySet& other) const {
    CapabilitySet r;
    r.bits_ = bits_ & ~other.bits_;
    return r;
  }
  // The wire names, in protocol order (the form the host sends).
  json::Value to_json() const;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  static std::uint16_t bit(CollectorCapability c) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(c)); }
  std::uint16_t bits_ = 0;
};

struct CollectorHandshake {
  ProtocolVersion protocol;
  model::CaptureId capture_id{model::Ulid{}};
  model::ContentDigest host_build_sha256;
  model::ContentDigest collector_build_sha256;
  CapabilitySet requested_capabilities;
  CapabilitySet available_capabilities;
  std::uint64_t maximum_chunk_bytes = 0;
  friend bool operator==(const CollectorHandshake&, const CollectorHandshake&) = default;
};

// Announces a prepared observation payload (reply to "prepare" and "describe").
struct ObservationDescriptor {
  model::CaptureId capture_id{model::Ulid{}};
  model::FrameId frame_id;
  std::uint32_t chunks = 0;
  std::uint64_t encoded_bytes = 0;
  model::ContentDigest payload_sha256;
  friend bool operator==(const ObservationDescriptor&, const ObservationDescriptor&) = default;
};

// One chunk of a payload (reply to "read").
struct ChunkEnvelope {
  model::CaptureId capture_id{model::Ulid{}};
  model::FrameId frame_id;
  std::uint32_t sequence = 0;
  std::uint32_t total = 0;
  std::uint64_t payload_length = 0;
  std::uint32_t payload_crc32 = 0;
  // The decoded bytes. On the wire "payload" is a string of canonical padded base64 (the form the
  // collector sends: a third of the other's size, read without a value per byte) or an array of
  // integers 0-255; either is held to the same length, CRC-32 and plan checks.
  std::vector<std::uint8_t> payload;

  // The checks of the chunk on its own, in order: sequence within total, declared length, `byte_limit`,
  // CRC-32 (defined with the chunk transfer).
  model::Result<void> validate(std::uint64_t byte_limit) const;

  friend bool operator==(const ChunkEnvelope&, const ChunkEnvelope&) = default;
};

struct CollectorRelease {
  model::CaptureId capture_id{model::Ulid{}};
  model::FrameId frame_id;
  friend bool operator==(const CollectorRelease&, const CollectorRelease&) = default;
};

struct CollectorErrorPayload {
  model::CaptureId capture_id{model::Ulid{}};
  std::string code;
  std::string message;
  json::Object details;  // empty when the reply had none
  friend bool operator==(const CollectorErrorPayload&, const CollectorErrorPayload&) = default;
};

struct CollectorErrorResponse {
  CollectorErrorPayload payload;
  friend bool operator==(const CollectorErrorResponse&, const CollectorErrorResponse&) = default;
};

// The reply to "acknowledge" (the collector sends true; the host decides what false means).
struct Acknowledgement {
  bool value = false;
  friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

// A reply whose kind is not known beforehand; the first kind that reads wins, in this order.
using CollectorMessage = std::variant<CollectorHandshake, ObservationDescriptor, ChunkEnvelope, CollectorRelease,
                                      Acknowledgement, CollectorErrorResponse>;

json::Read<ProtocolVersion> read_protocol_version(json::Source& in);
json::Read<CapabilitySet> read_capability_set(json::Source& in);
json::Read<CollectorHandshake> read_collector_handshake(json::Source& in);
json::Read<ObservationDescriptor> read_observation_descriptor(json::Source& in);
json::Read<ChunkEnvelope> read_chunk_envelope(json::Source& in);
json::Read<CollectorRelease> read_collector_release(json::Source& in);
json::Read<CollectorErrorPayload> read_collector_error_payload(json::Source& in);
json::Read<CollectorErrorResponse> read_collector_error_response(json::Source& in);
json::Read<CollectorMessage> read_collector_message(json::Source& in);

// The same readers over a reply value as the page returned it.
json::Read<CollectorHandshake> collector_handshake_from_value(const json::Value& value);
json::Read<ObservationDescriptor> observation_descriptor_from_value(const json::Value& value);
json::Read<ChunkEnvelope> chunk_envelope_from_value(const json::Value& value);
json::Read<CollectorRelease> collector_release_from_value(const json::Value& value);
json::Read<CollectorMessage> collector_message_from_value(const json::Value& value);

// The reply to "prepare" or "describe"; a reply that does not read fails with
// "kestrane.collector.protocol_shape" "collector descriptor is malformed: {reader's text}".
model::Result<ObservationDescriptor> observation_descriptor_from_reply(const json::Value& reply);

// A command for `__kestraneCollector.call(method, arguments)`.
struct CollectorCommand {
  std::string method;
  json::Array arguments;

  static CollectorCommand handshake(const model::CaptureId& capture_id, const model::ContentDigest& host_build,
                                    const CapabilitySet& requested, std::uint64_t proposed_chunk_bytes);
  // `options` belong to the page session (among them "captureId", "frameId" and "maximumChunkBytes").
  static CollectorCommand prepare(json::Object options);
  static CollectorCommand describe(const model::CaptureId& capture_id, model::FrameId frame_id);
  static CollectorCommand read(const model::CaptureId& capture_id, model::FrameId frame_id, std::uint32_t sequence);
  static CollectorCommand acknowledge(const model::CaptureId& capture_id, model::FrameId frame_id,
                                      std::uint32_t sequence);
  static CollectorCommand release(const model::CaptureId& capture_id, model::FrameId frame_id);
  static CollectorCommand freeze();
  static CollectorCommand position_visual_fallback(std::string fallback_id);
  static CollectorCommand snapshot_inline(json::Object request);

  friend bool operator==(const CollectorCommand&, const CollectorCommand&) = default;
};

}  // namespace kestrane::collector_protocol
