/*
 * Reads the collector's JSON replies into the protocol structs and builds the host's commands.
 * Each reply struct is read through a RecordFields table passed to model::read_record. The table
 * names the key, the member and the reader for each field, and unknown keys are skipped.
 * Capabilities map to and from their names through two arrays indexed by enum value, and a set
 * stores them as bits. A reply of unknown kind is tried against each kind in CollectorMessage
 * order until one reads, and commands are a method name plus positional JSON arguments.
 */
#include "collector_protocol/messages.hpp"

#include <bit>
#include <ostream>

#include "base/bytes/base64.hpp"
#include "base/json/record.hpp"
#include "model/record_fields.hpp"

namespace kestrane::collector_protocol {

namespace {

// Indexed by the enum value, so entries must stay in declaration order. read_capability_set turns
// a name's index here back into the enum, so a misplaced entry would decode to the wrong
// capability.
constexpr std::array<std::string_view, kCollectorCapabilityCount> kWireNames = {
    "adopted-stylesheets", "canvas-pixels",          "closed-shadow-roots", "cssom",
    "form-state",          "frame-owner-mapping",    "media-state",         "open-shadow-roots",
    "responsive-images",   "selection-capture",      "selector-capture",    "unused-css-removal",
    "unused-font-removal", "hidden-element-removal",
};

// Uses the same indexing and order as kWireNames, for display and error details.
constexpr std::array<std::string_view, kCollectorCapabilityCount> kDisplayNames = {
    "AdoptedStylesheets", "CanvasPixels",         "ClosedShadowRoots", "Cssom",
    "FormState",          "FrameOwnerMapping",    "MediaState",        "OpenShadowRoots",
    "ResponsiveImages",   "SelectionCapture",     "SelectorCapture",   "UnusedCssRemoval",
    "UnusedFontRemoval",  "HiddenElementRemoval",
};

constexpr std::string_view kErrorTags[] = {"error"};
// The error reply carries its tag under "type", whose only allowed value is "error", and its
// content under "payload".
constexpr json::AdjacentTagSpec kErrorResponse{"adjacently tagged enum CollectorErrorResponse", "type", "payload",
                                               kErrorTags, true};

// Keeps every key with its value as read. A repeated key keeps its last value because
// insert_or_assign replaces the earlier one.
json::Read<json::Object> read_object(json::Source& in) {
  json::Object out;
  KESTRANE_TRY(json::read_map(in, [&](std::string_view key, json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto value, v.read_value());
    out.insert_or_assign(std::string(key), std::move(value));
    return {};
  }));
  return out;
}

// Each element must read as a u8, so one value outside 0-255 fails the whole array.
json::Read<std::vector<std::uint8_t>> read_byte_array(json::Source& in) {
  std::vector<std::uint8_t> bytes;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto b, json::read_u8(v));
    bytes.push_back(b);
    return {};
  }));
  return bytes;
}

// A chunk's bytes: canonical padded base64 in a string (what the collector sends), or one integer
// 0-255 per byte. Text that is not the canonical encoding is refused like a byte outside 0-255.
json::Read<std::vector<std::uint8_t>> read_chunk_payload(json::Source& in) {
  KESTRANE_TRY_ASSIGN(json::Kind kind, in.peek());
  // Any kind other than a string goes to the array reader, which refuses non-arrays itself.
  if (kind != json::Kind::string) return read_byte_array(in);
  KESTRANE_TRY_ASSIGN(std::string_view text, in.read_string());
  auto bytes = base::base64_decode(text);
  // A decoding failure becomes a custom JSON error carrying the decoder's message, placed at the
  // reader's position.
  if (!bytes) return base::err(in.positioned(json::custom(bytes.error().message())));
  return std::move(bytes).value();
}

// Capture ids travel as their string form, both in commands and in the ids the tables read back.
json::Value capture_id_value(const model::CaptureId& id) { return json::Value(id.str()); }

// The replies' fields, read only (the host never writes them).
constexpr auto kReadOnly = model::read_only;
// Only the error payload's "details" is marked defaulted, so a reply without it reads as an empty
// object.
constexpr auto kDefaulted = json::Presence::defaulted;

