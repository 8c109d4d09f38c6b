// The safety check of a PDF: a well-formed envelope, no encryption, a consistent page tree, page contents
// that decode within 64 MiB per page and parse, and no active content anywhere in the object table. The
// only interactive elements that pass are URI actions to http, https, mailto and tel, and GoTo actions.
//
//   const bool envelope = pdf_envelope_valid(bytes);
//   auto doc = envelope ? load_pdf(bytes) : ...;            // a parse failure leaves the document absent
//   KESTRANE_TRY_ASSIGN(FormatCheck check, verify_parsed_pdf(bytes, doc ? &*doc : nullptr));
//
// Every recursive check carries a depth (limit 128; a dictionary of the table is examined at depth 1, each
// dictionary level adds two and each array level one); reference chains in actions and contents carry the
// references on the current path, so a cycle fails. A reader error inside a check fails that check.
// Thread safety: pure functions over borrowed inputs; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "export/pdf/document.hpp"
#include "export/support.hpp"

namespace kestrane::exports::pdf {

inline constexpr std::size_t kMaxDepth = 128;

// The references on the current path of a walk (meeting one again is a cycle), and what the walk already
// proved of the objects it left: an object found acceptable is not examined again (at the same or a
// smaller depth), so a file whose actions or contents share objects many ways over is walked in linear
// time, not once per path. Sound because an object that passed has no cycle through it.
struct VisitedPath {
  std::set<QPDFObjGen> path;
  std::map<QPDFObjGen, std::size_t> passed_at;  // the largest depth at which the object passed
};

bool pdf_envelope_valid(std::string_view bytes);
// The structure flag is the envelope, the content flag the structure checks; both go to ensure_verified.
model::Result<FormatCheck> verify_parsed_pdf(std::string_view bytes, const PdfDocument* document);
// The structure checks alone (the content flag).
bool pdf_structure_valid(const PdfDocument& document);

std::optional<std::vector<QPDFObjGen>> validated_page_ids(const PdfDocument& document);
bool parse_content_object(const PdfDocument& document, QPDFObjectHandle object, VisitedPath& path,
                          DecodeBudget& budget);
bool object_is_passive(const PdfDocument& document, QPDFObjectHandle object, std::size_t depth);
bool dictionary_is_passive(const PdfDocument& document, QPDFObjectHandle dictionary, std::size_t depth);
bool dictionary_kind_is_forbidden(QPDFObjectHandle dictionary, std::string_view key);
bool action_object_is_safe(const PdfDocument& document, QPDFObjectHandle object, VisitedPath& path, std::size_t depth);
std::optional<std::string> resolved_string(const PdfDocument& document, QPDFObjectHandle object, std::size_t depth);
bool pdf_uri_is_safe(std::string_view bytes);
// True when `data` is a whole content stream: tokens and operators with nothing left over.
bool content_stream_parses(std::string_view data);

// A direct name equal to `name` ("/Catalog"), never through a reference.
bool is_direct_name(QPDFObjectHandle object, std::string_view name);
// The dictionary's /Type, resolved, is the name `type`.
bool has_type(QPDFObjectHandle dictionary, std::string_view type);

}  // namespace kestrane::exports::pdf
