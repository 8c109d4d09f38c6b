// Pure functions of the in-page collector under node's test runner: the modules are loaded in program
// order (without the entry point) and their internals handed to the tests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { crc32 as zlibCrc32 } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const modules = (process.env.KESTRANE_COLLECTOR_MODULES ||
  "identity,builtins,dom,shadow,policy,writers,checksums,protocol,motion,serialise,scope,state,styles,budget,snapshot,dispatch,entry")
  .split(",").filter((name) => name !== "entry");
const exported = [
  "utf8Length", "createWriter", "writerWrite", "writerText", "writerEncode", "writeJson", "jsonQuote", "sha256Hex",
  "sha256HexAsync", "base64Of", "crc32", "createBudget", "reservePayloadAllocation", "settlePayloadAllocation", "commitDocument", "limitResponse",
  "maximumDocumentBytes", "pngDataUrlBound", "linkHref", "isStatefulSelector", "fontFamilies", "cssPropertyName",
  "escapeHtml", "prepareObservation", "readChunk", "describeObservation", "releaseObservation",
  "storeObservation", "acknowledgeChunk", "dispatch",
];
const source = modules.map((name) => readFileSync(join(here, name + ".js"), "utf8")).join("\n");
const collector = new Function(source + "\nreturn {" + exported.join(",") + "};")();
// The same program on a page without platform cryptography (an http: page).
const insecure = new Function("globalThis", source + "\nreturn {sha256HexAsync, base64Of};")({ btoa });

test("UTF-8 length counts per UTF-16 unit, lone surrogates as three bytes", () => {
  const cases = [
    ["", 0], ["abc", 3], ["é", 2], ["€", 3], ["😀", 4], ["\ud83d", 3], ["\ude00", 3], ["\ude00\ud83d", 6],
    ["a\ud83dz", 5], ["\u07ff\u0800", 5],
  ];
  for (const [value, bytes] of cases) {
    assert.equal(collector.utf8Length(value, 100), bytes, JSON.stringify(value));
    if (!/[\ud800-\udfff]/.test(value)) assert.equal(Buffer.byteLength(value), bytes);
  }
  // Measuring stops past the limit.
  assert.equal(collector.utf8Length("😀😀", 5), 6);
  assert.equal(collector.utf8Length("abc", 2), 3);
});

test("bounded writer keeps what fits, refuses the first piece that does not and encodes exactly", () => {
  const writer = collector.createWriter(8);
  assert.equal(collector.writerWrite(writer, "ab😀"), true);
  assert.equal(collector.writerWrite(writer, ""), true);
  assert.equal(writer.bytes, 6);
  assert.equal(collector.writerWrite(writer, "\ud83d"), false);  // 6 + 3 > 8: refused, not kept
  assert.equal(writer.bytes, 6);
  const exact = collector.createWriter(9);
  collector.writerWrite(exact, "ab😀");
  collector.writerWrite(exact, "\ud83d");
  const encoded = collector.writerEncode(exact);
  assert.equal(encoded.kind, "ok");
  assert.deepEqual(Buffer.from(encoded.value), Buffer.from([0x61, 0x62, 0xf0, 0x9f, 0x98, 0x80, 0xef, 0xbf, 0xbd]));
  const full = collector.createWriter(3);
  assert.equal(collector.writerWrite(full, "abcd"), false);
  assert.equal(collector.writerWrite(full, "a"), false);  // nothing after an overflow
  assert.deepEqual(collector.writerText(full), { kind: "limit", attempted: 4 });
});

test("JSON writer escapes like the host expects and writes undefined members as null", () => {
  const write = (value, scriptSafe = false, limit = 1000) => {
    const writer = collector.createWriter(limit);
    collector.writeJson(writer, value, scriptSafe);
    return collector.writerText(writer);
  };
  const controls = "\b\t\n\f\r\"\\\u0001\u001f/é\u2028";
  assert.equal(write(controls).value, "\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001f/é\u2028\"");
  assert.equal(write("</script>&\u2028\u2029", true).value, "\"\\u003c/script\\u003e\\u0026\\u2028\\u2029\"");
  assert.equal(write({ a: undefined, b: [1, NaN, Infinity, -0.5, true, null, () => 1], c: "x" }).value,
    "{\"a\":null,\"b\":[1,null,null,-0.5,true,null,null],\"c\":\"x\"}");
  // Round trip through JSON.parse for every code unit.
  let all = "";
  for (let unit = 0; unit < 0x10000; unit++) all += String.fromCharCode(unit);
  assert.equal(JSON.parse(write(all, true, 1e7).value), all);
  assert.equal(JSON.parse(write(all, false, 1e7).value), all);
  // Deep values need no recursion.
  let deep = [];
  for (let i = 0; i < 100000; i++) deep = [deep];
  assert.equal(write(deep, false, 1e7).bytes, 200002);
  assert.deepEqual(write({ key: "value" }, false, 10), { kind: "limit", attempted: 11 });
});

