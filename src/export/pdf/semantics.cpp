/*
 * Computes the PdfSemantics summary of a loaded qpdf document. Each field is read under its own
 * try, so a reader exception leaves that field at its fallback (zero pages, untagged, no outline,
 * or a count stopped part way) while the others are still filled. Only an unreadable catalog fails
 * the whole call.
 */
#include "export/pdf/semantics.hpp"

#include <array>

#include "export/pdf/document.hpp"
#include "export/pdf/safety.hpp"
#include "model/error/error.hpp"

namespace kestrane::exports::pdf {

namespace {

using namespace std::string_view_literals;

// Structure types that count as text-level; a single element of any of these types sets
// has_text_structure.
constexpr std::array kTextStructure = {"/P"sv,     "/H"sv,       "/H1"sv,       "/H2"sv,       "/H3"sv,   "/H4"sv,
                                       "/H5"sv,    "/H6"sv,      "/TD"sv,       "/TH"sv,       "/Lbl"sv,  "/LBody"sv,
                                       "/Code"sv,  "/Form"sv,    "/Link"sv,     "/Note"sv,     "/Ruby"sv, "/Span"sv,
                                       "/Quote"sv, "/Warichu"sv, "/BibEntry"sv, "/Reference"sv};

bool is_tagged(QPDFObjectHandle catalog) {
  try {
    if (!catalog.hasKey("/StructTreeRoot") || !has_type(catalog.getKey("/StructTreeRoot"), "/StructTreeRoot")) {
      return false;
    }
    auto mark = catalog.getKey("/MarkInfo");
    if (!mark.isDictionary()) return false;
    auto marked = mark.getKey("/Marked");
    // An indirect /Marked is refused even when it resolves to true, so the flag must sit in the
    // catalog itself.
    return !marked.isIndirect() && marked.isBool() && marked.getBoolValue();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

model::Result<PdfSemantics> PdfSemantics::inspect(const PdfDocument& document) {
  PdfSemantics out;
  QPDF& qpdf = document.qpdf();
  try {
    out.page_count = qpdf.getAllPages().size();
  } catch (const std::exception&) {
    out.page_count = 0;
  }
  QPDFObjectHandle catalog;
  try {
    catalog = qpdf.getRoot();
  } catch (const std::exception& e) {
    return base::err(model::KestraneError("kestrane.export.pdf_semantics",
                                          std::string("PDF catalog could not be read: ") + e.what()));
  }
  out.tagged = is_tagged(catalog);
  try {
    out.has_document_outline = catalog.hasKey("/Outlines") && has_type(catalog.getKey("/Outlines"), "/Outlines");
  } catch (const std::exception&) {
    out.has_document_outline = false;
  }
  try {
    // Walks every object in the file, referenced or not, so stray structure elements are counted
    // too.
    for (auto& object : qpdf.getAllObjects()) {
      QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
      if (!has_type(dict, "/StructElem")) continue;
      ++out.structure_element_count;
      auto s = dict.getKey("/S");
      // An element whose /S is indirect or not a name is still counted, but it cannot mark text
      // structure.
      if (s.isIndirect() || !s.isName()) continue;
      for (auto name : kTextStructure) {
        if (s.getName() == name) out.has_text_structure = true;
      }
    }
  } catch (const std::exception&) {
    // A reader error ends the count where it stands.
  }
  return out;
}

}  // namespace kestrane::exports::pdf
