// ArtifactService::export_artifact: read, prove offline, encode every requested format (each encoder
// verifies its own output), charge the budget, then stage and commit all outputs as one transaction.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "async/blocking.hpp"
#include "base/posix/path.hpp"
#include "base/unicode_space.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "core/offline/proven_artifact.hpp"
#include "export/markdown/encoder.hpp"
#include "export/mhtml.hpp"
#include "export/pdf/pdf.hpp"
#include "export/self_extracting.hpp"
#include "export/zip.hpp"
#include "model/error/error.hpp"
#include "storage/fs/ops.hpp"
#include "storage/memory_writer.hpp"
#include "storage/transaction/transaction.hpp"

namespace kestrane::core {

using model::KestraneError;
using model::exports::ArtifactFormat;
using model::exports::ExportRequest;
using model::exports::ExportResult;
using model::exports::FormatSpec;

namespace {

// Counted in bytes, not characters, so a name made of multibyte UTF-8 characters reaches this
// limit sooner than its character count suggests.
constexpr std::size_t kBaseNameLimit = 512;

KestraneError output_error(std::string message) { return KestraneError("kestrane.export.output", std::move(message)); }

// Copies the encoder's text byte for byte into the storage buffer type; no character conversion
// takes place.
storage::Bytes to_bytes(const std::string& text) { return storage::Bytes(text.begin(), text.end()); }

// Where an output goes inside the export directory.
std::string destination_name(const std::string& stem, ArtifactFormat format) {
  // The name is the portable stem followed by the suffix from the format's table row, so the same
  // stem and format always give the same entry; the replace check and the encoders both build
  // names this way, so they agree on what will be written.
  return stem + std::string(model::exports::format_row(format).suffix);
}

// The bytes the proof borrows and the proven artifact, shared with the blocking job that encodes them
// (an abandoned wait leaves that job running to its end).
struct ProvenInput {
  std::string bytes;
  // Empty until the proof succeeds; every job that dereferences it is started only after it has
  // been set.
  std::optional<offline::OfflineHtmlArtifact> artifact;
};

// Encodes each non-PDF format from the already proven HTML and manifest on a blocking thread. The
// budget is a copy of what remains: its caps are passed to the encoders, but nothing is charged
// here. PDF and HTML have no encoder on this path and end in the format-unavailable error.
model::Result<storage::PreparedArtifact> encode_format(const FormatSpec& spec,
                                                       const offline::OfflineHtmlArtifact& proven,
                                                       const std::string& stem, const ExportBudget& budget) {
  const std::string_view html = proven.proof().html;
  const model::ArtifactManifest& manifest = proven.proof().manifest;
  const ArtifactFormat format = spec.format();
  switch (format) {
    case ArtifactFormat::Markdown: {
      // One file of the budget is kept for "index.md".
      const std::uint64_t max_assets = budget.files == 0 ? 0 : budget.files - 1;
      const bool front_matter = std::get<model::exports::MarkdownOptions>(spec.value).front_matter;
      KESTRANE_TRY_ASSIGN(exports::markdown::MarkdownBundle bundle,
                          exports::markdown::encode_markdown(html, manifest, front_matter, max_assets, budget.bytes));
      // The bundle's limits are checked again in prepare_directory before it becomes a directory
      // artifact with index.md as its entrypoint.
      return prepare_directory(destination_name(stem, format), std::string(exports::markdown::kIndexPath),
                               std::move(bundle), max_assets, budget.bytes);
    }
    case ArtifactFormat::Zip: {
      KESTRANE_TRY_ASSIGN(std::string out, exports::encode_zip(html, manifest));
      return storage::PreparedArtifact::file(destination_name(stem, format), format, to_bytes(out));
    }
    case ArtifactFormat::SelfExtractingHtml: {
      KESTRANE_TRY_ASSIGN(std::string out, exports::encode_self_extracting(html));
      return storage::PreparedArtifact::file(destination_name(stem, format), format, to_bytes(out));
    }
    case ArtifactFormat::Mhtml: {
      KESTRANE_TRY_ASSIGN(std::string out, exports::encode_mhtml(html, manifest));
      return storage::PreparedArtifact::file(destination_name(stem, format), format, to_bytes(out));
    }
    case ArtifactFormat::Pdf:
    case ArtifactFormat::Html: break;
  }
  // Reached for PDF, HTML, and any format value that none of the cases above handles.
  return base::err(format_unavailable_error(format));
}

// Replacing an entry removes what stands there: an entry that is the input artifact, or a directory
// holding it, is refused. Entries are compared with the input and its real ancestors by device and
// inode, so another spelling of either path, or a link on the way to the input, is caught too.
model::Result<void> refuse_replacing_input(const std::string& input, const std::string& directory,
                                           const std::vector<std::string>& names) {
  // The walk below starts from the canonical form of the input path, not from the spelling the
  // caller gave.
  auto real = base::posix::canonical_path(input);
  if (!real) return {};  // reading the input reports it
  using Identity = std::pair<std::uint64_t, std::uint64_t>;
  const auto identity = [](const struct stat& st) { return Identity{st.st_dev, st.st_ino}; };
  std::optional<Identity> file;
  std::set<Identity> ancestors;
  // Walks from the input up to the root. The first lstat records the input itself, and every later
  // one records an ancestor directory; for /a/b/f.html, that is f.html, then /a/b, /a and /. A
  // failed lstat on any step aborts the export.
  for (std::string path = *real;; path = storage::fs::parent_dir(path)) {
    auto st = storage::fs::lstat(path);
    if (!st) return base::err(output_error("failed to inspect the artifact export input: " + st.error().text()));
    if (!file) {
      file = identity(*st);
    } else {
      ancestors.insert(identity(*st));
    }
    if (path == "/") break;
  }
  // Because names are compared by device and inode, a hard link to the input under an output name
  // shares the input's identity and is refused too.
  for (const std::string& name : names) {
    const std::string destination = storage::fs::join(directory, name);
    auto st = storage::fs::lstat(destination);
    if (!st || S_ISLNK(st->st_mode)) continue;  // absent, or refused when planned
    const std::string shown = "artifact export replacement `" + storage::fs::lossy_utf8(destination) + "`";
    if (identity(*st) == *file) return base::err(output_error(shown + " is the input artifact"));
    if (ancestors.contains(identity(*st))) return base::err(output_error(shown + " contains the input artifact"));
  }
  return {};
}

// A PDF ready for the transaction, and what its export warns of.
struct PdfOutput {
  storage::PreparedArtifact prepared;
  std::vector<model::CaptureWarning> warnings;
};

// Turns a finished blocking job into a plain result. Cancellation becomes the runtime's cancelled
// error, any other join failure becomes an internal panic error labelled with what, and a normal
// finish passes the job's own result through.
template <class T>
model::Result<T> joined_or_panic(async::JoinResult<model::Result<T>> joined, std::string_view what) {
  if (!joined && joined.error().is_cancelled()) {
    return base::err(runtime_cancelled_error());
  }
  if (!joined) {
    return base::err(
        KestraneError("kestrane.internal.panic", std::string(what) + " failed: " + joined.error().to_string()));
  }
  return std::move(*joined);
}

}  // namespace

// Uses the same error code as the format-list failures in validate_export_request, so a missing
// encoder and a bad format list are reported under one code.
KestraneError format_unavailable_error(ArtifactFormat format) {
  return KestraneError("kestrane.export.format", "artifact format `" + std::string(model::exports::debug_name(format)) +
                                                     "` is not available in this build");
}

// The checks run in order and stop at the first failure: schema version, then at least one format,
// then no format twice, then the base name.
model::Result<void> validate_export_request(const ExportRequest& request) {
  if (request.schema_version != 2) {
    return base::err(KestraneError("kestrane.input.schema_version", "export request schema version is incompatible")
                         .with_detail("expected", std::uint64_t{2})
                         .with_detail("actual", std::uint64_t{request.schema_version}));
  }
  if (request.formats.empty()) {
    return base::err(KestraneError("kestrane.export.format", "artifact export requires at least one format"));
  }
  std::set<ArtifactFormat> seen;
  for (const FormatSpec& spec : request.formats) {
    // Keyed on the format alone, so two entries of one format with different options still count
    // as a duplicate; this also keeps each destination name used once per request.
    if (!seen.insert(spec.format()).second) {
      return base::err(KestraneError("kestrane.export.format",
                                     "artifact format `" + std::string(model::exports::debug_name(spec.format())) +
                                         "` is requested more than once"));
    }
  }
  // An empty or all-white-space name fails after trimming, but the length limit applies to the
  // untrimmed bytes: a name of two spaces is rejected, and so is any 513-byte name.
  if (base::trim_unicode_white_space(request.base_name).empty() || request.base_name.size() > kBaseNameLimit) {
    return base::err(
        KestraneError("kestrane.export.name", "artifact export base name must contain between 1 and 512 bytes"));
  }
  return {};
}

// Refuses a bundle with more assets or bytes than allowed before it is turned into files, so an
// oversized Markdown output never reaches the transaction.
model::Result<storage::PreparedArtifact> prepare_directory(std::string name, std::string entrypoint,
                                                           exports::markdown::MarkdownBundle bundle,
                                                           std::uint64_t asset_limit, std::uint64_t byte_limit) {
  KESTRANE_TRY(bundle.validate_limits(asset_limit, byte_limit));
  return storage::PreparedArtifact::directory(std::move(name), ArtifactFormat::Markdown, std::move(bundle).into_files(),
                                              std::move(entrypoint));
}

// Both limits are checked before either is reduced, so a failure leaves the budget unchanged. For
// example, with 100 bytes left, an output verified at 150 bytes is refused and nothing is charged.
model::Result<void> charge_export(const storage::PreparedArtifact& prepared, ExportBudget& budget) {
  if (budget.bytes < prepared.verification.bytes) {
    return base::err(
        KestraneError("kestrane.export.size", "requested artifact formats exceed the aggregate export byte limit"));
  }
  const std::uint64_t files = prepared.file_count();
  if (budget.files < files) {
    return base::err(
        KestraneError("kestrane.export.files", "requested artifact formats exceed the aggregate export file limit"));
  }
  budget.bytes -= prepared.verification.bytes;
  budget.files -= files;
  return {};
}

// Makes the output directory on a blocking thread and reports whether this call created it; that
// origin is handed to the transaction stage.
boost::asio::awaitable<model::Result<storage::OutputDirectoryOrigin>> prepare_export_directory(std::string directory) {
  auto job = [directory = std::move(directory)]() -> model::Result<storage::OutputDirectoryOrigin> {
    std::error_code ec;
    // True only when this call made the directory itself, not when it was there or appeared meanwhile.
    const bool created = std::filesystem::create_directories(directory, ec);
    if (ec) return base::err(output_error("failed to create the artifact export directory: " + ec.message()));
    struct stat st {};
    // Uses lstat rather than stat: if the path is a link, even one to a directory, its mode is not
    // a directory and the export is refused.
    if (::lstat(directory.c_str(), &st) != 0) {
      return base::err(output_error("failed to inspect the artifact export directory: " +
                                    std::error_code(errno, std::generic_category()).message()));
    }
    if (!S_ISDIR(st.st_mode))
      return base::err(output_error("artifact export output must be a directly addressed directory"));
    return created ? storage::OutputDirectoryOrigin::CreatedByExport : storage::OutputDirectoryOrigin::Existing;
  };
  co_return joined_or_panic(co_await async::run_blocking(std::move(job)), "export directory preparation");
}

boost::asio::awaitable<model::Result<ExportResult>> ArtifactService::export_artifact(ArtifactInput input,
                                                                                     ExportRequest request) const {
  // 1.-2.
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  KESTRANE_CO_TRY(validate_export_request(request));
  std::optional<std::string> input_path;
  // Taken before input is moved into read_input. Only a path input can be the target of a
  // replacement, so other inputs skip the check below.
  if (const auto* path = std::get_if<model::PortablePath>(&input.value)) input_path = path->str();
  // 3.-5. The proof borrows the bytes: both live in one shared record from here on.
  auto proven = std::make_shared<ProvenInput>();
  KESTRANE_CO_TRY_ASSIGN(proven->bytes, co_await read_input(std::move(input)));
  const std::string stem = storage::portable_file_stem(request.base_name);
  const std::string directory = request.output_directory.str();
  // The replacement check runs before proving and encoding, so an export that would overwrite its
  // own input fails without doing that work.
  if (input_path && request.conflict == model::policy::ConflictPolicy::Replace) {
    std::vector<std::string> names;
    for (const FormatSpec& spec : request.formats) names.push_back(destination_name(stem, spec.format()));
    // The job owns copies of the input path, directory and names, since a blocking job can keep
    // running after this coroutine stops waiting.
    auto check = [input = *input_path, directory, names = std::move(names)] {
      return refuse_replacing_input(input, directory, names);
    };
    KESTRANE_CO_TRY(joined_or_panic(co_await async::run_blocking(std::move(check)), "export destination check"));
  }
  KESTRANE_CO_TRY_ASSIGN(HtmlProof proof, co_await verify_html_proof(proven->bytes, true));
  KESTRANE_CO_TRY_ASSIGN(
      auto offline, offline::OfflineHtmlArtifact::from_static_proof(std::move(proof.proof), std::move(proof.report)));
  proven->artifact.emplace(std::move(offline));
  // 6.-8. Encoding is CPU-bound: it runs on the blocking pool, not on a runtime worker; a PDF is printed
  // by the browser first.
  std::vector<storage::PreparedArtifact> prepared;
  prepared.reserve(request.formats.size());
  // Starts at ExportBudget's default limits and shrinks after each output. Each encoder is handed
  // what is left, so later formats get a smaller cap.
  ExportBudget budget;
  std::vector<model::CaptureWarning> warnings;
  for (const FormatSpec& spec : request.formats) {
    std::optional<storage::PreparedArtifact> output;
    if (const auto* pdf = std::get_if<model::exports::PdfOptions>(&spec.value)) {
      // The PDF is rendered and embedded under the bytes still unspent, so an earlier large format
      // leaves less room for it.
      const std::uint64_t limit = budget.bytes;
      KESTRANE_CO_TRY_ASSIGN(std::string printed,
                             co_await render_pdf(*proven->artifact, pdf->landscape, pdf->prefer_css_page_size, limit));
      // Captures the shared record itself, so the proven source and the bytes it borrows stay
      // alive even if the wait for this job is abandoned.
      auto embed = [proven, stem, limit, printed = std::move(printed)]() -> model::Result<PdfOutput> {
        const auto& source = proven->artifact->proof();
        KESTRANE_TRY_ASSIGN(
            exports::pdf::EmbeddedPdf out,
            exports::pdf::embed_pdf_metadata(printed, source.html, source.manifest, source.sha256, limit));
        KESTRANE_TRY_ASSIGN(storage::PreparedArtifact file,
                            storage::PreparedArtifact::file(destination_name(stem, ArtifactFormat::Pdf),
                                                            ArtifactFormat::Pdf, to_bytes(out.bytes)));
        return PdfOutput{std::move(file), std::move(out.warnings)};
      };
      KESTRANE_CO_TRY_ASSIGN(PdfOutput pdf_output,
                             joined_or_panic(co_await async::run_blocking(std::move(embed)), "PDF export"));
      output = std::move(pdf_output.prepared);
      // Only the PDF path contributes warnings; the other encoders return none here.
      warnings.insert(warnings.end(), pdf_output.warnings.begin(), pdf_output.warnings.end());
    } else {
      // The budget is captured by value: the job reads a snapshot of the remaining limits, and
      // this loop charges the real budget afterwards.
      auto encode = [proven, spec, stem, budget] { return encode_format(spec, *proven->artifact, stem, budget); };
      KESTRANE_CO_TRY_ASSIGN(output,
                             joined_or_panic(co_await async::run_blocking(std::move(encode)), "export encoding"));
    }
    // Charged in request order after each encoding; the first output that overflows the remaining
    // budget ends the export before anything is written.
    KESTRANE_CO_TRY(charge_export(*output, budget));
    prepared.push_back(std::move(*output));
  }
  // 9.
  KESTRANE_CO_TRY_ASSIGN(const storage::OutputDirectoryOrigin origin, co_await prepare_export_directory(directory));
  // 10.-11. Stage and commit are one blocking job with no suspension point between them: an export
  // dropped meanwhile is committed whole or not at all.
  auto transact = [directory, origin, conflict = request.conflict,
                   prepared =
                       std::move(prepared)]() mutable -> model::Result<std::vector<model::exports::ExportedArtifact>> {
    // The transaction enforces its own fixed file and byte limits in addition to the budget
    // already charged above.
    KESTRANE_TRY_ASSIGN(
        storage::ArtifactTransaction transaction,
        storage::ArtifactTransaction::stage(directory, origin, conflict, std::move(prepared),
                                            storage::TransactionLimits{kExportFileLimit, kExportByteLimit}));
    return std::move(transaction).commit();
  };
  KESTRANE_CO_TRY_ASSIGN(auto committed,
                         joined_or_panic(co_await async::run_blocking(std::move(transact)), "export commit"));
  // 12.
  const auto& manifest = proven->artifact->proof().manifest;
  ExportResult result;
  // The same schema version that validation demanded of the request.
  result.schema_version = 2;
  result.source_artifact_sha256 = proven->artifact->proof().sha256;
  result.capture_policy_sha256 = manifest.capture_policy_sha256;
  result.resources = manifest.resources;
  result.artifacts = std::move(committed);
  result.warnings = std::move(warnings);
  co_return result;
}

}  // namespace kestrane::core