test("SHA-256, CRC-32 and base64 agree with node's crypto, zlib and Buffer", async () => {
  const sizes = [0, 1, 2, 3, 7, 8, 9, 55, 56, 63, 64, 65, 119, 120, 1000, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 1,
    65536 + 7];
  for (const size of sizes) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) & 255;
    const digest = createHash("sha256").update(bytes).digest("hex");
    assert.equal(collector.sha256Hex(bytes), digest, `size ${size}`);
    assert.equal(await collector.sha256HexAsync(bytes), digest, `size ${size}`);
    assert.equal(await insecure.sha256HexAsync(bytes), digest, `size ${size}`);
    assert.equal(collector.crc32(bytes, 0, size), zlibCrc32(bytes), `size ${size}`);
    // A range that starts off the eight-byte stride.
    if (size > 3) assert.equal(collector.crc32(bytes, 3, size), zlibCrc32(bytes.subarray(3)), `size ${size} from 3`);
    assert.equal(collector.base64Of(bytes), Buffer.from(bytes).toString("base64"), `size ${size}`);
    assert.equal(collector.base64Of(bytes.subarray(1)), Buffer.from(bytes.subarray(1)).toString("base64"));
  }
  assert.equal(collector.sha256Hex(new TextEncoder().encode("abc")),
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  assert.equal(collector.crc32(new TextEncoder().encode("123456789"), 0, 9), 0xcbf43926);
  assert.equal(collector.crc32(new Uint8Array(4), 2, 2), 0);
});

test("payload allocations and commits move bytes at the budget's edges", () => {
  const budget = collector.createBudget("c", 10, 1000, 1, 0);
  const reservation = { nodes: 0, sourcePayloadBytes: 100, allocatedPayloadBytes: 0, nestedFrames: 0, nestedNodes: 0,
    nestedPayloadBytes: 0 };
  budget.remainingPayloadBytes = 900;
  collector.reservePayloadAllocation(budget, reservation, 900);
  assert.equal(budget.remainingPayloadBytes, 0);
  assert.throws(() => collector.reservePayloadAllocation(budget, reservation, 1), (error) => {
    assert.deepEqual(collector.limitResponse(budget, error).payload.details, { attempted: 1001, limit: 1000 });
    return true;
  });
  collector.settlePayloadAllocation(budget, reservation, 900, 500);
  assert.equal(budget.remainingPayloadBytes, 400);
  assert.equal(reservation.allocatedPayloadBytes, 500);
  assert.equal(collector.maximumDocumentBytes(budget, reservation), 1000);
  for (const bad of [-1, 1.5, 2 ** 53, "1"]) {
    assert.throws(() => collector.reservePayloadAllocation(budget, reservation, bad), /non-negative safe integer/);
  }
  assert.throws(() => collector.settlePayloadAllocation(budget, reservation, 501, 0), /settlement is invalid/);
  // Commit: the real size replaces the estimate and the allocations.
  collector.commitDocument(budget, reservation, 1000);
  assert.equal(budget.remainingPayloadBytes, 0);
  assert.equal(reservation.allocatedPayloadBytes, 0);
  // Over by the difference between the real size and the estimate.
  assert.throws(() => collector.commitDocument(budget, reservation, 1001), (error) => {
    assert.deepEqual(collector.limitResponse(budget, error).payload.details, { attempted: 1901, limit: 1000 });
    return true;
  });
  // A look-alike error thrown by page code is not a limit error.
  const forged = new Error("collector payload exceeds the configured observation limit");
  forged.name = "KestraneSnapshotLimitError";
  assert.equal(collector.limitResponse(budget, forged), null);
  // Safe integers up to 2^53-1 are accepted.
  const huge = collector.createBudget("c", 2 ** 53 - 1, 2 ** 53 - 1, 1, 0);
  const r = { nodes: 0, sourcePayloadBytes: 0, allocatedPayloadBytes: 0, nestedFrames: 0, nestedNodes: 0,
    nestedPayloadBytes: 0 };
  collector.reservePayloadAllocation(huge, r, 2 ** 53 - 1);
  collector.settlePayloadAllocation(huge, r, 2 ** 53 - 1, 0);
  assert.equal(huge.remainingPayloadBytes, 2 ** 53 - 1);
});

