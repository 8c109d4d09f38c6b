/*
 * Writes a metadata record into a parsed PDF and reads it back against the file. apply_metadata
 * builds a new Info dictionary and new viewer preferences from shallow copies of the old ones and
 * adds an unfiltered XMP stream, before it points the trailer and catalog at them, so a failure
 * while building leaves both unchanged. verify_metadata checks tagging, the stream, version and
 * semantic counts, language, title display and Info fields in that order, stopping at the first
 * mismatch. pdf_text_string and decode_pdf_text convert between UTF-8 and PDF text strings.
 */
#include "export/pdf/metadata/apply.hpp"

#include <qpdf/QUtil.hh>

#include "base/utf8.hpp"
#include "export/pdf/metadata/xmp.hpp"
#include "export/pdf/safety.hpp"
#include "export/pdf/semantics.hpp"
#include "model/error/error.hpp"

namespace kestrane::exports::pdf::metadata {

namespace {

model::KestraneError verify_error(std::string message) {
  return model::KestraneError("kestrane.export.verify", std::move(message));
}

// Yields nothing on odd length, on a lone low surrogate, or on a high surrogate without a
// following low one. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The pair's second unit occupies i + 2 and i + 3, so i + 3 must be inside the buffer.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low unit; the loop's own step of 2 then moves past the pair.
      i += 2;
    }
    base::append_utf8(out, unit);
  }
  return out;
}

}  // namespace

