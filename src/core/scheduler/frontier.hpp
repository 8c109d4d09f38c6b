// A crawl's pages: their coordinates (URL text without fragment, depth, ordinal), the frontier order,
// the addresses the crawl knows, page file names and requests, link discovery in a saved page and the
// admission of the links found. Everything here is synchronous and touches no file or network.
//
//   auto links = crawl_page_links(bytes, item.url, request.seed.url, request.same_origin);
//   admit_links(*links, item.depth, request.maximum_pages, manifest.frontier, seen);
//
// Thread safety: free functions over values.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "model/path/portable_path.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"
#include "model/schedule/resume.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core::scheduler {

using SeenUrls = std::set<std::string, std::less<>>;

// http or https, without its fragment; else "kestrane.scheduler.url".
model::Result<base::Url> normalized_page_url(base::Url url);

// Stable: depth, then ordinal, then URL text, ascending.
void sort_frontier(std::vector<model::schedule::CrawlFrontierItem>& frontier);

// The frontier's URL texts and every record's ("kestrane.scheduler.manifest_shape" for a record
// without a URL).
model::Result<SeenUrls> crawl_seen_urls(const model::schedule::ResumeManifest& manifest);

// pending := the frontier's URL texts in frontier order.
void persist_crawl_pending(model::schedule::ResumeManifest& manifest);

// <directory>/<ordinal, 5 digits at least>-<stem>-<12 hex digits of the URL text's SHA-256>.html
model::PortablePath crawl_output_path(const model::PortablePath& directory,
                                      const model::schedule::CrawlFrontierItem& item);

// The seed's request with the page's URL and a file output (replace) at crawl_output_path. Header
// credentials go only to pages of the seed's origin.
model::request::CaptureRequest crawl_capture_request(const model::schedule::CrawlRequest& request,
                                                     const model::schedule::CrawlFrontierItem& item);

// The distinct followable http(s) links of a saved page, in ascending URL-text order. Relative links
// resolve against the page's real final URL: the artifact's recorded final URL when it is the
// unredacted one (its SHA-256 matches), else `page_url`.
model::Result<std::vector<base::Url>> crawl_page_links(std::string_view artifact, const base::Url& page_url,
                                                       const base::Url& seed_url, bool same_origin);

// Admits `links` of a page at `depth` while fewer than `maximum_pages` addresses are known; a new
// address gets the next ordinal.
void admit_links(const std::vector<base::Url>& links, std::uint16_t depth, std::uint32_t maximum_pages,
                 std::vector<model::schedule::CrawlFrontierItem>& frontier, SeenUrls& seen);

}  // namespace kestrane::core::scheduler