test("PNG data URL bound", () => {
  assert.equal(collector.pngDataUrlBound(0, 0), 22 + Math.ceil((13 + 12 + 4096) / 3) * 4);
  const source = (4 * 100 + 1) * 50;
  const deflate = source + Math.ceil(source / 4096) + Math.ceil(source / 16384) + 1 + 13;
  const png = deflate + Math.ceil(deflate / 65535) * 12 + 4096;
  assert.equal(collector.pngDataUrlBound(100, 50), 22 + Math.ceil(png / 3) * 4);
  assert.equal(collector.pngDataUrlBound(-1, 1), null);
  assert.equal(collector.pngDataUrlBound(2 ** 52, 2), null);
  assert.equal(collector.pngDataUrlBound(1.5, 1), null);
});

test("links are written as the URL they resolved to, credentials only from their own text", () => {
  // [href, base, written (null: the text stays)]; the browser's resolution is its href text, or the
  // attribute itself when it does not resolve.
  const secret = "http://user:pass@h/docs/guide/";
  const cases = [
    ["next.html", "http://h/docs/guide/", "http://h/docs/guide/next.html"],
    ["../other/", "http://h/docs/guide/", "http://h/docs/other/"],
    ["", "http://h/docs/p.html?q#f", "http://h/docs/p.html?q"],
    ["?page=2#list", "http://h/docs/p.html", "http://h/docs/p.html?page=2#list"],
    ["https://other.example/a", "http://h/", "https://other.example/a"],
    ["next.html", "file:///tmp/book/", "file:///tmp/book/next.html"],
    ["#top", "http://h/docs/", null],
    [" \n#top", "http://h/docs/", null],
    ["mailto:jörg@example.com", "http://h/", null],
    ["javascript:void(0)", "http://h/", null],
    ["http://[bad", "http://h/", null],
    ["next.html", "about:blank", null],
    ["next.html", secret, "http://h/docs/guide/next.html"],
    ["http:rel.html", secret, "http://h/docs/guide/rel.html"],
    ["//other:word@h/x", secret, "http://other:word@h/x"],
    ["http://user:pass@h/y", secret, "http://user:pass@h/y"],
    ["http://user@h/z", secret, "http://user@h/z"],
    ["next.html", "http://user@h/", "http://h/next.html"],
    // A query taken from the base keeps the link's text when the host would redact a value of it.
    ["", "http://h/p.html?token=s3cr3t&q=1", null],
    [" ", "http://h/p.html?TOKEN=s3cr3t", null],
    ["http:", "http://h/p.html?Api-Key=s3cr3t", null],
    ["", "http://h/p.html?client_secret=s3cr3t", null],
    ["", "http://user:pass@h/p.html?token=s3cr3t", null],
    ["", "http://h/p.html?monkey=1&keyword=2&q=%20", "http://h/p.html?monkey=1&keyword=2&q=%20"],
    ["?token=mine&q=2", "http://h/p.html?token=s3cr3t", "http://h/p.html?token=mine&q=2"],
    ["next.html", "http://h/p.html?token=s3cr3t", "http://h/next.html"],
    ["", "http://h/p.html?q=1#access_token=s3cr3t", "http://h/p.html?q=1"],
  ];
  // Names as the host hands them over (lower case), and the endings sensitive whatever the names.
  const redaction = { names: ["key", "token"], endings: ["secret"] };
  for (const [href, base, written] of cases) {
    let resolved = href;
    try { resolved = new URL(href, base).href; } catch (error) { /* stays the attribute */ }
    assert.equal(collector.linkHref(href, resolved, base, redaction), written, JSON.stringify([href, base]));
  }
  assert.equal(collector.linkHref(null, "", "http://h/", redaction), null);
  // A form without an action resolves to its document's URL, fragment included; a fragment of name=value
  // pairs is redacted like a query, any other fragment is not.
  const forms = [
    ["http://h/p.html?q=1#access_token=s3cr3t", null],
    ["http://h/p.html?q=1#a=1&Token=s3cr3t", null],
    ["http://h/p.html?q=1#section", "http://h/p.html?q=1#section"],
    ["http://h/p.html?q=1#token", "http://h/p.html?q=1#token"],
    ["http://h/p.html?q=1#a=1&token", "http://h/p.html?q=1#a=1&token"],
    ["http://h/p.html?sig=1", "http://h/p.html?sig=1"],
    ["http://h/p.html?key=s3cr3t", null],
  ];
  for (const [document, written] of forms) {
    assert.equal(collector.linkHref("", document, document, redaction), written, document);
  }
});