// Both fields are read as 16-bit values, so a major or minor above 65535 fails the read.
constexpr model::RecordFields kVersion{"struct ProtocolVersion",
                                       json::UnknownFields::skip,
                                       {model::member<&ProtocolVersion::major, json::read_u16, kReadOnly>("major"),
                                        model::member<&ProtocolVersion::minor, json::read_u16, kReadOnly>("minor")}};

// Both capability lists go through read_capability_set, so one unknown name fails the whole
// handshake.
constexpr model::RecordFields kHandshake{
    "struct CollectorHandshake",
    json::UnknownFields::skip,
    {model::member<&CollectorHandshake::protocol, read_protocol_version, kReadOnly>("protocol"),
     model::member<&CollectorHandshake::capture_id, model::read_capture_id, kReadOnly>("captureId"),
     model::member<&CollectorHandshake::host_build_sha256, model::read_content_digest, kReadOnly>("hostBuildSha256"),
     model::member<&CollectorHandshake::collector_build_sha256, model::read_content_digest, kReadOnly>(
         "collectorBuildSha256"),
     model::member<&CollectorHandshake::requested_capabilities, read_capability_set, kReadOnly>(
         "requestedCapabilities"),
     model::member<&CollectorHandshake::available_capabilities, read_capability_set, kReadOnly>(
         "availableCapabilities"),
     model::member<&CollectorHandshake::maximum_chunk_bytes, json::read_u64, kReadOnly>("maximumChunkBytes")}};

constexpr model::RecordFields kDescriptor{
    "struct ObservationDescriptor",
    json::UnknownFields::skip,
    {model::member<&ObservationDescriptor::capture_id, model::read_capture_id, kReadOnly>("captureId"),
     model::member<&ObservationDescriptor::frame_id, model::read_frame_id, kReadOnly>("frameId"),
     model::member<&ObservationDescriptor::chunks, json::read_u32, kReadOnly>("chunks"),
     model::member<&ObservationDescriptor::encoded_bytes, json::read_u64, kReadOnly>("encodedBytes"),
     model::member<&ObservationDescriptor::payload_sha256, model::read_content_digest, kReadOnly>("payloadSha256")}};

// The payload is only decoded here. Its length, CRC-32 and fit with the plan are checked later, by
// validate and the assembler.
constexpr model::RecordFields kChunk{
    "struct ChunkEnvelope",
    json::UnknownFields::skip,
    {model::member<&ChunkEnvelope::capture_id, model::read_capture_id, kReadOnly>("captureId"),
     model::member<&ChunkEnvelope::frame_id, model::read_frame_id, kReadOnly>("frameId"),
     model::member<&ChunkEnvelope::sequence, json::read_u32, kReadOnly>("sequence"),
     model::member<&ChunkEnvelope::total, json::read_u32, kReadOnly>("total"),
     model::member<&ChunkEnvelope::payload_length, json::read_u64, kReadOnly>("payloadLength"),
     model::member<&ChunkEnvelope::payload_crc32, json::read_u32, kReadOnly>("payloadCrc32"),
     model::member<&ChunkEnvelope::payload, read_chunk_payload, kReadOnly>("payload")}};

constexpr model::RecordFields kRelease{
    "struct CollectorRelease",
    json::UnknownFields::skip,
    {model::member<&CollectorRelease::capture_id, model::read_capture_id, kReadOnly>("captureId"),
     model::member<&CollectorRelease::frame_id, model::read_frame_id, kReadOnly>("frameId")}};

constexpr model::RecordFields kErrorPayload{
    "struct CollectorErrorPayload",
    json::UnknownFields::skip,
    {model::member<&CollectorErrorPayload::capture_id, model::read_capture_id, kReadOnly>("captureId"),
     model::member<&CollectorErrorPayload::code, json::read_string, kReadOnly>("code"),
     model::member<&CollectorErrorPayload::message, json::read_string, kReadOnly>("message"),
     model::member<&CollectorErrorPayload::details, read_object, kReadOnly>("details", kDefaulted)}};

}  // namespace

