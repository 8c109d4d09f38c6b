// Links the browser printed with a target a PDF may not carry (a relative link of an SVG drawing comes out
// as a file: URI, say): their action is taken out, so the text stays, the area is no longer a link, and
// the export goes on where it would otherwise fail the safety check.
//
//   const std::vector<std::uint64_t> pages = drop_uncarried_links(doc);   // one page number per link
//
// Only a link annotation whose action is a lone URI action (no chained action, nothing but its kind,
// type, URI and map flag) with a URI that pdf_uri_is_safe refuses loses it; everything else is left for
// the safety check to judge, unchanged. An action held as an object of its own is emptied to null too,
// since every object of the file is checked, referenced or not.
// Thread safety: changes the borrowed document; one thread per document.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrane::exports::pdf {

class PdfDocument;

// The 1-based page number of each link whose action was removed, in page and annotation order. A reader
// error ends the walk where it stands: what was not changed is judged by the safety check.
std::vector<std::uint64_t> drop_uncarried_links(PdfDocument& document);

}  // namespace kestrane::exports::pdf