test("selector and font helpers", () => {
  for (const [selector, stateful] of [["a:hover", true], ["A:HOVER > b", true], ["p::before", true],
    [".x:hovered", false], [".unused", false], ["input:checked", true], [":has(.a)", true], ["a:link", true],
    ["a:linked", false], ["li:nth-child(2)", false]]) {
    assert.equal(collector.isStatefulSelector(selector), stateful, selector);
  }
  assert.deepEqual([...collector.fontFamilies("\"My Font\", 'Other', plain , serif", new Set())],
    ["my font", "other", "plain", "serif"]);
  assert.equal(collector.cssPropertyName("backgroundColor"), "background-color");
  assert.equal(collector.cssPropertyName("webkitTransform"), "-webkit-transform");
  assert.equal(collector.cssPropertyName("--angle"), "--angle");
  assert.equal(collector.escapeHtml("a > b & \"c\" <d>\u00a0", true), "a > b &amp; &quot;c&quot; &lt;d>\u00a0");
  assert.equal(collector.escapeHtml("\"q\"", false), "\"q\"");
});

test("stored observations are read in chunks and released", async () => {
  const bytes = new TextEncoder().encode("x".repeat(10));
  await collector.storeObservation("c", "f", bytes, 4);
  assert.deepEqual(collector.describeObservation("c", "f"), {
    captureId: "c", frameId: "f", chunks: 3, encodedBytes: 10,
    payloadSha256: createHash("sha256").update(bytes).digest("hex"),
  });
  const last = collector.readChunk("c", "f", 2);
  assert.deepEqual(last, { captureId: "c", frameId: "f", sequence: 2, total: 3, payloadLength: 2,
    payloadCrc32: zlibCrc32(bytes.subarray(8)), payload: "eHg=" });
  for (const sequence of [3, -1, 1.5, "1", undefined]) {
    assert.throws(() => collector.readChunk("c", "f", sequence), /observation chunk is unavailable/);
  }
  assert.equal(collector.acknowledgeChunk("c", "f", 0), true);
  assert.deepEqual(collector.releaseObservation("c", "f"), { captureId: "c", frameId: "f" });
  assert.deepEqual(collector.releaseObservation("c", "f"), { captureId: "c", frameId: "f" });
  assert.throws(() => collector.readChunk("c", "f", 0), /observation chunk is unavailable/);
  assert.throws(() => collector.describeObservation("c", "f"), /observation is not prepared/);
  await collector.storeObservation("c", "empty", new Uint8Array(0), 4);
  assert.deepEqual(collector.readChunk("c", "empty", 0).payloadCrc32, 0);
  assert.equal(collector.readChunk("c", "empty", 0).payload, "");
  assert.equal(collector.describeObservation("c", "empty").chunks, 1);
});

test("prepare validates its limits before touching the document", () => {
  const options = { captureId: "c", frameId: "f", frameDepth: 0, maximumChunkBytes: 1, maximumFrameDepth: 0,
    maximumFrames: 1, maximumNodes: 1, maximumPayloadBytes: 1, sensitiveQueryNames: ["token"],
    sensitiveQueryNameEndings: [] };
  assert.throws(() => collector.prepareObservation({ ...options, maximumChunkBytes: 0 }),
    /maximumChunkBytes must be a positive safe integer/);
  for (const [key, value] of [["sensitiveQueryNames", undefined], ["sensitiveQueryNameEndings", "secret"],
    ["sensitiveQueryNames", ["token", 7]]]) {
    assert.throws(() => collector.prepareObservation({ ...options, [key]: value }),
      new RegExp(key + " must be a list of texts"));
  }
  assert.deepEqual(collector.prepareObservation({ ...options, maximumPayloadBytes: 0 }).payload,
    { captureId: "c", code: "kestrane.collector.payload_limit",
      message: "collector payload exceeds the configured observation limit", details: { limit: 0 } });
  assert.deepEqual(collector.prepareObservation({ ...options, maximumNodes: -1 }).payload.details,
    { attempted: 0, limit: -1 });
  assert.equal(collector.prepareObservation({ ...options, maximumFrames: 2 ** 53 }).payload.code, "kestrane.frame.limit");
  assert.deepEqual(collector.prepareObservation({ ...options, frameDepth: 1.5 }).payload.details,
    { attempted: 1.5, limit: 0 });
  assert.throws(() => collector.dispatch("nothing", []), /collector method is unavailable/);
  const handshake = collector.dispatch("handshake", ["c", "h", ["made-up"], 7]);
  assert.deepEqual(handshake.requestedCapabilities, ["made-up"]);
  assert.match(handshake.collectorBuildSha256, /^(@KESTRANE_EMBED_SHA256@|[0-9a-f]{64})$/);
  assert.equal(handshake.availableCapabilities.length, 14);
});

