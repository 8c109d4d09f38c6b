// Rendering freeze: one rule set in the document and in each declarative shadow root that pauses
// animations, drops transitions and hides the caret, so a reopened artifact shows the captured frame.
// Idempotent: a container that already holds a direct freeze style gets no second one.
// Thread safety: changes a document owned by the caller.
#pragma once

#include <string_view>

#include "document/document.hpp"

namespace kestrane::document {

inline constexpr std::string_view kFreezeRules =
    "*,*::before,*::after{animation-play-state:paused!important;transition:none!important;"
    "caret-color:transparent!important}";

// Into the first HTML head (else the first HTML html; neither: "kestrane.transform.document"), then into
// the contents of every template with "shadowrootmode", nested ones included.
model::Result<void> ensure_render_freeze_styles(Document& doc);

// Appends <style data-kestrane-freeze="">rules</style> as the container's last child.
model::Result<void> append_freeze_style(Document& doc, NodeId container);

}  // namespace kestrane::document
