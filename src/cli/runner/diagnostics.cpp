/*
 * Reports what a capture or a verification leaves beside its result. CaptureProgress::render maps
 * each capture event variant to at most one labelled line on the error stream, using
 * last_completed to throttle resource progress. For verification, VerificationDiagnostics::prepare
 * runs first: it checks or creates the directory and fixes the target path. attach then writes a
 * failed outcome's bundle through encode and write_bundle. write_bundle creates an exclusive
 * temporary file in the target directory, writes and flushes it, and renames it without
 * replacement onto the first free name. It then flushes the file and the directory again.
 */
#include "cli/runner/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/writer.hpp"
#include "cli/output/text.hpp"
#include "core/diagnostics/diagnostics.hpp"
#include "model/browser/browser_info.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::cli::runner {

namespace {

// A rendered progress line: its label, the colour code for the label, and its text, built by the
// event visitor and written once.
struct Line {
  std::string_view label;
  std::string_view sgr;
  std::string text;
};

// Formats the product name, the version and the source in parentheses. Only the version comes from
// the browser, so only the version is made terminal-safe.
std::string browser_text(const model::BrowserInfo& b) {
  return std::string(model::debug_name(b.product)) + " " + output::terminal_safe(b.version) + " (" +
         std::string(model::debug_name(b.source)) + ")";
}

}  // namespace

model::Result<void> CaptureProgress::render(const core::CaptureEvent& event, output::Stream& err) {
  namespace ev = core::event;
  using output::kCyan;
  // Stays empty for event kinds without a branch and for throttled resource progress, and in both
  // cases nothing is written.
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
          // When the count goes backwards, `since` is 0, so the unsigned subtraction cannot wrap
          // into a huge value that would force a line.
          const std::uint32_t since = c < last_completed ? 0 : c - last_completed;
          // Counts 0 through 20 each print and leave last_completed at 20. The next line comes at
          // 120, then at 220, so a long page prints about one line per hundred resources.
          if (c < 21 || since >= 100) {
            last_completed = c;
            line = Line{"resources", kCyan,
                        std::to_string(c) + "/" + std::to_string(kind.discovered) + ", " + std::to_string(kind.bytes) +
                            " bytes"};
          }
        } else if constexpr (std::is_same_v<K, ev::TransformStarted>) {
          line = Line{"stage", kCyan, "transforming captured document"};
        } else if constexpr (std::is_same_v<K, ev::ArtifactEncoding>) {
          line = Line{"artifact", kCyan, "encoded " + std::to_string(kind.bytes) + " bytes"};
        } else if constexpr (std::is_same_v<K, ev::VerificationStarted>) {
          line = Line{"stage", kCyan, "verifying with network denied"};
        } else if constexpr (std::is_same_v<K, ev::Warning>) {
          std::string text = output::terminal_safe(kind.warning.code);
          // Frame and resource ids are appended as plain numbers, and only when the warning
          // carries them.
          if (kind.warning.frame_id) text += " frame=" + std::to_string(kind.warning.frame_id->value);
          if (kind.warning.resource_id) text += " resource=" + std::to_string(kind.warning.resource_id->value);
          // What went wrong and with which resource; a code alone names neither.
          if (!kind.warning.message.empty()) text += ": " + output::terminal_safe(kind.warning.message);
          if (kind.warning.url) text += " <" + output::terminal_safe(kind.warning.url->str()) + ">";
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
  // An event that produced no line counts as rendered successfully.
  if (!line) return {};
  // A failed write becomes a diagnostic-output error naming the stream's own error text.
  if (!err.write(output::labelled_line(line->label, line->sgr, use_color, line->text))) {
    return base::err(output::diagnostic_output_error(err.error_text()));
  }
  return {};
}

