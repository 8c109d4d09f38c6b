// The capture policy digest: SHA-256 of a canonical, whitespace-free JSON text of the request's
// environment, readiness, content, network, limits and verification policies, in a fixed key order.
// The URL, output, browser selection, headed mode, credentials and diagnostics are left out, so two
// captures of different pages under the same policies carry the same digest.
//
// Thread safety: a pure function; any thread.
#pragma once

#include <string>

#include "model/id/content_digest.hpp"
#include "model/request/request.hpp"
#include "model/result.hpp"

namespace kestrane::core::pipeline {

// The canonical text the digest is taken over.
model::Result<std::string> capture_policy_text(const model::request::CaptureRequest& request);
model::Result<model::ContentDigest> capture_policy_digest(const model::request::CaptureRequest& request);

}  // namespace kestrane::core::pipeline
