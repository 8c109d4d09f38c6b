// Printing the page's document to PDF: a preparation script adapts the document for paged output, then
// the browser prints into a stream that is read in bounded chunks.
//
//   KESTRANE_CO_TRY_ASSIGN(std::vector<std::uint8_t> pdf,
//                          co_await print_to_pdf(page, source_url, false, true, 64 << 20));
//
// Never more than the byte limit plus one byte is read into memory; the browser-side stream is closed on
// every path once it was opened. Printing takes as long as the document is long, so "Page.printToPDF"
// is given a deadline that grows with the size of the laid-out document (print_deadline); the other
// commands keep the connection's command deadline.
//
// Thread safety: PdfStreamReader belongs to one task. print_to_pdf runs the printing on a task of its own
// on the current runtime (it owns a clone of the client), so a caller that stops waiting still gets the
// stream closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "chromium/transport/client.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {
class ChromiumPage;
}

namespace kestrane::chromium::pdf {

// The loop over "IO.read" replies of one stream.
class PdfStreamReader {
 public:
  explicit PdfStreamReader(std::uint64_t maximum_bytes) : maximum_bytes_(maximum_bytes) {}

  // The "size" of the next read: what the limit still allows plus one byte, at most 65536, at least 1.
  std::uint64_t request_size() const;
  // Takes one reply; true at end of file. After a failure the reader must not be used again.
  model::Result<bool> push(const base::json::Value& reply);
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }
  std::uint64_t received() const { return bytes_.size(); }

 private:
  std::uint64_t maximum_bytes_;
  std::vector<std::uint8_t> bytes_;
};

// The laid-out size of the page's document in CSS pixels, as the page reports it.
struct DocumentExtent {
  double width = 0;
  double height = 0;
};

// The browser's default printable area of one page in CSS pixels (Letter less its default margins),
// and the time allowed for each page on top of the connection's command deadline.
inline constexpr double kPrintablePageWidth = 739.2;
inline constexpr double kPrintablePageArea = kPrintablePageWidth * 979.2;
inline constexpr std::chrono::seconds kPrintTimePerPage{1};

// How many pages `extent` fills: its area (at least a page wide) over one page's, at least 1. Reflowed
// to the page width the same content covers about the same area; unusable numbers count as empty.
std::uint64_t estimated_pages(DocumentExtent extent);
// The deadline of "Page.printToPDF": `command_deadline` plus kPrintTimePerPage per estimated page.
std::chrono::nanoseconds print_deadline(std::chrono::nanoseconds command_deadline, DocumentExtent extent);
// The page expression that measures the document: [scrollWidth, scrollHeight] of its root element.
std::string_view document_extent_expression();
// Reads the extent from the value of the measuring expression ([width, height]); anything else is empty.
DocumentExtent read_document_extent(const base::json::Value& measured);

// "(" + the preparation function + ")(" + `source_url` as a JSON string + ")".
std::string prepare_pdf_document_expression(std::string_view source_url);

// Measures the document, prints through `session_id` of `client` and reads the whole stream.
boost::asio::awaitable<model::Result<std::vector<std::uint8_t>>> print_to_pdf_owned(
    CdpClient client, std::string session_id, std::uint64_t maximum_bytes, bool landscape, bool prefer_css_page_size);

// Prepares the loaded document, then prints it on a task of its own.
boost::asio::awaitable<model::Result<std::vector<std::uint8_t>>> print_to_pdf(const page::ChromiumPage& page,
                                                                              std::string source_url, bool landscape,
                                                                              bool prefer_css_page_size,
                                                                              std::uint64_t maximum_bytes);

}  // namespace kestrane::chromium::pdf
