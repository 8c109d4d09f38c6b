/*
 * Checks the sanitiser end to end by parsing a body fragment, sanitising it and comparing the
 * serialised document. It also checks link relation classification directly.
 */
#include "document/transform/sanitize.hpp"

#include <gtest/gtest.h>

#include "document/serialize.hpp"
#include "document/transform/safe_static_policy.hpp"

namespace kestrane::document {
namespace {

std::string sanitized(std::string_view html) {
  Document doc = Document::parse(html);
  sanitize_safe_static(doc);
  return serialize_document(doc);
}

// Each case is wrapped in a body and compared with the full serialised document. A JSON-LD script
// keeps its type with parameters, and "refresh " with a trailing space survives. data-href keeps a
// javascript: value because it is not a URL attribute. A script inside template content is
// removed, and srcdoc and noscript text stay as escaped text.
TEST(Sanitize, RemovesActiveAndFetchingContent) {
  struct Case {
    std::string_view body;
    std::string_view want;
  } cases[] = {
      {"<script type='Application/LD+JSON; charset=utf-8'>{}</script>",
       "<script type=\"Application/LD+JSON; charset=utf-8\">{}</script>"},
      {"<script type=module>x</script><script>y</script><p>k</p>", "<p>k</p>"},
      {"<svg><script>x</script><a xlink:href=' JAVA\tSCRIPT:x'>t</a></svg>", "<svg><a>t</a></svg>"},
      {"<base href=/x><meta http-equiv=ReFrEsH content=0><meta http-equiv='refresh '>",
       "<meta http-equiv=\"refresh \">"},
      {"<meta http-equiv=Content-Security-Policy content=x>", ""},
      {"<link rel='preload stylesheet' href=a><link rel='stylesheet icon' href=b><link href=c>",
       "<link rel=\"stylesheet icon\" href=\"b\"><link href=\"c\">"},
      {"<div onclick=x ONLOAD=y on=z o=w data-href='javascript:x'>d</div>",
       "<div o=\"w\" data-href=\"javascript:x\">d</div>"},
      {"<a href=' java\tscript:alert(1)'>a</a><a href=javascript>b</a>", "<a>a</a><a href=\"javascript\">b</a>"},
      {"<template><script>x</script><i>t</i></template>", "<template><i>t</i></template>"},
      {"<iframe srcdoc='<script>x</script>'></iframe><noscript><p>n</p></noscript>",
       "<iframe srcdoc=\"&lt;script&gt;x&lt;/script&gt;\"></iframe><noscript>&lt;p&gt;n&lt;/p&gt;</noscript>"},
  };
  for (const Case& c : cases) {
    std::string want = "<html><head></head><body>" + std::string(c.want) + "</body></html>";
    EXPECT_EQ(sanitized("<body>" + std::string(c.body)), want) << c.body;
  }
}

TEST(SafeStaticPolicy, ClassifiesLinkRelations) {
  EXPECT_EQ(SafeStaticPolicy::classify_link_rel("preload stylesheet"), LinkRelClass::Prohibited);
  EXPECT_EQ(SafeStaticPolicy::classify_link_rel("icon\tSTYLESHEET"), LinkRelClass::Stylesheet);
  EXPECT_EQ(SafeStaticPolicy::classify_link_rel(" Apple-Touch-Icon "), LinkRelClass::Icon);
  // "stylesheets" is not the token "stylesheet", so it is plain; an empty rel has no tokens at
  // all.
  EXPECT_EQ(SafeStaticPolicy::classify_link_rel("alternate stylesheets"), LinkRelClass::Plain);
  EXPECT_EQ(SafeStaticPolicy::classify_link_rel(""), LinkRelClass::Plain);
}

}  // namespace
}  // namespace kestrane::document
