// Crawls over scripted pipelines whose pages are real artifacts: names, ordinals, depths and waves,
// link discovery, admission, resuming, and the refusal of manifests that do not fit the request.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "core/scheduler/frontier.hpp"
#include "core/scheduler/job/digest.hpp"
#include "core/scheduler/resume/validate.hpp"
#include "core/scheduler/scheduler.hpp"
#include "document/artifact/artifact_test_support.hpp"
#include "model/schedule/resume.hpp"
#include "testing/core/scheduler_test_support.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::core::scheduler {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::run_awaitable;
using model::schedule::CrawlFrontierItem;
using model::schedule::CrawlRequest;
using model::schedule::CrawlResult;
using model::schedule::ResumeManifest;

// Parses a literal the test knows to be valid and dereferences the result directly.
base::Url url(std::string_view text) { return *base::Url::parse(text); }

// An artifact of `body` whose manifest records `final_url` (and the SHA-256 of `real_final`).
std::string artifact(std::string_view body, const std::string& final_url, const std::string& real_final) {
  // Both final-URL fields get final_url while both digests come from real_final; when the two
  // differ, the artifact's recorded final URL no longer matches its digest.
  model::ArtifactManifest m = document::test::sample_manifest();
  m.source = model::ManifestSource{model::RedactedUrl(final_url), model::RedactedUrl(final_url),
                                   document::test::digest_of(real_final), document::test::digest_of(real_final)};
  return document::test::encode_html(
      "<!doctype html><html><head><title>t</title></head><body>" + std::string(body) + "</body></html>", m);
}

// Hrefs of the links in the order returned, for whole-list comparison.
std::vector<std::string> texts(const std::vector<base::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.href());
  return out;
}

// Names are the ordinal padded to five digits (longer ordinals shown in full), a lower-case slug
// of the last path segment (the host for the root, the previous segment after a trailing slash,
// without the query), then 12 hex digits of the href's SHA-256 and ".html".
TEST(CrawlPages, NamesAndRequests) {
  const model::PortablePath out("out/site");
  struct Case {
    std::string url;
    std::uint32_t ordinal;
    std::string prefix;
  };
  const Case cases[] = {
      {"https://site.test/docs/Guide.HTML", 7, "00007-guide-html-"},
      {"https://site.test/a/b/", 0, "00000-b-"},
      {"https://Site.Test/", 12, "00012-site-test-"},
      {"https://site.test/%E2%9C%93", 123456, "123456-e2-9c-93-"},
      {"https://site.test/x?q=1", 1, "00001-x-"},
  };
  for (const auto& c : cases) {
    const CrawlFrontierItem item{url(c.url), 1, c.ordinal};
    const std::string name = fs::path(crawl_output_path(out, item).str()).filename().string();
    EXPECT_EQ(name, c.prefix + base::sha256_hex(url(c.url).href()).substr(0, 12) + ".html") << c.url;
    EXPECT_EQ(fs::path(crawl_output_path(out, item).str()).parent_path(), fs::path("out/site"));
  }

  CrawlRequest request;
  request.seed = core::test::request_for("https://site.test/");
  // The seed's memory output is set only to show that each page request writes a file with the
  // Replace policy.
  request.seed.output = model::request::MemoryOutput{1000};
  request.seed.credentials.headers.push_back({"Authorization", model::credentials::SecretString("Bearer s")});
  request.output_directory = out;
  auto same = crawl_capture_request(request, {url("https://site.test/p"), 1, 1});
  const auto* file = std::get_if<model::request::FileOutput>(&same.output);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->conflict, model::policy::ConflictPolicy::Replace);
  EXPECT_EQ(same.url.href(), "https://site.test/p");
  // A same-origin page keeps the seed's one header credential.
  EXPECT_EQ(same.credentials.headers.size(), 1u);
  // The seed's header credentials never go to another origin.
  auto other = crawl_capture_request(request, {url("https://other.test/p"), 1, 2});
  EXPECT_TRUE(other.credentials.headers.empty());
  // Building the same page's request twice gives the same digest, which lets resume compare stored
  // digests.
  EXPECT_EQ(*digest_serializable(same),
            *digest_serializable(crawl_capture_request(request, {url("https://site.test/p"), 1, 1})));
}

