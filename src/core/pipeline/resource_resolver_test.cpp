/*
 * Tests ResourceResolver against a ResourceHarness that serves the bodies registered with `add`.
 * Each test checks the replacement text, the per-id records, the summary counters, the warnings
 * and the emitted events. Most tests resolve a list of references through `resolve_all`, which
 * uses one resolver for frame 1 and hands out ids in list order. A top-level reference's position
 * therefore equals its id, unless nested references took ids between them. The nested cases cover
 * stylesheet cycles, depth limits, processing failures, SVG output and the resource budget.
 * Several tests run once under each missing-resource policy.
 */
#include "core/pipeline/resource_resolver.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "document/artifact/fallback.hpp"
#include "testing/core/resource_test_support.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::core::pipeline {
namespace {

using document::ResourceKind;
using model::policy::MissingResourcePolicy;
using testing_support::embedded_of;
using testing_support::failure_of;
using testing_support::ResourceHarness;
using testing_support::url;

// Origin that every fetched test URL is built on; relative references inside nested bodies, such
// as `b.css` or `p.gif`, resolve against it.
constexpr const char* kRoot = "http://127.0.0.1:8000/";

// Decodes the base64 payload of a data URL: the text after the first comma, up to the first '#' or
// to the end when there is none. For "data:image/gif;base64,R0lGODlh#frag" it decodes "R0lGODlh"
// and returns "GIF89a".
std::string decoded_body(const std::string& data_url) {
  const auto comma = data_url.find(',');
  const auto hash = data_url.find('#');
  auto bytes =
      base::base64_decode(data_url.substr(comma + 1, hash == std::string::npos ? std::string::npos : hash - comma - 1));
  // A decode failure is reported together with the whole data URL, so the failing nested text is
  // visible.
  EXPECT_TRUE(bytes) << data_url;
  return std::string(bytes->begin(), bytes->end());
}

// Resolves the references one after another with one resolver (ids 0, 1, ...), as one group.
std::vector<model::Result<std::string>> resolve_all(ResourceHarness& h,
                                                    std::vector<std::pair<std::string, ResourceKind>> refs) {
  // One worker thread keeps every resolution on a single thread, which is what the resolver and
  // ResourceState require.
  async::Runtime rt({.worker_threads = 1});
  auto work = [](ResourceHarness& harness, std::vector<std::pair<std::string, ResourceKind>> texts)
      -> boost::asio::awaitable<std::vector<model::Result<std::string>>> {
    ResourceResolver resolver(*harness.context, *harness.state, 1);
    std::vector<model::Result<std::string>> out;
    for (auto& [text, kind] : texts) {
      // The discovered count rises before each top-level id is taken, so validate_complete can
      // match discovered references against records. Nested references are counted by the resolver
      // itself.
      harness.state->summary.discovered += 1;
      auto id = harness.state->take_resource_id();
      // Every test passes parseable URLs, so the parse result is dereferenced without a check.
      auto parsed = base::Url::parse(text);
      out.push_back(co_await resolver.resolve(std::move(*parsed), *id, 0, kind));
    }
    co_return out;
  };
  return kestrane::testing::run_awaitable(rt, work(h, std::move(refs)));
}

// Three references to the same image differ only in their fragment: "#frag", none, and a bare '#'.
// The bare '#' is kept as written, not dropped. The six bytes "GIF89a" encode to "R0lGODlh".
TEST(ResourceResolver, EmbedsWithFragmentsAndRecordsProvenance) {
  ResourceHarness h;
  h.start();
  h.add(std::string(kRoot) + "p.gif", "GIF89a", "image/gif");
  auto out = resolve_all(h, {{std::string(kRoot) + "p.gif#frag", ResourceKind::Image},
                             {std::string(kRoot) + "p.gif", ResourceKind::Image},
                             {std::string(kRoot) + "p.gif#", ResourceKind::Image}});
  ASSERT_TRUE(out[0] && out[1] && out[2]);
  EXPECT_EQ(*out[1], "data:image/gif;base64,R0lGODlh");
  EXPECT_EQ(*out[0], "data:image/gif;base64,R0lGODlh#frag");
  EXPECT_EQ(*out[2], "data:image/gif;base64,R0lGODlh#");
  // Record 0 belongs to the "#frag" reference, the first one resolved. Its provenance says the
  // body came from a browser-context fetch with status 200.
  const auto* embedded = embedded_of(h.record(0));
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(embedded->media_type, "image/gif");
  EXPECT_EQ(embedded->bytes, 6u);
  ASSERT_TRUE(h.record(0).provenance);
  EXPECT_EQ(h.record(0).provenance->source, model::ResourceRetrievalSource::BrowserContextFetch);
  EXPECT_EQ(h.record(0).provenance->status, 200);
  // Same content three times: three embeddings, counted once in bytes.
  EXPECT_EQ(h.state->summary.embedded, 3u);
  EXPECT_EQ(h.state->summary.embedded_bytes, 6u);
  EXPECT_TRUE(h.state->validate_complete());
  // One progress event per resolved reference, counting the completed outcomes 1, 2 and 3.
  EXPECT_EQ(h.drain(), (std::vector<std::string>{"progress 1", "progress 2", "progress 3"}));
}

// The same seven references run under Warn and under Fail. edge.png at status 399 embeds while
// low.png at 199 is refused. A 404 fails without retry, while a 503 is marked retryable.
TEST(ResourceResolver, FailuresUnderBothPolicies) {
  for (auto policy : {MissingResourcePolicy::Warn, MissingResourcePolicy::Fail}) {
    ResourceHarness h;
    h.request.content.missing_resources = policy;
    h.start();
    h.add(std::string(kRoot) + "gone.png", "", std::nullopt, 404);
    h.add(std::string(kRoot) + "busy.png", "", std::nullopt, 503);
    h.add(std::string(kRoot) + "edge.png", "\x89PNG\r\n\x1a\n", "image/png", 399);
    h.add(std::string(kRoot) + "low.png", "x", "image/png", 199);
    // A soft "not found" page where an image belongs.
    h.add(std::string(kRoot) + "soft.png", "<!doctype html><p>not found", "text/html");
    // The two gone.png references differ only by fragment, so they share one load key. The ftp
    // stylesheet is refused by its scheme.
    auto out = resolve_all(h, {{std::string(kRoot) + "gone.png#a", ResourceKind::Image},
                               {std::string(kRoot) + "gone.png#b", ResourceKind::Image},
                               {std::string(kRoot) + "busy.png", ResourceKind::Image},
                               {std::string(kRoot) + "edge.png", ResourceKind::Image},
                               {std::string(kRoot) + "low.png", ResourceKind::Image},
                               {std::string(kRoot) + "soft.png", ResourceKind::Image},
                               {"ftp://127.0.0.1/f", ResourceKind::Stylesheet}});
    struct Expect {
      const char* code;
      const char* message;
      bool retryable;
    };
    // One entry per id in resolution order; nullopt marks the only reference that is expected to
    // embed.
    const std::optional<Expect> expected[] = {
        Expect{"kestrane.resource.status", "resource returned HTTP status 404", false},
        Expect{"kestrane.resource.status", "resource returned HTTP status 404", false},
        Expect{"kestrane.resource.status", "resource returned HTTP status 503", true},
        std::nullopt,
        Expect{"kestrane.resource.status", "resource returned HTTP status 199", false},
        Expect{"kestrane.resource.decode", "image resource is not in a format the browser decodes", false},
        Expect{"kestrane.resource.scheme", "resource URL scheme `ftp` cannot be embedded", false},
    };
    // Ids equal list positions here because none of these references is embedded as a stylesheet,
    // SVG or HTML document, so none takes a nested id.
    for (ResourceId id = 0; id < 7; ++id) {
      const auto& e = expected[id];
      if (!e) {
        EXPECT_TRUE(out[id]) << id;
        continue;
      }
      const auto* failure = failure_of(h.record(id));
      ASSERT_NE(failure, nullptr) << id;
      EXPECT_EQ(failure->code, e->code) << id;
      EXPECT_EQ(failure->message, e->message) << id;
      EXPECT_EQ(failure->retryable, e->retryable) << id;
      // Without an artifact to look into, the failure itself names the resource.
      if (policy == MissingResourcePolicy::Fail) {
        ASSERT_FALSE(out[id]) << id;
        EXPECT_EQ(out[id].error().message, e->message);
        // Under Fail the returned error carries a "url" detail that equals the record's requested
        // URL.
        const base::json::Value* named = out[id].error().detail("url");
        ASSERT_TRUE(named != nullptr && named->as_string() != nullptr) << id;
        EXPECT_EQ(named->as_string()->str(), h.record(id).requested_url.str()) << id;
      } else {
        ASSERT_TRUE(out[id]) << id;
        // Under Warn each failure is replaced by the empty placeholder of its kind, and only id 6
        // is a stylesheet.
        EXPECT_EQ(*out[id],
                  document::empty_resource_data_url(id == 6 ? ResourceKind::Stylesheet : ResourceKind::Image));
      }
    }
    // The second reference to the 404 takes the first one's error without loading again.
    EXPECT_EQ(std::count(h.page.loads.begin(), h.page.loads.end(), std::string(kRoot) + "gone.png"), 1);
    if (policy == MissingResourcePolicy::Warn) {
      // There are six warnings, one per failure. edge.png raised none, so warnings[5] belongs to
      // the ftp reference at id 6. The frame id is the 1 given to the resolver.
      ASSERT_EQ(h.state->warnings.size(), 6u);
      EXPECT_EQ(h.state->warnings[0].frame_id, model::FrameId{1});
      EXPECT_EQ(h.state->warnings[1].resource_id, model::ResourceId{1});
      EXPECT_EQ(h.state->warnings[2].url, model::RedactedUrl(std::string(kRoot) + "busy.png"));
      EXPECT_EQ(h.state->warnings[5].url, model::RedactedUrl("ftp://127.0.0.1/f"));
      auto events = h.drain();
      // For the first failure, the progress event of its recorded outcome comes before its
      // warning.
      EXPECT_EQ(events[0], "progress 1");
      EXPECT_EQ(events[1], "warning kestrane.resource.status");
    } else {
      // Under Fail no warning is kept, yet the failed outcome still emits its progress event.
      EXPECT_TRUE(h.state->warnings.empty());
      EXPECT_EQ(h.drain()[0], "progress 1");
    }
  }
}

TEST(ResourceResolver, DataUrlsAreBoundedBeforeDecoding) {
  ResourceHarness h;
  // With resource_bytes at 1000, the 3024-character data URL passes the encoded-length test, but
  // its 3018 decoded bytes are over the limit. One more character fails the encoded test itself.
  h.request.limits.resource_bytes = 1000;
  h.start();
  const std::string prefix = "data:,";
  const std::string at_limit = prefix + std::string(3024 - prefix.size(), 'a');
  const std::string over = prefix + std::string(3025 - prefix.size(), 'a');
  // The first reference is kept exactly as written, fragment included. The last one is base64 with
  // a single character, which is malformed.
  auto out = resolve_all(h, {{"data:text/plain;base64,aGk=#x", ResourceKind::Other},
                             {at_limit, ResourceKind::Other},
                             {over, ResourceKind::Other},
                             {"data:text/plain;base64,a", ResourceKind::Other}});
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(*out[0], "data:text/plain;base64,aGk=#x");
  EXPECT_EQ(h.record(0).provenance->source, model::ResourceRetrievalSource::InlineData);
  // Past the encoded test, the decoded bytes still meet the per-resource limit of the store.
  for (ResourceId id = 1; id < 4; ++id) ASSERT_NE(failure_of(h.record(id)), nullptr) << id;
  EXPECT_EQ(failure_of(h.record(1))->code, "kestrane.resource.limit");
  EXPECT_NE(failure_of(h.record(1))->message, "data URL exceeds the configured encoded byte limit");
  EXPECT_EQ(failure_of(h.record(2))->message, "data URL exceeds the configured encoded byte limit");
  EXPECT_EQ(failure_of(h.record(3))->code, "kestrane.resource.data_url");
  EXPECT_TRUE(failure_of(h.record(3))->message.starts_with("resource data URL body is malformed: "));
}

TEST(ResourceResolver, CancellationStopsTheNextResolution) {
  ResourceHarness h;
  h.start();
  h.add(std::string(kRoot) + "p.gif", "GIF89a", "image/gif");
  // The job is cancelled before any resolution, so the resolver returns the cancellation error and
  // asks the page for no load.
  h.job->control()->token().cancel();
  auto out = resolve_all(h, {{std::string(kRoot) + "p.png", ResourceKind::Image}});
  ASSERT_FALSE(out[0]);
  EXPECT_EQ(out[0].error().code, "kestrane.runtime.cancelled");
  EXPECT_TRUE(h.page.loads.empty());
}

// a and b import each other. c and d both import shared.css, which is a repeat but not a cycle,
// since neither of those imports lies inside the other.
TEST(NestedResources, StylesheetCyclesDepthsAndSharedImports) {
  ResourceHarness h;
  h.start();
  const std::string a = std::string(kRoot) + "a.css", b = std::string(kRoot) + "b.css",
                    c = std::string(kRoot) + "c.css", shared = std::string(kRoot) + "shared.css";
  h.add(a, "@import url(b.css); p{color:red}", "text/css");
  h.add(b, "@import url(a.css);", "text/css");
  h.add(c, "@import url(shared.css); @import url(d.css);", "text/css");
  h.add(std::string(kRoot) + "d.css", "@import url(shared.css);", "text/css");
  h.add(shared, "q{}", "text/css");
  auto out = resolve_all(h, {{a, ResourceKind::Stylesheet}, {c, ResourceKind::Stylesheet}});
  ASSERT_TRUE(out[0]) << out[0].error().to_string();
  // A embeds B; B's import of A is a cycle and gets the octet-stream placeholder.
  const std::string a_text = decoded_body(*out[0]);
  const auto b_url_start = a_text.find("data:text/css;base64,");
  ASSERT_NE(b_url_start, std::string::npos) << a_text;
  // Cuts b's data URL out of a's text up to the next double quote, where the rewritten import's
  // URL ends.
  const std::string b_text = decoded_body(a_text.substr(b_url_start, a_text.find('"', b_url_start) - b_url_start));
  EXPECT_NE(b_text.find("data:application/octet-stream;base64,"), std::string::npos) << b_text;
  // ids: a 0, b 1 (nested), a again 2, then c 3 ...
  ASSERT_NE(failure_of(h.record(2)), nullptr);
  EXPECT_EQ(failure_of(h.record(2))->code, "kestrane.resource.css_cycle");
  EXPECT_EQ(failure_of(h.record(2))->message, "CSS imports contain a cycle");
  // shared.css is processed twice (no cycle) and its bytes count once.
  std::size_t shared_records = 0;
  for (const auto& [id, record] : h.state->records) {
    if (embedded_of(record) && record.requested_url.str() == shared) ++shared_records;
  }
  EXPECT_EQ(shared_records, 2u);
  EXPECT_TRUE(h.state->validate_complete()) << h.state->validate_complete().error().to_string();
  // Every nested reference is announced before it is resolved, with a larger identifier.
  auto events = h.drain();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "discovered 1");
  EXPECT_EQ(events[1], "discovered 2");

