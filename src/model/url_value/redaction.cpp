#include "model/url_value/redaction.hpp"
#include "model/url_value/sensitive_names.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

#include "base/ascii.hpp"
#include "base/url/form_urlencoded.hpp"
#include "base/url/url.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model {
namespace {

constexpr std::string_view kMarker = "<redacted>";
// kMarker as the form serializer (and the fragment encode set) writes it.
constexpr std::string_view kEncodedMarker = "%3Credacted%3E";

constexpr std::string_view kDefaultNames[] = {
    "access_token", "api_key",  "apikey", "auth",   "authorization", "awsaccesskeyid", "credential", "key",
    "key-pair-id",  "password", "policy", "secret", "sig",           "signature",      "token",
};

// Applied whatever the policy holds.
constexpr std::string_view kSensitiveEndings[] = {
    "accesskeyid", "apikey", "authorization", "credential", "password", "secret", "signature", "token",
};

// Decodes a fragment pair's name the way the form parser decodes query names ("+" as a blank,
// percent escapes); only used to decide sensitivity, never written back.
std::string decode_name(std::string_view raw) {
  auto pairs = base::form_urlencoded_parse(raw);
  return pairs.empty() ? std::string() : std::move(pairs.front().first);
}

// Redacts the values of sensitive pairs of a fragment made only of name=value pairs joined by "&";
// any other fragment, and every byte outside a redacted value, stays as it was.
std::optional<std::string> redact_fragment(std::string_view fragment, const RedactionPolicy& policy) {
  struct Piece {
    std::size_t value_begin;
    std::size_t value_end;
    bool sensitive;
  };
  std::vector<Piece> pieces;
  std::size_t start = 0;
  while (start <= fragment.size()) {
    std::size_t end = fragment.find('&', start);
    if (end == std::string::npos) end = fragment.size();
    const std::string_view piece = fragment.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      // A name with "%26" or "%3D" decodes to text with "&" or "="; that is fine for the check.
      const bool sensitive = policy.is_sensitive(decode_name(piece.substr(0, eq)));
      pieces.push_back({start + eq + 1, end, sensitive});
    }
    start = end + 1;
  }
  bool changed = false;
  std::string out;
  out.reserve(fragment.size());
  std::size_t copied = 0;
  for (const Piece& p : pieces) {
    if (!p.sensitive) continue;
    out.append(fragment, copied, p.value_begin - copied);
    out += kEncodedMarker;
    copied = p.value_end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(fragment, copied, std::string::npos);
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RedactedUrl& url) { return out << url.str(); }

std::string debug_string(const RedactedUrl& url) {
  std::string out = "RedactedUrl(\"";
  for (const char c : url.str()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::span<const std::string_view> sensitive_name_endings() noexcept { return kSensitiveEndings; }

RedactionPolicy::RedactionPolicy()
    : RedactionPolicy(std::vector<std::string>(std::begin(kDefaultNames), std::end(kDefaultNames))) {}

RedactionPolicy::RedactionPolicy(std::vector<std::string> names) : names_(std::move(names)) {
  for (auto& name : names_) name = base::ascii_lower(name);
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool RedactionPolicy::in_set(std::string_view lowered) const {
  return std::binary_search(names_.begin(), names_.end(), lowered, std::less<>{});
}

bool RedactionPolicy::is_sensitive(std::string_view name) const {
  const std::string m = base::ascii_lower(name);
  if (!names_.empty()) {
    if (in_set(m)) return true;
    // Pieces between characters that are not ASCII letters or digits (non-ASCII bytes separate too).
    std::size_t start = 0;
    for (std::size_t i = 0; i <= m.size(); ++i) {
      if (i == m.size() || !base::is_ascii_alnum(m[i])) {
        if (i > start && in_set(std::string_view(m).substr(start, i - start))) return true;
        start = i + 1;
      }
    }
  }
  return std::any_of(std::begin(kSensitiveEndings), std::end(kSensitiveEndings),
                     [&](std::string_view ending) { return std::string_view(m).ends_with(ending); });
}

RedactedUrl RedactionPolicy::redact(const base::Url& url) const {
  if (url.scheme() == "data") return RedactedUrl("data:[redacted]");
  base::Url copy = url;
  if (!copy.username().empty()) copy.set_username(kMarker);
  if (!copy.password().empty()) copy.set_password(kMarker);
  if (copy.query()) {
    auto pairs = base::form_urlencoded_parse(*copy.query());
    bool redacted = false;
    for (auto& [name, value] : pairs) {
      if (!is_sensitive(name)) continue;
      value = std::string(kMarker);
      redacted = true;
    }
    // A query with nothing to hide keeps its text, so the recorded URL is the one its digest was taken over.
    if (redacted) copy.set_query(base::form_urlencoded_serialize(pairs));
  }
  if (copy.fragment()) {
    if (auto redacted = redact_fragment(*copy.fragment(), *this)) copy.set_fragment(*redacted);
  }
  return RedactedUrl(copy.href());
}

namespace {

// Whether some "&"-separated piece of `pairs` is a sensitive name with the marker for its value: what
// redaction writes, and only where a value was hidden. Names are decoded as the form parser decodes them.
bool shows_redacted_pair(std::string_view pairs, const RedactionPolicy& policy) {
  std::size_t start = 0;
  while (start <= pairs.size()) {
    std::size_t end = pairs.find('&', start);
    if (end == std::string_view::npos) end = pairs.size();
    const std::string_view piece = pairs.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(eq + 1) == kEncodedMarker &&
        policy.is_sensitive(decode_name(piece.substr(0, eq)))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool agrees_with_unredacted_digest(const RedactedUrl& url, const ContentDigest& digest) {
  const std::string& text = url.str();
  if (ContentDigest::sha256(text) == digest) return true;
  if (text == "data:[redacted]") return true;
  // Every producer records the serialisation of a parsed URL; text that does not parse is no rewrite of one.
  auto parsed = base::Url::parse(text);
  if (!parsed) return false;
  // Every producer redacts with the default policy.
  const RedactionPolicy policy;
  const auto query = parsed->query();
  const auto fragment = parsed->fragment();
  return parsed->username() == kEncodedMarker || parsed->password() == kEncodedMarker ||
         (query && shows_redacted_pair(*query, policy)) || (fragment && shows_redacted_pair(*fragment, policy));
}

SourceSummary SourceSummary::create(const base::Url& requested, const base::Url& final_url,
                                    const RedactionPolicy& policy) {
  return SourceSummary{
      policy.redact(requested),
      policy.redact(final_url),
      ContentDigest::sha256(requested.href()),
      ContentDigest::sha256(final_url.href()),
  };
}

namespace json = base::json;

void write_json(json::Writer& writer, const RedactedUrl& url) { writer.string_value(url.str()); }

json::Read<RedactedUrl> read_redacted_url(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  return RedactedUrl(std::move(text));
}

json::Read<std::vector<RedactedUrl>> read_redacted_url_list(json::Source& in) {
  std::vector<RedactedUrl> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto url, read_redacted_url(element));
    out.push_back(std::move(url));
    return {};
  }));
  return out;
}

namespace {
constexpr model::RecordFields kSource{
    "struct ManifestSource",
    json::UnknownFields::refuse,
    {model::member<&SourceSummary::requested_url, read_redacted_url>("requestedUrl"),
     model::member<&SourceSummary::requested_url_sha256, read_content_digest>("requestedUrlSha256"),
     model::member<&SourceSummary::final_url, read_redacted_url>("finalUrl"),
     model::member<&SourceSummary::final_url_sha256, read_content_digest>("finalUrlSha256")}};
}  // namespace

void write_json(json::Writer& writer, const SourceSummary& source) { model::write_record(writer, kSource, source); }

json::Read<SourceSummary> read_source_summary(json::Source& in) { return model::read_record(in, kSource); }

}  // namespace kestrane::model
