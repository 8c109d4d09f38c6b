// ArtifactService::render_pdf: the browser prints the proven artifact after a second offline load of it,
// this time under print media; nothing printed from a page that touched the network or did not settle.
#include <chrono>

#include "core/artifact_service/artifact_service.hpp"
#include "core/offline/offline_load.hpp"
#include "core/offline/proven_artifact.hpp"
#include "core/runtime/pages.hpp"
#include "model/error/error.hpp"

namespace kestrane::core {

using model::KestraneError;

namespace {

// The print arguments travel to `print` behind a pointer, so the callback handed to load_and_judge
// captures only an address.
struct PrintJob {
  base::Url source_url;
  bool landscape = false;
  bool prefer_css_page_size = false;
  std::uint64_t byte_limit = 0;
};

// Step 6.4 to 6.5, on a load judged sound: print.
boost::asio::awaitable<model::Result<std::string>> print(const RuntimePage* page, const PrintJob* job) {
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page->page());
  KESTRANE_CO_TRY_ASSIGN(
      std::vector<std::uint8_t> pdf,
      co_await session->print_to_pdf(job->source_url, job->landscape, job->prefer_css_page_size, job->byte_limit));
  // The PDF bytes are copied unchanged into a std::string, the result type of render_pdf.
  co_return std::string(pdf.begin(), pdf.end());
}

}  // namespace

boost::asio::awaitable<model::Result<std::string>> ArtifactService::render_pdf(
    const offline::OfflineHtmlArtifact& artifact, bool landscape, bool prefer_css_page_size,
    std::uint64_t byte_limit) const {
  const document::VerifiedHtmlProof& proof = artifact.proof();
  // 1.-3.
  KESTRANE_CO_TRY_ASSIGN(offline::StagedCopy copy, co_await offline::start_staging(offline::Caller::Print, proof.html));
  // The captured final URL is parsed again for print_to_pdf; when that fails, no page is opened
  // and the error carries the parse message.
  auto source_url = base::Url::parse(proof.manifest.source.final_url.str());
  if (!source_url) {
    co_return base::err(KestraneError("kestrane.input.artifact", "captured source URL cannot be used for PDF links: " +
                                                                     base::url_error_message(source_url.error())));
  }
  // 4.-5.
  async::CancellationToken token = runtime_->root_token().child();
  RuntimePageRequest request =
      offline::artifact_page_request(*runtime_, proof.manifest.environment, proof.manifest.frames, token);
  KESTRANE_CO_TRY_ASSIGN(RuntimePage page, co_await open_page(runtime_, std::move(request)));
  // 6.-8.
  PrintJob job;
  job.source_url = *source_url;
  job.landscape = landscape;
  job.prefer_css_page_size = prefer_css_page_size;
  job.byte_limit = byte_limit;
  // The pointer to the local `job` stays valid while render_pdf's frame lives, and that frame
  // spans the co_await below.
  auto after = [job = &job](const RuntimePage& loaded) { return print(&loaded, job); };
  // `after`, and so the print, runs only through load_and_judge, on the page it loaded and judged.
  co_return co_await offline::load_and_judge(std::move(page), std::move(copy), offline::Caller::Print,
                                             offline::kArtifactLoadLimit, token, runtime_cancelled_error(), after);
}

}  // namespace kestrane::core
