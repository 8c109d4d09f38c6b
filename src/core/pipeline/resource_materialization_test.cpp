#include "core/pipeline/resource_materialization.hpp"

#include <gtest/gtest.h>

#include "core/pipeline/resource_state.hpp"
#include "testing/core/resource_test_support.hpp"

namespace kestrane::core::pipeline {
namespace {

using document::ResourceKind;
using testing_support::url;

TEST(EffectiveMediaType, DeclaredTypeWinsWhenWellFormedElseTheGuess) {
  struct Case {
    std::optional<std::string> declared;
    ResourceKind kind;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {" Text/HTML; charset=UTF-8 ", ResourceKind::HtmlDocument, "https://a.test/x", "text/html"},
      {"text/", ResourceKind::Image, "https://a.test/s.css", "text/css"},
      {"/css", ResourceKind::Image, "https://a.test/s.css", "text/css"},
      {"text/css/x", ResourceKind::Image, "https://a.test/s.css", "text/css"},
      {"text/c ss", ResourceKind::Image, "https://a.test/s.css", "text/css"},
      {"", ResourceKind::Image, "https://a.test/s.css", "text/css"},
      {"application/X-Unregistered", ResourceKind::Stylesheet, "https://a.test/s.css", "application/x-unregistered"},
      {std::nullopt, ResourceKind::Image, "https://a.test/F.WOFF2", "font/woff2"},
      {std::nullopt, ResourceKind::Image, "https://a.test/f.woff", "font/woff"},
      {std::nullopt, ResourceKind::Media, "https://a.test/SONG.MP3", "audio/mpeg"},
      {std::nullopt, ResourceKind::Image, "https://a.test/p.jpeg?x=.png", "image/jpeg"},
      {std::nullopt, ResourceKind::Image, "https://a.test/noext", "application/octet-stream"},
      {std::nullopt, ResourceKind::HtmlDocument, "https://a.test/noext", "text/html"},
      {std::nullopt, ResourceKind::Stylesheet, "https://a.test/p.png", "text/css"},
      {std::nullopt, ResourceKind::Image, "https://a.test/p.css", "text/css"},
      {std::nullopt, ResourceKind::SvgDocument, "https://a.test/", "image/svg+xml"},
      {std::nullopt, ResourceKind::SvgDocument, "https://a.test/p.png", "image/svg+xml"},
      {std::nullopt, ResourceKind::Stylesheet, "https://a.test/", "text/css"},
      {std::nullopt, ResourceKind::Other, "https://a.test/i.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_media_type(c.declared, c.kind, url(c.url)), c.expected)
        << c.url << " " << c.declared.value_or("(none)");
  }
}

TEST(DataUrl, PaddedBase64) {
  const std::vector<std::uint8_t> one{'a'}, two{'a', 'b'}, three{'a', 'b', 'c'};
  EXPECT_EQ(data_url("text/css", {}), "data:text/css;base64,");
  EXPECT_EQ(data_url("image/png", one), "data:image/png;base64,YQ==");
  EXPECT_EQ(data_url("image/png", two), "data:image/png;base64,YWI=");
  EXPECT_EQ(data_url("image/png", three), "data:image/png;base64,YWJj");
}

TEST(ResourceRecord, RedactsTheUrlAndDigestsItsFullText) {
  const auto requested = url("https://user:secret@a.test/p.png?token=abc#frag");
  auto record = resource_record(7, 3, requested, model::ResourceOutcome{model::OmittedOutcome{}}, std::nullopt);
  EXPECT_EQ(record.id.value, 7u);
  EXPECT_EQ(record.frame_id.value, 3u);
  EXPECT_EQ(record.requested_url_sha256, model::ContentDigest::sha256(requested.href()));
  EXPECT_EQ(record.requested_url.str().find("secret"), std::string::npos) << record.requested_url.str();
  EXPECT_EQ(record.requested_url.str().find("abc"), std::string::npos) << record.requested_url.str();
  EXPECT_EQ(url_without_fragment(requested).href(), "https://user:secret@a.test/p.png?token=abc");
}

TEST(ResourceState, KeysRecordsAndCompleteness) {
  EXPECT_EQ(ResourceLoadKey::create("s", "f", url("https://a.test/x#one")),
            ResourceLoadKey::create("s", "f", url("https://a.test/x#two")));
  EXPECT_NE(ResourceLoadKey::create("s", "f", url("https://a.test/x")),
            ResourceLoadKey::create("s", "g", url("https://a.test/x")));

  auto state = ResourceState::create(capture::CaptureBudget(model::policy::CaptureLimits{}), 1, 2);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->validate_complete());
  const model::ResourceOutcome failed{model::FailedOutcome{}};
  ASSERT_TRUE(state->record(resource_record(7, 1, url("https://a.test/"), failed, std::nullopt)));
  auto again = state->record(resource_record(7, 1, url("https://a.test/"), failed, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "kestrane.resource.terminal");
  EXPECT_EQ(again.error().message, "resource 7 already has a terminal outcome");

  ASSERT_TRUE(state->record(resource_record(8, 1, url("https://a.test/"), failed, std::nullopt)));
  state->summary.discovered = 3;
  state->summary.failed = 2;
  auto incomplete = state->validate_complete();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message, "every discovered resource must have one terminal outcome");
  EXPECT_EQ(incomplete.error().detail("discovered")->as_u64(), 3u);
  EXPECT_EQ(incomplete.error().detail("records")->as_u64(), 2u);
  EXPECT_EQ(incomplete.error().detail("outcomes")->as_u64(), 2u);

  // Counters saturate; the completed sum in events wraps.
  state->summary.failed = UINT32_MAX;
  bump(state->summary.failed);
  EXPECT_EQ(state->summary.failed, UINT32_MAX);
  state->summary.embedded = 2;
  EXPECT_EQ(state->completed(), 1u);

  state->next_resource_id = UINT32_MAX;
  auto exhausted = state->take_resource_id();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "resource identifiers are exhausted");
}

}  // namespace
}  // namespace kestrane::core::pipeline
