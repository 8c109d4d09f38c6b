// The XMP packet of an exported PDF: one canonical byte form, written by encode_xmp and accepted by
// decode_xmp only when it is exactly what encode_xmp writes for the record it describes.
//
//   KESTRANE_TRY_ASSIGN(std::string packet, encode_xmp(record));
//   KESTRANE_TRY_ASSIGN(PdfMetadata back, decode_xmp(packet));      // back == record
//
// The reader is an in-house XML pull reader with namespaces and hard limits: at most 16,896 elements and
// 128 open elements, no DOCTYPE (so no entity expansion), no CDATA, only the five predefined entities and
// character references. It builds the element tree with an explicit stack, extracts the fields by
// namespace and local name, validates the record and re-encodes it to compare the bytes. Every failure is
// "kestrane.export.pdf_metadata" without details (a failure of PdfMetadata::validate passes unchanged).
// Thread safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "export/pdf/metadata/model.hpp"
#include "model/result.hpp"

namespace kestrane::exports::pdf::metadata {

inline constexpr std::size_t kXmpElementLimit = 16'896;
inline constexpr std::size_t kXmpDepthLimit = 128;
// The product's own namespace of the packet.
inline constexpr std::string_view kKestraneNamespace = "urn:kestrane:ns:pdf-metadata:1.0/";

model::Result<std::string> encode_xmp(const PdfMetadata& record);
model::Result<PdfMetadata> decode_xmp(std::string_view packet);

}  // namespace kestrane::exports::pdf::metadata
