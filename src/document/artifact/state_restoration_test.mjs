// The state-restoration program against a small stand-in for the DOM it reads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const script = readFileSync(new URL("state_restoration.js", import.meta.url), "utf8");

function element(localName, attributes = {}, extra = {}) {
  return {
    localName, id: attributes.id || "", scrollLeft: "untouched", scrollTop: "untouched", shadowRoot: null,
    hasAttribute: (name) => name in attributes,
    getAttribute: (name) => (name in attributes ? attributes[name] : null),
    ...extra,
  };
}

function root(elements) { return { querySelectorAll: (selector) => (assert.equal(selector, "*"), elements) }; }

function documentOf(elements, { manifest = null, readyState = "complete", x, y } = {}) {
  const scrolls = [];
  const listeners = [];
  const documentElement = element("html", { "data-kestrane-scroll-x": x, "data-kestrane-scroll-y": y });
  const doc = {
    ...root(elements), readyState, documentElement, scrolls, listeners,
    defaultView: { scrollTo: (left, top) => scrolls.push([left, top]) },
    getElementById: (id) => (id === "kestrane-manifest" && manifest !== null ? { textContent: manifest } : null),
    addEventListener: (type, listener, options) => listeners.push([type, listener, options]),
  };
  return doc;
}

function run(doc) {
  const frames = [];
  const history = { scrollRestoration: "auto" };
  const window = { history, addEventListener: (type, listener, options) => doc.listeners.push([type, listener, options]) };
  vm.runInNewContext(script, { document: doc, window, requestAnimationFrame: (callback) => frames.push(callback) });
  return { frames, history };
}

test("never holds a sequence that would end or comment out its script element", () => {
  assert.doesNotMatch(script, /<\/script|<!--/i);
});

test("restores the top view, marked elements, open shadow roots and reachable frames, then once more a frame later", () => {
  const inShadow = element("div", { "data-kestrane-scroll-top": "7" });
  const host = element("section", {}, { shadowRoot: root([inShadow]) });
  const marked = element("div", { "data-kestrane-scroll-left": "12.5", "data-kestrane-scroll-top": "-3" });
  const unmarked = element("div");
  const child = documentOf([], { x: "40", y: "50" });
  const frame = element("iframe", {}, { contentDocument: child });
  const crossOrigin = element("frame");
  Object.defineProperty(crossOrigin, "contentDocument", { get() { throw new Error("cross-origin"); } });
  const top = documentOf([host, marked, unmarked, frame, crossOrigin],
    { manifest: JSON.stringify({ viewState: { scrollX: 100, scrollY: "200" } }) });
  const { frames, history } = run(top);
  assert.equal(history.scrollRestoration, "manual");
  assert.deepEqual([marked.scrollLeft, marked.scrollTop], [12.5, -3]);
  assert.deepEqual([inShadow.scrollLeft, inShadow.scrollTop], [0, 7]);  // a missing side restores to 0
  assert.deepEqual([unmarked.scrollLeft, unmarked.scrollTop], ["untouched", "untouched"]);
  assert.deepEqual(child.scrolls, [[40, 50]]);
  assert.deepEqual(top.scrolls, [[100, 200]]);
  assert.equal(frames.length, 1);
  marked.scrollLeft = 0;
  frames[0]();
  assert.equal(marked.scrollLeft, 12.5);
  assert.deepEqual(top.scrolls, [[100, 200], [100, 200]]);
});

test("hostile coordinates and manifests restore to 0", () => {
  const values = ["1e9", "-1e9", "1000000001", "-1e10", "NaN", "Infinity", "x", "", "0x10"];
  const expected = [1e9, -1e9, 0, 0, 0, 0, 0, 0, 16];
  const elements = values.map((value) => element("div", { "data-kestrane-scroll-left": value, "data-kestrane-scroll-top": value }));
  const manifests = [null, "not json", "null", "[]", JSON.stringify({ viewState: "x" }), JSON.stringify({ viewState: { scrollX: 1e300 } })];
  for (const manifest of manifests) {
    const doc = documentOf(elements, { manifest });
    run(doc);
    assert.deepEqual(doc.scrolls, [[0, 0]], String(manifest));
    assert.deepEqual(elements.map((e) => e.scrollLeft), expected);
  }
});

test("a pass stops at its element budget; the artifact's own elements do not count", () => {
  const filler = element("div");
  const owned = element("script", { id: "kestrane-state-script" });
  const late = element("div", { "data-kestrane-scroll-left": "5", "data-kestrane-scroll-top": "5" });
  const within = documentOf([...new Array(999999).fill(filler), owned, owned, late]);
  run(within);
  assert.equal(late.scrollLeft, 5);
  late.scrollLeft = "untouched";
  const beyond = documentOf([...new Array(1000000).fill(filler), late]);
  run(beyond);
  assert.equal(late.scrollLeft, "untouched");
  assert.deepEqual(beyond.scrolls, []);  // the pass ended before the view
});

test("a document still loading restores on DOMContentLoaded and again on load", () => {
  const doc = documentOf([], { readyState: "loading", manifest: JSON.stringify({ viewState: { scrollX: 1, scrollY: 2 } }) });
  run(doc);
  assert.deepEqual(doc.scrolls, []);
  assert.deepEqual(doc.listeners.map(([type, , options]) => [type, options.once]), [["DOMContentLoaded", true], ["load", true]]);
  for (const [, listener] of doc.listeners) listener();
  assert.deepEqual(doc.scrolls, [[1, 2], [1, 2]]);
});
