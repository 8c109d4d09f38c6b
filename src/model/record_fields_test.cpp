// Every record whose fields are declared in a RecordFields table: written, read back and written again,
// the bytes stay exactly the ones the hand-written writers produced (optional fields absent and present).
#include "model/record_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/url/url.hpp"
#include "model/browser/browser_info.hpp"
#include "model/credentials/credentials.hpp"
#include "model/error/error.hpp"
#include "model/exports/export_format.hpp"
#include "model/manifest/manifest.hpp"
#include "model/record_json.hpp"
#include "model/request/request.hpp"
#include "model/resource/resource_record.hpp"
#include "model/schedule/resume.hpp"

namespace kestrane::model {
namespace {

namespace json = base::json;
using namespace policy;

// One round-trip check. write gives the compact JSON of a fixed value, reread parses the given
// text with the record's reader and writes the result again, and expected is the golden text.
struct Case {
  std::string name;
  std::function<std::string()> write;
  // A failed read becomes text starting with "fault: ", so the equality check fails and shows the
  // reader's message in place of the bytes.
  std::function<std::string(std::string_view)> reread;  // read, then written again (or the fault)
  std::string expected;
};

// The value and the reader are copied into the lambdas, so each Case stays usable after cases()
// has returned and its locals are gone.
template <class T, class Reader>
Case record_case(std::string name, T value, Reader reader, std::string expected) {
  return {std::move(name), [value] { return compact_json(value); },
          [reader](std::string_view text) -> std::string {
            auto read = json::read_text(text, reader);
            // read either holds the value or a fault, whose text is kept for the failure message.
            if (!read) return "fault: " + read.error().text();
            // The reread value is written with the same compact_json as the original. Any field
            // the reader drops or fills differently shows up as a byte difference.
            return compact_json(*read);
          },
          std::move(expected)};
}

// read_artifact_manifest is overloaded (text, bytes): the one on a source.
json::Read<ArtifactManifest> read_manifest(json::Source& in) { return read_artifact_manifest(in); }

// Each letter gives a distinct digest that can be picked out in the golden text by its repeated
// character.
ContentDigest digest(char c) { return ContentDigest::from_str(std::string(64, c)).value(); }
// The test relies on every literal parsing; value() is taken without a check.
base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

// An embedded resource with full provenance: status 200, one redirect and 4 received bytes. It is
// reused inside the manifest's resourceRecords, so both goldens contain the same text for it.
ResourceRecord record_with_provenance() {
  return ResourceRecord{ResourceId{1},
                        FrameId{2},
                        RedactedUrl("https://a.test/a.png"),
                        digest('a'),
                        ResourceOutcome{EmbeddedOutcome{digest('b'), "image/png", 4}},
                        ResourceProvenance{ResourceRetrievalSource::ObservedResponse,
                                           RedactedUrl("https://a.test/b.png"),
                                           digest('c'),
                                           200,
                                           {RedactedUrl("https://a.test/r")},
                                           4}};
}

// Every optional part of a request is set here, so each optional and list field writes its key.
// This is the counterpart of the minimal request, where they are left out.
request::CaptureRequest full_request() {
  request::CaptureRequest r;
  r.url = url("https://example.test/page?q=1");
  r.output = request::MemoryOutput{1024};
  r.browser = request::BrowserSpec::remote(url("ws://127.0.0.1:9222/devtools"));
  // headed is set to false and the golden still writes "headed":false, while the minimal request
  // has no "headed" key: a present value is written whatever it is.
  r.headed = false;
  // An override text turns userAgent into kind "override" with the text as its value.
  r.environment.user_agent.override_text = "Agent/1";
  r.environment.viewport = {800, 600, 2};
  // The sweep options {500, 25, 7} come out as stepPixels 500, settle 25 and maxSteps 7.
  r.readiness.lazy_load = LazyLoadPolicy::viewport_sweep({500, 25, 7});
  r.content.selector = "main";
  // Two file roots are written as a string array in the order given.
  r.content.allowed_file_roots = {PortablePath("/srv/a"), PortablePath("/srv/b")};
  // The secret "k" is written as "[REDACTED]". The round trip compares written text, so the secret
  // itself never appears in either string.
  r.credentials.headers.push_back({"X-Key", credentials::SecretString("k")});
  credentials::BrowserCookie cookie;
  cookie.name = "sid";
  cookie.value = credentials::SecretString("v");
  cookie.url = url("https://example.test/");
  cookie.domain = "example.test";
  cookie.path = "/";
  cookie.secure = true;
  cookie.http_only = false;
  cookie.same_site = credentials::CookieSameSite::Lax;
  // A negative expiry is written unchanged as -5.
  cookie.expires = -5;
  r.credentials.cookies.push_back(cookie);
  NetworkRules rules;
  // The hosts are given as b.test, a.test, but the golden lists a.test, b.test, so the written
  // order does not follow the order given here.
  rules.allowed_hosts = {"b.test", "a.test"};
  rules.allowed_cidrs = {"10.0.0.0/8"};
  rules.allow_loopback = true;
  r.network = NetworkPolicy::custom(rules);
  // 9 differs from the default of 64 that the other requests write, so this checks that a set
  // limit is not replaced by the default.
  r.limits.resource_recursion_depth = 9;
  // Static here against "offline" in the minimal request, so the mode is read from the record and
  // not from a default.
  r.verification = VerificationMode::Static;
  r.diagnostics.directory = PortablePath("/tmp/diag");
  return r;
}

// Neither the stage nor retryable is set here, yet both errors are written with a stage and
// retryable true. Details are added as status, then attempted, but written as attempted, then
// status.
KestraneError chained_error() {
  KestraneError cause("kestrane.browser.launch", "no browser");
  cause.diagnostics_path = PortablePath("/tmp/d.json");
  return KestraneError("kestrane.navigation.failed", "load failed")
      .with_detail("status", 503)
      .with_detail("attempted", "b")
      .with_source(std::move(cause));
}

// The goldens are the exact bytes each record must write. Long strings are split only at arbitrary
// points to fit the lines.
std::vector<Case> cases() {
  std::vector<Case> out;
  // Policies.
  out.push_back(
      record_case("limits", CaptureLimits{}, read_capture_limits,
                  R"({"duration":120000,"redirects":20,"frames":256,"nodes":1000000,"resources":10000,"resourceBytes")"
                  R"(:67108864,"totalResourceBytes":536870912,"collectorChunkBytes":1048576,"concurrentResources":8,")"
                  R"(artifactBytes":67108864,"resourceRecursionDepth":64,"frameDepth":64})"));
  // Small distinct numbers make a swapped field visible in the golden text.
  out.push_back(record_case("viewport", Viewport{1, 2, 3}, read_viewport, R"({"width":1,"height":2,"scale":3})"));
  out.push_back(record_case("sweep", ViewportSweepPolicy{1, 2, 3}, read_viewport_sweep_policy,
                            R"({"stepPixels":1,"settle":2,"maxSteps":3})"));
  out.push_back(
      record_case("readiness", ReadinessPolicy::standard(), read_readiness_policy,
                  R"({"mode":"render-idle","networkQuiet":500,"mutationQuiet":300,"delay":0,"lazyLoad":{"kind":"viewp)"
                  R"(ort-sweep","options":{"stepPixels":720,"settle":100,"maxSteps":100}}})"));
  out.push_back(
      record_case("environment", BrowserEnvironment{}, read_browser_environment,
                  R"({"viewport":{"width":1440,"height":900,"scale":1},"locale":"en-US","timezone":"UTC","colorScheme)"
                  R"(":"light","reducedMotion":"reduce","userAgent":{"kind":"browser-default"}})"));
  // The constructor arguments true, false, true follow the key order removeUnusedCss,
  // removeUnusedFonts, removeHiddenElements.
  out.push_back(record_case("optimizations", OptimizationPolicy{true, false, true}, read_optimization_policy,
                            R"({"removeUnusedCss":true,"removeUnusedFonts":false,"removeHiddenElements":true})"));
  // A default content policy has no "selector" key, yet "allowedFileRoots" is written as [] even
  // when empty.
  out.push_back(record_case(
      "content", ContentPolicy{}, read_content_policy,
      R"({"missingResources":"warn","preservePasswordValues":false,"scope":"page","optimizations":{"remov)"
      R"(eUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},"allowedFileRoots":[]})"));
  // Every diagnostics field is left empty, so the object is written with no keys at all.
  out.push_back(record_case("diagnostics absent", DiagnosticsPolicy{}, read_diagnostics_policy, R"({})"));
  // Requests.
  {
    // With only url and output set, the request writes no "headed" and no "credentials" key, and
    // "diagnostics" is an empty object.
    request::CaptureRequest minimal;
    minimal.url = url("https://example.test/");
    // A file output writes kind, path and conflict, with Uniquify shown as "uniquify".
    minimal.output = request::FileOutput{PortablePath("out.html"), ConflictPolicy::Uniquify};
    out.push_back(record_case(
        "request minimal", minimal, request::read_capture_request,
        R"({"schemaVersion":2,"url":"https://example.test/","output":{"kind":"file","path":"out.html","conf)"
        R"(lict":"uniquify"},"browser":{"kind":"auto"},"environment":{"viewport":{"width":1440,"height":900)"
        R"(,"scale":1},"locale":"en-US","timezone":"UTC","colorScheme":"light","reducedMotion":"reduce","us)"
        R"(erAgent":{"kind":"browser-default"}},"readiness":{"mode":"render-idle","networkQuiet":500,"mutat)"
        R"(ionQuiet":300,"delay":0,"lazyLoad":{"kind":"viewport-sweep","options":{"stepPixels":720,"settle")"
        R"(:100,"maxSteps":100}}},"content":{"missingResources":"warn","preservePasswordValues":false,"scop)"
        R"(e":"page","optimizations":{"removeUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElemen)"
        R"(ts":false},"allowedFileRoots":[]},"network":{"kind":"standard"},"limits":{"duration":120000,"red)"
        R"(irects":20,"frames":256,"nodes":1000000,"resources":10000,"resourceBytes":67108864,"totalResourc)"
        R"(eBytes":536870912,"collectorChunkBytes":1048576,"concurrentResources":8,"artifactBytes":67108864)"
        R"(,"resourceRecursionDepth":64,"frameDepth":64},"verification":"offline","diagnostics":{}})"));
  }
  // Compared with the minimal golden, this adds headed, selector, file roots, credentials, custom
  // network rules, a changed limit, static verification and a diagnostics directory.
  out.push_back(
      record_case("request full", full_request(), request::read_capture_request,
                  R"({"schemaVersion":2,"url":"https://example.test/page?q=1","output":{"kind":"memory","maxBytes":10)"
                  R"(24},"browser":{"kind":"remote","value":"ws://127.0.0.1:9222/devtools"},"headed":false,"environme)"
                  R"(nt":{"viewport":{"width":800,"height":600,"scale":2},"locale":"en-US","timezone":"UTC","colorSch)"
                  R"(eme":"light","reducedMotion":"reduce","userAgent":{"kind":"override","value":"Agent/1"}},"readin)"
                  R"(ess":{"mode":"render-idle","networkQuiet":500,"mutationQuiet":300,"delay":0,"lazyLoad":{"kind":")"
                  R"(viewport-sweep","options":{"stepPixels":500,"settle":25,"maxSteps":7}}},"content":{"missingResou)"
                  R"(rces":"warn","preservePasswordValues":false,"scope":"page","selector":"main","optimizations":{"r)"
                  R"(emoveUnusedCss":false,"removeUnusedFonts":false,"removeHiddenElements":false},"allowedFileRoots")"
                  R"(:["/srv/a","/srv/b"]},"credentials":{"headers":[{"name":"X-Key","value":"[REDACTED]"}],"cookies")"
                  R"(:[{"name":"sid","value":"[REDACTED]","url":"https://example.test/","domain":"example.test","path)"
                  R"(":"/","secure":true,"httpOnly":false,"sameSite":"lax","expires":-5}]},"network":{"kind":"custom")"
                  R"(,"rules":{"allowedHosts":["a.test","b.test"],"allowedCidrs":["10.0.0.0/8"],"allowLoopback":true,)"
                  R"("allowPrivate":false,"allowLinkLocal":false}},"limits":{"duration":120000,"redirects":20,"frames)"
                  R"(":256,"nodes":1000000,"resources":10000,"resourceBytes":67108864,"totalResourceBytes":536870912,)"
                  R"("collectorChunkBytes":1048576,"concurrentResources":8,"artifactBytes":67108864,"resourceRecursio)"
                  R"(nDepth":9,"frameDepth":64},"verification":"static","diagnostics":{"directory":"/tmp/diag"}})"));
  // Credentials read and written on their own give the same bytes as the "credentials" object
  // nested in the full request.
  out.push_back(
      record_case("credentials", full_request().credentials, credentials::read_capture_credentials,
                  R"({"headers":[{"name":"X-Key","value":"[REDACTED]"}],"cookies":[{"name":"sid","value":"[REDACTED]")"
                  R"(,"url":"https://example.test/","domain":"example.test","path":"/","secure":true,"httpOnly":false)"
                  R"(,"sameSite":"lax","expires":-5}]})"));
  // Resources and manifests.
  out.push_back(
      record_case("resource record", record_with_provenance(), read_resource_record,
                  R"({"id":1,"frameId":2,"requestedUrl":"https://a.test/a.png","requestedUrlSha256":"aaaaaaaaaaaaaaaa)"
                  R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","outcome":{"kind":"embedded","digest":"bbbbbbb)"
                  R"(bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","mediaType":"image/png","bytes":4},"p)"
                  R"(rovenance":{"source":"observed-response","finalUrl":"https://a.test/b.png","finalUrlSha256":"ccc)"
                  R"(ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","status":200,"redirects":["https:)"
                  R"(//a.test/r"],"receivedBytes":4}})"));
  // With provenance set to nullopt, no "provenance" key is written. The outcome carries its own
  // URL and digest beside the record's.
  out.push_back(record_case(
      "resource external",
      ResourceRecord{
          ResourceId{3}, FrameId{0}, RedactedUrl("mailto:x"), digest('d'),
          ResourceOutcome{ExternalOutcome{RedactedUrl("mailto:x"), digest('d'), ExternalReason::UnsupportedScheme}},
          std::nullopt},
      read_resource_record,
      R"({"id":3,"frameId":0,"requestedUrl":"mailto:x","requestedUrlSha256":"dddddddddddddddddddddddddddd)"
      R"(dddddddddddddddddddddddddddddddddddd","outcome":{"kind":"external","url":"mailto:x","urlSha256":)"
      R"("dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","reason":"unsupported-scheme")"
      R"(}})"));
  // A failed outcome nests its error with code, message and retryable. The provenance has no
  // status, so "status" is absent, while the empty redirects and zero receivedBytes are still
  // written.
  out.push_back(record_case(
      "resource failed",
      ResourceRecord{
          ResourceId{4}, FrameId{1}, RedactedUrl("https://a.test/f"), digest('e'),
          ResourceOutcome{
              FailedOutcome{ResourceError{ErrorCode::from_static("kestrane.resource.fetch"), "gone", true}}},
          ResourceProvenance{
              ResourceRetrievalSource::LocalFileRead, RedactedUrl("file:///f"), digest('f'), std::nullopt, {}, 0}},
      read_resource_record,
      R"({"id":4,"frameId":1,"requestedUrl":"https://a.test/f","requestedUrlSha256":"eeeeeeeeeeeeeeeeeeee)"
      R"(eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","outcome":{"kind":"failed","error":{"code":"kestra)"
      R"(ne.resource.fetch","message":"gone","retryable":true}},"provenance":{"source":"local-file-read",)"
      R"("finalUrl":"file:///f","finalUrlSha256":"fffffffffffffffffffffffffffffffffffffffffffffffffffffff)"
      R"(fffffffff","redirects":[],"receivedBytes":0}})"));
  // The six numbers are written in key order: discovered, embedded, external, omitted, failed,
  // embeddedBytes.
  out.push_back(record_case("resource summary", ResourceSummary{1, 2, 3, 4, 5, 6}, read_resource_summary,
                            R"({"discovered":1,"embedded":2,"external":3,"omitted":4,"failed":5,"embeddedBytes":6})"));
  {
    ArtifactManifest m;
    m.generator = {"kestrane", "0.1.0"};
    m.source = SourceSummary{RedactedUrl("https://a.test/"), RedactedUrl("https://a.test/x"), digest('a'), digest('b')};
    // The 125000000 ns fraction comes out as ".125" in the written capturedAt text.
    m.captured_at = *base::UtcTime::from_unix(1700000000, 125000000);
    // A remote browser writes endpoint, revision and protocolVersion. Its executable path is
    // nullopt and so has no key.
    m.browser = BrowserInfo{BrowserProduct::Chrome,
                            "120.0",
                            BrowserSource::Remote,
                            std::nullopt,
                            RedactedUrl("ws://127.0.0.1/"),
                            "1234",
                            "1.3"};
    // The view state is written as strings under scrollX and scrollY, not as numbers.
    m.view_state = {"0", "12.5"};
    m.capture_policy_sha256 = digest('c');
    m.frames = 2;
    m.resources = ResourceSummary{1, 1, 0, 0, 0, 4};
    m.resource_records = {record_with_provenance()};
    m.warning_codes = {"kestrane.resource.failed"};
    // A repair that was applied writes "applied":true together with its script digest.
    m.structural_repair = {true, digest('d')};
    out.push_back(record_case(
        "manifest", m, read_manifest,
        R"({"schemaVersion":2,"formatVersion":2,"generator":{"name":"kestrane","version":"0.1.0"},"source":)"
        R"({"requestedUrl":"https://a.test/","requestedUrlSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)"
        R"(aaaaaaaaaaaaaaaaaaaaaaaa","finalUrl":"https://a.test/x","finalUrlSha256":"bbbbbbbbbbbbbbbbbbbbbb)"
        R"(bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},"capturedAt":"2023-11-14T22:13:20.125Z","browser":{)"
        R"("product":"chrome","version":"120.0","source":"remote","endpoint":"ws://127.0.0.1/","revision":")"
        R"(1234","protocolVersion":"1.3"},"environment":{"viewport":{"width":1440,"height":900,"scale":1},")"
        R"(locale":"en-US","timezone":"UTC","colorScheme":"light","reducedMotion":"reduce","userAgent":{"ki)"
        R"(nd":"browser-default"}},"viewState":{"scrollX":"0","scrollY":"12.5"},"capturePolicySha256":"cccc)"
        R"(cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","frames":2,"resources":{"discovere)"
        R"(d":1,"embedded":1,"external":0,"omitted":0,"failed":0,"embeddedBytes":4},"resourceRecords":[{"id)"
        R"(":1,"frameId":2,"requestedUrl":"https://a.test/a.png","requestedUrlSha256":"aaaaaaaaaaaaaaaaaaaa)"
        R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","outcome":{"kind":"embedded","digest":"bbbbbbbbbbb)"
        R"(bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","mediaType":"image/png","bytes":4},"prove)"
        R"(nance":{"source":"observed-response","finalUrl":"https://a.test/b.png","finalUrlSha256":"ccccccc)"
        R"(ccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","status":200,"redirects":["https://a.)"
        R"(test/r"],"receivedBytes":4}}],"warningCodes":["kestrane.resource.failed"],"structuralRepair":{"a)"
        R"(pplied":true,"scriptSha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"},)"
        R"("verificationMode":"static"})"));
    // The same manifest with its lists cleared still writes "resourceRecords":[] and
    // "warningCodes":[]. A repair with no script writes only "applied":false.
    m.resource_records.clear();
    m.warning_codes.clear();
    m.structural_repair = {false, std::nullopt};
    // A system browser writes its executable path instead of an endpoint. The revision is nullopt
    // and is left out.
    m.browser = BrowserInfo{BrowserProduct::Chromium,
                            "121",
                            BrowserSource::System,
                            PortablePath("/usr/bin/chromium"),
                            std::nullopt,
                            std::nullopt,
                            "1.3"};
    out.push_back(record_case(
        "manifest lean", m, read_manifest,
        R"({"schemaVersion":2,"formatVersion":2,"generator":{"name":"kestrane","version":"0.1.0"},"source":)"
        R"({"requestedUrl":"https://a.test/","requestedUrlSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)"
        R"(aaaaaaaaaaaaaaaaaaaaaaaa","finalUrl":"https://a.test/x","finalUrlSha256":"bbbbbbbbbbbbbbbbbbbbbb)"
        R"(bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},"capturedAt":"2023-11-14T22:13:20.125Z","browser":{)"
        R"("product":"chromium","version":"121","source":"system","executablePath":"/usr/bin/chromium","pro)"
        R"(tocolVersion":"1.3"},"environment":{"viewport":{"width":1440,"height":900,"scale":1},"locale":"e)"
        R"(n-US","timezone":"UTC","colorScheme":"light","reducedMotion":"reduce","userAgent":{"kind":"brows)"
        R"(er-default"}},"viewState":{"scrollX":"0","scrollY":"12.5"},"capturePolicySha256":"cccccccccccccc)"
        R"(cccccccccccccccccccccccccccccccccccccccccccccccccc","frames":2,"resources":{"discovered":1,"embe)"
        R"(dded":1,"external":0,"omitted":0,"failed":0,"embeddedBytes":4},"resourceRecords":[],"warningCode)"
        R"(s":[],"structuralRepair":{"applied":false},"verificationMode":"static"})"));
  }
  // The format, bytes and digest are written in that order, with the format as "pdf".
  out.push_back(
      record_case("format verification", exports::FormatVerification{exports::ArtifactFormat::Pdf, 77, digest('e')},
                  exports::read_format_verification,
                  R"({"format":"pdf","bytes":77,"sha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee)"
                  R"(eeeee"})"));
  // Schedules.
  {
    schedule::ResumeManifest m;
    m.kind = schedule::ScheduleKind::Crawl;
    m.plan_sha256 = digest('a');
    // A succeeded job carries every field, so all of them are written: capture id, artifact
    // digest, path, url, depth and ordinal.
    schedule::ResumeJobRecord done;
    done.request_sha256 = digest('b');
    done.capture_id = CaptureId::from_str("cap_01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
    done.artifact_sha256 = digest('c');
    done.artifact_path = PortablePath("out/a.html");
    done.url = url("https://a.test/");
    done.depth = 1;
    done.ordinal = 2;
    // A failed job sets only its request digest, status and error. Its golden has no captureId,
    // artifact or url keys, and the nested error is written in full.
    schedule::ResumeJobRecord failed;
    failed.request_sha256 = digest('d');
    failed.status = schedule::ResumeJobStatus::Failed;
    failed.error = chained_error();
    // The jobs are given as "b", then "a", but written as "a", then "b", each under its key in a
    // JSON object.
    m.jobs = {{"b", done}, {"a", failed}};
    m.pending = {"c", "d"};
    // The frontier entry {url, 2, 3} is written as depth 2 and ordinal 3.
    m.frontier = {{url("https://a.test/next"), 2, 3}};
    out.push_back(record_case(
        "resume manifest", m, schedule::read_resume_manifest,
        R"({"schemaVersion":2,"kind":"crawl","planSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)"
        R"(aaaaaaaaaaaaaaaa","jobs":{"a":{"requestSha256":"dddddddddddddddddddddddddddddddddddddddddddddddd)"
        R"(dddddddddddddddd","status":"failed","error":{"code":"kestrane.navigation.failed","message":"load)"
        R"( failed","stage":"navigation","retryable":true,"details":{"attempted":"b","status":503},"source")"
        R"(:{"code":"kestrane.browser.launch","message":"no browser","stage":"browser","retryable":true,"di)"
        R"(agnosticsPath":"/tmp/d.json"}}},"b":{"requestSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)"
        R"(bbbbbbbbbbbbbbbbbbbbbb","status":"succeeded","captureId":"cap_01ARZ3NDEKTSV4RRFFQ69G5FAV","artif)"
        R"(actSha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","artifactPath":"ou)"
        R"(t/a.html","url":"https://a.test/","depth":1,"ordinal":2}},"pending":["c","d"],"frontier":[{"url")"
        R"(:"https://a.test/next","depth":2,"ordinal":3}]})"));
    // A default manifest still writes its jobs object and its pending and frontier arrays, all of
    // them empty.
    out.push_back(record_case(
        "resume manifest empty", schedule::ResumeManifest{}, schedule::read_resume_manifest,
        R"({"schemaVersion":2,"kind":"batch","planSha256":"000000000000000000000000000000000000000000000000)"
        R"(0000000000000000","jobs":{},"pending":[],"frontier":[]})"));
  }
  // Errors.
  out.push_back(
      record_case("error chain", chained_error(), read_error,
                  R"({"code":"kestrane.navigation.failed","message":"load failed","stage":"navigation","retryable":tr)"
                  R"(ue,"details":{"attempted":"b","status":503},"source":{"code":"kestrane.browser.launch","message")"
                  R"(:"no browser","stage":"browser","retryable":true,"diagnosticsPath":"/tmp/d.json"}})"));
  return out;
}

// Each record must write exactly its golden bytes. Reading those bytes back and writing again must
// also reproduce them, so the reader and the writer agree field for field.
TEST(RecordFields, EveryRecordRoundTripsToTheSameBytes) {
  for (const auto& c : cases()) {
    // Labels any failure with the case's name, since all cases run in one test.
    SCOPED_TRACE(c.name);
    const std::string written = c.write();
    EXPECT_EQ(written, c.expected);
    // A fault, a dropped field or a reordered field makes this differ from the written text.
    EXPECT_EQ(c.reread(written), written);
  }
}

}  // namespace
}  // namespace kestrane::model
