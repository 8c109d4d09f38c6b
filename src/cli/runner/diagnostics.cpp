#include "cli/runner/diagnostics.hpp"

#include <optional>
#include <string>

#include "cli/output/text.hpp"
#include "model/browser/browser_info.hpp"

namespace kestrane::cli::runner {

namespace {

struct Line {
  std::string_view label;
  std::string_view sgr;
  std::string text;
};

std::string browser_text(const model::BrowserInfo& b) {
  return std::string(model::debug_name(b.product)) + " " + output::terminal_safe(b.version) + " (" +
         std::string(model::debug_name(b.source)) + ")";
}

}  // namespace

model::Result<void> CaptureProgress::render(const core::CaptureEvent& event, output::Stream& err) {
  namespace ev = core::event;
  using output::kCyan;
  std::optional<Line> line;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ev::Started>) {
          line = Line{"stage", kCyan, "validating"};
        } else if constexpr (std::is_same_v<K, ev::BrowserReady>) {
          line = Line{"browser", kCyan, browser_text(kind.browser)};
        } else if constexpr (std::is_same_v<K, ev::NavigationStarted>) {
          line = Line{"stage", kCyan, "navigating " + output::display_url(kind.url)};
        } else if constexpr (std::is_same_v<K, ev::NavigationRedirected>) {
          line = Line{"redirect", kCyan,
                      std::to_string(kind.status) + " " + output::display_url(kind.from) + " -> " +
                          output::display_url(kind.to)};
        } else if constexpr (std::is_same_v<K, ev::ReadinessChanged>) {
          line = Line{"readiness", kCyan,
                      output::terminal_safe(kind.milestone) + " after " + std::to_string(kind.elapsed) + " ms"};
        } else if constexpr (std::is_same_v<K, ev::ResourceProgress>) {
          const std::uint32_t c = kind.completed;
          const std::uint32_t since = c < last_completed ? 0 : c - last_completed;
          if (c < 21 || since >= 100) {
            last_completed = c;
            line = Line{"resources", kCyan,
                        std::to_string(c) + "/" + std::to_string(kind.discovered) + ", " +
                            std::to_string(kind.bytes) + " bytes"};
          }
        } else if constexpr (std::is_same_v<K, ev::TransformStarted>) {
          line = Line{"stage", kCyan, "transforming captured document"};
        } else if constexpr (std::is_same_v<K, ev::ArtifactEncoding>) {
          line = Line{"artifact", kCyan, "encoded " + std::to_string(kind.bytes) + " bytes"};
        } else if constexpr (std::is_same_v<K, ev::VerificationStarted>) {
          line = Line{"stage", kCyan, "verifying with network denied"};
        } else if constexpr (std::is_same_v<K, ev::Warning>) {
          std::string text = output::terminal_safe(kind.warning.code);
          if (kind.warning.frame_id) text += " frame=" + std::to_string(kind.warning.frame_id->value);
          if (kind.warning.resource_id) text += " resource=" + std::to_string(kind.warning.resource_id->value);
          line = Line{"warning", output::kYellow, std::move(text)};
        } else if constexpr (std::is_same_v<K, ev::Succeeded>) {
          line = Line{"verification", output::kGreen,
                      std::string(model::policy::debug_string(kind.verification.mode)) + ", " +
                          std::to_string(kind.verification.network_requests) + " network requests"};
        } else if constexpr (std::is_same_v<K, ev::Cancelled>) {
          line = Line{"stage", output::kYellow, "cancelled"};
        }
        // frame.collected, resource.discovered and capture.failed have no line.
      },
      event.kind);
  if (!line) return {};
  if (!err.write(output::labelled_line(line->label, line->sgr, use_color, line->text))) {
    return base::err(output::diagnostic_output_error(err.error_text()));
  }
  return {};
}

}  // namespace kestrane::cli::runner