namespace {

namespace fs = storage::fs;
namespace json = base::json;
using model::KestraneError;

constexpr std::string_view kBundleStem = "verification.diagnostics";
constexpr std::string_view kBundleExtension = "json";
// Numbered names run from 1 up to this bound, so 10000 names are tried after the plain one.
constexpr int kNumberedNames = 10000;
// The temporary file starts with a dot and lives in the target's own directory, so the final
// rename stays within one directory.
constexpr std::string_view kTemporaryPrefix = ".kestrane-diagnostics-";

KestraneError diagnostics_error(std::string message) {
  return KestraneError("kestrane.output.diagnostics", std::move(message));
}

// Only the sanitized failure, the operation, the schema version and the mode go into the record.
// Bytewise key order keeps the layout fixed whatever the insertion order, and a trailing newline
// ends the file.
std::string encode(const KestraneError& error, model::policy::VerificationMode mode) {
  const json::Value record = json::Object{
      {"failure", core::sanitized_error(error)},
      {"operation", "verify"},
      {"schemaVersion", json::Value(std::uint64_t{2})},
      {"verificationMode", json::Value(model::policy::to_string(mode))},
  };
  std::string text = json::to_pretty_string(record, json::KeyOrder::bytewise);
  text.push_back('\n');
  return text;
}

// The installed file's path, or the failure of the bundle itself.
model::Result<std::string> write_bundle(const std::string& target, const std::string& text) {
  // The temporary file is created beside the target, so rename_noreplace can move it into place
  // without copying.
  const std::string directory = fs::parent_dir(target);
  base::posix::UniqueFd file;
  std::string temporary;
  // A random name taken by someone else meanwhile is drawn again.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    auto suffix = fs::random_chars(6);
    if (!suffix) return base::err(diagnostics_io_error("create", suffix.error()));
    temporary = fs::join(directory, std::string(kTemporaryPrefix) + *suffix);
    // O_NOFOLLOW refuses a symbolic link planted under the temporary name, and mode 0600 keeps the
    // bundle readable by its owner alone.
    auto opened = fs::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened) {
      file = std::move(*opened);
    } else if (opened.error().kind() != fs::IoKind::AlreadyExists || attempt == 15) {
      return base::err(diagnostics_io_error("create", opened.error()));
    }
  }
  bool installed = false;
  // The temporary file goes unless it became the bundle.
  struct Cleanup {
    const std::string& path;
    const bool& installed;
    ~Cleanup() {
      if (!installed) (void)fs::unlink(path);
    }
  } cleanup{temporary, installed};

  // The contents are written and flushed before the file gets its visible name, so an installed
  // bundle is never seen half-written.
  if (auto written =
          fs::write_all(file.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    return base::err(diagnostics_io_error("write", written.error()));
  }
  if (auto synced = fs::full_sync(file.get()); !synced)
    return base::err(diagnostics_io_error("synchronize", synced.error()));

  // The name is split at its last dot. For "verification.diagnostics.json", the stem is
  // "verification.diagnostics" and the extension is "json", so the first numbered name is
  // "verification.diagnostics-1.json". A name with no dot, or with only a leading dot, keeps the
  // whole name as its stem and gets no extension.
  std::string name = fs::file_name(target) ? std::string(*fs::file_name(target)) : std::string(kBundleStem) + ".json";
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  std::string installed_path;
  // n = 0 tries the plain name. An existing file moves on to the next number, and any other rename
  // error stops the loop with a commit failure.
  for (int n = 0; n <= kNumberedNames && !installed; ++n) {
    std::string candidate = name;
    if (n > 0) candidate = stem + "-" + std::to_string(n) + (extension.empty() ? "" : "." + extension);
    installed_path = fs::join(directory, candidate);
    auto moved = fs::rename_noreplace(temporary, installed_path);
    if (moved) {
      installed = true;
    } else if (moved.error().kind() != fs::IoKind::AlreadyExists) {
      return base::err(diagnostics_io_error("commit", moved.error()));
    }
  }
  // This is reached when all 10001 names are taken; the guard then removes the temporary file.
  if (!installed) return base::err(diagnostics_error("diagnostic destination has too many conflicting files"));
  // The file stays installed even when these flushes fail.
  if (auto synced = fs::full_sync(file.get()); !synced)
    return base::err(diagnostics_io_error("synchronize", synced.error()));
  auto dir = fs::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return base::err(diagnostics_io_error("synchronize", dir.error()));
  if (auto synced = fs::full_sync(dir->get()); !synced)
    return base::err(diagnostics_io_error("synchronize", synced.error()));
  return installed_path;
}

}  // namespace

model::KestraneError diagnostics_io_error(std::string_view operation, const storage::fs::IoError& error) {
  return diagnostics_error("failed to " + std::string(operation) + " verification diagnostics: " + error.text())
      .with_detail("ioKind", std::string(error.kind_name()));
}

// The mode is stored even without a directory, and in that case no target path is set, so attach
// returns every outcome unchanged.
model::Result<VerificationDiagnostics> VerificationDiagnostics::prepare(const std::optional<std::string>& directory,
                                                                        model::policy::VerificationMode mode) {
  VerificationDiagnostics out;
  out.mode_ = mode;
  if (!directory) return out;
  // lstat does not follow a symbolic link, which is why a link is judged by its own type below.
  auto status = fs::lstat(*directory);
  if (!status && status.error().kind() == fs::IoKind::NotFound) {
    std::error_code ec;
    // create_directories also creates missing parents; only the final directory is then restricted
    // to 0700, and a directory that already existed keeps its permissions.
    std::filesystem::create_directories(*directory, ec);
    if (ec) {
      return base::err(
          diagnostics_error("failed to create diagnostic directory: " + fs::IoError::from_errno(ec.value()).text()));
    }
    // chmod is retried when a signal interrupts it; any other errno ends the preparation with an
    // error.
    while (::chmod(directory->c_str(), 0700) != 0) {
      if (errno == EINTR) continue;
      return base::err(diagnostics_error("failed to protect diagnostic directory permissions: " +
                                         fs::IoError::from_errno(errno).text()));
    }
  } else if (!status) {
    return base::err(diagnostics_error("failed to inspect diagnostic directory: " + status.error().text()));
  } else if (!S_ISDIR(status->st_mode)) {
    // A symbolic link counts as not a directory, even one that points at a directory.
    return base::err(diagnostics_error("diagnostic destination must be a directory"));
  }
  // The plain target name is fixed here, and write_bundle picks a numbered variant at write time
  // if this name is taken.
  out.target_path_ = fs::join(*directory, std::string(kBundleStem) + "." + std::string(kBundleExtension));
  return out;
}

// Takes the object by rvalue, so it is used once. Successes and prepared values without a
// directory pass straight through, and a failure always comes back as the original error.
model::Result<void> VerificationDiagnostics::attach(model::Result<void> outcome) && {
  if (outcome || !target_path_) return outcome;
  KestraneError failure = std::move(outcome).error();
  auto written = write_bundle(*target_path_, encode(failure, mode_));
  if (!written) {
    // When the bundle cannot be written, the original failure is kept and carries the bundle
    // error's code as a detail, so the verification's own error is never lost.
    return base::err(std::move(failure).with_detail("diagnosticsError", written.error().code.str()));
  }
  failure.diagnostics_path = model::PortablePath(std::move(*written));
  return base::err(std::move(failure));
}

}  // namespace kestrane::cli::runner