// ASCII text stays raw; anything else becomes FE FF then UTF-16BE. Example: U+1F600 gives 0xF600
// >> 10 = 0x3D, hence D83D, and 0xF600 & 0x3FF = 0x200, hence DE00.
QPDFObjectHandle pdf_text_string(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return QPDFObjectHandle::newString(std::string(text));
  std::string bytes = "\xFE\xFF";
  std::size_t pos = 0;
  auto unit = [&](char32_t u) {
    bytes += static_cast<char>((u >> 8) & 0xff);
    bytes += static_cast<char>(u & 0xff);
  };
  while (pos < text.size()) {
    // The loop relies on utf8_decode_one advancing pos past each decoded sequence.
    const char32_t c = base::utf8_decode_one(text, pos);
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return QPDFObjectHandle::newString(bytes);
}

// The decoding is chosen by prefix: FE FF for UTF-16BE, EF BB BF for UTF-8, which must then be
// valid, and otherwise PDFDocEncoding through qpdf. Any qpdf exception becomes nothing.
std::optional<std::string> decode_pdf_text(QPDFObjectHandle object) {
  try {
    if (!object.isString()) return std::nullopt;
    const std::string bytes = object.getStringValue();
    if (bytes.starts_with("\xFE\xFF")) return utf16be_to_utf8(std::string_view(bytes).substr(2));
    if (bytes.starts_with("\xEF\xBB\xBF")) {
      std::string rest = bytes.substr(3);
      if (!base::is_utf8(rest)) return std::nullopt;
      return rest;
    }
    return QUtil::pdf_doc_to_utf8(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

model::Result<void> apply_metadata(PdfDocument& document, const PdfMetadata& record, std::string packet) {
  QPDF& qpdf = document.qpdf();
  try {
    QPDFObjectHandle trailer = qpdf.getTrailer();
    // 1.-3. The Info dictionary: a copy of the old one with the managed keys rewritten.
    QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
    // A missing or unreadable Info entry falls back to an empty dictionary instead of failing.
    try {
      auto existing = trailer.getKey("/Info");
      // The shallow copy leaves the old Info object as it was; the new dictionary gets its own
      // object number.
      if (existing.isDictionary()) info = existing.shallowCopy();
    } catch (const std::exception&) {
    }
    // Each managed key is removed first and set again only when the record has a value, so a
    // managed key the record leaves empty is dropped while unmanaged keys stay.
    for (const InfoField& field : record.info_fields()) {
      const std::string key = "/" + std::string(field.key);
      info.removeKey(key);
      if (field.value) info.replaceKey(key, pdf_text_string(*field.value));
    }
    QPDFObjectHandle info_ref = qpdf.makeIndirectObject(info);
    // 4. The metadata stream, unfiltered.
    QPDFObjectHandle stream = qpdf.newStream(packet);
    stream.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    stream.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    // 5. Viewer preferences.
    QPDFObjectHandle preferences = QPDFObjectHandle::newDictionary();
    try {
      auto existing = qpdf.getRoot().getKey("/ViewerPreferences");
      if (existing.isDictionary()) preferences = existing.shallowCopy();
    } catch (const std::exception&) {
    }
    // Set to true whatever the copy held, since verify_metadata requires a direct true value.
    preferences.replaceKey("/DisplayDocTitle", QPDFObjectHandle::newBool(true));
    QPDFObjectHandle preferences_ref = qpdf.makeIndirectObject(preferences);
    // 6.
    trailer.replaceKey("/Info", info_ref);
    // 7.-8.
    QPDFObjectHandle catalog;
    // The catalog is fetched only after the new objects exist; its failure returns before the
    // catalog is changed, though the trailer already points at the new Info.
    try {
      catalog = qpdf.getRoot();
    } catch (const std::exception& e) {
      return base::err(model::KestraneError("kestrane.export.pdf_metadata",
                                            std::string("PDF catalog could not be updated: ") + e.what()));
    }
    catalog.replaceKey("/Metadata", stream);
    // The language is written through pdf_text_string, so a non-ASCII language is stored as
    // UTF-16BE text.
    catalog.replaceKey("/Lang", pdf_text_string(record.source.language));
    catalog.replaceKey("/ViewerPreferences", preferences_ref);
    return {};
  } catch (const std::exception& e) {
    return base::err(model::KestraneError("kestrane.export.pdf_metadata",
                                          std::string("PDF catalog could not be updated: ") + e.what()));
  }
}

// Each managed key must be present exactly when the record has a value, be a direct string, and
// decode to the same text; keys outside info_fields are ignored. Any exception counts as a
// mismatch.
bool info_dictionary_matches(const PdfDocument& document, const PdfMetadata& record) {
  try {
    auto info = document.qpdf().getTrailer().getKey("/Info");
    if (!info.isDictionary()) return false;
    for (const InfoField& field : record.info_fields()) {
      const std::string key = "/" + std::string(field.key);
      if (!info.hasKey(key)) {
        if (field.value) return false;
        continue;
      }
      if (!field.value) return false;
      auto value = info.getKey(key);
      // An indirect value is refused even if its text matches.
      if (value.isIndirect()) return false;
      auto text = decode_pdf_text(value);
      if (!text || *text != *field.value) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool catalog_language_matches(const PdfDocument&, QPDFObjectHandle catalog, std::string_view language) {
  try {
    auto text = decode_pdf_text(catalog.getKey("/Lang"));
    return text && *text == language;
  } catch (const std::exception&) {
    return false;
  }
}

// Only a direct boolean true passes; missing, false, indirect or non-boolean values fail.
bool display_title_is_enabled(const PdfDocument&, QPDFObjectHandle catalog) {
  try {
    auto preferences = catalog.getKey("/ViewerPreferences");
    if (!preferences.isDictionary()) return false;
    auto display = preferences.getKey("/DisplayDocTitle");
    return !display.isIndirect() && display.isBool() && display.getBoolValue();
  } catch (const std::exception&) {
    return false;
  }
}

model::Result<PdfMetadata> verify_metadata(const PdfDocument& document) {
  KESTRANE_TRY_ASSIGN(PdfSemantics semantics, PdfSemantics::inspect(document));
  // The semantics inspected here are compared with the counts stored in the XMP further down.
  if (!semantics.tagged) return base::err(verify_error("PDF document has no tagged structure tree"));
  QPDFObjectHandle catalog;
  try {
    catalog = document.qpdf().getRoot();
  } catch (const std::exception& e) {
    return base::err(verify_error(std::string("PDF catalog could not be read: ") + e.what()));
  }
  std::string packet;
  try {
    auto stream = catalog.getKey("/Metadata");
    // A /Metadata entry that is not a stream, including a plain dictionary, is reported as
    // missing.
    if (!stream.isStream()) return base::err(verify_error("PDF XMP metadata stream is missing"));
    auto dict = stream.getDict();
    if (!is_direct_name(dict.getKey("/Type"), "/Metadata") || !is_direct_name(dict.getKey("/Subtype"), "/XML")) {
      return base::err(verify_error("PDF XMP metadata stream has an invalid type"));
    }
    // Reading stops at kMetadataStreamLimit, 16,777,216 bytes; a larger or undecodable stream is
    // reported with the reader's message.
    DecodeBudget budget{kMetadataStreamLimit, false};
    auto data = read_stream_bounded(stream, budget);
    if (!data) return base::err(verify_error("PDF XMP metadata could not be read: " + data.error()));
    packet = std::move(*data);
  } catch (const std::exception&) {
    return base::err(verify_error("PDF XMP metadata stream is missing"));
  }
  KESTRANE_TRY_ASSIGN(PdfMetadata record, decode_xmp(packet));
  // The version recorded in XMP must equal the file header's, which the writer keeps from the
  // parsed document.
  if (record.pdf_version != document.header_version()) {
    return base::err(verify_error("XMP PDF version does not match the PDF header"));
  }
  const PdfSemantics& s = record.semantics;
  // The record's own tagged flag must be true as well as each count matching the live document.
  if (s.page_count != semantics.page_count || s.structure_element_count != semantics.structure_element_count ||
      !s.tagged || s.has_document_outline != semantics.has_document_outline ||
      s.has_text_structure != semantics.has_text_structure) {
    return base::err(verify_error("XMP semantic counts do not match the PDF structure"));
  }
  if (!catalog_language_matches(document, catalog, record.source.language)) {
    return base::err(verify_error("PDF catalog language does not match XMP metadata"));
  }
  if (!display_title_is_enabled(document, catalog)) {
    return base::err(verify_error("PDF viewer preferences do not display the document title"));
  }
  if (!info_dictionary_matches(document, record)) {
    return base::err(verify_error("PDF Info dictionary does not match XMP metadata"));
  }
  return record;
}

}  // namespace kestrane::exports::pdf::metadata
