// The collector's own HTML serialiser, bounded by the writer's limit, and the structural repair data
// written when the browser's parser would not rebuild the captured tree from that HTML.
const VOID_ELEMENTS = [
  "area", "base", "basefont", "bgsound", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
  "source", "track", "wbr",
];
const RAW_TEXT_ELEMENTS = ["script", "style", "xmp", "iframe", "noembed", "noframes"];

function escapeHtml(value, attributeMode) {
  if (stringIndexOf(value, "&") < 0 && stringIndexOf(value, "<") < 0 &&
      (!attributeMode || stringIndexOf(value, "\"") < 0)) {
    return value;
  }
  const parts = [];
  let start = 0;
  for (let i = 0; i < value.length; i++) {
    const unit = stringCharCodeAt(value, i);
    let replacement = null;
    if (unit === 0x26) replacement = "&amp;";
    else if (unit === 0x3c) replacement = "&lt;";
    else if (unit === 0x22 && attributeMode) replacement = "&quot;";
    if (replacement === null) continue;
    if (i > start) append(parts, stringSlice(value, start, i));
    append(parts, replacement);
    start = i + 1;
  }
  if (start < value.length) append(parts, stringSlice(value, start));
  return arrayJoin(parts, "");
}

function attributeQualifiedName(attribute) {
  return attrName(attribute);
}

function childrenContainer(element) {
  return isHtmlElement(element, "template") ? templateContent(element) : element;
}

// Serialises `root` (an element) into `writer`; false when a write did not fit. With `markerPieces`, each
// element's repair marker goes into a piece of its own whose index is kept there, so the text without the
// markers can be had without a second walk over the tree.
function writeHtml(writer, root, markerPieces) {
  const stack = [root];
  while (stack.length > 0) {
    const item = arrayPop(stack);
    if (typeof item === "string") {
      if (!writerWrite(writer, item)) return false;
      continue;
    }
    const type = nodeType(item);
    if (type === TEXT_NODE) {
      const data = characterData(item);
      // Text with nothing to escape is written as it is, so its parent need not be looked at.
      let written = data;
      if (stringIndexOf(data, "&") >= 0 || stringIndexOf(data, "<") >= 0) {
        const parent = nodeParent(item);
        const raw = parent !== null && isHtmlElement(parent) && arrayIncludes(RAW_TEXT_ELEMENTS, elementLocalName(parent));
        if (!raw) written = escapeHtml(data, false);
      }
      if (!writerWrite(writer, written)) return false;
    } else if (type === COMMENT_NODE) {
      if (!writerWrite(writer, "<!--" + characterData(item) + "-->")) return false;
    } else if (type === ELEMENT_NODE) {
      const name = elementLocalName(item);
      if (!writerWrite(writer, "<" + name)) return false;
      const attributes = elementAttributes(item);
      const count = namedNodeMapLength(attributes);
      let marked = false;
      for (let i = 0; i < count; i++) {
        const attribute = namedNodeMapItem(attributes, i);
        const qualifiedName = attributeQualifiedName(attribute);
        // Only the first attribute of that name is the marker, as removing it by name would take that one.
        if (markerPieces !== undefined && !marked && qualifiedName === REPAIR_MARKER) {
          marked = true;
          append(markerPieces, writer.pieces.length);
        }
        if (!writerWrite(writer, " " + qualifiedName + "=\"" + escapeHtml(attrValue(attribute), true) + "\"")) {
          return false;
        }
      }
      if (!writerWrite(writer, ">")) return false;
      if (elementNamespace(item) === XHTML_NS && arrayIncludes(VOID_ELEMENTS, name)) continue;
      append(stack, "</" + name + ">");
      pushChildrenReversed(stack, childrenContainer(item));
    } else {
      const value = nodeValue(item);
      if (value !== null && value !== undefined && !writerWrite(writer, value)) return false;
    }
  }
  return true;
}

