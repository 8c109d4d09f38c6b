// Style sheets rewritten from their live rule lists (rules inserted by script, adopted sheets), with
// unused rules and font faces dropped when asked. Copied text is charged to the snapshot budget.
const STYLE_RULE = 1;
const FONT_FACE_RULE = 5;
const STATEFUL_PSEUDO_CLASSES = [
  "active", "any-link", "autofill", "checked", "defined", "disabled", "enabled", "focus", "focus-visible",
  "focus-within", "fullscreen", "future", "has", "host", "hover", "indeterminate", "link", "modal", "open", "past",
  "paused", "picture-in-picture", "placeholder-shown", "playing", "read-only", "read-write", "required", "target",
  "user-invalid", "user-valid", "valid", "visited",
];

function isWordUnit(unit) {
  return (unit >= 0x30 && unit <= 0x39) || (unit >= 0x41 && unit <= 0x5a) || (unit >= 0x61 && unit <= 0x7a) ||
    unit === 0x5f;
}

function isStatefulSelector(selector) {
  const lower = stringToLowerCase(selector);
  if (stringIndexOf(lower, "::") >= 0) return true;
  let at = stringIndexOf(lower, ":");
  while (at >= 0) {
    for (let i = 0; i < STATEFUL_PSEUDO_CLASSES.length; i++) {
      const name = STATEFUL_PSEUDO_CLASSES[i];
      if (stringStartsWith(lower, name, at + 1)) {
        const end = at + 1 + name.length;
        if (end >= lower.length || !isWordUnit(stringCharCodeAt(lower, end))) return true;
      }
    }
    at = stringIndexOf(lower, ":", at + 1);
  }
  return false;
}

// Families of a computed or declared font-family list, lower-cased, without quotes.
function fontFamilies(value, into) {
  let i = 0;
  const length = value.length;
  while (i < length) {
    const unit = stringCharCodeAt(value, i);
    let part;
    if (unit === 0x22 || unit === 0x27) {
      let end = stringIndexOf(value, unit === 0x22 ? "\"" : "'", i + 1);
      if (end < 0) end = length - 1;
      part = stringSlice(value, i, end + 1);
      i = end + 1;
    } else if (unit === 0x2c) {
      i += 1;
      continue;
    } else {
      let end = i;
      while (end < length) {
        const u = stringCharCodeAt(value, end);
        if (u === 0x2c || u === 0x22 || u === 0x27) break;
        end += 1;
      }
      part = stringSlice(value, i, end);
      i = end;
    }
    part = stringTrim(part);
    if (part.length >= 2) {
      const first = stringCharCodeAt(part, 0);
      if ((first === 0x22 || first === 0x27) && stringCharCodeAt(part, part.length - 1) === first) {
        part = stringSlice(part, 1, part.length - 1);
      }
    }
    part = stringToLocaleLowerCase(part);
    if (part.length > 0) setAdd(into, part);
  }
  return into;
}

function usedFonts(root, context) {
  const cached = mapGet(context.usedFontsByRoot, root);
  if (cached !== undefined) return cached;
  const used = new SetCtor();
  const elements = nodeListToArray(querySelectorAllOf(root, "*"));
  for (let i = 0; i < elements.length; i++) {
    const element = elements[i];
    const style = computedStyle(element);
    if (style === null) continue;
    fontFamilies(styleGetPropertyValue(style, "font-family"), used);
    const pseudos = ["::before", "::after"];
    for (let p = 0; p < pseudos.length; p++) {
      const pseudoStyle = computedStyle(element, pseudos[p]);
      if (pseudoStyle !== null && styleGetPropertyValue(pseudoStyle, "content") !== "none") {
        fontFamilies(styleGetPropertyValue(pseudoStyle, "font-family"), used);
      }
    }
  }
  mapSet(context.usedFontsByRoot, root, used);
  return used;
}

