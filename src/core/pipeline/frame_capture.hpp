// Frame capture: turns an open browser page into the captured page, one rendered HTML document in which
// every captured frame is nested into its parent and every resource is resolved, plus what the manifest
// and the receipt need. It navigates (with the request's credentials and network guard in force), waits
// for readiness, enumerates and freezes the attached frames, builds the frame tree, observes every frame,
// keeps the frames whose owners survived, and renders the frame documents deepest first. It moves the job
// through navigating, waitingForReadiness, collecting and resolvingResources; it never closes the page.
//
// Thread safety: runs on the capture job's task; page-session calls never overlap.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "browser/interfaces.hpp"
#include "core/capture_service/progress.hpp"
#include "core/pipeline/captured_page.hpp"
#include "model/request/request.hpp"

namespace kestrane::core::pipeline {

// `before_readiness`, when given, is called once navigation has succeeded, just before the readiness
// wait (the pipeline starts opening the verification page there, while the page settles).
boost::asio::awaitable<model::Result<CapturedPage>> capture_frames(browser::PageSession& page,
                                                                   std::shared_ptr<JobProgress> job,
                                                                   const model::request::CaptureRequest& request,
                                                                   const browser::NetworkGuard& guard,
                                                                   std::function<void()> before_readiness = {});

}  // namespace kestrane::core::pipeline
