// URL redaction: credentials, sensitive query values (and sensitive values of a name=value fragment)
// become "<redacted>" before a URL leaves the system in records, events, diagnostics or errors.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "model/id/content_digest.hpp"

namespace kestrane::base {
class Url;
}
namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

// A URL text that has been through redaction. Read back from JSON unchanged.
class RedactedUrl {
 public:
  RedactedUrl() = default;
  explicit RedactedUrl(std::string text) : text_(std::move(text)) {}

  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const RedactedUrl&, const RedactedUrl&) = default;
  friend auto operator<=>(const RedactedUrl&, const RedactedUrl&) = default;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const RedactedUrl& url);
// RedactedUrl("...")
std::string debug_string(const RedactedUrl& url);

class RedactionPolicy {
 public:
  // The 15 default sensitive query names.
  RedactionPolicy();
  // The given names, ASCII-lower-cased, sorted and without duplicates.
  explicit RedactionPolicy(std::vector<std::string> names);

  const std::vector<std::string>& names() const noexcept { return names_; }

  // Whether a query pair named `name` has its value redacted.
  bool is_sensitive(std::string_view name) const;

  // Redacts a parsed URL; never fails and leaves `url` unchanged. A query is rewritten only when it has
  // a sensitive pair; otherwise its text is kept as it was.
  RedactedUrl redact(const base::Url& url) const;

 private:
  bool in_set(std::string_view lowered) const;
  std::vector<std::string> names_;
};

// Whether a recorded URL agrees with `digest`, the SHA-256 of its unredacted text. Redaction rewrites user
// info, a query with a sensitive pair, sensitive fragment values, and turns data: URLs into
// "data:[redacted]"; where the text shows the marker of one of these (a sensitive name with the marker for
// its value, for a query or fragment) the unredacted text is unknown and the pair agrees. Otherwise the
// text is the one that was digested, and the digests must be equal.
bool agrees_with_unredacted_digest(const RedactedUrl& url, const ContentDigest& digest);

// The requested and final URL of a capture, redacted, each with the SHA-256 of its unredacted text.
struct SourceSummary {
  RedactedUrl requested_url;
  RedactedUrl final_url;
  ContentDigest requested_url_sha256;
  ContentDigest final_url_sha256;

  static SourceSummary create(const base::Url& requested, const base::Url& final_url, const RedactionPolicy& policy);

  friend bool operator==(const SourceSummary&, const SourceSummary&) = default;
};

// The artifact manifest and the capture receipt carry the same record as their "source".
using ManifestSource = SourceSummary;

// JSON: a plain string, read back unchanged (no parsing, no redaction).
void write_json(base::json::Writer& writer, const RedactedUrl& url);
base::json::Read<RedactedUrl> read_redacted_url(base::json::Source& in);
base::json::Read<std::vector<RedactedUrl>> read_redacted_url_list(base::json::Source& in);

// JSON: {"requestedUrl","requestedUrlSha256","finalUrl","finalUrlSha256"}, every key required, unknown keys refused.
void write_json(base::json::Writer& writer, const SourceSummary& source);
base::json::Read<SourceSummary> read_source_summary(base::json::Source& in);

}  // namespace kestrane::model