function numberElements(root) {
  let next = 0;
  const stack = [root];
  while (stack.length > 0) {
    const node = arrayPop(stack);
    if (nodeType(node) !== ELEMENT_NODE) continue;
    elementSetAttribute(node, REPAIR_MARKER, text(next));
    next += 1;
    // The template's own children first, then its content's.
    if (isHtmlElement(node, "template")) pushElementChildrenReversed(stack, templateContent(node));
    pushElementChildrenReversed(stack, node);
  }
}

function pushElementChildrenReversed(stack, node) {
  let child = nodeLastChild(node);
  while (child !== null) {
    if (nodeType(child) === ELEMENT_NODE) append(stack, child);
    child = nodePreviousSibling(child);
  }
}

// The writer's text without the marker pieces: what writing the tree again with its markers removed gives.
function textWithoutMarkers(writer, markerPieces) {
  const pieces = writer.pieces;
  const kept = [];
  let bytes = writer.bytes;
  let next = 0;
  for (let i = 0; i < pieces.length; i++) {
    if (next < markerPieces.length && markerPieces[next] === i) {
      bytes -= pieces[i].length;  // the marker's text is ASCII
      next += 1;
      continue;
    }
    append(kept, pieces[i]);
  }
  return { kind: "ok", bytes: bytes, value: arrayJoin(kept, "") };
}

function namespaceOf(element) {
  const ns = elementNamespace(element);
  return ns === null || ns === undefined ? XHTML_NS : ns;
}

function textOf(node) {
  const value = characterData(node);
  return value === null || value === undefined ? "" : value;
}

function isHtmlTemplate(element) {
  return namespaceOf(element) === XHTML_NS && elementLocalName(element) === "template";
}

// The node after the run of adjacent text nodes that starts at `node` (`node` itself when it is no text).
function afterTextRun(node) {
  while (node !== null && nodeType(node) === TEXT_NODE) node = nodeNextSibling(node);
  return node;
}

function textRunOf(start, end) {
  let value = "";
  for (let node = start; node !== end; node = nodeNextSibling(node)) value += textOf(node);
  return value;
}

// Whether the parse of the written HTML holds the clone's tree. Each run of adjacent text nodes counts as
// its joined text, and a run that joins to nothing as no node: the parser always merges adjacent text and
// never makes an empty text node, and neither changes what the page shows.
function treesEqual(left, right) {
  const stack = [left, right];
  while (stack.length > 0) {
    const b = arrayPop(stack);
    const a = arrayPop(stack);
    const type = nodeType(a);
    if (type !== nodeType(b)) return false;
    if (type === COMMENT_NODE) {
      if (textOf(a) !== textOf(b)) return false;
      continue;
    }
    if (type !== ELEMENT_NODE) return false;
    if (elementGetAttribute(a, REPAIR_MARKER) !== elementGetAttribute(b, REPAIR_MARKER) ||
        namespaceOf(a) !== namespaceOf(b) || elementLocalName(a) !== elementLocalName(b)) return false;
    const containers = [a, b];
    if (isHtmlTemplate(a)) {
      if (elementGetAttribute(a, "shadowrootmode") !== elementGetAttribute(b, "shadowrootmode")) return false;
      append(containers, templateContent(a));
      append(containers, templateContent(b));
    }
    for (let c = 0; c < containers.length; c += 2) {
      // One walk over both child lists, text runs compared at once: they must end together.
      let x = nodeFirstChild(containers[c]);
      let y = nodeFirstChild(containers[c + 1]);
      for (;;) {
        const xEnd = afterTextRun(x);
        const yEnd = afterTextRun(y);
        if ((x !== xEnd || y !== yEnd) && textRunOf(x, xEnd) !== textRunOf(y, yEnd)) return false;
        x = xEnd;
        y = yEnd;
        if (x === null || y === null) break;
        append(stack, x);
        append(stack, y);
        x = nodeNextSibling(x);
        y = nodeNextSibling(y);
      }
      if (x !== null || y !== null) return false;
    }
  }
  return true;
}

