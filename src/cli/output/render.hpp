// Result records on the standard output: the doctor report, browser operation results and records
// written as one JSON line. Human lines are never coloured; every text that comes from a browser, a
// page or an artifact is made terminal-safe.
//
// Thread safety: free functions over a caller-owned stream.
#pragma once

#include "cli/output/stream.hpp"
#include "model/manifest/manifest.hpp"
#include "model/report/browser_operation.hpp"
#include "model/report/doctor.hpp"
#include "model/result.hpp"

namespace kestrane::cli::output {

// The record as one compact JSON object and a line feed. A failure while writing the JSON gives
// "failed to write JSON output: ...", a failure of the line feed "failed to write stdout: ..."
// (both "kestrane.output.stdout").
template <class Record>
model::Result<void> write_json(Stream& out, const Record& record) {
  base::json::Writer writer(out);
  using model::write_json;  // and the record's own namespace's, found by argument-dependent lookup
  write_json(writer, record);
  if (!writer.ok()) return base::err(json_output_error(out.error_text()));
  if (!out.write("\n")) return base::err(output_error(out.error_text()));
  return {};
}

// With `json`, the report as one JSON line; otherwise the human report ("ready: ...", "browser: ...",
// "collector: ...", "output: ...", "network: ...", "recovery: ...").
model::Result<void> render_json_or_doctor(const model::BrowserDoctorReport& report, bool json, Stream& out);

// With `json`, write_json; otherwise the human lines of the result's action.
model::Result<void> render_browser_operation(const model::BrowserOperationResult& result, bool json, Stream& out);

// The human summary of an artifact's manifest, one line per part ("format: ...", "source: ...", ...).
model::Result<void> render_artifact_manifest(Stream& out, const model::ArtifactManifest& manifest);

// The browser list command's own human lines: "{state} {product} {version} {path or <remote>}".
model::Result<void> render_browser_list(const model::BrowserOperationResult& result, Stream& out);

}  // namespace kestrane::cli::output