  // With a recursion depth of 1, c's import one level down is refused as css_depth. The refusal
  // becomes a missing resource, so c itself still resolves and is embedded.
  ResourceHarness shallow;
  shallow.request.limits.resource_recursion_depth = 1;
  shallow.start();
  shallow.add(c, "@import url(shared.css);", "text/css");
  shallow.add(shared, "q{}", "text/css");
  auto depth = resolve_all(shallow, {{c, ResourceKind::Stylesheet}});
  ASSERT_TRUE(depth[0]);
  ASSERT_NE(failure_of(shallow.record(1)), nullptr);
  EXPECT_EQ(failure_of(shallow.record(1))->code, "kestrane.resource.css_depth");
  EXPECT_TRUE(embedded_of(shallow.record(0)));
}

// Each body loads but fails its kind's processing. A lone 0xE9 byte is not UTF-8, a paragraph has
// no svg root, and an HTML document with an iframe is refused as html_frame.
TEST(NestedResources, ProcessingFailuresBecomeMissingResources) {
  ResourceHarness h;
  h.start();
  h.add(std::string(kRoot) + "latin1.css", "p{content:\"\xe9\"}", "text/css");
  h.add(std::string(kRoot) + "notsvg.svg", "<p>not svg</p>", "image/svg+xml");
  h.add(std::string(kRoot) + "framed.html", "<p>x</p><iframe src=inner.html></iframe>", "text/html");
  auto out = resolve_all(h, {{std::string(kRoot) + "latin1.css", ResourceKind::Stylesheet},
                             {std::string(kRoot) + "notsvg.svg", ResourceKind::Image},
                             {std::string(kRoot) + "framed.html", ResourceKind::HtmlDocument}});
  for (ResourceId id = 0; id < 3; ++id) ASSERT_NE(failure_of(h.record(id)), nullptr) << id;
  EXPECT_EQ(failure_of(h.record(0))->code, "kestrane.resource.css_encoding");
  EXPECT_TRUE(failure_of(h.record(0))->message.starts_with("stylesheet is not UTF-8: "));
  EXPECT_EQ(failure_of(h.record(1))->code, "kestrane.resource.svg_parse");
  EXPECT_EQ(failure_of(h.record(1))->message, "SVG resource has no root SVG element");
  EXPECT_EQ(failure_of(h.record(2))->code, "kestrane.resource.html_frame");
  // The HTML reference gets the empty HTML placeholder, so this failure was handled as a warning
  // rather than returned.
  EXPECT_EQ(*out[2], document::empty_resource_data_url(ResourceKind::HtmlDocument));
}