// Indexes the array directly, so the value must be a declared enumerator.
std::string_view wire_name(CollectorCapability capability) noexcept {
  return kWireNames[static_cast<std::size_t>(capability)];
}

std::string_view display_name(CollectorCapability capability) noexcept {
  return kDisplayNames[static_cast<std::size_t>(capability)];
}

std::ostream& operator<<(std::ostream& out, CollectorCapability capability) { return out << display_name(capability); }

// Sets the low 14 bits: (1 << 14) - 1 = 0x3FFF, which fits the 16-bit store.
CapabilitySet CapabilitySet::all() {
  CapabilitySet s;
  s.bits_ = static_cast<std::uint16_t>((1u << kCollectorCapabilityCount) - 1);
  return s;
}

// popcount counts the set bits, one per member.
std::size_t CapabilitySet::size() const { return static_cast<std::size_t>(std::popcount(bits_)); }

// Walks indices 0 to 13, so members come out in protocol order whatever the order of insertion.
std::vector<CollectorCapability> CapabilitySet::members() const {
  std::vector<CollectorCapability> out;
  for (std::size_t i = 0; i < kCollectorCapabilityCount; ++i) {
    auto c = static_cast<CollectorCapability>(i);
    if (contains(c)) out.push_back(c);
  }
  return out;
}

// Because members() is ordered, equal sets always serialize to the same array of wire names.
json::Value CapabilitySet::to_json() const {
  json::Array names;
  for (auto c : members()) names.emplace_back(wire_name(c));
  return json::Value(std::move(names));
}

json::Read<ProtocolVersion> read_protocol_version(json::Source& in) { return model::read_record(in, kVersion); }

// Each name is looked up in kWireNames and its index cast back to the enum. Repeated names set the
// same bit once, so duplicates collapse.
json::Read<CapabilitySet> read_capability_set(json::Source& in) {
  CapabilitySet set;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(v, kWireNames));
    set.insert(static_cast<CollectorCapability>(index));
    return {};
  }));
  return set;
}

json::Read<CollectorHandshake> read_collector_handshake(json::Source& in) { return model::read_record(in, kHandshake); }

json::Read<ObservationDescriptor> read_observation_descriptor(json::Source& in) {
  return model::read_record(in, kDescriptor);
}

json::Read<ChunkEnvelope> read_chunk_envelope(json::Source& in) { return model::read_record(in, kChunk); }

json::Read<CollectorRelease> read_collector_release(json::Source& in) { return model::read_record(in, kRelease); }

json::Read<CollectorErrorPayload> read_collector_error_payload(json::Source& in) {
  return model::read_record(in, kErrorPayload);
}

// The callback gets no content when the payload key is absent, and that is reported as a missing
// "payload" field.
json::Read<CollectorErrorResponse> read_collector_error_response(json::Source& in) {
  CollectorErrorResponse r;
  KESTRANE_TRY(
      json::read_adjacently_tagged(in, kErrorResponse, [&](std::size_t, json::Source* content) -> json::Read<void> {
        if (content == nullptr) return base::err(json::missing_field("payload"));
        KESTRANE_TRY_ASSIGN(r.payload, read_collector_error_payload(*content));
        return {};
      }));
  return r;
}

// Attempts run in variant order and the first that reads wins. Since unknown keys are skipped, a
// reply carrying all of an earlier kind's fields reads as that kind. An Acknowledgement is a bare
// boolean, and attempt 5 falls to the error response.
json::Read<CollectorMessage> read_collector_message(json::Source& in) {
  std::optional<CollectorMessage> message;
  KESTRANE_TRY(
      json::read_untagged(in, "CollectorMessage", 6, [&](std::size_t attempt, json::Source& v) -> json::Read<void> {
        switch (attempt) {
          case 0: {
            KESTRANE_TRY_ASSIGN(auto m, read_collector_handshake(v));
            message = std::move(m);
            break;
          }
          case 1: {
            KESTRANE_TRY_ASSIGN(auto m, read_observation_descriptor(v));
            message = std::move(m);
            break;
          }
          case 2: {
            KESTRANE_TRY_ASSIGN(auto m, read_chunk_envelope(v));
            message = std::move(m);
            break;
          }
          case 3: {
            KESTRANE_TRY_ASSIGN(auto m, read_collector_release(v));
            message = std::move(m);
            break;
          }
          case 4: {
            KESTRANE_TRY_ASSIGN(bool b, json::read_bool(v));
            message = Acknowledgement{b};
            break;
          }
          default: {
            KESTRANE_TRY_ASSIGN(auto m, read_collector_error_response(v));
            message = std::move(m);
            break;
          }
        }
        return {};
      }));
  // Reaching this point means some attempt succeeded and filled message.
  return std::move(*message);
}

