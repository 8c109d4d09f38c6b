/*
 * Bounds every decompression qpdf would make while loading a PDF, and only then lets qpdf load it.
 * Guard follows the cross-reference chain from startxref through tables and streams. It collects a
 * map from object numbers to their listed offsets and a set of object-stream numbers, then
 * inflates each such stream through CountingPipeline within kDecodeLimit. Dictionaries are parsed
 * with qpdf's tokenizer against an empty scratch document, so indirect references never resolve
 * into the file. load_pdf copies the bytes, runs the guard and parses with recovery off.
 * read_stream_bounded pipes later streams through a counter sharing the caller's budget.
 */
#include "export/pdf/document.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFTokenizer.hh>

#include "model/error/error.hpp"

namespace kestrane::exports::pdf {

namespace {

using base::err;

std::string limit_text(std::string_view what) {
  // With the header's 64 MiB limit this reads, for example, "object stream 5 inflates past the
  // 67108864-byte limit".
  return std::string(what) + " inflates past the " + std::to_string(kDecodeLimit) + "-byte limit";
}

// The six PDF white-space bytes, NUL included.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\0'; }

// The guard's reading of the file: the cross-reference sections that qpdf will read, the offsets of the
// objects they list and the object streams they point into. Anything it cannot read the way qpdf would
// is refused, so qpdf never inflates a stream the guard did not bound.
class Guard {
 public:
  // bytes_ is a view, and buffer_ and input_ point into the same memory, so the caller's bytes
  // must outlive the Guard.
  explicit Guard(std::string_view bytes)
      : bytes_(bytes),
        buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size()),
        input_(std::make_shared<BufferInputSource>("PDF", &buffer_)) {
    // References met in dictionaries resolve inside this empty document (to null), never in the file.
    scratch_.setSuppressWarnings(true);
    // Gives the parser a document in which every reference resolves to null.
    scratch_.emptyPDF();
  }

  // Walks offsets depth-first. The visited set ends /Prev or /XRefStm loops, and offset 0 is taken
  // as no link. Once every section is read, it inflates each object stream at each offset listed
  // for its number.
  base::Result<void, std::string> run() {
    auto start = startxref();
    if (!start) return err(std::string("startxref is missing or invalid"));
    std::vector<std::uint64_t> pending{*start};
    std::set<std::uint64_t> visited;
    while (!pending.empty()) {
      const std::uint64_t offset = pending.back();
      pending.pop_back();
      // insert reports false for an offset already seen, so a section linked twice is read once.
      if (offset == 0 || !visited.insert(offset).second) continue;
      auto next = read_section(offset);
      if (!next) return err(std::move(next).error());
      for (std::uint64_t o : *next) pending.push_back(o);
    }
    for (int number : object_streams_) {
      auto found = objects_.find(number);
      if (found == objects_.end()) continue;  // qpdf fails to find it without inflating anything
      for (std::uint64_t offset : found->second) {
        auto checked = inflate_stream_at(offset, nullptr, "object stream " + std::to_string(number));
        if (!checked) return err(std::move(checked).error());
      }
    }
    return {};
  }

 private:
  // The offset after the last "startxref" before the final "%%EOF" (the envelope's reading).
  std::optional<std::uint64_t> startxref() const {
    // Trailing white space after %%EOF is allowed; anything else after it fails the check.
    std::string_view data = bytes_;
    while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
    if (!data.ends_with("%%EOF")) return std::nullopt;
    data.remove_suffix(5);
    const auto at = data.rfind("startxref");
    if (at == std::string_view::npos) return std::nullopt;
    // 9 is the length of "startxref".
    std::size_t pos = at + 9;
    while (pos < data.size() && is_space(data[pos])) ++pos;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9') {
      // Refuses before value * 10 + 9 could pass UINT64_MAX.
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(data[pos++] - '0');
      ++digits;
    }
    // An offset at or past the end of the file cannot start a section.
    if (digits == 0 || value >= bytes_.size()) return std::nullopt;
    return value;
  }