function keepRule(rule, root, context, used, inherited) {
  const type = ruleType(rule);
  if (type === STYLE_RULE && context.options.removeUnusedCss) {
    const selector = styleRuleSelectorText(rule);
    if (!isStatefulSelector(selector)) {
      try {
        if (querySelectorOf(root, selector) === null) return false;
      } catch (error) {
        return true;
      }
    }
  }
  if (type === FONT_FACE_RULE) {
    if (inherited !== null && setSize(inherited) > 0 && setHas(inherited, ruleCssText(rule))) return false;
    if (used !== null) {
      const families = fontFamilies(styleGetPropertyValue(fontFaceRuleStyle(rule), "font-family"), new SetCtor());
      let any = false;
      setForEach(families, function (family) { if (setHas(used, family)) any = true; });
      if (!any) return false;
    }
  }
  return true;
}

// Kept rule texts joined by line feeds within `limit`: {kind: "ok", bytes, value}, {kind: "limit",
// attempted} or null when the sheet cannot be read.
function copyRules(sheet, root, context, limit) {
  const used = context.options.removeUnusedFonts ? usedFonts(root, context) : null;
  let inherited = null;
  if (nodeType(root) === DOCUMENT_FRAGMENT_NODE && sheetOwnerNode(sheet) === null) inherited = context.documentFontFaces;
  const writer = createWriter(limit);
  let first = true;
  try {
    const rules = sheetCssRules(sheet);
    const count = ruleListLength(rules);
    for (let i = 0; i < count; i++) {
      if (writer.bytes >= limit) return { kind: "limit", attempted: limit + 1 };
      const rule = ruleListItem(rules, i);
      if (refusedImport(rule)) {
        warnPolicyRefused(context);
        continue;
      }
      if (!keepRule(rule, root, context, used, inherited)) continue;
      if (!first && !writerWrite(writer, "\n")) return { kind: "limit", attempted: limit + 1 };
      const ruleText = ruleCssText(rule);
      if (ruleText.length > 0 && !writerWrite(writer, ruleText)) return { kind: "limit", attempted: limit + 1 };
      first = false;
    }
  } catch (error) {
    if (limitResponse(context.budget, error) !== null) throw error;
    warn(context, "kestrane.cssom.unreadable", "A stylesheet could not be read through the CSS Object Model.");
    return null;
  }
  return writerText(writer);
}

function materialiseRules(sheet, root, context, inPlace) {
  const budget = context.budget;
  const unclaimed = maximumPayloadAllocation(budget);
  const limit = inPlace ? maximumDocumentBytes(budget, context.reservation) : unclaimed;
  reservePayloadAllocation(budget, context.reservation, unclaimed);
  let copied;
  try {
    copied = copyRules(sheet, root, context, limit);
  } catch (error) {
    settlePayloadAllocation(budget, context.reservation, unclaimed, 0);
    throw error;
  }
  if (copied === null || copied.kind !== "ok") {
    settlePayloadAllocation(budget, context.reservation, unclaimed, 0);
    if (copied === null) return null;
    if (inPlace) rejectPayload(budget, copied.attempted);
    rejectPayloadAllocation(budget, context.reservation, copied.attempted);
  }
  settlePayloadAllocation(budget, context.reservation, unclaimed, inPlace ? 0 : copied.bytes);
  return copied.value;
}

function markSheetState(element, sheet) {
  const media = sheetDisabled(sheet) ? "not all" : mediaListText(sheetMedia(sheet));
  if (media === "") elementRemoveAttribute(element, "media");
  else elementSetAttribute(element, "media", media);
  const href = sheetHref(sheet);
  if (href !== null && href !== undefined && href !== "") elementSetAttribute(element, CSS_BASE_ATTRIBUTE, href);
}

function sheetsOf(root) {
  const sheets = [];
  if (nodeType(root) === DOCUMENT_NODE) {
    const list = documentStyleSheets(root);
    const count = styleSheetListLength(list);
    for (let i = 0; i < count; i++) append(sheets, styleSheetListItem(list, i));
    return sheets;
  }
  const owners = nodeListToArray(fragmentQuerySelectorAll(root, "style, link[rel~=\"stylesheet\"]"));
  for (let i = 0; i < owners.length; i++) {
    const owner = owners[i];
    const ns = elementNamespace(owner);
    const name = elementLocalName(owner);
    let sheet = null;
    if (ns === XHTML_NS && name === "style") sheet = styleElementSheet(owner);
    else if (ns === SVG_NS && name === "style") sheet = svgStyleElementSheet(owner);
    else if (ns === XHTML_NS && name === "link") sheet = linkElementSheet(owner);
    if (sheet !== null && sheet !== undefined) append(sheets, sheet);
  }
  return sheets;
}