// Repair data: {"documentElement": node}, written iteratively with script-safe escaping.
function writeRepairData(writer, root) {
  const stack = [root];
  if (!writerWrite(writer, "{\"documentElement\":")) return false;
  while (stack.length > 0) {
    const item = arrayPop(stack);
    if (typeof item === "string") {
      if (!writerWrite(writer, item)) return false;
      continue;
    }
    const type = nodeType(item);
    if (type === TEXT_NODE || type === COMMENT_NODE) {
      const kind = type === TEXT_NODE ? "text" : "comment";
      if (!writerWrite(writer, "{\"kind\":\"" + kind + "\",\"value\":" + jsonQuote(textOf(item), true) + "}")) {
        return false;
      }
      continue;
    }
    if (type !== ELEMENT_NODE) {
      throw new TypeErrorCtor("structural repair supports element, text, and comment nodes");
    }
    const marker = elementGetAttribute(item, REPAIR_MARKER);
    const template = isHtmlTemplate(item);
    if (!writerWrite(writer, "{\"kind\":\"element\",\"marker\":" + jsonQuote(marker === null ? "" : marker, true) +
        ",\"namespace\":" + jsonQuote(namespaceOf(item), true) + ",\"name\":" +
        jsonQuote(elementLocalName(item), true) + ",\"children\":[")) return false;
    let tail = "]}";
    if (template) {
      const mode = elementGetAttribute(item, "shadowrootmode");
      if (mode !== null) tail = "],\"shadowMode\":" + jsonQuote(mode, true) + "}";
    }
    append(stack, tail);
    if (template) pushNodesWithCommas(stack, templateContent(item));
    append(stack, "],\"templateContent\":[");
    pushNodesWithCommas(stack, item);
  }
  return writerWrite(writer, "}");
}

function pushNodesWithCommas(stack, parent) {
  let child = nodeLastChild(parent);
  while (child !== null) {
    append(stack, child);
    child = nodePreviousSibling(child);
    if (child !== null) append(stack, ",");
  }
}

function parseHtml(textValue) {
  if (DOMParserCtor === null) throw new TypeErrorCtor("DOMParser is unavailable");
  return domParserParse(new DOMParserCtor(), textValue, "text/html");
}

function serialiseDocumentWithRepair(liveDocument, clone, limit) {
  numberElements(clone);
  let writer = createWriter(limit);
  const markerPieces = [];
  if (!writeHtml(writer, clone, markerPieces)) return writerText(writer);
  let needsRepair;
  try {
    const parsed = parseHtml(writerText(writer).value);
    const parsedRoot = documentElementOf(parsed);
    needsRepair = parsedRoot === null || !treesEqual(clone, parsedRoot);
  } catch (error) {
    needsRepair = true;
  }
  if (needsRepair) {
    const data = createWriter(limit);
    if (!writeRepairData(data, clone)) return writerText(data);
    const head = firstHeadOf(clone);
    if (head === null) throw new TypeErrorCtor("structural repair requires an HTML head element");
    const script = documentCreateElement(liveDocument, "script");
    elementSetAttribute(script, "id", REPAIR_DATA_ID);
    elementSetAttribute(script, "type", REPAIR_DATA_TYPE);
    nodeSetTextContent(script, writerText(data).value);
    nodeAppendChild(head, script);
  } else {
    return textWithoutMarkers(writer, markerPieces);
  }
  writer = createWriter(limit);
  writeHtml(writer, clone);
  return writerText(writer);
}

function firstHeadOf(root) {
  let child = nodeFirstChild(root);
  while (child !== null) {
    if (isHtmlElement(child, "head")) return child;
    child = nodeNextSibling(child);
  }
  return null;
}

function doctypeText(document) {
  const doctype = documentDoctype(document);
  // A document without an HTML root is written as the body of an HTML document (an SVG file's own
  // document type would put that in quirks mode).
  if (doctype === null || !hasHtmlRoot(document)) return "<!doctype html>";
  const publicId = doctypePublicId(doctype);
  const systemId = doctypeSystemId(doctype);
  let result = "<!DOCTYPE " + doctypeName(doctype);
  if (publicId !== "") result += " PUBLIC \"" + publicId + "\"";
  if (systemId !== "") result += (publicId !== "" ? " " : " SYSTEM ") + "\"" + systemId + "\"";
  return result + ">";
}