  // One section: a table (with its trailer) or a stream. Returns the offsets it links to.
  base::Result<std::vector<std::uint64_t>, std::string> read_section(std::uint64_t offset) {
    // "xref" followed by white space opens a table; anything else is read as a cross-reference
    // stream object at the original offset.
    std::size_t pos = offset;
    while (pos < bytes_.size() && is_space(bytes_[pos])) ++pos;
    if (bytes_.substr(pos, 4) == "xref" && pos + 4 < bytes_.size() && is_space(bytes_[pos + 4])) {
      return read_table(pos + 4);
    }
    return read_stream_section(offset);
  }

  bool skip_space(std::size_t& pos) const {
    while (pos < bytes_.size() && is_space(bytes_[pos])) ++pos;
    // True while bytes remain, so callers can tell running off the end from finding a token.
    return pos < bytes_.size();
  }

  std::optional<std::uint64_t> read_uint(std::size_t& pos) const {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos < bytes_.size() && bytes_[pos] >= '0' && bytes_[pos] <= '9') {
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(bytes_[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // Reads subsections of "first count" headers, each followed by count entries "offset generation
  // n|f", until the trailer keyword. In-use entries add their offset under number first + i. An
  // object listed in several sections keeps every offset.
  base::Result<std::vector<std::uint64_t>, std::string> read_table(std::size_t pos) {
    const std::string bad = "cross-reference table is invalid";
    for (;;) {
      if (!skip_space(pos)) return err(bad);
      if (bytes_.substr(pos, 7) == "trailer") {
        pos += 7;
        break;
      }
      auto first = read_uint(pos);
      skip_space(pos);
      auto count = read_uint(pos);
      // A count above the file size cannot fit in the file, and refusing it bounds the entry loop.
      if (!first || !count || *count > bytes_.size()) return err(bad);
      for (std::uint64_t i = 0; i < *count; ++i) {
        skip_space(pos);
        auto where = read_uint(pos);
        skip_space(pos);
        auto generation = read_uint(pos);
        skip_space(pos);
        if (!where || !generation || pos >= bytes_.size()) return err(bad);
        const char kind = bytes_[pos++];
        if (kind == 'n') {
          // Object numbers are kept as int, so entries past INT32_MAX are refused.
          if (*first + i > INT32_MAX) return err(bad);
          objects_[static_cast<int>(*first + i)].insert(*where);
        } else if (kind != 'f') {
          return err(bad);
        }
      }
    }
    auto trailer = parse_object_at(pos);
    if (!trailer || !trailer->isDictionary()) return err(std::string("trailer dictionary is invalid"));
    std::vector<std::uint64_t> next;
    // Both links are followed when present; `key + 1` drops the slash, giving messages like
    // "trailer Prev is invalid".
    for (const char* key : {"/XRefStm", "/Prev"}) {
      if (!trailer->hasKey(key)) continue;
      auto value = trailer->getKey(key);
      if (value.isIndirect() || !value.isInteger() || value.getIntValue() < 0) {
        return err(std::string("trailer ") + (key + 1) + " is invalid");
      }
      next.push_back(static_cast<std::uint64_t>(value.getIntValue()));
    }
    return next;
  }

  base::Result<std::vector<std::uint64_t>, std::string> read_stream_section(std::uint64_t offset) {
    std::string data;
    QPDFObjectHandle dict;
    // The stream is inflated under the same budget as any other, and its dictionary is kept to
    // check /Type and read /W, /Index and /Prev.
    auto read = inflate_stream_at(offset, &data, "cross-reference stream", &dict);
    if (!read) return err(std::move(read).error());
    if (!dict.getKey("/Type").isName() || dict.getKey("/Type").getName() != "/XRef") {
      return err(std::string("cross-reference stream not found at its offset"));
    }
    auto entries = read_stream_entries(dict, data);
    if (!entries) return err(std::move(entries).error());
    std::vector<std::uint64_t> next;
    if (dict.hasKey("/Prev")) {
      auto prev = dict.getKey("/Prev");
      if (prev.isIndirect() || !prev.isInteger() || prev.getIntValue() < 0) {
        return err(std::string("cross-reference stream /Prev is invalid"));
      }
      next.push_back(static_cast<std::uint64_t>(prev.getIntValue()));
    }
    return next;
  }

  static bool direct_int(QPDFObjectHandle h, long long& out) {
    if (h.isIndirect() || !h.isInteger()) return false;
    out = h.getIntValue();
    return true;
  }

  // Undoes a PNG predictor (10 to 15) row by row; one byte per pixel, as cross-reference streams use.
  static base::Result<std::string, std::string> unpredict(QPDFObjectHandle parms, std::string data) {
    // Without /Predictor the data passes through; predictor 1 also means none.
    if (!parms.isDictionary() || !parms.hasKey("/Predictor")) return data;
    long long predictor = 1, columns = 1, colors = 1, bits = 8;
    if (!direct_int(parms.getKey("/Predictor"), predictor)) return err(std::string("predictor is invalid"));
    if (predictor == 1) return data;
    if (predictor < 10 || predictor > 15) return err(std::string("cross-reference stream predictor is unsupported"));
    if (parms.hasKey("/Columns") && !direct_int(parms.getKey("/Columns"), columns))
      return err(std::string("predictor is invalid"));
    if (parms.hasKey("/Colors") && !direct_int(parms.getKey("/Colors"), colors))
      return err(std::string("predictor is invalid"));
    if (parms.hasKey("/BitsPerComponent") && !direct_int(parms.getKey("/BitsPerComponent"), bits)) {
      return err(std::string("predictor is invalid"));
    }
    // Caps keep row sizes small enough to compute without overflow; /Columns at most 2^24.
    if (columns < 1 || colors < 1 || bits < 1 || columns > (1 << 24) || colors > 32 || bits > 16) {
      return err(std::string("predictor is invalid"));
    }
    // Bytes per pixel, at least 1, and bytes per row rounded up. For example /Columns 5 with
    // defaults gives bpp 1 and row 5, so each encoded row is 6 bytes with its leading filter byte.
    const std::size_t bpp = static_cast<std::size_t>(std::max<long long>(1, (colors * bits + 7) / 8));
    const std::size_t row = static_cast<std::size_t>((columns * colors * bits + 7) / 8);
    std::string out;
    std::string previous(row, '\0');
    std::string current(row, '\0');
    for (std::size_t at = 0; at < data.size(); at += row + 1) {
      // The data must be a whole number of encoded rows.
      if (data.size() - at < row + 1) return err(std::string("predicted data ends inside a row"));
      const auto filter = static_cast<unsigned char>(data[at]);
      for (std::size_t i = 0; i < row; ++i) {
        const int x = static_cast<unsigned char>(data[at + 1 + i]);
        // a is the byte to the left, b the one above and c the one above-left. previous starts as
        // zeros, so the first row sees b = c = 0.
        const int a = i >= bpp ? static_cast<unsigned char>(current[i - bpp]) : 0;
        const int b = static_cast<unsigned char>(previous[i]);
        const int c = i >= bpp ? static_cast<unsigned char>(previous[i - bpp]) : 0;
        int value = 0;
        switch (filter) {
          case 0: value = x; break;
          case 1: value = x + a; break;
          case 2: value = x + b; break;
          case 3: value = x + (a + b) / 2; break;
          case 4: {
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // Paeth: the neighbour closest to a + b - c, with ties going to a, then b.
            value = x + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
            break;
          }
          default: return err(std::string("predictor row filter is invalid"));
        }
        // Sums wrap modulo 256, as the predictor requires.
        current[i] = static_cast<char>(value & 0xff);
      }
      out += current;
      // The decoded row becomes the one above; current is fully overwritten on the next row.
      std::swap(previous, current);
    }
    return out;
  }

  // Each entry is three big-endian fields of the /W widths (0 to 8 bytes). /Index gives the
  // (first, count) runs, defaulting to (0, /Size). For example /W [1 2 1] with bytes 01 00 0F 00
  // is type 1 at offset 15.
  base::Result<void, std::string> read_stream_entries(QPDFObjectHandle dict, const std::string& raw) {
    const std::string bad = "cross-reference stream is invalid";
    auto data = unpredict(dict.getKey("/DecodeParms"), raw);
    if (!data) return err(std::move(data).error());
    auto w = dict.getKey("/W");
    long long widths[3] = {0, 0, 0};
    if (w.isIndirect() || !w.isArray() || w.getArrayNItems() != 3) return err(bad);
    for (int i = 0; i < 3; ++i) {
      if (!direct_int(w.getArrayItem(i), widths[i]) || widths[i] < 0 || widths[i] > 8) return err(bad);
    }
    const std::size_t entry = static_cast<std::size_t>(widths[0] + widths[1] + widths[2]);
    if (entry == 0) return err(bad);
    std::vector<std::pair<long long, long long>> sections;
    long long size = 0;
    if (!direct_int(dict.getKey("/Size"), size) || size < 0) return err(bad);
    if (dict.hasKey("/Index")) {
      auto index = dict.getKey("/Index");
      if (index.isIndirect() || !index.isArray() || index.getArrayNItems() % 2 != 0) return err(bad);
      for (int i = 0; i < index.getArrayNItems(); i += 2) {
        long long first = 0, count = 0;
        if (!direct_int(index.getArrayItem(i), first) || !direct_int(index.getArrayItem(i + 1), count) || first < 0 ||
            count < 0) {
          return err(bad);
        }
        sections.emplace_back(first, count);
      }
    } else {
      sections.emplace_back(0, size);
    }
    std::size_t at = 0;
    auto field = [&](long long width) {
      std::uint64_t value = 0;
      for (long long i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>((*data)[at++]);
      return value;
    };
    for (auto [first, count] : sections) {
      for (long long i = 0; i < count; ++i) {
        // Checked before reading so that field never reads past the data; at never exceeds the
        // size, so the subtraction cannot wrap.
        if (data->size() - at < entry) return err(bad);
        // A zero-width type field means type 1.
        const std::uint64_t type = widths[0] == 0 ? 1 : field(widths[0]);
        const std::uint64_t second = field(widths[1]);
        (void)field(widths[2]);
        const long long number = first + i;
        if (number > INT32_MAX) return err(bad);
        // Type 1 records an object's offset, type 2 the number of the object stream holding it,
        // and other types are ignored.
        if (type == 1) objects_[static_cast<int>(number)].insert(second);
        if (type == 2) {
          if (second > INT32_MAX) return err(bad);
          object_streams_.insert(static_cast<int>(second));
        }
      }
    }
    return {};
  }

  // Parses one object at pos; any qpdf exception or an empty parse becomes nullopt.
  std::optional<QPDFObjectHandle> parse_object_at(std::size_t pos) {
    try {
      input_->seek(static_cast<qpdf_offset_t>(pos), SEEK_SET);
      QPDFTokenizer tokenizer;
      bool empty = false;
      auto object = QPDFObjectHandle::parse(input_, "PDF", tokenizer, empty, nullptr, &scratch_);
      if (empty) return std::nullopt;
      return object;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // "N G obj" at `offset`, then the object; for a stream also the offset of its data.
  struct IndirectObject {
    QPDFObjectHandle object;
    std::size_t data_offset = 0;
  };
  // Expects two integers and the word obj, then the object. For a stream it also needs the stream
  // keyword, after which one CR, LF or CR LF is skipped to reach the data.
  std::optional<IndirectObject> read_indirect(std::uint64_t offset, bool want_stream) {
    try {
      if (offset >= bytes_.size()) return std::nullopt;
      input_->seek(static_cast<qpdf_offset_t>(offset), SEEK_SET);
      QPDFTokenizer tokenizer;
      auto number = tokenizer.readToken(input_, "PDF");
      auto generation = tokenizer.readToken(input_, "PDF");
      auto keyword = tokenizer.readToken(input_, "PDF");
      if (number.getType() != QPDFTokenizer::tt_integer || generation.getType() != QPDFTokenizer::tt_integer ||
          keyword.getType() != QPDFTokenizer::tt_word || keyword.getValue() != "obj") {
        return std::nullopt;
      }
      bool empty = false;
      auto object = QPDFObjectHandle::parse(input_, "PDF", tokenizer, empty, nullptr, &scratch_);
      if (empty) return std::nullopt;
      IndirectObject out{object, 0};
      if (!want_stream) return out;
      auto stream = tokenizer.readToken(input_, "PDF");
      if (!object.isDictionary() || stream.getType() != QPDFTokenizer::tt_word || stream.getValue() != "stream") {
        return std::nullopt;
      }
      auto pos = static_cast<std::size_t>(input_->tell());
      if (pos < bytes_.size() && bytes_[pos] == '\r') ++pos;
      if (pos < bytes_.size() && bytes_[pos] == '\n') ++pos;
      out.data_offset = pos;
      return out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // A stream's /Length: direct, or a reference to an integer object listed with an offset.
  std::optional<std::uint64_t> stream_length(QPDFObjectHandle dict) {
    // An indirect /Length is followed only when its number has exactly one listed offset, and the
    // object there must be a direct non-negative integer.
    auto length = dict.getKey("/Length");
    if (length.isIndirect()) {
      auto found = objects_.find(length.getObjectID());
      if (found == objects_.end() || found->second.size() != 1) return std::nullopt;
      auto target = read_indirect(*found->second.begin(), false);
      if (!target) return std::nullopt;
      length = target->object;
    }
    if (length.isIndirect() || !length.isInteger() || length.getIntValue() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length.getIntValue());
  }

  // Inflates the stream object at `offset` through counters within kDecodeLimit; its decoded data goes to
  // `sink` when given. Only /FlateDecode (once or repeated) is undone here: the guard refuses what it
  // cannot bound.
  base::Result<void, std::string> inflate_stream_at(std::uint64_t offset, std::string* sink, const std::string& what,
                                                    QPDFObjectHandle* dict_out = nullptr) {
    auto object = read_indirect(offset, true);
    // The declared length must fit between the data offset and the end of the file.
    if (!object) return err(what + " could not be read");
    QPDFObjectHandle dict = object->object;
    if (dict_out != nullptr) *dict_out = dict;
    auto length = stream_length(dict);
    if (!length || *length > bytes_.size() - object->data_offset) return err(what + " has an invalid length");
    std::vector<std::string> filters;
    auto filter = dict.getKey("/Filter");
    // /Filter may be absent, a name, or an array of direct names; anything else is refused.
    if (filter.isIndirect() && !filter.isNull()) return err(what + " has an invalid filter");
    if (filter.isName()) {
      filters.push_back(filter.getName());
    } else if (filter.isArray()) {
      for (auto& item : filter.getArrayAsVector()) {
        if (item.isIndirect() || !item.isName()) return err(what + " has an invalid filter");
        filters.push_back(item.getName());
      }
    } else if (!filter.isNull()) {
      return err(what + " has an invalid filter");
    }
    for (const auto& name : filters) {
      // Any filter other than /FlateDecode is refused, so every stage counted below is one the
      // guard can run.
      if (name != "/FlateDecode") return err(what + " uses a filter the reader does not bound: " + name);
    }
    // The chain: data -> flate -> counter -> flate -> counter ... ; every stage is counted against one
    // budget, so even stages that shrink again cannot run long.
    DecodeBudget budget{kDecodeLimit, false};
    // Built from the output end: chain[0] is the counter that feeds the sink, and each flate
    // writes into the element before it. Raw data enters chain.back(), which is the counter alone
    // when there are no filters. Two filters give counter(sink) ← flate ← counter ← flate.
    std::vector<std::unique_ptr<Pipeline>> chain;
    chain.push_back(std::make_unique<CountingPipeline>(budget, nullptr, sink));
    for (std::size_t i = 0; i < filters.size(); ++i) {
      chain.push_back(std::make_unique<Pl_Flate>("inflate", chain.back().get(), Pl_Flate::a_inflate));
      if (i + 1 < filters.size())
        chain.push_back(std::make_unique<CountingPipeline>(budget, chain.back().get(), nullptr));
    }
    try {
      chain.back()->write(reinterpret_cast<const unsigned char*>(bytes_.data() + object->data_offset),
                          static_cast<std::size_t>(*length));
      chain.back()->finish();
    } catch (const std::exception& e) {
      // The counter's length_error surfaces here, and the flag tells a budget overrun from damaged
      // deflate data.
      if (budget.exceeded) return err(limit_text(what));
      return err(what + " could not be decoded: " + e.what());
    }
    // A set flag fails the stream even when no exception reached this point.
    if (budget.exceeded) return err(limit_text(what));
    return {};
  }

  std::string_view bytes_;
  Buffer buffer_;
  std::shared_ptr<InputSource> input_;
  QPDF scratch_;
  // Object number to every offset listed for it; a number may carry several offsets when sections
  // disagree.
  std::map<int, std::set<std::uint64_t>> objects_;
  // Numbers named by type-2 entries; only those with a listed offset are inflated.
  std::set<int> object_streams_;
};

}  // namespace

CountingPipeline::CountingPipeline(DecodeBudget& budget, Pipeline* downstream, std::string* sink)
    : Pipeline("kestrane counter", downstream), budget_(budget), next_(downstream), sink_(sink) {}

// A chunk that would pass the remaining count is refused whole. remaining drops to 0, so every
// pipeline sharing the budget stops too.
void CountingPipeline::write(unsigned char const* data, size_t len) {
  if (len > budget_.remaining) {
    budget_.remaining = 0;
    budget_.exceeded = true;
    throw std::length_error("decoded stream data exceeds its limit");
  }
  budget_.remaining -= len;
  if (sink_ != nullptr) sink_->append(reinterpret_cast<const char*>(data), len);
  if (next_ != nullptr) next_->write(data, len);
}

void CountingPipeline::finish() {
  // Only forwards; a counter with no downstream has nothing to flush.
  if (next_ != nullptr) next_->finish();
}

// Exceptions from building the Guard as well as from running it become reader text.
base::Result<void, std::string> check_decompression_bounds(std::string_view bytes) {
  try {
    Guard guard(bytes);
    return guard.run();
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

model::Result<PdfDocument> load_pdf(std::string_view bytes) {
  auto parse_error = [](std::string_view text) {
    return model::KestraneError("kestrane.export.pdf", "PDF document could not be parsed: " + std::string(text));
  };
  PdfDocument doc;
  // The copy lives on the heap and is owned by the document, so the address qpdf reads from stays
  // fixed when the PdfDocument moves.
  doc.bytes_ = std::make_unique<std::string>(bytes);
  auto bounded = check_decompression_bounds(*doc.bytes_);
  if (!bounded) return err(parse_error(bounded.error()));
  try {
    doc.qpdf_ = std::make_unique<QPDF>();
    doc.qpdf_->setSuppressWarnings(true);
    // With recovery off, qpdf does not rebuild a cross-reference table by scanning, so it reads
    // the same chain the guard bounded.
    doc.qpdf_->setAttemptRecovery(false);
    doc.qpdf_->processMemoryFile("PDF", doc.bytes_->data(), doc.bytes_->size());
  } catch (const std::exception& e) {
    return err(parse_error(e.what()));
  }
  return doc;
}

// Decodes with the specialized level through a counter into out, lowering the caller's budget.
// attempted tells whether qpdf tried to undo the filters.
base::Result<std::string, std::string> read_stream_bounded(QPDFObjectHandle stream, DecodeBudget& budget) {
  std::string out;
  CountingPipeline counter(budget, nullptr, &out);
  bool attempted = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&counter, &attempted, 0, qpdf_dl_specialized, true, false);
  } catch (const std::exception& e) {
    if (budget.exceeded) return err(std::string("stream data exceeds its decoding limit"));
    return err(std::string(e.what()));
  }
  if (budget.exceeded) return err("stream data exceeds its decoding limit");
  if (!ok) return err(std::string("stream data could not be decoded"));
  auto filter = stream.getDict().getKey("/Filter");
  // An empty /Filter array counts as unfiltered, so raw data is then a valid result.
  const bool filtered = filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
  // A filtered stream that qpdf did not try to decode would otherwise come back as undecoded
  // bytes.
  if (filtered && !attempted) return err(std::string("stream uses a filter that cannot be decoded"));
  return out;
}

}  // namespace kestrane::exports::pdf