// The body covers each link rule: fragments are stripped and duplicates merged, "" and "#frag"
// resolve to the page itself, mailto, javascript and unparseable hrefs are dropped, a rel token
// nofollow in any case is dropped but "nofollowed" is kept, area counts only with an href, and
// links inside svg are kept.
TEST(CrawlPages, LinkDiscovery) {
  const std::string body =
      R"(<a href="/b">b</a><a href="/b#again">b</a><a href="#frag">f</a><a href="">e</a>)"
      R"(<a href="mailto:x@y.test">m</a><a href="javascript:void 0">j</a><a href="http://[bad">u</a>)"
      R"(<a rel="NoFollow external" href="/nofollow">n</a><a rel="nofollowed" href="/kept">k</a>)"
      R"(<area href="/area"><area><a>no href</a><a href="rel">relative</a>)"
      R"(<a href="https://other.test/x">o</a><a href="http://site.test/">http</a><a href="https://site.test:8443/">port</a>)"
      R"(<svg><a href="/in-svg">s</a></svg>)";
  const std::string page = "https://site.test/dir/page";
  struct Case {
    const char* name;
    std::string final_url;
    std::string real_final;
    bool same_origin;
    std::vector<std::string> links;
  };
  // Expected lists are in sorted href order, which is the order the links come back in.
  const std::vector<std::string> same_site = {"https://site.test/area",     "https://site.test/b",
                                              "https://site.test/dir/page", "https://site.test/dir/rel",
                                              "https://site.test/in-svg",   "https://site.test/kept"};
  std::vector<std::string> every = same_site;
  // With same_origin off, the other host, the http scheme and the other port are kept as well.
  every.insert(every.begin(), {"http://site.test/", "https://other.test/x"});
  every.push_back("https://site.test:8443/");  // ':' sorts after '/'
  const Case cases[] = {
      {"same origin", page, page, true, same_site},
      {"any origin", page, page, false, every},
      {"redirected: relative links follow the final URL",
       "https://site.test/moved/",
       "https://site.test/moved/",
       true,
       {"https://site.test/area", "https://site.test/b", "https://site.test/in-svg", "https://site.test/kept",
        "https://site.test/moved/", "https://site.test/moved/rel"}},
      {"a redacted final URL is never a base", "https://site.test/moved/?token=%3Credacted%3E",
       "https://site.test/moved/?token=secret", true, same_site},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto links = crawl_page_links(artifact(body, c.final_url, c.real_final), url(page), url("https://site.test/"),
                                  c.same_origin);
    ASSERT_TRUE(links) << links.error();
    EXPECT_EQ(texts(*links), c.links);
  }
  // Markup that is not an encoded artifact is an error, not an empty link list.
  auto not_an_artifact = crawl_page_links("<p>plain</p>", url(page), url("https://site.test/"), true);
  ASSERT_FALSE(not_an_artifact);

  // Admission: known addresses keep their coordinates; the page limit stops the rest of the page.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "<a href=\"/p" + std::to_string(i) + "\">x</a>";
  auto found = crawl_page_links(artifact(many + "<a href=\"/\">home</a>", page, page), url(page),
                                url("https://site.test/"), true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 10001u);
  // Four addresses are already known and the limit is 5, so exactly one is admitted: /p0 and / are
  // known and skipped, /p1 gets depth 2 + 1 = 3 and ordinal 4, and the rest of the page is cut
  // off.
  CrawlFrontier admitted({},
                         {"https://site.test/", "https://site.test/p0", "https://site.test/q", "https://site.test/r"});
  admitted.admit(*found, 2, 5);
  const auto frontier = admitted.items();
  ASSERT_EQ(frontier.size(), 1u);
  EXPECT_EQ(frontier[0].url.href(), "https://site.test/p1");
  EXPECT_EQ(frontier[0].depth, 3);
  EXPECT_EQ(frontier[0].ordinal, 4u);

  // Items sort by depth, then ordinal, then href: c (1, 3) before a and b (1, 9), and z at depth 2
  // last despite ordinal 1.
  const auto order = CrawlFrontier({{url("https://site.test/z"), 2, 1},
                                    {url("https://site.test/b"), 1, 9},
                                    {url("https://site.test/a"), 1, 9},
                                    {url("https://site.test/c"), 1, 3}},
                                   {})
                         .items();
  EXPECT_EQ(order[0].url.href(), "https://site.test/c");
  EXPECT_EQ(order[1].url.href(), "https://site.test/a");
  EXPECT_EQ(order[3].url.href(), "https://site.test/z");
}

