/*
 * Checks a loaded resume manifest against the request it is meant to resume, for batches and for
 * crawls, and returns the first mismatch as an error. Most mismatches share the code
 * "kestrane.scheduler.manifest_shape"; a batch job without a file output gives
 * "kestrane.scheduler.resume_target", and a crawl digest that cannot be computed gives its own
 * error. The batch check indexes the request's jobs by id, tests each record against that index,
 * then walks the jobs to match the pending list. The crawl check runs every record and frontier
 * item through `validate_crawl_coordinates` with one pair of seen-sets, so uniqueness holds across
 * both lists.
 */
#include "core/scheduler/resume/validate.hpp"

#include <filesystem>
#include <map>

#include "core/scheduler/job/digest.hpp"

namespace kestrane::core::scheduler::resume {

using model::KestraneError;
using model::schedule::ResumeJobRecord;
using model::schedule::ResumeJobStatus;

namespace {

// Every manifest mismatch carries this one code; only the message tells which rule failed.
KestraneError shape(std::string message) {
  return KestraneError("kestrane.scheduler.manifest_shape", std::move(message));
}
KestraneError shape_of_job(std::string message, const std::string& id) {
  return shape(std::move(message)).with_detail("jobId", id);
}

// A Succeeded record must carry all three artifact fields and no error; any other status must
// carry none of them and an error. For example, a Succeeded record that also has an error fails,
// and so does a failed record that still has a capture id.
bool terminal_fields_fit(const ResumeJobRecord& r) {
  const bool all = r.capture_id && r.artifact_sha256 && r.artifact_path;
  const bool none = !r.capture_id && !r.artifact_sha256 && !r.artifact_path;
  if (r.status == ResumeJobStatus::Succeeded) return all && !r.error;
  return none && r.error.has_value();
}

// Compares as std::filesystem paths, element by element, rather than as raw strings; nothing
// touches the file system, so ".." and links are not resolved.
bool same_path(const model::PortablePath& a, const model::PortablePath& b) {
  return std::filesystem::path(a.str()) == std::filesystem::path(b.str());
}

}  // namespace

// `jobs[i]` pairs with `request_digests[i]` by index.
model::Result<void> validate_batch_manifest(const model::schedule::ResumeManifest& manifest,
                                            std::span<const model::schedule::BatchJob> jobs,
                                            std::span<const model::ContentDigest> request_digests) {
  if (!manifest.frontier.empty()) return base::err(shape("batch resume manifests cannot contain a crawl frontier"));
  struct Expected {
    model::ContentDigest digest;
    model::PortablePath path;
  };
  // The keys are views into `jobs[i].id`, so the map is only valid inside this call. A repeated id
  // overwrites the earlier entry.
  std::map<std::string_view, Expected> expected;
  const std::size_t pairs = std::min(jobs.size(), request_digests.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    // Any job that does not write a file ends the check with resume_target before any record is
    // examined.
    const auto* file = std::get_if<model::request::FileOutput>(&jobs[i].request.output);
    if (file == nullptr) {
      return base::err(
          KestraneError("kestrane.scheduler.resume_target", "resumable batch jobs require file artifact targets"));
    }
    expected.insert_or_assign(jobs[i].id, Expected{request_digests[i], file->path});
  }
  // Each record must name a known job, carry that job's request digest, carry no crawl
  // coordinates, have terminal fields that fit its status and, on success, the path the request
  // writes to.
  for (const auto& [id, record] : manifest.jobs) {
    auto it = expected.find(id);
    if (it == expected.end()) return base::err(shape_of_job("batch resume manifest contains an unknown job", id));
    if (record.request_sha256 != it->second.digest) {
      return base::err(shape_of_job("batch resume job digest does not match its request", id));
    }
    if (record.url || record.depth || record.ordinal) {
      return base::err(shape_of_job("batch resume job contains crawl coordinates", id));
    }
    if (!terminal_fields_fit(record)) {
      return base::err(shape_of_job("resume job terminal fields do not match its status", id));
    }
    // The dereference relies on `terminal_fields_fit` having passed just above, which guarantees a
    // Succeeded record has a path.
    if (record.status == ResumeJobStatus::Succeeded && !same_path(*record.artifact_path, it->second.path)) {
      return base::err(shape_of_job("batch resume artifact path does not match its request", id));
    }
  }
  // Pending must be exactly the jobs without a record, in job order. With jobs a, b, c and a
  // record for b only, [a, c] passes; [c, a] breaks at a; [a] breaks at c; [a, c, d] ends with at
  // = 2, not 3.
  std::size_t at = 0;
  bool in_step = true;
  for (const auto& job : jobs) {
    if (manifest.jobs.contains(job.id)) continue;
    if (at >= manifest.pending.size() || manifest.pending[at] != job.id) {
      in_step = false;
      break;
    }
    ++at;
  }
  if (!in_step || at != manifest.pending.size()) {
    return base::err(shape("batch resume pending jobs do not match terminal records"));
  }
  return {};
}

// Checks one page's coordinates and records its URL and ordinal in the caller's sets, so a second
// occurrence anywhere in the same manifest fails.
model::Result<void> validate_crawl_coordinates(const base::Url& url, std::uint16_t depth, std::uint32_t ordinal,
                                               const model::schedule::CrawlRequest& request, std::string_view seed_text,
                                               SeenUrls& seen_urls, std::set<std::uint32_t>& seen_ordinals) {
  // A fragment means the URL was not stored normalized.
  if ((url.scheme() != "http" && url.scheme() != "https") || url.fragment().has_value()) {
    return base::err(shape("crawl resume URLs must be normalized HTTP or HTTPS URLs"));
  }
  const std::string& text = url.href();
  auto with_url = [&](std::string message) { return shape(std::move(message)).with_detail("url", text); };
  if (request.same_origin && url.origin() != request.seed.url.origin()) {
    return base::err(with_url("crawl resume URL is outside the configured origin"));
  }
  const bool is_seed_text = text == seed_text;
  // Seed text, depth zero and ordinal zero must all hold together or not at all. The seed at depth
  // 1 fails, another URL with ordinal 0 fails, and the seed at depth 0 with ordinal 0 passes.
  if ((depth == 0 || ordinal == 0 || is_seed_text) && !(is_seed_text && depth == 0 && ordinal == 0)) {
    return base::err(with_url("crawl resume seed must retain URL, depth, and ordinal zero"));
  }
  if (depth > request.maximum_depth) return base::err(with_url("crawl resume depth exceeds the configured limit"));
  // Valid ordinals run from 0 to maximum_pages − 1, so with maximum_pages 5, ordinal 5 fails.
  if (ordinal >= request.maximum_pages) {
    return base::err(with_url("crawl resume ordinal exceeds the configured page limit"));
  }
  // The URL is checked before the ordinal, so a page repeated in both is reported as a duplicate
  // URL.
  if (!seen_urls.insert(text).second) return base::err(with_url("crawl resume manifest contains a duplicate URL"));
  if (!seen_ordinals.insert(ordinal).second) {
    return base::err(shape("crawl resume manifest contains a duplicate ordinal")
                         .with_detail("ordinal", base::json::Value(static_cast<std::uint64_t>(ordinal))));
  }
  return {};
}

model::Result<void> validate_crawl_manifest(const model::schedule::ResumeManifest& manifest,
                                            const model::schedule::CrawlRequest& request) {
  // Each record and each frontier item takes one page. The sum is formed in 64 bits before it is
  // compared with the limit.
  if (static_cast<std::uint64_t>(manifest.jobs.size()) + manifest.frontier.size() > request.maximum_pages) {
    return base::err(shape("crawl resume manifest exceeds the configured page limit"));
  }
  // The seed is compared without its fragment, since stored URLs may not have one.
  const std::string seed_text = request.seed.url.href_without_fragment();
  SeenUrls seen_urls;
  std::set<std::uint32_t> seen_ordinals;
  bool has_seed = false;
  for (const auto& [id, record] : manifest.jobs) {
    if (!terminal_fields_fit(record)) {
      return base::err(shape_of_job("resume job terminal fields do not match its status", id));
    }
    // All three optional fields must be present before they are dereferenced below.
    if (!record.url || !record.depth || !record.ordinal) {
      return base::err(shape_of_job("crawl resume job is missing URL, depth, or ordinal", id));
    }
    // Crawl records are keyed by their URL's href.
    if (id != record.url->href()) {
      return base::err(shape_of_job("crawl resume job identifier does not match its URL", id));
    }
    KESTRANE_TRY(validate_crawl_coordinates(*record.url, *record.depth, *record.ordinal, request, seed_text, seen_urls,
                                            seen_ordinals));
    // Rebuilds the frontier item so the request digest and output path are recomputed the same way
    // a capture derives them. A digest failure is returned unchanged, not as a shape error.
    const model::schedule::CrawlFrontierItem item{*record.url, *record.depth, *record.ordinal};
    auto digest = digest_serializable(crawl_capture_request(request, item));
    if (!digest) return base::err(std::move(digest).error());
    if (*digest != record.request_sha256) {
      return base::err(shape_of_job("crawl resume job digest does not match its request", id));
    }
    if (record.status == ResumeJobStatus::Succeeded &&
        !same_path(*record.artifact_path, crawl_output_path(request.output_directory, item))) {
      return base::err(shape_of_job("crawl resume artifact path does not match its request", id));
    }
    // After the coordinate check, ordinal zero can only belong to the seed.
    has_seed = has_seed || *record.ordinal == 0;
  }
  // Frontier items share the seen-sets with the records, so one page cannot be both recorded and
  // still queued.
  for (const auto& item : manifest.frontier) {
    KESTRANE_TRY(
        validate_crawl_coordinates(item.url, item.depth, item.ordinal, request, seed_text, seen_urls, seen_ordinals));
    has_seed = has_seed || item.ordinal == 0;
  }
  if (!has_seed) return base::err(shape("crawl resume manifest is missing its seed page"));
  // Pending must list the frontier's URLs position by position; a length mismatch fails before any
  // comparison.
  bool in_step = manifest.pending.size() == manifest.frontier.size();
  for (std::size_t i = 0; in_step && i < manifest.frontier.size(); ++i) {
    in_step = manifest.pending[i] == manifest.frontier[i].url.href();
  }
  if (!in_step) return base::err(shape("crawl resume pending jobs do not match the frontier"));
  return {};
}

}  // namespace kestrane::core::scheduler::resume
