/*
 * Implements the crawl frontier and the helpers around it: URL normalisation, per-page file names
 * and requests, and link extraction from a saved HTML artifact. A CrawlFrontier holds two pieces
 * of state. `items_` is the set of pending items, sorted by depth, then ordinal, then URL text.
 * `known_` is the set of every URL text the crawl has seen. `of` seeds both from a resume
 * manifest, and `next_wave` reads from the front of `items_`. `remove` and `requeue` edit
 * `items_`, and `admit` inserts new links. Because `admit` takes both its page limit and its next
 * ordinal from the size of `known_`, every insertion into `known_` also advances the next ordinal.
 */
#include "core/scheduler/frontier.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "document/artifact/inspect.hpp"
#include "document/document.hpp"
#include "storage/memory_writer.hpp"

namespace kestrane::core::scheduler {

using model::KestraneError;
using model::schedule::CrawlFrontierItem;

model::Result<base::Url> normalized_page_url(base::Url url) {
  if (url.scheme() != "http" && url.scheme() != "https") {
    return base::err(KestraneError("kestrane.scheduler.url", "crawl URLs must use HTTP or HTTPS"));
  }
  url.set_fragment(std::nullopt);
  return url;
}

bool CrawlFrontier::CaptureOrder::operator()(const CrawlFrontierItem& a, const CrawlFrontierItem& b) const {
  // The set treats two items as equal when none is less than the other, so an item that matches an
  // existing one in depth, ordinal and URL text is not inserted again. `erase` in `remove` also
  // matches on these three keys only.
  return std::forward_as_tuple(a.depth, a.ordinal, a.url.href()) <
         std::forward_as_tuple(b.depth, b.ordinal, b.url.href());
}

CrawlFrontier::CrawlFrontier(const std::vector<CrawlFrontierItem>& items, SeenUrls recorded)
    : items_(items.begin(), items.end()), known_(std::move(recorded)) {
  // The frontier's own addresses become known too, so `admit` will not add a pending page a second
  // time, and these addresses count toward the page limit.
  for (const auto& item : items) known_.insert(item.url.href());
}

model::Result<CrawlFrontier> CrawlFrontier::of(const model::schedule::ResumeManifest& manifest) {
  SeenUrls recorded;
  for (const auto& [id, record] : manifest.jobs) {
    // One record without a URL fails the whole manifest, and no frontier is built.
    if (!record.url) {
      return base::err(KestraneError("kestrane.scheduler.manifest_shape", "crawl resume job is missing its URL")
                           .with_detail("jobId", id));
    }
    recorded.insert(record.url->href());
  }
  return CrawlFrontier(manifest.frontier, std::move(recorded));
}

std::vector<CrawlFrontierItem> CrawlFrontier::next_wave(std::size_t limit) const {
  std::vector<CrawlFrontierItem> wave;
  for (const auto& item : items_) {
    // Because the set sorts by depth first, `begin()` holds the shallowest depth, so the loop
    // stops at the first deeper item. With depths 1, 1, 2 and a limit of 5, the wave has two
    // items. On an empty set the body never runs, so `begin()` is never dereferenced. A limit of 0
    // returns an empty wave.
    if (wave.size() == limit || item.depth != items_.begin()->depth) break;
    wave.push_back(item);
  }
  return wave;
}

void CrawlFrontier::requeue(CrawlFrontierItem item) {
  // If the address is already known, as a recorded one is, this leaves the known count and so the
  // next ordinal unchanged.
  known_.insert(item.url.href());
  items_.insert(std::move(item));
}

// Erasing an item that is not present does nothing.
void CrawlFrontier::remove(const CrawlFrontierItem& item) { items_.erase(item); }

void CrawlFrontier::admit(const std::vector<base::Url>& links, std::uint16_t depth, std::uint32_t maximum_pages) {
  for (const auto& url : links) {
    // The limit is checked before each link. With `maximum_pages` 3, two known addresses and links
    // [x, y], x is admitted with ordinal 2, and the loop then returns before y.
    if (known_.size() >= maximum_pages) return;
    // A false `.second` means the address is already known, so it is skipped and its existing item
    // keeps its coordinates.
    if (!known_.insert(url.href()).second) continue;
    items_.insert(
        CrawlFrontierItem{url, static_cast<std::uint16_t>(depth + 1), static_cast<std::uint32_t>(known_.size() - 1)});
  }
}

std::vector<CrawlFrontierItem> CrawlFrontier::items() const { return {items_.begin(), items_.end()}; }

void CrawlFrontier::store_in(model::schedule::ResumeManifest& manifest) const {
  manifest.frontier = items();
  // The pending list is rebuilt from scratch, so it mirrors the frontier exactly, in the same
  // capture order.
  manifest.pending.clear();
  manifest.pending.reserve(items_.size());
  for (const auto& item : items_) manifest.pending.push_back(item.url.href());
}

model::PortablePath crawl_output_path(const model::PortablePath& directory, const CrawlFrontierItem& item) {
  std::string piece;
  const std::string path = item.url.pathname();
  // Keeps the last non-empty path segment: "/docs/guide/" gives "guide" and "/a//b" gives "b". An
  // empty path or "/" leaves `piece` empty.
  if (!path.empty() && path.front() == '/') {
    std::string_view rest = std::string_view(path).substr(1);
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      if (!segment.empty()) piece = std::string(segment);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // With no usable segment, the name falls back to the hostname, or to "page" for a URL without a
  // host.
  if (piece.empty()) piece = item.url.has_host() ? item.url.hostname() : std::string("page");
  const std::string stem = storage::portable_file_stem(piece);
  // Twelve hex digits of the full URL text's hash separate pages whose names would otherwise
  // collide, such as "/a/index" and "/b/index".
  const std::string hash = base::sha256_hex(item.url.href()).substr(0, 12);
  // Ordinal 42 gives "00042-guide-<hash>.html". Ordinals above 99999 simply produce wider numbers.
  const std::string name = fmt::format("{:05}-{}-{}.html", item.ordinal, stem, hash);
  return model::PortablePath((std::filesystem::path(directory.str()) / name).string());
}

model::request::CaptureRequest crawl_capture_request(const model::schedule::CrawlRequest& request,
                                                     const CrawlFrontierItem& item) {
  // Every page starts from a copy of the seed's request. Only the URL, the output and possibly the
  // headers differ from it.
  model::request::CaptureRequest page = request.seed;
  page.url = item.url;
  page.output = model::request::FileOutput{crawl_output_path(request.output_directory, item),
                                           model::policy::ConflictPolicy::Replace};
  // A header meant for the seed's site must not follow links to another origin.
  if (item.url.origin() != request.seed.url.origin()) page.credentials.headers.clear();
  return page;
}

namespace {

// Splits `rel` on HTML whitespace and compares each token with "nofollow", lowering only A–Z on
// the attribute's side. "noopener NOFOLLOW" matches; "nofollowx" fails the size check.
bool is_nofollow(std::string_view rel) {
  constexpr std::string_view kWhitespace = "\t\n\f\r ";
  std::size_t at = 0;
  while (at < rel.size()) {
    at = rel.find_first_not_of(kWhitespace, at);
    if (at == std::string_view::npos) break;
    std::size_t end = rel.find_first_of(kWhitespace, at);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view token = rel.substr(at, end - at);
    if (token.size() == 8 && std::equal(token.begin(), token.end(), "nofollow", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
        })) {
      return true;
    }
    at = end;
  }
  return false;
}

// The first attribute with this local name, whatever its namespace.
std::optional<std::string_view> first_attribute(const std::vector<document::Attribute>& attrs, std::string_view local) {
  for (const auto& a : attrs) {
    if (a.name.local_name.view() == local) return a.value.view();
  }
  return std::nullopt;
}

// The recorded final URL when it is the real one, else the page's own URL.
base::Url real_base_url(const model::ManifestSource& source, const base::Url& page_url) {
  const std::string& recorded = source.final_url.str();
  // The recorded URL is used only if its SHA-256 equals the recorded digest and it parses. In
  // every other case relative links resolve against `page_url`.
  if (model::ContentDigest::sha256(recorded) == source.final_url_sha256) {
    if (auto parsed = base::Url::parse(recorded)) return std::move(parsed).value();
  }
  return page_url;
}

}  // namespace

model::Result<std::vector<base::Url>> crawl_page_links(std::string_view artifact, const base::Url& page_url,
                                                       const base::Url& seed_url, bool same_origin) {
  auto manifest = document::inspect_html(artifact);
  if (!manifest) return base::err(std::move(manifest).error());
  const base::Url base = real_base_url(manifest->source, page_url);
  const std::string seed_origin = seed_url.origin();
  const document::Document doc = document::Document::parse(artifact);
  // Keying by URL text both removes duplicate links and sorts them. `try_emplace` keeps the first
  // URL stored under each key.
  std::map<std::string, base::Url, std::less<>> found;
  for (document::NodeId id : doc.walk()) {
    const document::ElementData* element = doc.nodes[id].element();
    if (element == nullptr) continue;
    const std::string_view local = element->name.local_name.view();
    if (local != "a" && local != "area") continue;
    // Only the first `rel` attribute is consulted.
    if (auto rel = first_attribute(element->attrs, "rel"); rel && is_nofollow(*rel)) continue;
    auto href = first_attribute(element->attrs, "href");
    if (!href) continue;
    auto resolved = base::Url::parse(*href, &base);
    if (!resolved) continue;
    auto normalized = normalized_page_url(std::move(resolved).value());
    if (!normalized) continue;
    // The comparison is with the seed's origin, not the linking page's, so an off-origin page
    // admitted earlier cannot widen the crawl.
    if (same_origin && normalized->origin() != seed_origin) continue;
    std::string key = normalized->href();
    found.try_emplace(std::move(key), std::move(normalized).value());
  }
  std::vector<base::Url> links;
  links.reserve(found.size());
  for (auto& [text, url] : found) links.push_back(std::move(url));
  return links;
}

}  // namespace kestrane::core::scheduler