// A wave never mixes depths and takes its depth in discovery order, a page requeued under its old
// ordinal before later discoveries; the manifest gets the same order as frontier and pending list.
TEST(CrawlFrontierOrder, WavesTakeTheShallowestDepthInDiscoveryOrder) {
  // Four frontier items, plus a known list holding the seed and /old, which is then requeued at
  // depth 1 between ordinals 1 and 3.
  CrawlFrontier frontier({{url("https://site.test/d2a"), 2, 4},
                          {url("https://site.test/d1c"), 1, 3},
                          {url("https://site.test/d2b"), 2, 5},
                          {url("https://site.test/d1a"), 1, 1}},
                         {"https://site.test/", "https://site.test/old"});
  frontier.requeue({url("https://site.test/old"), 1, 2});
  auto ordinals = [](const std::vector<CrawlFrontierItem>& items) {
    std::vector<std::uint32_t> out;
    for (const auto& item : items) out.push_back(item.ordinal);
    return out;
  };
  // The wave holds only the three depth-1 items although four were allowed, and next_wave removes
  // nothing: the second call returns the first two again.
  EXPECT_EQ(ordinals(frontier.next_wave(4)), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(ordinals(frontier.next_wave(2)), (std::vector<std::uint32_t>{1, 2}));
  for (const auto& item : frontier.next_wave(4)) frontier.remove(item);
  // Only after the depth-1 items are removed does the depth-2 wave come up.
  EXPECT_EQ(ordinals(frontier.next_wave(4)), (std::vector<std::uint32_t>{4, 5}));

  // A later page of a shallower depth goes first; a known address keeps its coordinates.
  frontier.admit({url("https://site.test/new"), url("https://site.test/d2a")}, 0, 100);
  EXPECT_EQ(ordinals(frontier.next_wave(4)), (std::vector<std::uint32_t>{6}));
  ResumeManifest manifest;
  frontier.store_in(manifest);
  // The manifest frontier is written in wave order, depth 1 first, and pending lists the same
  // hrefs in the same order.
  EXPECT_EQ(ordinals(manifest.frontier), (std::vector<std::uint32_t>{6, 4, 5}));
  EXPECT_EQ(manifest.pending,
            (std::vector<std::string>{"https://site.test/new", "https://site.test/d2a", "https://site.test/d2b"}));
}

// Runs crawls end to end against a fake browser whose site serves each path's markup as a real
// artifact; a path missing from pages gets an empty body.
class CrawlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages["/"] =
        R"(<a href="/docs/Guide.HTML">g</a><a href="/b">b</a><a href="#top">t</a><a href="">e</a>)"
        R"(<a href="mailto:a@b.test">m</a><a rel="nofollow" href="/hidden">h</a><a href="https://other.test/">o</a>)";
    pages["/b"] = R"(<a href="/">home</a><a href="/c">c</a><a href="/fail">f</a>)";
    pages["/c"] = R"(<a href="/b">loop</a><a href="/deeper">d</a>)";
    pages["/docs/Guide.HTML"] = R"(<a href="sub">sub</a>)";
    // The served artifact records the requested URL as its final URL, so relative links resolve
    // against the page itself.
    site->body = [this](const std::string& u) {
      auto it = pages.find(url(u).pathname());
      return artifact(it == pages.end() ? "" : it->second, u, u);
    };
    auto engine = core::test::fake_engine_builder(backend).pipeline(test::pipeline_of(site)).build();
    ASSERT_TRUE(engine) << engine.error();
    engine_.emplace(std::move(*engine));
  }
  void TearDown() override {
    // Closes the engine only when SetUp built it, so a failed build does not crash the teardown.
    if (engine_) (void)run_awaitable(rt, engine_->close());
  }
  // The seed carries a fragment to show normalization; pages are capped at 100 with a wave size of
  // 4, and a resumable crawl keeps its manifest at crawl.json in the temporary directory.
  CrawlRequest crawl(std::uint16_t depth = 2, bool resume = false, bool retry = false) {
    CrawlRequest r;
    r.seed = core::test::request_for("https://site.test/#start");
    r.output_directory = model::PortablePath((dir.path() / "out").string());
    r.maximum_depth = depth;
    r.maximum_pages = 100;
    r.concurrency = 4;
    if (resume)
      r.resume = model::schedule::ResumeOptions{model::PortablePath((dir.path() / "crawl.json").string()), retry};
    return r;
  }
  model::Result<CrawlResult> run(CrawlRequest request) {
    return run_awaitable(rt, engine_->capture_service().crawl(std::move(request)));
  }

  std::map<std::string, std::string> pages;
  async::Runtime rt{{.worker_threads = 3}};
  std::shared_ptr<kestrane::testing::FakeBrowserBackend> backend =
      std::make_shared<kestrane::testing::FakeBrowserBackend>();
  std::shared_ptr<test::Site> site = std::make_shared<test::Site>();
  kestrane::testing::TempDir dir;
  std::optional<Kestrane> engine_;
};

