#include "export/pdf/links.hpp"

#include <set>
#include <string>

#include "export/pdf/document.hpp"
#include "export/pdf/safety.hpp"

namespace kestrane::exports::pdf {

namespace {

// A URI action and nothing more whose URI is a direct string the safety rules refuse. Anything else an
// action holds keeps it for the safety check, so taking it out hides nothing but the target.
bool is_uncarried_uri_action(QPDFObjectHandle action) {
  if (!action.isDictionary() || action.isStream()) return false;
  if (!is_direct_name(action.getKey("/S"), "/URI")) return false;
  for (const std::string& key : action.getKeys()) {
    if (key != "/S" && key != "/URI" && key != "/Type" && key != "/IsMap") return false;
  }
  if (action.hasKey("/Type") && !is_direct_name(action.getKey("/Type"), "/Action")) return false;
  if (action.hasKey("/IsMap")) {
    auto is_map = action.getKey("/IsMap");
    if (is_map.isIndirect() || !is_map.isBool()) return false;
  }
  auto uri = action.getKey("/URI");
  return !uri.isIndirect() && uri.isString() && !pdf_uri_is_safe(uri.getStringValue());
}

}  // namespace

std::vector<std::uint64_t> drop_uncarried_links(PdfDocument& document) {
  std::vector<std::uint64_t> pages;
  std::set<QPDFObjGen> emptied;
  try {
    QPDF& qpdf = document.qpdf();
    std::uint64_t number = 0;
    for (QPDFObjectHandle page : qpdf.getAllPages()) {
      ++number;
      auto annotations = page.getKey("/Annots");
      if (!annotations.isArray()) continue;
      for (QPDFObjectHandle annotation : annotations.aitems()) {
        if (!annotation.isDictionary() || !is_direct_name(annotation.getKey("/Subtype"), "/Link")) continue;
        if (!annotation.hasKey("/A")) continue;
        auto action = annotation.getKey("/A");
        if (!is_uncarried_uri_action(action)) continue;
        if (action.isIndirect()) emptied.insert(action.getObjGen());
        annotation.removeKey("/A");
        pages.push_back(number);
      }
    }
    for (const QPDFObjGen& id : emptied) qpdf.replaceObject(id, QPDFObjectHandle::newNull());
  } catch (const std::exception&) {
    // Left as it stands: the safety check refuses what still holds a refused action.
  }
  return pages;
}

}  // namespace kestrane::exports::pdf
