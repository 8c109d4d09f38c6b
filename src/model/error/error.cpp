/*
 * Implements KestraneError: a code, message, stage and retryable flag, plus a JSON details map, an
 * optional diagnostics path and an owned chain of causes through source. The constructor that
 * takes a catalog code copies stage and retryable from that code's catalog entry, while from_parts
 * sets them directly. Copying, destruction, equality and JSON writing walk the source chain in
 * loops. JSON reading and writing share the kError field table, where each cause is read through
 * read_source and written by write_json's nesting loop.
 */
#include "model/error/error.hpp"

#include <cmath>
#include <cstdio>
#include <ostream>

#include "base/bytes/sink.hpp"
#include "model/error/catalog.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model {

namespace json = base::json;

// These are declared ahead because read_source and kError, inside the anonymous namespace, refer
// to them before their definitions at the end of the file.
json::Read<KestraneError> read_error(json::Source& in);
json::Read<ErrorStage> read_error_stage(json::Source& in);

namespace {

json::Read<ErrorCode> read_error_code(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string code, json::read_string(in));
  return ErrorCode::from_static(code);
}

// Absent means empty; null is not an object and fails.
json::Read<void> read_details(json::Source& in, KestraneError& e) {
  // Checking with find before emplace turns a repeated key into a duplicate_field error, instead
  // of keeping one of the values silently.
  return json::read_map(in, [&](std::string_view name, json::Source& value) -> json::Read<void> {
    if (e.details.find(name) != e.details.end()) return base::err(json::duplicate_field(name));
    KESTRANE_TRY_ASSIGN(json::Value detail, value.read_value());
    e.details.emplace(std::string(name), std::move(detail));
    return {};
  });
}

void write_details(json::Writer& out, std::string_view key, const KestraneError& e) {
  // An empty map writes no "details" key at all, which the reader treats as empty details.
  if (e.details.empty()) return;
  out.key(key).begin_object();
  // Values inside each detail are written with bytewise key order, and the outer key order follows
  // the details container's own iteration.
  for (const auto& [name, value] : e.details) out.key(name).value(value, json::KeyOrder::bytewise);
  out.end_object();
}

json::Read<void> read_source(json::Source& in, KestraneError& e) {
  KESTRANE_TRY_ASSIGN(auto source, json::read_optional(in, read_error));
  // A cause is boxed into source only when one was read; otherwise source stays as it was.
  if (source) e.source = std::make_unique<KestraneError>(std::move(*source));
  return {};
}

// The cause is written by KestraneError::write_json's loop, one nested object per link.
void write_no_source(json::Writer&, std::string_view, const KestraneError&) {}

using E = KestraneError;
// Fields are written in this order. source comes last with a writer that does nothing, so
// write_json can open the nested cause object after the other members. Unknown keys are skipped
// when reading.
constexpr model::RecordFields kError{
    "struct KestraneError",
    json::UnknownFields::skip,
    {model::member<&E::code, read_error_code>("code"), model::member<&E::message, json::read_string>("message"),
     model::member<&E::stage, read_error_stage>("stage"), model::member<&E::retryable, json::read_bool>("retryable"),
     model::RecordField<E>{"details", json::Presence::optional, read_details, write_details},
     model::optional_member<&E::diagnostics_path, read_portable_path>("diagnosticsPath"),
     model::RecordField<E>{"source", json::Presence::optional, read_source, write_no_source}}};

}  // namespace

model::Result<ErrorCode> ErrorCode::parse(std::string code) {
  // Validation runs before construction, so a bad code yields a kestrane.input.error_code error
  // and no ErrorCode.
  KESTRANE_TRY(validate_error_code(code));
  return ErrorCode(std::move(code));
}

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) { return out << code.str(); }

