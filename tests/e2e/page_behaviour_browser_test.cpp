// End-to-end captures of pages that reshape, interrupt or replace themselves: documents the parser
// reshapes on reading, dialogs, frames without a document, and pages that navigate after load. Each case
// ends the same way every run and leaves no browser, profile, staging file or partial output behind.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "document/artifact/inspect.hpp"
#include "testing/dump_dom.hpp"
#include "tests/e2e/capture_fixture.hpp"

namespace kestrane::e2e {
namespace {

// The serialised DOM between two markers of a page or an artifact.
std::string between(const std::string& dom, std::string_view from, std::string_view to) {
  const auto start = dom.find(from);
  const auto end = dom.find(to, start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) return "<missing>" + dom;
  return dom.substr(start, end - start);
}

using PageBehaviourE2eTest = CaptureE2eTest;

TEST_F(PageBehaviourE2eTest, TreesTheParserWouldReshapeAreRebuiltOffline) {
  // A script builds what markup cannot express: the parser re-reads each of these differently (adoption
  // agency and reconstruction of formatting elements, foster parenting, implied end tags), so the artifact
  // needs structural repair and its markers come back copied on the cloned formatting elements.
  server.serve("/reshaped.html", R"(<!doctype html><html><head><title>reshaped</title></head><body>
<div id="root"></div><p id="end"></p><script>
function el(name, attrs, ...kids) {
  const e = document.createElement(name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  for (const k of kids) e.append(k);
  return e;
}
const root = document.getElementById('root');
root.append(
  el('p', {}, el('b', {class: 'k'}, 'bold ', el('div', {}, 'block in bold'), ' tail')),
  el('b', {}, 'x', el('p', {}, 'y'), 'z'),
  el('a', {href: '#a'}, 'outer', el('a', {href: '#b'}, 'inner'), 'after'),
  el('table', {}, el('b', {}, 'fostered', el('tbody', {}, el('tr', {}, el('td', {}, 'cell'))))),
  el('table', {}, el('div', {}, 'div in table')),
  el('p', {}, 'para', el('p', {}, 'in para')),
  el('ul', {}, el('li', {}, 'item', el('li', {}, 'in item'))),
  el('select', {}, el('option', {selected: ''}, 'one', el('option', {}, 'in option'))));
</script></body></html>)");
  const fs::path destination = out / "reshaped.html";
  const CaptureRequest request = request_for(server.url("/reshaped.html"), "default", destination);
  Run run = capture(request);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string bytes = testing::read_file(destination);
  EXPECT_NE(bytes.find("id=\"kestrane-repair-data\""), std::string::npos);
  expect_offline_silence(bytes, request);

  auto live = testing::dump_dom_url(server.url("/reshaped.html"));
  ASSERT_TRUE(live) << live.error();
  auto offline = testing::dump_dom_url("file://" + destination.string());
  ASSERT_TRUE(offline) << offline.error();
  const std::string expected = between(*live, "<div id=\"root\">", "<p id=\"end\">");
  EXPECT_NE(expected.find("<b class=\"k\">bold <div>block in bold</div> tail</b>"), std::string::npos) << expected;
  EXPECT_EQ(between(*offline, "<div id=\"root\">", "<p id=\"end\">"), expected);
  EXPECT_EQ(offline->find("data-kestrane-node=\""), std::string::npos) << "the repair program removes its markers";
}

}  // namespace
}  // namespace kestrane::e2e