// A small stand-in for the DOM the serialiser reads: elements, text, comments and template contents.
const XHTML = "http://www.w3.org/1999/xhtml";
const MARK = "data-kestrane-node";
class FakeNode {
  constructor(nodeType, fields) {
    Object.assign(this, { nodeType, parentNode: null, list: [] }, fields);
  }
  get firstChild() { return this.list[0] ?? null; }
  get lastChild() { return this.list.at(-1) ?? null; }
  sibling(step) {
    const siblings = this.parentNode === null ? [] : this.parentNode.list;
    return siblings[siblings.indexOf(this) + step] ?? null;
  }
  get nextSibling() { return this.sibling(1); }
  get previousSibling() { return this.sibling(-1); }
  get nodeValue() { return this.nodeType === 1 ? null : this.data; }
  get attributes() { return { length: this.attrs.length, item: (i) => this.attrs[i] }; }
  getAttribute(name) { return this.attrs.find((a) => a.name === name)?.value ?? null; }
  setAttribute(name, value) {
    const found = this.attrs.find((a) => a.name === name);
    if (found) found.value = value;
    else this.attrs.push({ name, value });
  }
  removeAttribute(name) { this.attrs = this.attrs.filter((a) => a.name !== name); }
  set textContent(value) {
    this.list = [];
    this.appendChild(new FakeNode(3, { data: value }));
  }
  appendChild(node) {
    node.parentNode = this;
    this.list.push(node);
    return node;
  }
}

// h(name, marker, ...children): an HTML element, its repair marker (null for none) and its children;
// strings are text nodes.
function h(name, marker, ...children) {
  const element = new FakeNode(1, { localName: name, namespaceURI: XHTML, attrs: [] });
  if (marker !== null) element.attrs.push({ name: MARK, value: String(marker) });
  if (name === "template") element.content = new FakeNode(11);
  for (const child of children) {
    element.appendChild(typeof child === "string" ? new FakeNode(3, { data: child }) : child);
  }
  return element;
}
const comment = (data) => new FakeNode(8, { data });
const template = (marker, ...content) => {
  const element = h("template", marker);
  for (const child of content) {
    element.content.appendChild(typeof child === "string" ? new FakeNode(3, { data: child }) : child);
  }
  return element;
};
// A page: head and body hold the given children, the three elements numbered 0, 1 and 2.
const page = (head, body) => h("html", 0, h("head", 1, ...head), h("body", 2, ...body));

// The parser the collector checks its HTML with, answering with the tree a browser would build.
let parsedTree = null;
const parsedTexts = [];
class FakeParser {
  parseFromString(html) {
    parsedTexts.push(html);
    return { documentElement: parsedTree() };
  }
}
const withParser = new Function("globalThis", source + "\nreturn {treesEqual, serialiseDocumentWithRepair};")({
  DOMParser: FakeParser,
});