// Only the quote and the backslash are escaped; for example a code a"b prints as
// ErrorCode("a\"b").
std::string debug_string(const ErrorCode& code) {
  std::string out = "ErrorCode(\"";
  for (const char c : code.str()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// "kestrane.input.url" passes. "kestrane." fails on its trailing dot, "kestrane..x" fails on a dot
// after a dot, and "kestrane.Input" fails on an uppercase letter.
model::Result<void> validate_error_code(std::string_view code) {
  constexpr std::string_view kPrefix = "kestrane.";
  // If the prefix is missing, ok starts false and the character loop is skipped entirely.
  bool ok = code.size() >= kPrefix.size() && code.substr(0, kPrefix.size()) == kPrefix;
  char previous = '.';
  for (std::size_t i = 0; ok && i < code.size(); ++i) {
    const char c = code[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    // An empty segment shows as a dot after a dot, or a dot at the end.
    if (!allowed || (c == '.' && previous == '.')) ok = false;
    previous = c;
  }
  // This catches a code that ends in a dot, such as exactly "kestrane.", which passes the loop.
  if (ok && previous == '.') ok = false;
  if (ok) return {};
  std::string message = "invalid Kestrane error code `";
  message.append(code);
  message += '`';
  return base::err(KestraneError("kestrane.input.error_code", std::move(message)));
}

// Stage and retryable come from the catalog entry rather than from the caller, so they always
// match the table for that code.
KestraneError::KestraneError(CatalogCode code_arg, std::string message_arg)
    : code(ErrorCode::from_static(code_arg.str())),
      message(std::move(message_arg)),
      stage(code_arg.entry().stage),
      retryable(code_arg.entry().retryable) {}

// Nothing is taken from the catalog here. The caller's stage and retryable are stored as given,
// and read_error uses this to build its starting value.
KestraneError KestraneError::from_parts(ErrorCode code, std::string message, ErrorStage stage, bool retryable) {
  KestraneError e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.stage = stage;
  e.retryable = retryable;
  return e;
}

KestraneError KestraneError::limit(CatalogCode code, std::string message, std::uint64_t attempted,
                                   std::uint64_t limit) {
  // Records both numbers as the details "attempted" and "limit" on the catalog-built error.
  return KestraneError(code, std::move(message)).with_detail("attempted", attempted).with_detail("limit", limit);
}

// Every field except source is copied, so the result has no cause; the copy constructor rebuilds
// the chain from these single links.
KestraneError KestraneError::shallow_copy() const {
  KestraneError e;
  e.code = code;
  e.message = message;
  e.stage = stage;
  e.retryable = retryable;
  e.details = details;
  e.diagnostics_path = diagnostics_path;
  return e;
}

KestraneError::KestraneError(const KestraneError& other) : KestraneError(other.shallow_copy()) {
  // Iterative, like the destructor, so chain length never meets the stack size.
  KestraneError* to = this;
  // Each link is copied shallowly and attached to the tail of the new chain, keeping the order of
  // causes.
  for (const KestraneError* from = other.source.get(); from != nullptr; from = from->source.get()) {
    to->source = std::make_unique<KestraneError>(from->shallow_copy());
    to = to->source.get();
  }
}

KestraneError& KestraneError::operator=(const KestraneError& other) {
  if (this != &other) {
    // The full copy is built before *this is touched, so if copying throws, the target stays
    // unchanged.
    KestraneError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

KestraneError::~KestraneError() {
  // Unlink the chain iteratively so that a very long chain cannot exhaust the stack.
  std::unique_ptr<KestraneError> next = std::move(source);
  while (next) next = std::move(next->source);
}

void KestraneError::set_detail(std::string_view name, json::Value value) {
  // An existing name has its value replaced; there is never a second entry for one name.
  auto it = details.find(name);
  if (it != details.end()) {
    it->second = std::move(value);
  } else {
    details.emplace(std::string(name), std::move(value));
  }
}

// Returns nullptr when the name is absent.
const json::Value* KestraneError::detail(std::string_view name) const {
  auto it = details.find(name);
  return it == details.end() ? nullptr : &it->second;
}

// Any existing cause, together with its whole chain, is replaced by the new one.
KestraneError KestraneError::with_source(KestraneError cause) && {
  source = std::make_unique<KestraneError>(std::move(cause));
  return std::move(*this);
}

// The whole chain is copied first, then the copied source is replaced by cause.
KestraneError KestraneError::with_source(KestraneError cause) const& {
  KestraneError copy(*this);
  return std::move(copy).with_source(std::move(cause));
}

json::Value KestraneError::detail_value(double v) {
  // NaN and the infinities have no JSON form, so they are stored as null.
  if (!std::isfinite(v)) return json::Value(nullptr);
  return json::Value(v);
}

json::Value KestraneError::detail_value(const std::vector<std::string>& v) {
  json::Array out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return json::Value(std::move(out));
}

json::Value KestraneError::detail_value(const std::vector<std::string_view>& v) {
  json::Array out;
  out.reserve(v.size());
  for (const auto s : v) out.emplace_back(s);
  return json::Value(std::move(out));
}

bool operator==(const KestraneError& a, const KestraneError& b) {
  const KestraneError* x = &a;
  const KestraneError* y = &b;
  // Both chains are compared link by link. If they differ in length, one pointer is non-null when
  // the loop ends, and the result is false.
  for (; x != nullptr && y != nullptr; x = x->source.get(), y = y->source.get()) {
    if (x->code != y->code || x->message != y->message || x->stage != y->stage || x->retryable != y->retryable ||
        x->details != y->details || x->diagnostics_path != y->diagnostics_path) {
      return false;
    }
  }
  return x == nullptr && y == nullptr;
}

// Formats as "code: message", for example "kestrane.internal.panic: boom".
std::string KestraneError::to_string() const {
  std::string out = code.str();
  out += ": ";
  out += message;
  return out;
}

std::ostream& operator<<(std::ostream& out, const KestraneError& error) {
  return out << error.code.str() << ": " << error.message;
}

void KestraneError::write_json(json::Writer& writer) const {
  // Iterative over the source chain: each cause opens one more nested object.
  std::size_t depth = 0;
  // For a chain of three errors this writes {…,"source":{…,"source":{…}}}. Each object stays open
  // until the loop ends, then three end_object calls close them innermost first.
  for (const KestraneError* e = this; e != nullptr; e = e->source.get()) {
    if (depth > 0) writer.key("source");
    writer.begin_object();
    model::write_members(writer, kError, *e);
    ++depth;
  }
  while (depth-- > 0) writer.end_object();
}

// The bool result is writer.ok(), taken after all nested objects have been written.
bool KestraneError::write_json(base::ByteSink& sink) const {
  json::Writer writer(sink);
  write_json(writer);
  return writer.ok();
}

bool KestraneError::write_json_pretty(base::ByteSink& sink) const {
  json::Writer writer(sink, json::Layout::pretty);
  write_json(writer);
  return writer.ok();
}

std::string KestraneError::to_json() const {
  base::BufferSink sink;
  // The bool from write_json is not checked here; whatever text reached the buffer is returned.
  write_json(sink);
  return std::move(sink).take();
}

bool KestraneError::write_json_to_stderr() const {
  std::string text = to_json();
  text += '\n';
  // This succeeds only if every byte is written and the flush succeeds; the added newline puts
  // each error on its own line.
  return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() && std::fflush(stderr) == 0;
}

json::Value to_json(ErrorStage stage) { return json::Value(to_string(stage)); }

void write_json(json::Writer& writer, const KestraneError& error) { error.write_json(writer); }
void write_json(json::Writer& writer, ErrorStage stage) { writer.string_value(to_string(stage)); }
void write_json(json::Writer& writer, const ErrorCode& code) { writer.string_value(code.str()); }

namespace {

// read_error_stage casts the matched index straight to ErrorStage, so this order stands for the
// enumerator order; for example "commit" at index 9 becomes ErrorStage value 9.
constexpr std::string_view kStageWords[] = {"validation",   "browser",  "navigation", "readiness",
                                            "collection",   "resource", "transform",  "encoding",
                                            "verification", "commit",   "shutdown",   "internal"};

}  // namespace

json::Read<ErrorStage> read_error_stage(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::size_t index, json::read_variant(in, kStageWords));
  return static_cast<ErrorStage>(index);
}

json::Read<KestraneError> read_error(json::Source& in) {
  // The placeholder values are overwritten by whatever fields the JSON record supplies.
  KestraneError e = KestraneError::from_parts(ErrorCode(), std::string(), ErrorStage::Internal, false);
  KESTRANE_TRY(model::read_record_into(in, kError, e));
  return e;
}

// Parses text as a single JSON error object, including any nested source chain.
json::Read<KestraneError> error_from_json(std::string_view text) { return json::read_text(text, read_error); }

}  // namespace kestrane::model
