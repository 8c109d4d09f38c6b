/*
 * Exports the page's document as PDF bytes through the DevTools protocol. print_to_pdf runs the
 * preparation expression on the caller's page, then spawns print_to_pdf_owned, which owns its
 * client and session id. That task measures the document, estimates the page count to set the
 * "Page.printToPDF" deadline, requests stream output, and loops "IO.read" calls. Each reply goes
 * through PdfStreamReader, which sizes the next read and enforces the byte limit. The stream
 * handle is closed once it has been received, whether reading finished or failed, before the bytes
 * or the first error are returned.
 */
#include "chromium/pdf/print.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "async/current.hpp"
#include "async/task.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/writer.hpp"
#include "chromium/page/chromium_page.hpp"

namespace kestrane::chromium::pdf {

// Returns the source of a function expression; prepare_pdf_document_expression calls it with the
// source URL as its one argument.
std::string_view prepare_document_script() noexcept;

namespace json = base::json;
using boost::asio::awaitable;
using model::KestraneError;

namespace {

// The largest "size" requested by one "IO.read".
constexpr std::uint64_t kReadChunk = 65536;
// Keeps the deadline's arithmetic far from overflow (a million pages is about eleven days).
constexpr std::uint64_t kMaxEstimatedPages = 1'000'000;

// The document's scroll size, read through the prototypes' own getters so a page cannot shadow them.
constexpr std::string_view kMeasureExpression = R"((() => {
  const get = (prototype, name, target) => Reflect.apply(Object.getOwnPropertyDescriptor(prototype, name).get, target, []);
  const root = get(Document.prototype, "documentElement", document);
  if (!root) return [0, 0];
  return [get(Element.prototype, "scrollWidth", root), get(Element.prototype, "scrollHeight", root)];
})())";

// Clamps at the maximum instead of wrapping. For example, max + 1 stays max, so an unlimited limit
// of ~0 never turns into zero allowed bytes.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// allowed is the limit plus one byte, so any overrun shows up after reading at most one byte too
// many. Example: with limit 8 and 5 bytes held, left is 9 - 5 = 4.
std::uint64_t PdfStreamReader::request_size() const {
  const std::uint64_t allowed = saturating_add(maximum_bytes_, 1);
  const std::uint64_t left = allowed > bytes_.size() ? allowed - bytes_.size() : 0;
  // The request is never 0, even when nothing is left.
  return left == 0 ? 1 : std::min(left, kReadChunk);
}

model::Result<bool> PdfStreamReader::push(const json::Value& reply) {
  // The reply must be an object whose data field is a string, or no chunk is taken.
  const json::Value* data = reply.is_object() ? reply.get("data") : nullptr;
  if (data == nullptr || !data->as_string())
    return base::err(KestraneError("kestrane.export.pdf", "PDF stream returned no data field"));
  const json::Value* encoded = reply.get("base64Encoded");
  std::vector<std::uint8_t> decoded;
  std::string_view chunk = *data->as_string();
  // Only a JSON boolean true means Base64. A string "true" or a missing flag means the chunk's raw
  // UTF-8 bytes are used.
  if (encoded != nullptr && encoded->as_bool() == std::optional<bool>(true)) {
    auto bytes = base::base64_decode(chunk);
    if (!bytes)
      return base::err(
          KestraneError("kestrane.export.pdf", "PDF stream contains invalid base64: " + bytes.error().message()));
    decoded = std::move(bytes).value();
  } else {
    decoded.assign(chunk.begin(), chunk.end());
  }
  // The total is checked before appending, so a rejected chunk leaves bytes_ unchanged. Saturation
  // keeps huge sizes from wrapping below the limit.
  const std::uint64_t attempted = saturating_add(bytes_.size(), decoded.size());
  if (attempted > maximum_bytes_) {
    return base::err(KestraneError::limit("kestrane.artifact.size", "PDF output exceeds the configured byte limit",
                                          attempted, maximum_bytes_));
  }
  const json::Value* eof_value = reply.get("eof");
  const bool eof = eof_value != nullptr && eof_value->as_bool() == std::optional<bool>(true);
  // An empty chunk before end of file would make the caller's read loop spin forever, so it is an
  // error. An empty final chunk is accepted.
  if (decoded.empty() && !eof)
    return base::err(KestraneError("kestrane.export.pdf", "PDF stream made no progress before end of file"));
  // Memory is reserved once, on the first chunk that is not also the last, and capped at 1 MiB so
  // a large limit does not allocate it all up front.
  if (bytes_.empty() && !eof)
    bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(maximum_bytes_, 1 << 20)));
  bytes_.insert(bytes_.end(), decoded.begin(), decoded.end());
  return eof;
}

std::uint64_t estimated_pages(DocumentExtent extent) {
  // NaN, infinities, negatives and zero all count as 0.
  const auto usable = [](double value) { return std::isfinite(value) && value > 0 ? value : 0.0; };
  // Content narrower than a page still fills whole pages down its height.
  const double width = std::max(usable(extent.width), kPrintablePageWidth);
  // Example: 1280 by 113000 gives 144,640,000 / 723,824.64 ≈ 199.8, which rounds up to 200 pages.
  const double pages = std::ceil(width * usable(extent.height) / kPrintablePageArea);
  // Catches a zero area (0 pages) and NaN, which fails every comparison, so at least one page is
  // counted.
  if (!(pages >= 1)) return 1;
  // Huge or infinite products, such as 1e300 squared, are capped at kMaxEstimatedPages.
  return pages >= static_cast<double>(kMaxEstimatedPages) ? kMaxEstimatedPages : static_cast<std::uint64_t>(pages);
}

