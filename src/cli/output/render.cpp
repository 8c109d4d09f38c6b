/*
 * Renders browser doctor reports, browser operations, artifact manifests and browser lists as
 * plain text lines, or hands the value to `write_json` where a JSON flag is given. Each renderer
 * builds its complete list of lines first and then passes it to `write_lines`, which stops at the
 * first failed write. Text taken from reports goes through `terminal_safe`, enum names come from
 * `debug_name`, and numbers go through std::to_string.
 */
#include "cli/output/render.hpp"

#include "base/time.hpp"
#include "cli/output/text.hpp"

namespace kestrane::cli::output {

namespace {

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// Items are separated but not surrounded: {"a","b"} with "," gives "a,b", and no items gives "".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// Writes each line with one write; the first failure ends the rendering.
model::Result<void> write_lines(Stream& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!out.write(line)) return base::err(output_error(out.error_text()));
  }
  return {};
}

std::string browser_location(const model::BrowserInfo& browser) {
  // A browser with no executable path is shown as "<remote>".
  return browser.executable_path ? terminal_safe(browser.executable_path->str()) : std::string("<remote>");
}

}  // namespace

model::Result<void> render_json_or_doctor(const model::BrowserDoctorReport& report, bool json, Stream& out) {
  if (json) return write_json(out, report);
  std::vector<std::string> lines;
  lines.push_back("ready: " + std::string(yes_no(report.ready)) + "\n");
  if (report.selected) {
    const auto& b = *report.selected;
    lines.push_back("browser: " + std::string(model::debug_name(b.product)) + " " + terminal_safe(b.version) + " (" +
                    std::string(model::debug_name(b.source)) + ")\n");
  }
  const auto& c = report.collector;
  lines.push_back("collector: compatible=" + std::string(yes_no(c.compatible)) +
                  " host=" + terminal_safe(c.host_version) +
                  " missing=" + terminal_safe(join(c.missing_capabilities, ",")) + "\n");
  const auto& o = report.output;
  lines.push_back("output: " + terminal_safe(o.directory) + " writable=" + std::string(yes_no(o.writable)) +
                  " create=" + std::string(yes_no(o.atomic_create)) +
                  " replace=" + std::string(yes_no(o.atomic_replace)) + "\n");
  const auto& n = report.network;
  lines.push_back("network: " + terminal_safe(n.policy) +
                  " loopback=" + std::string(yes_no(n.permits_loopback_initial_origin)) +
                  " private=" + std::string(yes_no(n.permits_private_addresses)) +
                  " redirects=" + std::string(yes_no(n.revalidates_redirects)) + "\n");
  // An entry with no command shows its code and description; otherwise it shows the command and
  // its space-joined arguments.
  for (const auto& r : report.recovery) {
    if (r.command.empty()) {
      lines.push_back("recovery: " + terminal_safe(r.code) + ": " + terminal_safe(r.description) + "\n");
    } else {
      lines.push_back("recovery: " + terminal_safe(r.command) + " " + terminal_safe(join(r.arguments, " ")) + "\n");
    }
  }
  return write_lines(out, lines);
}

model::Result<void> render_browser_operation(const model::BrowserOperationResult& result, bool json, Stream& out) {
  if (json) return write_json(out, result);
  std::vector<std::string> lines;
  switch (result.action) {
    case model::BrowserAction::List:
      for (const auto& c : result.candidates) {
        // One tab-separated row per candidate: priority, state, product and version, location,
        // lease count, reason code.
        lines.push_back(std::to_string(c.priority) + "\t" + std::string(model::debug_name(c.state)) + "\t" +
                        std::string(model::debug_name(c.browser.product)) + " " + terminal_safe(c.browser.version) +
                        "\t" + browser_location(c.browser) + "\t" + std::to_string(c.active_leases) + " leases\t" +
                        terminal_safe(c.reason_code) + "\n");
      }
      break;
    case model::BrowserAction::Install:
    case model::BrowserAction::Remove: {
      std::string line = result.action == model::BrowserAction::Install ? "installed" : "removed";
      // A revision, when present, is shown in place of the cache directory.
      if (result.revision) {
        line += " managed Chromium revision " + terminal_safe(*result.revision);
      } else {
        line += " managed Chromium cache " + terminal_safe(result.cache_dir);
      }
      lines.push_back(line + "\n");
      break;
    }
  }
  return write_lines(out, lines);
}

model::Result<void> render_artifact_manifest(Stream& out, const model::ArtifactManifest& m) {
  namespace policy = model::policy;
  const auto& b = m.browser;
  const auto& e = m.environment;
  const auto& r = m.resources;
  std::string warnings = "none";
  // The warnings line reads "none" when there are no warning codes.
  if (!m.warning_codes.empty()) warnings = terminal_safe(join(m.warning_codes, ", "));
  std::string repair = "structural repair: applied=" + std::string(yes_no(m.structural_repair.applied));
  // The script hash is appended only when one is present.
  if (m.structural_repair.script_sha256) repair += " sha256:" + m.structural_repair.script_sha256->to_hex();
  const std::vector<std::string> lines = {
      "format: Kestrane HTML v" + std::to_string(m.format_version) + " (schema " + std::to_string(m.schema_version) +
          ")\n",
      "source: " + terminal_safe(m.source.final_url.str()) + "\n",
      "captured: " + base::format_rfc3339_expanded(m.captured_at, base::UtcSuffix::kNumericZero) + "\n",
      "generator: " + terminal_safe(m.generator.name) + " " + terminal_safe(m.generator.version) + "\n",
      "browser: " + std::string(model::debug_name(b.product)) + " " + terminal_safe(b.version) + " (" +
          std::string(model::debug_name(b.source)) + ", CDP " + terminal_safe(b.protocol_version) + ")\n",
      "environment: " + std::to_string(e.viewport.width) + "x" + std::to_string(e.viewport.height) + "@" +
          std::to_string(e.viewport.scale) + ", " + terminal_safe(e.locale) + ", " + terminal_safe(e.timezone) + ", " +
          (e.color_scheme == policy::ColorScheme::Dark ? "Dark" : "Light") + ", " +
          (e.reduced_motion == policy::ReducedMotion::Reduce ? "Reduce" : "NoPreference") + "\n",
      "policy sha256: " + m.capture_policy_sha256.to_hex() + "\n",
      "frames: " + std::to_string(m.frames) + "\n",
      "resources: " + std::to_string(r.discovered) + " discovered, " + std::to_string(r.embedded) + " embedded (" +
          std::to_string(r.embedded_bytes) + " bytes), " + std::to_string(r.external) + " external, " +
          std::to_string(r.omitted) + " omitted, " + std::to_string(r.failed) + " failed\n",
      "warnings: " + warnings + "\n",
      repair + "\n",
      "verification mode: " + std::string(policy::debug_string(m.verification_mode)) + "\n",
  };
  return write_lines(out, lines);
}

// A space-separated listing with no JSON choice: state, product, version and location for each
// candidate.
model::Result<void> render_browser_list(const model::BrowserOperationResult& result, Stream& out) {
  std::vector<std::string> lines;
  for (const auto& c : result.candidates) {
    lines.push_back(std::string(model::debug_name(c.state)) + " " + std::string(model::debug_name(c.browser.product)) +
                    " " + terminal_safe(c.browser.version) + " " + browser_location(c.browser) + "\n");
  }
  return write_lines(out, lines);
}

}  // namespace kestrane::cli::output
