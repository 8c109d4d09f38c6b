// The artifact service: work on existing artifacts. It verifies an HTML artifact (statically, or by an
// offline reload in a browser page with the network closed), reads its manifest, exports a proven
// artifact to derived formats committed as one transaction, and verifies a stored export output again.
//
//   ArtifactService service = engine.artifact_service();
//   auto report = co_await service.verify(ArtifactInput::path(model::PortablePath("page.html")),
//                                         model::policy::VerificationMode::Offline);
//   auto result = co_await service.export_artifact(ArtifactInput::path(path), request);
//
// `export` is a C++ keyword: the export operation is `export_artifact`. Exports are deterministic: the
// same artifact gives the same bytes in every format. The CPU-heavy encoding and the transaction run on
// the runtime's blocking pool; a dropped export is committed all or nothing.
//
// Thread safety: a handle on the engine's runtime state holding nothing else; copies may be used from
// any thread and any number of operations may run at once (exports into one directory are serialised
// by the output transaction's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime_state.hpp"
#include "document/artifact/verify.hpp"
#include "export/support.hpp"
#include "model/exports/export_format.hpp"
#include "model/manifest/manifest.hpp"
#include "model/path/portable_path.hpp"
#include "model/receipt/receipt.hpp"
#include "model/result.hpp"
#include "storage/payload.hpp"
#include "storage/transaction/plan.hpp"

namespace kestrane::exports::markdown {
struct MarkdownBundle;
}

namespace kestrane::core::offline {
class OfflineHtmlArtifact;
}

namespace kestrane::core {

inline constexpr std::uint64_t kExportFileLimit = 10'001;
inline constexpr std::uint64_t kExportByteLimit = 268'435'456;
inline constexpr std::uint64_t kFormatReadLimit = 268'435'456;

// Where an input artifact comes from: a file, or bytes already in memory (the command line's standard
// input).
struct ArtifactInput {
  std::variant<model::PortablePath, std::string> value;

  static ArtifactInput path(model::PortablePath path) { return ArtifactInput{std::move(path)}; }
  static ArtifactInput bytes(std::string bytes) { return ArtifactInput{std::move(bytes)}; }
};

// At most 64 MiB: a path through the bounded reader (a regular file named directly; links and FIFOs are
// refused without blocking), bytes as they are.
boost::asio::awaitable<model::Result<std::string>> read_input(ArtifactInput input);

// The static proof (borrowing the verified bytes) with its report; offline once the reload passed.
struct HtmlProof {
  document::VerifiedHtmlProof proof;
  model::VerificationReport report;
};

// The export budget: what the outputs of one export may still use.
struct ExportBudget {
  std::uint64_t files = kExportFileLimit;
  std::uint64_t bytes = kExportByteLimit;
};

class ArtifactService {
 public:
  explicit ArtifactService(std::shared_ptr<RuntimeState> runtime) : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<model::Result<model::VerificationReport>> verify(ArtifactInput input,
                                                                          model::policy::VerificationMode mode) const;
  // The proof borrows `bytes`, which must outlive it.
  boost::asio::awaitable<model::Result<HtmlProof>> verify_html_proof(std::string_view bytes, bool offline) const;
  boost::asio::awaitable<model::Result<model::ArtifactManifest>> inspect(ArtifactInput input) const;
  boost::asio::awaitable<model::Result<model::exports::ExportResult>> export_artifact(
      ArtifactInput input, model::exports::ExportRequest request) const;
  boost::asio::awaitable<model::Result<model::exports::FormatVerification>> verify_format(
      model::PortablePath path, model::exports::ArtifactFormat format) const;
  // Prints the proven artifact in a fresh page that loads it offline under print media, after checking
  // that the load touched no network, raised no error and settled. The PDF is at most `byte_limit`
  // bytes. The page is closed and the "kestrane-pdf-" copy removed on every path.
  boost::asio::awaitable<model::Result<std::string>> render_pdf(const offline::OfflineHtmlArtifact& artifact,
                                                                bool landscape, bool prefer_css_page_size,
                                                                std::uint64_t byte_limit) const;

 private:
  std::shared_ptr<RuntimeState> runtime_;
};

// The pieces of the export and of format verification, exposed for their tests.
model::Result<void> validate_export_request(const model::exports::ExportRequest& request);
// A Markdown bundle within its limits as a directory output with its entrypoint ("index.md").
model::Result<storage::PreparedArtifact> prepare_directory(std::string name, std::string entrypoint,
                                                           exports::markdown::MarkdownBundle bundle,
                                                           std::uint64_t asset_limit, std::uint64_t byte_limit);
// Charges one prepared output (its bytes, and one file or the directory's files) against the budget.
model::Result<void> charge_export(const storage::PreparedArtifact& prepared, ExportBudget& budget);
// Creates the output directory with its missing parents (an existing directory is kept) and says whether
// this call made it.
boost::asio::awaitable<model::Result<storage::OutputDirectoryOrigin>> prepare_export_directory(std::string directory);
// The single-file verifiers by format (markdown is a directory, read by markdown_bundle.hpp).
model::Result<exports::FormatCheck> verify_file_format(model::exports::ArtifactFormat format, std::string_view bytes);
// "kestrane.export.format", "artifact format `{Display}` is not available in this build".
model::KestraneError format_unavailable_error(model::exports::ArtifactFormat format);

}  // namespace kestrane::core