TEST(NestedResources, SvgImagesAreWrittenAsXml) {
  ResourceHarness h;
  h.start();
  // The SVG is rewritten as XML: the HTML entity &nbsp; becomes the numeric reference &#160;, and
  // the p.gif reference is replaced by its data URL.
  h.add(std::string(kRoot) + "i.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>a&nbsp;b</text><image href=\"p.gif\"/></svg>",
        "image/svg+xml");
  h.add(std::string(kRoot) + "p.gif", "GIF89a", "image/gif");
  auto out = resolve_all(h, {{std::string(kRoot) + "i.svg", ResourceKind::Image}});
  ASSERT_TRUE(out[0]) << out[0].error().to_string();
  EXPECT_TRUE(out[0]->starts_with("data:image/svg+xml;base64,"));
  const std::string svg = decoded_body(*out[0]);
  EXPECT_NE(svg.find("a&#160;b"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("&nbsp;"), std::string::npos) << svg;
  EXPECT_NE(svg.find("data:image/gif;base64,R0lGODlh"), std::string::npos) << svg;
}

TEST(NestedResources, ResourceLimitsEndTheCaptureUnderEitherPolicy) {
  for (auto policy : {MissingResourcePolicy::Warn, MissingResourcePolicy::Fail}) {
    ResourceHarness h;
    h.request.limits.resources = 3;
    h.request.content.missing_resources = policy;
    h.start();
    // many.css has three url() references, and 3.png is never registered. Together with the unit
    // reserved for the stylesheet they need 4 units against a limit of 3. The error is the limit,
    // not a load failure, and no record is written.
    h.add(std::string(kRoot) + "many.css", "a{b:url(1.png)} c{d:url(2.png)} e{f:url(3.png)}", "text/css");
    h.add(std::string(kRoot) + "two.css", "a{b:url(1.png)} c{d:url(2.png)}", "text/css");
    h.add(std::string(kRoot) + "1.png", "1", "image/png");
    h.add(std::string(kRoot) + "2.png", "2", "image/png");
    h.state->budget.reserve_resource().value();  // the stylesheet itself
    auto out = resolve_all(h, {{std::string(kRoot) + "many.css", ResourceKind::Stylesheet}});
    ASSERT_FALSE(out[0]);
    EXPECT_EQ(out[0].error().code, "kestrane.resource.limit");
    EXPECT_EQ(out[0].error().message, "CSS resource count exceeds the configured limit");
    EXPECT_TRUE(h.state->records.empty());  // the stylesheet gets no record

    // Nested resolutions that use up the budget: the next reference is one over it.
    ResourceHarness g;
    g.request.limits.resources = 3;
    g.request.content.missing_resources = policy;
    g.start();
    // outer.css holds 1 unit, inner.css 2 and 1.png 3, so 2.png would be the fourth.
    // count_resource reports attempted 4 against limit 3, and the error passes out through both
    // stylesheets under either policy.
    g.add(std::string(kRoot) + "outer.css", "@import url(inner.css); a{b:url(2.png)}", "text/css");
    g.add(std::string(kRoot) + "inner.css", "a{b:url(1.png)}", "text/css");
    g.add(std::string(kRoot) + "1.png", "1", "image/png");
    g.add(std::string(kRoot) + "2.png", "2", "image/png");
    g.state->budget.reserve_resource().value();
    auto spent = resolve_all(g, {{std::string(kRoot) + "outer.css", ResourceKind::Stylesheet}});
    ASSERT_FALSE(spent[0]);
    EXPECT_EQ(spent[0].error().message, "Resources budget exceeded");
    EXPECT_EQ(spent[0].error().detail("attempted")->as_u64(), 4u);
    EXPECT_EQ(spent[0].error().detail("limit")->as_u64(), 3u);
  }
}

}  // namespace
}  // namespace kestrane::core::pipeline
