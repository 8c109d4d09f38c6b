// A crawl's pages: their coordinates (URL text without fragment, depth, ordinal), the frontier with its
// capture order and the addresses the crawl knows, page file names and requests, and link discovery
// in a saved page. Everything here is synchronous and touches no file or network.
//
//   auto links = crawl_page_links(bytes, item.url, request.seed.url, request.same_origin);
//   frontier.admit(*links, item.depth, request.maximum_pages);
//
// Thread safety: free functions over values; a CrawlFrontier is one crawl's state, used by its task.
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

// The pages a crawl knows and has not captured yet, in the order it captures them: breadth-first by
// depth, within one depth by ordinal, then by URL text. Ordinals are handed out as addresses are
// first seen and a requeued page keeps its own, so within a depth this is discovery order. The order
// is the container's own and holds after every change; no two items share depth, ordinal and URL
// text, so no tie is left to the stability of a sort.
//
// It also knows every address the crawl knows (the frontier's and the recorded pages'): an address
// is admitted once, the next ordinal is the number of addresses known, and admission stops at the
// crawl's page limit. Each address is at most once in the frontier: admission skips known ones, and
// a requeued page is a recorded one, whose address the manifest check keeps out of the frontier.
class CrawlFrontier {
 public:
  CrawlFrontier() = default;
  // `items` to capture; `recorded` the addresses of the pages that already have a job record.
  CrawlFrontier(const std::vector<model::schedule::CrawlFrontierItem>& items, SeenUrls recorded);

  // The manifest's frontier, knowing its records' addresses too ("kestrane.scheduler.manifest_shape"
  // for a record without a URL).
  static model::Result<CrawlFrontier> of(const model::schedule::ResumeManifest& manifest);

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  // The next wave: the leading items, all of the shallowest depth, at most `limit` of them. A wave
  // never mixes depths, so it may be smaller than `limit` while deeper pages wait.
  std::vector<model::schedule::CrawlFrontierItem> next_wave(std::size_t limit) const;

  // A recorded page to capture again under its own coordinates.
  void requeue(model::schedule::CrawlFrontierItem item);

  // A page whose result is recorded.
  void remove(const model::schedule::CrawlFrontierItem& item);

  // The links of a page at `depth`, in the order given: an unknown address becomes an item at
  // depth + 1 with the next ordinal while fewer than `maximum_pages` addresses are known; a known one
  // keeps its coordinates.
  void admit(const std::vector<base::Url>& links, std::uint16_t depth, std::uint32_t maximum_pages);

  // The items in capture order.
  std::vector<model::schedule::CrawlFrontierItem> items() const;

  // The manifest's frontier := the items, and its pending list := their URL texts, in capture order.
  void store_in(model::schedule::ResumeManifest& manifest) const;

 private:
  struct CaptureOrder {
    bool operator()(const model::schedule::CrawlFrontierItem& a, const model::schedule::CrawlFrontierItem& b) const;
  };

  std::set<model::schedule::CrawlFrontierItem, CaptureOrder> items_;
  SeenUrls known_;
};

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

}  // namespace kestrane::core::scheduler