struct Page {
  std::string url;
  std::uint16_t depth;
  std::uint32_t ordinal;
  std::string status;
  bool operator==(const Page&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Page& p) {
  return o << p.ordinal << " " << p.url << " d" << p.depth << " " << p.status;
}

// Any capture that is neither succeeded nor failed is reported as "resumed".
std::vector<Page> pages_of(const CrawlResult& r) {
  std::vector<Page> out;
  for (const auto& o : r.outcomes) {
    std::string status = std::holds_alternative<model::schedule::SucceededCapture>(o.capture.value) ? "succeeded"
                         : std::holds_alternative<model::schedule::FailedCapture>(o.capture.value)  ? "failed"
                                                                                                    : "resumed";
    out.push_back({o.url.href(), o.depth, o.ordinal, status});
  }
  return out;
}

// The seed's links come back sorted, so /b gets ordinal 1 and Guide.HTML ordinal 2 although Guide
// comes first in the markup; /hidden, other.test, mailto and the self links add nothing, and the
// depth-2 wave gets /c 3 and /fail 4 from /b and /docs/sub 5 from the guide.
TEST_F(CrawlTest, CapturesBreadthFirstInWavesOfOneDepthWithExactNamesAndResumesToNothing) {
  auto result = run(crawl(2, true));
  ASSERT_TRUE(result) << result.error();
  const std::vector<Page> expected = {
      {"https://site.test/", 0, 0, "succeeded"},
      {"https://site.test/b", 1, 1, "succeeded"},
      {"https://site.test/docs/Guide.HTML", 1, 2, "succeeded"},
      {"https://site.test/c", 2, 3, "succeeded"},
      {"https://site.test/fail", 2, 4, "failed"},
      {"https://site.test/docs/sub", 2, 5, "succeeded"},
  };
  EXPECT_EQ(pages_of(*result), expected);
  EXPECT_EQ(result->counts(), (model::schedule::OutcomeCounts{5, 1, 0}));
  // Waves: the seed, then the depth-1 pages, then the depth-2 pages; depth 2 is never read.
  auto starts = site->starts();
  ASSERT_EQ(starts.size(), 6u);
  EXPECT_EQ(starts[0], "https://site.test/");
  std::sort(starts.begin() + 1, starts.begin() + 3);
  std::sort(starts.begin() + 3, starts.end());
  EXPECT_EQ(starts,
            (std::vector<std::string>{"https://site.test/", "https://site.test/b", "https://site.test/docs/Guide.HTML",
                                      "https://site.test/c", "https://site.test/docs/sub", "https://site.test/fail"}));
  const fs::path guide =
      dir.path() / "out" /
      ("00002-guide-html-" + base::sha256_hex("https://site.test/docs/Guide.HTML").substr(0, 12) + ".html");
  EXPECT_TRUE(fs::exists(guide)) << guide;
  // Five files for six pages: the failed page writes none.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "out"), fs::directory_iterator()), 5);

  // A finished crawl resumed without retryFailed captures nothing.
  auto again = run(crawl(2, true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(site->start_count(), 6u);
  for (const auto& p : pages_of(*again)) EXPECT_EQ(p.status, "resumed") << p;
  EXPECT_EQ(again->counts(), (model::schedule::OutcomeCounts{5, 1, 6}));

  // With retryFailed the failed page is captured again under its ordinal; a changed artifact too.
  std::ofstream(guide, std::ios::trunc) << "changed";
  pages["/fail"] = "";
  auto retried = run(crawl(2, true, true));
  ASSERT_TRUE(retried) << retried.error();
  auto after = site->starts();
  EXPECT_EQ(std::vector<std::string>(after.begin() + 6, after.end()),
            (std::vector<std::string>{"https://site.test/docs/Guide.HTML", "https://site.test/fail"}));
  EXPECT_EQ(pages_of(*retried)[2], (Page{"https://site.test/docs/Guide.HTML", 1, 2, "succeeded"}));
  EXPECT_EQ(pages_of(*retried)[4], (Page{"https://site.test/fail", 2, 4, "failed"}));
  EXPECT_EQ(pages_of(*retried).size(), 6u);
}

// A wave's results are recorded only once every page of it has ended: a dropped crawl leaves the file of
// a page that finished beside a running one but no record of it, and the next run captures it again.
TEST_F(CrawlTest, ADroppedCrawlRecordsNoPageOfTheWaveInProgressAndTheNextRunCapturesThemAgain) {
  // With depth 1 the seed's wave is followed by one wave of /a and /hang, where /hang waits for
  // cancellation.
  pages["/"] = R"(<a href="/a">a</a><a href="/hang">h</a>)";
  auto task = rt.spawn(engine_->capture_service().crawl(crawl(1, true)));
  // The seed's wave has ended; of the next wave /a has finished and /hang waits for its cancellation.
  ASSERT_TRUE(test::eventually([&] { return site->start_count() == 3 && engine_->runtime()->job_count() == 1; }));
  task.abort();
  (void)rt.block_on(task.join());
  ASSERT_TRUE(test::eventually([&] { return engine_->runtime()->job_count() == 0; }));
  const std::string a =
      crawl_output_path(model::PortablePath((dir.path() / "out").string()), {url("https://site.test/a"), 1, 1}).str();
  EXPECT_EQ(kestrane::testing::read_file(a), site->body("https://site.test/a"));
  auto manifest = model::schedule::resume_manifest_from_json(kestrane::testing::read_file(dir.path() / "crawl.json"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->jobs.size(), 1u);
  EXPECT_TRUE(manifest->jobs.contains("https://site.test/"));
  // Only the seed was recorded; /a has its file on disk but stays pending next to /hang.
  EXPECT_EQ(manifest->pending, (std::vector<std::string>{"https://site.test/a", "https://site.test/hang"}));

  // Releasing the hold lets /hang finish, and clearing the start log leaves only this run's
  // captures to compare.
  site->hold = false;
  site->started.clear();
  auto again = run(crawl(1, true));
  ASSERT_TRUE(again) << again.error();
  const std::vector<Page> expected = {
      {"https://site.test/", 0, 0, "resumed"},
      {"https://site.test/a", 1, 1, "succeeded"},
      {"https://site.test/hang", 1, 2, "succeeded"},
  };
  EXPECT_EQ(pages_of(*again), expected);
  auto starts = site->starts();
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::string>{"https://site.test/a", "https://site.test/hang"}));
}

// Depth 0 gives only the seed, and one page stops at the seed even with depth 3; with same_origin
// off and a wave size of 1 the starts follow ordinals, other.test sorting before site.test/b.
TEST_F(CrawlTest, LimitsAndOrigins) {
  auto seed_only = run(crawl(0));
  ASSERT_TRUE(seed_only);
  EXPECT_EQ(pages_of(*seed_only).size(), 1u);
  CrawlRequest one = crawl(3);
  one.maximum_pages = 1;
  auto single = run(one);
  ASSERT_TRUE(single);
  EXPECT_EQ(pages_of(*single).size(), 1u);
  CrawlRequest open = crawl(1);
  open.same_origin = false;
  open.concurrency = 1;
  site->started.clear();
  auto wide = run(open);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(site->starts(), (std::vector<std::string>{"https://site.test/", "https://other.test/",
                                                      "https://site.test/b", "https://site.test/docs/Guide.HTML"}));
  // None of these crawls is resumable, so no manifest is written.
  EXPECT_FALSE(fs::exists(dir.path() / "crawl.json"));
}

// Each case changes one field of a valid request and must be refused with its own code and
// message; the directory and the link to it exist so that only the lstat check can refuse the
// link.
TEST_F(CrawlTest, RequestChecks) {
  struct Case {
    const char* name;
    std::function<void(CrawlRequest&)> change;
    const char* code;
    const char* message;
  };
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const Case cases[] = {
      {"schema", [](auto& r) { r.schema_version = 1; }, "kestrane.input.schema_version",
       "crawl request schema version is incompatible"},
      {"concurrency", [](auto& r) { r.concurrency = 0; }, "kestrane.scheduler.concurrency",
       "scheduler concurrency must be between 1 and 256"},
      {"remote browser",
       [](auto& r) { r.seed.browser = model::request::BrowserSpec::remote(url("http://127.0.0.1:9222/")); },
       "kestrane.input.browser_selection", "crawl requires an Kestrane-owned Chromium-based process"},
      {"resumable with a cookie",
       [](auto& r) {
         r.resume = model::schedule::ResumeOptions{model::PortablePath("m.json"), false};
         model::credentials::BrowserCookie cookie;
         cookie.name = "n";
         cookie.value = model::credentials::SecretString("v");
         cookie.url = url("https://site.test/");
         r.seed.credentials.cookies.push_back(cookie);
       },
       "kestrane.scheduler.resume_credentials", "resumable crawls require empty seed credentials"},
      {"no pages", [](auto& r) { r.maximum_pages = 0; }, "kestrane.scheduler.job_count",
       "crawl maximum pages must be greater than zero"},
      {"too deep", [](auto& r) { r.maximum_depth = 10001; }, "kestrane.scheduler.depth",
       "crawl maximum depth exceeds the supported limit"},
      {"output through a link",
       [&](auto& r) { r.output_directory = model::PortablePath((dir.path() / "link").string()); },
       "kestrane.scheduler.output", "crawl output must be a directly addressed directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrawlRequest r = crawl();
    c.change(r);
    auto refused = run(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
  }
  CrawlRequest deepest = crawl();
  deepest.maximum_depth = 10000;
  // The largest allowed depth passes, and none of the refused requests started a page.
  EXPECT_TRUE(validate_crawl_request(deepest));
  EXPECT_EQ(site->start_count(), 0u);
}

// A resumable crawl that would outgrow the manifest limit even with the shortest addresses is refused
// before anything is created; at the default page count, or not resumable, it runs.
TEST_F(CrawlTest, AResumableCrawlThatMustOutgrowItsManifestIsRefusedUpFront) {
  // 200000 pages push the estimate past the 16777216-byte limit reported in the error's limit
  // detail.
  CrawlRequest huge = crawl(2, true);
  huge.maximum_pages = 200000;
  auto refused = run(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kestrane.scheduler.job_count");
  EXPECT_EQ(refused.error().message, "resumable crawl manifest could exceed the supported byte limit");
  EXPECT_EQ(refused.error().detail("limit")->as_u64(), std::optional<std::uint64_t>(16777216u));
  // The refusal comes before the output directory and the manifest are created.
  EXPECT_FALSE(fs::exists(dir.path() / "crawl.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  EXPECT_EQ(site->start_count(), 0u);
  const base::Url seed = *base::Url::parse("https://site.test/");
  // The default of 100 pages fits, and without resume the same huge count is not checked at all.
  EXPECT_TRUE(validate_crawl_manifest_size(crawl(2, true), seed));
  huge.resume.reset();
  EXPECT_TRUE(validate_crawl_manifest_size(huge, seed));
}

// A crawl manifest of the right plan that does not fit the request is refused before any capture.
TEST_F(CrawlTest, ManifestsThatDoNotFitTheRequestAreRefused) {
  // The base manifest is valid: a failed seed record, /a at depth 1 and /b at depth 2, with
  // pending in frontier order; each case breaks one rule of it.
  CrawlRequest request = crawl(2, true);
  request.maximum_pages = 5;
  request.maximum_depth = 2;
  const auto seed = url("https://site.test/");
  auto record_for = [&](const CrawlFrontierItem& item) {
    model::schedule::ResumeJobRecord r;
    // The stored digest is built exactly as a crawl builds it, so only the "wrong digest" case
    // changes it.
    r.request_sha256 = *digest_serializable(crawl_capture_request(request, item));
    r.status = model::schedule::ResumeJobStatus::Failed;
    r.error = model::KestraneError("kestrane.navigation.failed", "x");
    r.url = item.url;
    r.depth = item.depth;
    r.ordinal = item.ordinal;
    return r;
  };
  ResumeManifest base;
  base.kind = model::schedule::ScheduleKind::Crawl;
  base.plan_sha256 = *crawl_plan_digest(request);
  base.jobs.emplace(seed.href(), record_for({seed, 0, 0}));
  base.frontier = {{url("https://site.test/a"), 1, 1}, {url("https://site.test/b"), 2, 2}};
  base.pending = {"https://site.test/a", "https://site.test/b"};
  ASSERT_TRUE(resume::validate_crawl_manifest(base, request));

  struct Case {
    const char* name;
    std::function<void(ResumeManifest&)> change;
    std::string message;
    const char* detail;  // the detail's name, when there is one
  };
  const Case cases[] = {
      {"too many pages",
       [&](auto& m) {
         m.frontier.push_back({url("https://site.test/c"), 1, 3});
         m.frontier.push_back({url("https://site.test/d"), 1, 4});
         m.frontier.push_back({url("https://site.test/e"), 1, 5});
       },
       "crawl resume manifest exceeds the configured page limit", nullptr},
      {"key not its URL",
       [&](auto& m) {
         m.jobs.emplace("https://site.test/x", record_for({url("https://site.test/y"), 1, 3}));
       },
       "crawl resume job identifier does not match its URL", "jobId"},
      {"missing coordinates", [&](auto& m) { m.jobs.begin()->second.depth.reset(); },
       "crawl resume job is missing URL, depth, or ordinal", "jobId"},
      {"wrong digest", [&](auto& m) { m.jobs.begin()->second.request_sha256 = model::ContentDigest(); },
       "crawl resume job digest does not match its request", "jobId"},
      {"duplicate URL",
       [&](auto& m) {
         // Putting the seed on the frontier fails the seed's own coordinate rule before the
         // duplicate-URL rule is reached.
         m.frontier.push_back({seed, 1, 3});
       },
       "crawl resume seed must retain URL, depth, and ordinal zero", "url"},
      {"URL as record and frontier item",
       [&](auto& m) {
         m.jobs.emplace("https://site.test/a", record_for({url("https://site.test/a"), 1, 1}));
       },
       "crawl resume manifest contains a duplicate URL", "url"},
      {"duplicate ordinal", [&](auto& m) { m.frontier[1].ordinal = 1; },
       "crawl resume manifest contains a duplicate ordinal", "ordinal"},
      {"no seed page", [&](auto& m) { m.jobs.clear(); }, "crawl resume manifest is missing its seed page", nullptr},
      {"pending out of step", [&](auto& m) { std::swap(m.pending[0], m.pending[1]); },
       "crawl resume pending jobs do not match the frontier", nullptr},
      {"empty fragment", [&](auto& m) { m.frontier[0].url = url("https://site.test/a#"); },
       "crawl resume URLs must be normalized HTTP or HTTPS URLs", nullptr},
      {"outside the origin", [&](auto& m) { m.frontier[0].url = url("https://other.test/a"); },
       "crawl resume URL is outside the configured origin", "url"},
      {"too deep", [&](auto& m) { m.frontier[1].depth = 3; }, "crawl resume depth exceeds the configured limit", "url"},
      {"ordinal at the page limit", [&](auto& m) { m.frontier[1].ordinal = 5; },
       "crawl resume ordinal exceeds the configured page limit", "url"},
      {"failed record with a path", [&](auto& m) { m.jobs.begin()->second.artifact_path = model::PortablePath("x"); },
       "resume job terminal fields do not match its status", "jobId"},
  };
  const fs::path file = dir.path() / "crawl.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeManifest m = base;
    c.change(m);
    auto checked = resume::validate_crawl_manifest(m, request);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, "kestrane.scheduler.manifest_shape");
    EXPECT_EQ(checked.error().message, c.message);
    if (c.detail) {
      EXPECT_NE(checked.error().detail(c.detail), nullptr);
    }
    // Each broken manifest is also written to disk and run: the crawl must give the same message
    // and leave the file exactly as written.
    const std::string text = model::schedule::write_resume_manifest(m);
    std::ofstream(file, std::ios::trunc) << text;
    auto refused = run(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), text);
  }
  // No case reached a capture.
  EXPECT_EQ(site->start_count(), 0u);
}

}  // namespace
}  // namespace kestrane::core::scheduler
