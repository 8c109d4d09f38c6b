// The structural repair program against a small stand-in for the DOM it rebuilds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const script = readFileSync(new URL("structural_repair.js", import.meta.url), "utf8");

class Node {
  constructor(nodeType, localName = null, attributes = {}, value = "") {
    Object.assign(this, { nodeType, localName, attributes: new Map(Object.entries(attributes)), value });
    this.childNodes = [];
    this.parent = null;
    this.shadowRoot = null;
    this.content = localName === "template" ? new Node(11) : null;
  }
  get id() { return this.attributes.get("id") || ""; }
  get textContent() { return this.childNodes.map((c) => (c.nodeType === 3 ? c.value : c.textContent)).join(""); }
  get firstElementChild() { return this.childNodes.find((c) => c.nodeType === 1) || null; }
  get nextElementSibling() {
    const siblings = this.parent ? this.parent.childNodes : [];
    return siblings.slice(siblings.indexOf(this) + 1).find((c) => c.nodeType === 1) || null;
  }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  removeAttribute(name) { this.attributes.delete(name); }
  replaceChildren(...nodes) {
    for (const c of this.childNodes) c.parent = null;
    for (const n of nodes) if (n.parent) n.parent.childNodes.splice(n.parent.childNodes.indexOf(n), 1);
    this.childNodes = nodes;
    for (const n of nodes) n.parent = this;
  }
}

// el("p", {attributes}, ...children); strings become text nodes.
function el(name, attributes, ...children) {
  const node = new Node(1, name, attributes);
  node.replaceChildren(...children.map((c) => (typeof c === "string" ? new Node(3, null, {}, c) : c)));
  return node;
}

// A compact picture of a tree: name[attributes](children), text as "…", comments as <!…>, template content
// and shadow roots as #content / #shadow.
function show(node) {
  if (node.nodeType === 3) return JSON.stringify(node.value);
  if (node.nodeType === 8) return "<!" + node.value + ">";
  const attributes = [...node.attributes].map(([k, v]) => k + "=" + v).join(" ");
  const inner = node.childNodes.map(show);
  if (node.content) inner.push("#content(" + node.content.childNodes.map(show).join(",") + ")");
  if (node.shadowRoot) inner.push("#shadow(" + node.shadowRoot.childNodes.map(show).join(",") + ")");
  return (node.localName || "#") + (attributes ? "[" + attributes + "]" : "") + "(" + inner.join(",") + ")";
}

function run(html, tree, readyState = "complete") {
  const doc = new Node(9);
  doc.replaceChildren(html);
  const listeners = [];
  Object.assign(doc, {
    readyState,
    getElementById(id) {
      const stack = [this];
      while (stack.length) {
        const node = stack.pop();
        if (node.nodeType === 1 && node.id === id) return node;
        stack.push(...node.childNodes);
      }
      return null;
    },
    createTextNode: (value) => new Node(3, null, {}, value),
    createComment: (value) => new Node(8, null, {}, value),
    replaceChild(fresh, old) { this.replaceChildren(...this.childNodes.map((c) => (c === old ? fresh : c))); },
    addEventListener: (type, listener, options) => listeners.push([type, listener, options]),
  });
  Object.defineProperty(doc, "documentElement", { get() { return this.firstElementChild; } });
  const head = doc.getElementById("kestrane-repair-data").parent;
  head.childNodes.find((c) => c.id === "kestrane-repair-data")
    .replaceChildren(new Node(3, null, {}, typeof tree === "string" ? tree : JSON.stringify(tree)));
  vm.runInNewContext(script, { document: doc });
  return { doc, listeners };
}

const M = "data-kestrane-node";
const text = (value) => ({ kind: "text", value });
const spec = (marker, name, children = [], extra = {}) => ({ kind: "element", marker: String(marker), name, children, ...extra });

test("never holds a sequence that would end or comment out its script element", () => {
  assert.doesNotMatch(script, /<\/script|<!--/i);
});

test("rebuilds the recorded structure from the marked elements and removes the marks", () => {
  // As a parser leaves "<table><p>x</p></table>": the paragraph fostered out before the table.
  const repairData = el("script", { id: "kestrane-repair-data" });
  const html = el("html", { [M]: "0" },
    el("head", { [M]: "1" }, repairData, el("script", { id: "kestrane-repair-script" })),
    el("body", { [M]: "2" }, el("p", { [M]: "4" }, "parsed"), el("table", { [M]: "3" }),
      el("textarea", { [M]: "5" }, "raw text")));
  const tree = { documentElement: spec(0, "html", [
    spec(1, "head"),
    spec(2, "body", [spec(3, "table", [spec(4, "p", [text("x"), { kind: "comment", value: "c" }])]),
      spec(5, "textarea", [text("ignored")]), spec(99, "div"), { kind: "bogus" }, null]),
  ]) };
  const { doc } = run(html, tree);
  assert.equal(show(doc.documentElement),
    "html(head(script[id=kestrane-repair-data](" + JSON.stringify(JSON.stringify(tree)) + "),script[id=kestrane-repair-script]())," +
    "body(table(p(\"x\",<!c>)),textarea(\"raw text\")))");
});

test("template content and declarative shadow roots are rebuilt in place", () => {
  const host = el("div", { [M]: "3" });
  host.shadowRoot = new Node(11);
  host.shadowRoot.replaceChildren(el("b", {}, "stale"));
  const html = el("html", { [M]: "0" }, el("head", { [M]: "1" }, el("script", { id: "kestrane-repair-data" })),
    el("body", { [M]: "2" }, host, el("template", { [M]: "4" }), el("span", { [M]: "5" }), el("i", { [M]: "6" })));
  const tree = { documentElement: spec(0, "html", [spec(1, "head"), spec(2, "body", [
    spec(3, "div", [spec(7, "template", [], { shadowMode: "open", templateContent: [spec(6, "i")] })]),
    spec(4, "template", [], { templateContent: [spec(5, "span")] }),
  ])]) };
  const { doc } = run(html, tree);
  assert.equal(show(doc.documentElement.childNodes[1]),
    "body(div(#shadow(i())),template(#content(span())))");
});

test("unreadable repair data changes nothing; data without a usable root only removes the marks", () => {
  const cases = [["{", true], ["null", true], ["7", true], ["\"x\"", true],
    [JSON.stringify({}), false], [JSON.stringify({ documentElement: spec(42, "html") }), false]];
  for (const [data, keepsMarks] of cases) {
    const body = el("body", { [M]: "2" }, el("p", { [M]: "3" }));
    const html = el("html", { [M]: "0" }, el("head", { [M]: "1" }, el("script", { id: "kestrane-repair-data" })), body);
    const { doc } = run(html, data);
    assert.equal(doc.documentElement, html, data);
    assert.equal(show(body), keepsMarks ? "body[data-kestrane-node=2](p[data-kestrane-node=3]())" : "body(p())", data);
  }
});

test("a document still loading is repaired on DOMContentLoaded", () => {
  const html = el("html", { [M]: "0" }, el("head", { [M]: "1" }, el("script", { id: "kestrane-repair-data" })));
  const { doc, listeners } = run(html, { documentElement: spec(0, "html", [spec(1, "head")]) }, "loading");
  assert.equal(doc.documentElement.getAttribute(M), "0");
  assert.deepEqual(listeners.map(([type, , options]) => [type, options.once]), [["DOMContentLoaded", true]]);
  listeners[0][1]();
  assert.equal(doc.documentElement.getAttribute(M), null);
});