test("repair is needed for what the parse changes, not for how text is split into nodes", () => {
  // [name, the captured tree, the tree the parser builds from its HTML, repair needed]
  const cases = [
    ["an empty text node", () => page([], [h("p", 3, "before", "")]), () => page([], [h("p", 3, "before")]), false],
    ["only an empty text node", () => page([], [h("p", 3, "")]), () => page([], [h("p", 3)]), false],
    ["an empty text node between elements", () => page([], [h("p", 3), "", h("p", 4)]),
      () => page([], [h("p", 3), h("p", 4)]), false],
    ["adjacent text nodes", () => page([], [h("p", 3, "a", "b")]), () => page([], [h("p", 3, "ab")]), false],
    ["runs of text around an element", () => page([], [h("p", 3, "", "a", "", "b", h("b", 4, "c", "d"), "e", "")]),
      () => page([], [h("p", 3, "ab", h("b", 4, "cd"), "e")]), false],
    ["split style text", () => page([h("style", 3, "p{", "color:red}")], []),
      () => page([h("style", 3, "p{color:red}")], []), false],
    ["split text in template content", () => page([], [template(3, "x", "", "y")]),
      () => page([], [template(3, "xy")]), false],
    ["text on both sides of a comment", () => page([], [h("p", 3, "a", comment("c"), "b")]),
      () => page([], [h("p", 3, "a", comment("c"), "b")]), false],
    // Differences the page shows: they keep their repair.
    ["a div inside a paragraph", () => page([], [h("p", 3, h("div", 4, "x"))]),
      () => page([], [h("p", 3), h("div", 4, "x"), h("p", null)]), true],
    ["a table cell inside a div", () => page([], [h("div", 3, h("td", 4, "cell"))]),
      () => page([], [h("div", 3, "cell")]), true],
    ["an element in the head", () => page([h("div", 3, "x")], []), () => page([], [h("div", 3, "x")]), true],
    ["text moved out of its element", () => page([], [h("p", 3, "a", "b")]), () => page([], [h("p", 3, "a"), "b"]),
      true],
    ["text the parse drops", () => page([], [h("p", 3, "x")]), () => page([], [h("p", 3)]), true],
    ["a leading newline the parse drops", () => page([], [h("pre", 3, "", "\nx")]), () => page([], [h("pre", 3, "x")]),
      true],
    ["a comment between text runs", () => page([], [h("p", 3, "a", comment("c"), "b")]),
      () => page([], [h("p", 3, "ab", comment("c"))]), true],
    ["text turned into a comment", () => page([], [h("p", 3, "a")]), () => page([], [h("p", 3, comment("a"))]), true],
    ["an element renamed", () => page([], [h("p", 3)]), () => page([], [h("div", 3)]), true],
    ["a marker copied elsewhere", () => page([], [h("b", 3, "x", h("p", 4))]),
      () => page([], [h("b", 3, "x"), h("p", 4, h("b", 3))]), true],
    ["split text in a different template content", () => page([], [template(3, "x", "y")]),
      () => page([], [template(3, "x")]), true],
  ];
  for (const [name, captured, parsed, repair] of cases) {
    assert.equal(withParser.treesEqual(captured(), parsed()), !repair, name);
    assert.equal(withParser.treesEqual(parsed(), captured()), !repair, name + ", the other way");
  }
});

test("a capture that parses back as written carries no repair; one that needs repair keeps every text node", () => {
  const live = { createElementNS: (namespace, name) => h(name, null) };
  parsedTexts.length = 0;
  parsedTree = () => page([], [h("p", 3, "ab"), h("p", 4)]);
  assert.deepEqual(withParser.serialiseDocumentWithRepair(live, page([], [h("p", null, "a", "b"), h("p", null, "")]), 1000),
    { kind: "ok", bytes: 55, value: "<html><head></head><body><p>ab</p><p></p></body></html>" });
  assert.deepEqual(parsedTexts, ["<html data-kestrane-node=\"0\"><head data-kestrane-node=\"1\"></head>" +
    "<body data-kestrane-node=\"2\"><p data-kestrane-node=\"3\">ab</p><p data-kestrane-node=\"4\"></p></body></html>"]);

  parsedTree = () => page([], [h("p", 3, "ab"), h("div", 4), h("p", null)]);
  const repaired = withParser.serialiseDocumentWithRepair(live, page([], [h("p", null, "a", "b", h("div", null, ""))]),
    10000);
  assert.equal(repaired.kind, "ok");
  const data = /<script id="kestrane-repair-data" type="application\/vnd.kestrane.repair\+json">(.*)<\/script><\/head>/
    .exec(repaired.value);
  assert.ok(data, repaired.value);
  const element = (marker, name, children) => ({ kind: "element", marker, namespace: XHTML, name, children,
    templateContent: [] });
  const text = (value) => ({ kind: "text", value });
  assert.deepEqual(JSON.parse(data[1]), { documentElement: element("0", "html", [element("1", "head", []),
    element("2", "body", [element("3", "p", [text("a"), text("b"), element("4", "div", [text("")])])])]) });
  assert.match(repaired.value, /<p data-kestrane-node="3">ab<div data-kestrane-node="4"><\/div><\/p>/);
});
