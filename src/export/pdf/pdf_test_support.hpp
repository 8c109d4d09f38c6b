// Shared by the PDF tests: small PDFs written object by object (hostile ones included), with a classic
// cross-reference table or a cross-reference stream, and a tagged one-page document to start from.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "export/test_support.hpp"

namespace kestrane::exports::pdf::test {

// A zlib-wrapped Deflate stream that inflates to `total` zero bytes (the /FlateDecode form).
inline std::string flate_bomb(std::uint64_t total) {
  std::string out = "\x78\x9c";
  out += exports::test::zero_bomb(total);
  out.append(4, '\0');  // Adler-32: wrong, and never reached
  return out;
}

inline std::string flate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  out.resize(size);
  return out;
}

inline std::string stream_object(std::string_view dict_entries, std::string_view data) {
  return "<< /Length " + std::to_string(data.size()) + " " + std::string(dict_entries) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

// Objects numbered from 1 in the order added; `build` writes the header, the objects, a cross-reference
// table (or stream) and the trailer.
struct PdfBuilder {
  std::string version = "1.7";
  std::map<int, std::string> objects;
  std::string trailer_entries;
  int root = 1;

  void set(int number, std::string body) { objects[number] = std::move(body); }

  std::string build() const {
    std::string out = "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::size_t> offsets;
    for (const auto& [number, body] : objects) {
      offsets[number] = out.size();
      out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    const int size = objects.empty() ? 1 : objects.rbegin()->first + 1;
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int n = 1; n < size; ++n) {
      char line[32];
      auto found = offsets.find(n);
      if (found == offsets.end()) {
        std::snprintf(line, sizeof line, "0000000000 65535 f \n");
      } else {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", found->second);
      }
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) + " 0 R " + trailer_entries +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

  // The same objects, but listed by a cross-reference stream (object `xref_number`) whose data is `data`
  // when given (say, a bomb) and its own entries otherwise; `in_object_stream` maps object numbers to the
  // object stream that holds them (type 2 entries).
  std::string build_with_xref_stream(int xref_number, std::map<int, int> in_object_stream = {},
                                     std::string filter_and_data_override = {}) const {
    std::string out = "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::size_t> offsets;
    for (const auto& [number, body] : objects) {
      if (in_object_stream.count(number) != 0) continue;
      offsets[number] = out.size();
      out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    const int size = std::max(objects.empty() ? 1 : objects.rbegin()->first + 1, xref_number + 1);
    const std::size_t xref = out.size();
    offsets[xref_number] = xref;
    std::string entries;
    auto put = [&](int type, std::uint32_t field, int third) {
      entries += static_cast<char>(type);
      for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((field >> shift) & 0xff);
      entries += static_cast<char>((third >> 8) & 0xff);
      entries += static_cast<char>(third & 0xff);
    };
    for (int n = 0; n < size; ++n) {
      if (auto in = in_object_stream.find(n); in != in_object_stream.end()) {
        put(2, static_cast<std::uint32_t>(in->second), 0);
      } else if (auto found = offsets.find(n); found != offsets.end()) {
        put(1, static_cast<std::uint32_t>(found->second), 0);
      } else {
        put(0, 0, 65535);
      }
    }
    const std::string dict = "/Type /XRef /Size " + std::to_string(size) + " /W [1 4 2] /Root " + std::to_string(root) +
                             " 0 R " + trailer_entries;
    const std::string body = filter_and_data_override.empty()
                                 ? stream_object(dict, entries)
                                 : stream_object(dict + " /Filter /FlateDecode", filter_and_data_override);
    out += std::to_string(xref_number) + " 0 obj\n" + body + "\nendobj\n";
    out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }
};

// A tagged one-page document: catalog 1, pages 2, page 3, structure tree root 4, content 5, one
// paragraph element 6. Tests add objects from 7 on.
inline PdfBuilder tagged_pdf(std::string_view page_entries = "", std::string_view catalog_entries = "") {
  PdfBuilder b;
  b.set(1, "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 4 0 R /MarkInfo << /Marked true >> " +
               std::string(catalog_entries) + " >>");
  b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R " + std::string(page_entries) + " >>");
  b.set(4, "<< /Type /StructTreeRoot /K [6 0 R] >>");
  b.set(5, stream_object("", "0 0 m 100 100 l S\nBT /F1 12 Tf 72 700 Td (Hello) Tj ET"));
  b.set(6, "<< /Type /StructElem /S /P /P 4 0 R /Pg 3 0 R >>");
  return b;
}

}  // namespace kestrane::exports::pdf::test
