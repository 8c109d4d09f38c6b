// ArtifactService::verify_format: a stored export output read back within its bounds and checked by the
// same verifier its encoder ran.
#include "async/blocking.hpp"
#include "base/bytes/sha256.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "core/artifact_service/markdown_bundle.hpp"
#include "core/bounded_io/bounded_io.hpp"
#include "export/mhtml.hpp"
#include "export/pdf/pdf.hpp"
#include "export/self_extracting.hpp"
#include "export/zip.hpp"
#include "model/error/error.hpp"
#include "storage/payload.hpp"

namespace kestrane::core {

using model::KestraneError;
using model::exports::ArtifactFormat;
using model::exports::FormatVerification;

namespace {

// Failures of the format rules share this code; a blocking task that did not complete is reported
// as kestrane.internal.panic instead.
KestraneError format_verify_error(std::string message) {
  return KestraneError("kestrane.export.verify", std::move(message));
}

// Reads the bundle back within the export's limits, then verifies it and computes its directory record
// exactly as the export did, on the blocking pool (the CommonMark parse and the digests are CPU-bound).
boost::asio::awaitable<model::Result<FormatVerification>> verify_markdown_directory(std::string directory) {
  // A read failure, such as a limit, a link or an entry changed between the listings, is returned
  // here, before any parse.
  auto read_result =
      co_await read_markdown_bundle_with_limits(std::move(directory), kMarkdownAssetLimit, kFormatReadLimit);
  KESTRANE_CO_TRY_ASSIGN(exports::markdown::MarkdownBundle read, std::move(read_result));
  // The lambda owns the bundle, so it lives on through the hand-off to the blocking pool; it is
  // mutable because into_files consumes it.
  auto job = [bundle = std::move(read)]() mutable -> model::Result<FormatVerification> {
    KESTRANE_TRY(exports::markdown::verify_markdown(bundle));
    // into_files moves the contents out of `bundle`, which is not used after this line.
    KESTRANE_TRY_ASSIGN(auto files, storage::ArtifactDirectory::create(std::move(bundle).into_files()));
    return FormatVerification{ArtifactFormat::Markdown, files.total_bytes(), files.digest()};
  };
  auto joined = co_await async::run_blocking(std::move(job));
  // `joined` fails only when the blocking task itself did not complete. A verification error comes
  // back inside *joined and is returned unchanged.
  if (!joined) {
    co_return base::err(
        KestraneError("kestrane.internal.panic", "format verification failed: " + joined.error().to_string()));
  }
  co_return std::move(*joined);
}

}  // namespace

// Markdown and Html have no single-file verifier, so they fall through to the unavailable error.
model::Result<exports::FormatCheck> verify_file_format(ArtifactFormat format, std::string_view bytes) {
  switch (format) {
    case ArtifactFormat::Zip: return exports::verify_zip(bytes);
    case ArtifactFormat::SelfExtractingHtml: return exports::verify_self_extracting(bytes);
    case ArtifactFormat::Mhtml: return exports::verify_mhtml(bytes);
    case ArtifactFormat::Pdf: return exports::pdf::verify_kestrane_pdf(bytes);
    case ArtifactFormat::Markdown:
    case ArtifactFormat::Html: break;
  }
  return base::err(format_unavailable_error(format));
}

boost::asio::awaitable<model::Result<FormatVerification>> ArtifactService::verify_format(model::PortablePath path,
                                                                                         ArtifactFormat format) const {
  // A closed runtime is refused before any file is touched.
  if (!runtime_->is_open()) co_return base::err(runtime_closed_error());
  // The format table picks the path. Artifact formats are refused here, Directory goes to the
  // Markdown reader, and only File reaches the bounded read below.
  switch (model::exports::format_row(format).verifier) {
    case model::exports::VerifierKind::Artifact:
      co_return base::err(format_verify_error("Kestrane HTML uses the artifact verification service"));
    case model::exports::VerifierKind::Directory: {
      std::string directory = path.str();
      co_return co_await verify_markdown_directory(std::move(directory));
    }
    case model::exports::VerifierKind::File: break;
  }
  // direct=true: the path must itself name a regular file of at most kFormatReadLimit bytes, so a
  // link, a pipe or an oversized file is refused.
  auto read = co_await read_bounded_text(path.str(), kFormatReadLimit, true);
  if (!read) {
    // Only an Io failure carries system text. NotRegularFile and TooLarge both get the fixed
    // message below.
    if (read.error().kind == BoundedReadError::Kind::Io) {
      co_return base::err(
          format_verify_error("failed to read the artifact format: " +
                              (read.error().io ? read.error().io->text() : std::string("unknown error"))));
    }
    co_return base::err(format_verify_error("artifact format must be a bounded directly addressed file"));
  }
  // Verification inflates and parses up to hundreds of MiB: the blocking pool does it, owning the bytes.
  auto job = [format, bytes = std::move(*read)]() -> model::Result<FormatVerification> {
    KESTRANE_TRY(verify_file_format(format, bytes));
    // Size and SHA-256 are taken from the bytes exactly as read, and only after the format check
    // passed.
    return FormatVerification{format, bytes.size(), model::ContentDigest(base::sha256(bytes))};
  };
  auto joined = co_await async::run_blocking(std::move(job));
  if (!joined) {
    co_return base::err(
        KestraneError("kestrane.internal.panic", "format verification failed: " + joined.error().to_string()));
  }
  co_return std::move(*joined);
}

}  // namespace kestrane::core
