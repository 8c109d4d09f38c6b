/*
 * Builds the capture policy text by writing six of the request's policies as one JSON object into
 * a buffer, then hashes that text with SHA-256 to get the policy digest. The digest function takes
 * its input from the text function, so the two always agree, and a writer failure comes back as
 * the same "kestrane.artifact.policy" error from either one.
 */
#include "core/pipeline/policy_digest.hpp"

#include "base/bytes/sha256.hpp"
#include "base/json/writer.hpp"
#include "model/error/error.hpp"

namespace kestrane::core::pipeline {

model::Result<std::string> capture_policy_text(const model::request::CaptureRequest& request) {
  base::BufferSink text;
  base::json::Writer out(text);
  out.begin_object();
  out.key("environment");
  // The order of these key and policy pairs is the canonical order, so reordering them changes
  // every digest.
  model::policy::write_json(out, request.environment);
  out.key("readiness");
  model::policy::write_json(out, request.readiness);
  out.key("content");
  model::policy::write_json(out, request.content);
  out.key("network");
  model::policy::write_json(out, request.network);
  out.key("limits");
  model::policy::write_json(out, request.limits);
  out.key("verification");
  model::policy::write_json(out, request.verification);
  out.end_object();
  if (!out.ok())
    return base::err(model::KestraneError("kestrane.artifact.policy",
                                          "capture policy could not be serialized: the policy writer failed"));
  return std::move(text).take();
}

model::Result<model::ContentDigest> capture_policy_digest(const model::request::CaptureRequest& request) {
  KESTRANE_TRY_ASSIGN(std::string text, capture_policy_text(request));
  return model::ContentDigest(base::sha256(text));
}

}  // namespace kestrane::core::pipeline