// A linked sheet without a single rule: the browser gives a failed load (404, 503, a refused request)
// an empty sheet, indistinguishable here from an empty file.
function emptyLinkedSheet(sheet) {
  try {
    return ruleListLength(sheetCssRules(sheet)) === 0;
  } catch (error) {
    return false;
  }
}

function applyCssom(root, context) {
  const sheets = sheetsOf(root);
  for (let i = 0; i < sheets.length; i++) {
    const sheet = sheets[i];
    const owner = sheetOwnerNode(sheet);
    if (!isElement(owner)) continue;
    const ownerClone = mapGet(context.clones, owner);
    if (!isElement(ownerClone)) continue;
    // An SVG style keeps its place too: as an HTML style inside svg markup the parser would read it back
    // as an SVG one, and the artifact would need structural repair for that alone.
    const inPlace = isHtmlElement(ownerClone, "style") ||
      (elementNamespace(ownerClone) === SVG_NS && elementLocalName(ownerClone) === "style");
    // It stays a link, so that the resource resolver loads it and records how that load ended, rather
    // than an empty style element hiding the failure.
    if (!inPlace && isHtmlElement(ownerClone, "link") && emptyLinkedSheet(sheet)) continue;
    if (!inPlace && isHtmlElement(ownerClone, "link") && refusedSheet(sheet)) {
      elementRemoveAttribute(ownerClone, "href");
      warnPolicyRefused(context);
      continue;
    }
    markSheetState(ownerClone, sheet);
    const rules = materialiseRules(sheet, root, context, inPlace);
    if (rules === null) continue;
    if (inPlace) {
      nodeSetTextContent(ownerClone, rules);
    } else {
      const style = documentCreateElement(nodeOwnerDocument(owner), "style");
      elementSetAttribute(style, "data-kestrane-cssom", "");
      markSheetState(style, sheet);
      nodeSetTextContent(style, rules);
      const parent = nodeParent(ownerClone);
      if (parent !== null) nodeReplaceChild(parent, style, ownerClone);
    }
  }
}

function appendAdoptedStyles(root, container, context) {
  const isDocument = nodeType(root) === DOCUMENT_NODE;
  const sheets = isDocument ? documentAdoptedStyleSheets(root) : shadowRootAdoptedStyleSheets(root);
  if (sheets === null || sheets === undefined) return;
  const count = sheets.length;
  for (let i = 0; i < count; i++) {
    const sheet = sheets[i];
    const rules = materialiseRules(sheet, root, context, false);
    if (rules === null) continue;
    const document = isDocument ? root : nodeOwnerDocument(root);
    if (document === null) throw new TypeErrorCtor("a shadow root has no owner document");
    const style = documentCreateElement(document, "style");
    elementSetAttribute(style, "data-kestrane-adopted", "");
    markSheetState(style, sheet);
    nodeSetTextContent(style, rules);
    if (container !== null) nodeAppendChild(container, style);
  }
}

function linkedFontFaces(document) {
  const faces = new SetCtor();
  const sheets = sheetsOf(document);
  for (let i = 0; i < sheets.length; i++) {
    const href = sheetHref(sheets[i]);
    if (href === null || href === undefined || href === "") continue;
    try {
      const rules = sheetCssRules(sheets[i]);
      const count = ruleListLength(rules);
      for (let r = 0; r < count; r++) {
        const rule = ruleListItem(rules, r);
        if (ruleType(rule) === FONT_FACE_RULE) setAdd(faces, ruleCssText(rule));
      }
    } catch (error) { /* unreadable sheets are skipped */ }
  }
  return faces;
}