std::chrono::nanoseconds print_deadline(std::chrono::nanoseconds command_deadline, DocumentExtent extent) {
  // At most 1,000,000 seconds are added, about 1e15 nanoseconds, well inside int64.
  const auto per_page = std::chrono::duration_cast<std::chrono::nanoseconds>(kPrintTimePerPage);
  return command_deadline + per_page * static_cast<std::int64_t>(estimated_pages(extent));
}

std::string_view document_extent_expression() { return kMeasureExpression; }

// A non-array, a wrong length or non-numeric elements (such as numeric strings) give zeros, which
// estimated_pages counts as one page.
DocumentExtent read_document_extent(const json::Value& measured) {
  const json::Array* pair = measured.as_array();
  if (pair == nullptr || pair->size() != 2) return {};
  const auto number = [](const json::Value& value) { return value.as_double().value_or(0.0); };
  return DocumentExtent{number((*pair)[0]), number((*pair)[1])};
}

// The URL is written as a JSON string literal, so quotes, newlines and "</script>" inside it are
// escaped instead of ending the expression.
std::string prepare_pdf_document_expression(std::string_view source_url) {
  std::string expression;
  expression.reserve(prepare_document_script().size() + source_url.size() + 8);
  expression += '(';
  expression += prepare_document_script();
  expression += ")(";
  expression += json::to_compact_string(json::Value(std::string(source_url)));
  expression += ')';
  return expression;
}

awaitable<model::Result<std::vector<std::uint8_t>>> print_to_pdf_owned(CdpClient client, std::string session_id,
                                                                       std::uint64_t maximum_bytes, bool landscape,
                                                                       bool prefer_css_page_size) {
  // Measuring comes before printing, because the print deadline depends on the laid-out size. A
  // failed measuring command aborts, while a reply with no value falls back to the one-page
  // estimate.
  json::Value measure = json::Object{{"expression", std::string(kMeasureExpression)}, {"returnByValue", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value measured,
                         co_await client.command("Runtime.evaluate", std::move(measure), session_id));
  const json::Value* value = measured.is_object() ? measured.pointer("/result/value") : nullptr;
  const DocumentExtent extent = value != nullptr ? read_document_extent(*value) : DocumentExtent{};

  json::Value params = json::Object{
      {"landscape", landscape},    {"printBackground", true},         {"preferCSSPageSize", prefer_css_page_size},
      {"generateTaggedPDF", true}, {"generateDocumentOutline", true}, {"transferMode", "ReturnAsStream"}};
  // Only this command gets the extended deadline; reads and close keep the client's own timeout.
  KESTRANE_CO_TRY_ASSIGN(json::Value printed,
                         co_await client.command_with_timeout("Page.printToPDF", std::move(params), session_id,
                                                              print_deadline(client.command_timeout(), extent)));
  const json::Value* stream = printed.is_object() ? printed.get("stream") : nullptr;
  if (stream == nullptr || !stream->as_string())
    co_return base::err(KestraneError("kestrane.export.pdf", "PDF response has no document stream"));
  const std::string handle = *stream->as_string();

  PdfStreamReader reader(maximum_bytes);
  model::Result<void> loop;
  // Errors from a read or from push break out of the loop instead of returning, so the close below
  // still runs.
  while (true) {
    json::Value read = json::Object{{"handle", handle}, {"size", reader.request_size()}};
    auto reply = co_await client.command("IO.read", std::move(read), session_id);
    if (!reply) {
      loop = base::err(std::move(reply).error());
      break;
    }
    auto eof = reader.push(reply.value());
    if (!eof) {
      loop = base::err(std::move(eof).error());
      break;
    }
    if (eof.value()) break;
  }
  json::Value close = json::Object{{"handle", handle}};
  auto closed = co_await client.command("IO.close", std::move(close), session_id);
  // A reading error takes precedence over a close failure. A close failure is reported, with its
  // code as the cause, only when reading itself succeeded.
  if (!loop) co_return base::err(std::move(loop).error());
  if (!closed) {
    co_return base::err(KestraneError("kestrane.export.pdf", "failed to close the PDF document stream")
                            .with_detail("cause", closed.error().code.str()));
  }
  co_return std::move(reader).take();
}

awaitable<model::Result<std::vector<std::uint8_t>>> print_to_pdf(const page::ChromiumPage& page, std::string source_url,
                                                                 bool landscape, bool prefer_css_page_size,
                                                                 std::uint64_t maximum_bytes) {
  // Preparation runs on the caller's page before anything is spawned; if it fails, nothing is
  // printed.
  KESTRANE_CO_TRY(co_await page.evaluate(prepare_pdf_document_expression(source_url)));
  auto executor = co_await boost::asio::this_coro::executor;
  // The task receives its own CdpClient and session string as arguments, so it can still reach
  // "IO.close" if this coroutine stops waiting.
  auto task = async::spawn(
      executor, print_to_pdf_owned(page.client(), page.session_id(), maximum_bytes, landscape, prefer_css_page_size));
  auto joined = co_await task.join();
  // Only a failure of the task itself is wrapped here; errors from printing come back inside the
  // joined value.
  if (!joined)
    co_return base::err(KestraneError("kestrane.export.pdf", "PDF export task failed: " + joined.error().to_string()));
  co_return std::move(joined).value();
}

}  // namespace kestrane::chromium::pdf