// Each of these runs the matching stream reader over a value that is already parsed.
json::Read<CollectorHandshake> collector_handshake_from_value(const json::Value& value) {
  return json::read_from_value(value, read_collector_handshake);
}
json::Read<ObservationDescriptor> observation_descriptor_from_value(const json::Value& value) {
  return json::read_from_value(value, read_observation_descriptor);
}
json::Read<ChunkEnvelope> chunk_envelope_from_value(const json::Value& value) {
  return json::read_from_value(value, read_chunk_envelope);
}
json::Read<CollectorRelease> collector_release_from_value(const json::Value& value) {
  return json::read_from_value(value, read_collector_release);
}
json::Read<CollectorMessage> collector_message_from_value(const json::Value& value) {
  return json::read_from_value(value, read_collector_message);
}

// Wraps any reading failure as protocol_shape, appending the reader's text to the message.
model::Result<ObservationDescriptor> observation_descriptor_from_reply(const json::Value& reply) {
  auto descriptor = observation_descriptor_from_value(reply);
  if (!descriptor) {
    return base::err(model::KestraneError("kestrane.collector.protocol_shape",
                                          "collector descriptor is malformed: " + descriptor.error().text()));
  }
  return std::move(*descriptor);
}

// The arguments are positional: capture id string, host build digest in hex, requested
// capabilities as wire names, then the proposed chunk size.
CollectorCommand CollectorCommand::handshake(const model::CaptureId& capture_id, const model::ContentDigest& host_build,
                                             const CapabilitySet& requested, std::uint64_t proposed_chunk_bytes) {
  return {"handshake",
          {capture_id_value(capture_id), json::Value(host_build.to_hex()), requested.to_json(),
           json::Value(proposed_chunk_bytes)}};
}

// The options object is passed through unchanged as the single argument, like the request in
// snapshot_inline.
CollectorCommand CollectorCommand::prepare(json::Object options) {
  return {"prepare", {json::Value(std::move(options))}};
}

// Frame ids are sent as their numeric value.
CollectorCommand CollectorCommand::describe(const model::CaptureId& capture_id, model::FrameId frame_id) {
  return {"describe", {capture_id_value(capture_id), json::Value(frame_id.value)}};
}

// read and acknowledge take the same three arguments and differ only in the method name.
CollectorCommand CollectorCommand::read(const model::CaptureId& capture_id, model::FrameId frame_id,
                                        std::uint32_t sequence) {
  return {"read", {capture_id_value(capture_id), json::Value(frame_id.value), json::Value(sequence)}};
}

CollectorCommand CollectorCommand::acknowledge(const model::CaptureId& capture_id, model::FrameId frame_id,
                                               std::uint32_t sequence) {
  return {"acknowledge", {capture_id_value(capture_id), json::Value(frame_id.value), json::Value(sequence)}};
}

CollectorCommand CollectorCommand::release(const model::CaptureId& capture_id, model::FrameId frame_id) {
  return {"release", {capture_id_value(capture_id), json::Value(frame_id.value)}};
}

CollectorCommand CollectorCommand::freeze() { return {"freeze", {}}; }

CollectorCommand CollectorCommand::position_visual_fallback(std::string fallback_id) {
  return {"positionVisualFallback", {json::Value(std::move(fallback_id))}};
}

CollectorCommand CollectorCommand::snapshot_inline(json::Object request) {
  return {"snapshotInline", {json::Value(std::move(request))}};
}

}  // namespace kestrane::collector_protocol
