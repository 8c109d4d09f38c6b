// Whether a loaded resume manifest of this plan fits the request: records of known jobs with their
// jobs' digests and paths, crawl pages inside the configured limits, each page once, and a pending
// list in step with the records or the frontier. The checks only read; the first fault, in ascending
// key order of the records, is the result.
//
//   if (auto fits = validate_batch_manifest(manifest, request.jobs, digests); !fits) return fits.error();
//
// Thread safety: free functions over their arguments.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "base/url/url.hpp"
#include "core/scheduler/frontier.hpp"
#include "model/id/content_digest.hpp"
#include "model/result.hpp"
#include "model/schedule/resume.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core::scheduler::resume {

model::Result<void> validate_batch_manifest(const model::schedule::ResumeManifest& manifest,
                                            std::span<const model::schedule::BatchJob> jobs,
                                            std::span<const model::ContentDigest> request_digests);

model::Result<void> validate_crawl_manifest(const model::schedule::ResumeManifest& manifest,
                                            const model::schedule::CrawlRequest& request);

model::Result<void> validate_crawl_coordinates(const base::Url& url, std::uint16_t depth, std::uint32_t ordinal,
                                               const model::schedule::CrawlRequest& request, std::string_view seed_text,
                                               SeenUrls& seen_urls, std::set<std::uint32_t>& seen_ordinals);

}  // namespace kestrane::core::scheduler::resume
