// The document snapshot: a detached clone enriched with live state, cut to the capture scope and
// serialised within the budget, plus the frame-owner mappings and counts the host reports.
const RESERVED_IDS = ["kestrane-manifest", "kestrane-repair-data", "kestrane-repair-script", "kestrane-state-script"];

function createContext(budget, frameDepth, options, prefix, selectorTarget, warnings, fallbacks, targets) {
  return {
    warnings: warnings,
    visualFallbacks: fallbacks,
    visualFallbackTargets: targets,
    visualFallbackIdPrefix: prefix,
    allowScreenshotFallback: true,
    budget: budget,
    frameDepth: frameDepth,
    nextAnimationMarker: 0,
    nextInlineFallbackNamespace: 0,
    options: options,
    selectorTarget: selectorTarget,
    reservation: null,
    documentFontFaces: null,
    inlineFrameOwners: new MapCtor(),
    motion: null,
    usedFontsByRoot: new MapCtor(),
    clones: new MapCtor(),
  };
}

function removeScrollState(clone) {
  if (!elementHasAttributes(clone)) return;
  elementRemoveAttribute(clone, SCROLL_X_ATTRIBUTE);
  elementRemoveAttribute(clone, SCROLL_Y_ATTRIBUTE);
  elementRemoveAttribute(clone, SCROLL_LEFT_ATTRIBUTE);
  elementRemoveAttribute(clone, SCROLL_TOP_ATTRIBUTE);
  elementRemoveAttribute(clone, ANIMATION_ATTRIBUTE);
}

// `scrolling` is the document's scrolling element, whose offsets are the window's.
function setElementScrollState(live, clone, scrolling) {
  removeScrollState(clone);
  if (live === scrolling) return;
  const left = elementScrollLeft(live);
  const top = elementScrollTop(live);
  if (isFinite(left) && left !== 0) elementSetAttribute(clone, SCROLL_LEFT_ATTRIBUTE, text(left));
  if (isFinite(top) && top !== 0) elementSetAttribute(clone, SCROLL_TOP_ATTRIBUTE, text(top));
}

function insideBody(element) {
  const document = nodeOwnerDocument(element);
  const body = document === null ? null : documentBody(document);
  return body !== null && body !== element && nodeContains(body, element);
}

// Pairs of live and cloned nodes, depth first in document order, taken before anything changes. The two
// trees are walked in step (children paired until either list ends), so nothing is allocated per node.
function listPairs(liveRoot, cloneRoot) {
  const pairs = [];
  let live = liveRoot;
  let clone = cloneRoot;
  for (;;) {
    append(pairs, live);
    append(pairs, clone);
    const liveChild = nodeFirstChild(live);
    const cloneChild = nodeFirstChild(clone);
    if (liveChild !== null && cloneChild !== null) {
      live = liveChild;
      clone = cloneChild;
      continue;
    }
    for (;;) {
      if (live === liveRoot) return pairs;
      const liveNext = nodeNextSibling(live);
      const cloneNext = nodeNextSibling(clone);
      if (liveNext !== null && cloneNext !== null) {
        live = liveNext;
        clone = cloneNext;
        break;
      }
      live = nodeParent(live);
      clone = nodeParent(clone);
    }
  }
}

function materialisePairs(liveRoot, cloneRoot, context, rules) {
  const pairs = listPairs(liveRoot, cloneRoot);
  const document = nodeOwnerDocument(liveRoot);
  const scrolling = document === null ? null : documentScrollingElement(document);
  for (let i = 0; i < pairs.length; i += 2) {
    const live = pairs[i];
    const clone = pairs[i + 1];
    mapSet(context.clones, live, clone);
    const elements = nodeType(live) === ELEMENT_NODE && nodeType(clone) === ELEMENT_NODE;
    if (elements) {
      if (elementHasAttributes(clone)) elementRemoveAttribute(clone, CSS_BASE_ATTRIBUTE);
      setElementScrollState(live, clone, scrolling);
      dropRefusedStyles(live, clone, context);
      applyMotionState(live, clone, context, rules);
    }
    copyState(live, clone, context);
    if (elements) dropRefusedImage(live, clone, context);
    if (elements) {
      const shadow = observedShadowRoot(live);
      if (shadow !== null) {
        const current = mapGet(context.clones, live);
        if (isElement(current)) nodeAppendChild(current, copyShadowRoot(shadow, live, context));
      }
      if (context.options.removeHiddenElements && insideBody(live)) {
        const style = computedStyle(live);
        if (style !== null && styleGetPropertyValue(style, "display") === "none") {
          removeNode(mapGet(context.clones, live));
        }
      }
    }
  }
}

function copyShadowRoot(shadow, host, context) {
  const document = nodeOwnerDocument(host);
  const template = documentCreateElement(document, "template");
  elementSetAttribute(template, "shadowrootmode", "open");
  if (elementShadowRoot(host) !== shadow) elementSetAttribute(template, SHADOW_MODE_ATTRIBUTE, "closed");
  const fragment = documentCreateFragment(document);
  let child = nodeFirstChild(shadow);
  while (child !== null) {
    nodeAppendChild(fragment, nodeCloneNode(child, true));
    child = nodeNextSibling(child);
  }
  const rules = [];
  materialisePairs(shadow, fragment, context, rules);
  mapSet(context.clones, shadow, fragment);
  applyCssom(shadow, context);
  appendAdoptedStyles(shadow, fragment, context);
  appendMotionStyles(fragment, rules, document);
  nodeAppendChild(templateContent(template), fragment);
  return template;
}

// Removes what the artifact must not take from the page: elements with the ids its own metadata uses, motion
// styles the page wrote itself, and the content of noscript elements. Under scripting that content is raw
// text, which a parser with scripting off reads as markup that may fetch; the snapshot already holds what
// the scripts built, so the fallback is never what the page showed.
function removeWhatTheArtifactMustNotTake(root) {
  const stack = [root];
  const doomed = [];
  while (stack.length > 0) {
    const node = arrayPop(stack);
    if (nodeType(node) !== ELEMENT_NODE) {
      pushChildrenReversed(stack, node);
      continue;
    }
    const id = elementGetAttribute(node, "id");
    if ((id !== null && arrayIncludes(RESERVED_IDS, id)) ||
        (elementHasAttribute(node, ANIMATION_STYLE_ATTRIBUTE) && !weakSetHas(generatedMotionStyles, node))) {
      append(doomed, node);
      continue;
    }
    if (isHtmlElement(node, "noscript")) {
      for (let child = nodeFirstChild(node); child !== null; child = nodeNextSibling(child)) append(doomed, child);
      continue;
    }
    if (isHtmlElement(node, "template")) append(stack, templateContent(node));
    pushChildrenReversed(stack, node);
  }
  for (let i = 0; i < doomed.length; i++) {
    if (doomed[i] !== root) removeNode(doomed[i]);
  }
}

function isFrameOwner(node) {
  return isHtmlElement(node, "iframe") || isHtmlElement(node, "frame");
}

// Frame owners of a live document in frame order: document order, each shadow root's tree (open or
// recorded closed) right after its host's light subtree, where the copy writes it. The host computes the
// frame owner path in the same order from the DOM it reads through DevTools.
function liveFrameOwners(document) {
  const owners = [];
  const stack = [document];
  while (stack.length > 0) {
    const node = arrayPop(stack);
    if (isElement(node)) {
      if (isFrameOwner(node)) append(owners, node);
      const shadow = observedShadowRoot(node);
      if (shadow !== null) append(stack, shadow);
    }
    pushChildrenReversed(stack, node);
  }
  return owners;
}

// Frame owners of the copy in serialised order, entering declarative shadow roots but no other template.
function retainedFrameIndexes(clonedRoot) {
  const indexes = new MapCtor();
  let count = 0;
  const stack = [clonedRoot];
  while (stack.length > 0) {
    const node = arrayPop(stack);
    if (isElement(node)) {
      if (isFrameOwner(node)) mapSet(indexes, node, count++);
      pushChildrenReversed(stack, node);
      if (isHtmlElement(node, "template") && elementHasAttribute(node, "shadowrootmode")) {
        pushChildrenReversed(stack, templateContent(node));
      }
      continue;
    }
    pushChildrenReversed(stack, node);
  }
  return indexes;
}

function frameOwnerMappings(liveFrames, clonedRoot, context) {
  const mappings = [];
  const retainedIndexes = retainedFrameIndexes(clonedRoot);
  for (let original = 0; original < liveFrames.length; original++) {
    const clone = mapGet(context.clones, liveFrames[original]);
    const retained = clone === undefined ? undefined : mapGet(retainedIndexes, clone);
    if (retained === undefined) continue;
    append(mappings, { originalPath: [original], retainedPath: [retained] });
    const nested = mapGet(context.inlineFrameOwners, clone);
    if (nested !== undefined && nested !== null) {
      for (let i = 0; i < nested.length; i++) {
        const originalPath = [original];
        const retainedPath = [retained];
        const childOriginal = own(nested[i], "originalPath");
        const childRetained = own(nested[i], "retainedPath");
        for (let j = 0; j < childOriginal.length; j++) append(originalPath, childOriginal[j]);
        for (let j = 0; j < childRetained.length; j++) append(retainedPath, childRetained[j]);
        append(mappings, { originalPath: originalPath, retainedPath: retainedPath });
      }
    }
  }
  return mappings;
}

function snapshotDocument(document, context) {
  const budget = context.budget;
  context.reservation = reserveDocument(budget, document, context.frameDepth);
  context.documentFontFaces = linkedFontFaces(document);
  context.motion = snapshotMotion(document);
  if (weakSetHas(failedDocuments, document)) {
    warn(context, "kestrane.animation.capture_failed", "Animated state could not be frozen at its current phase.");
  }
  const root = documentElementOf(document);
  const rootClone = nodeCloneNode(root, true);
  const rules = [];
  materialisePairs(root, rootClone, context, rules);
  const clonedRoot = hasHtmlRoot(document) ? rootClone : htmlDocumentAround(document, rootClone, context);
  const scroll = scrollOffsets(windowOf(document));
  elementSetAttribute(clonedRoot, SCROLL_X_ATTRIBUTE, text(scroll.x));
  elementSetAttribute(clonedRoot, SCROLL_Y_ATTRIBUTE, text(scroll.y));
  const liveFrames = liveFrameOwners(document);
  const media = nodeListToArray(elementQuerySelectorAll(clonedRoot, "picture source, video source, audio source"));
  for (let i = 0; i < media.length; i++) removeNode(media[i]);
  applyCssom(document, context);
  const head = firstHeadOf(clonedRoot);
  if (head !== null) appendMotionStyles(head, rules, document);
  let selection = { ranges: 0, nodes: 0 };
  if (context.options.captureScope === "selection") selection = applySelectionScope(document, context.clones, clonedRoot);
  if (context.selectorTarget !== null) {
    applySelectorScope(document, context.clones, rootClone, context.selectorTarget);
  }
  const body = firstBodyOf(clonedRoot);
  appendAdoptedStyles(document, body !== null ? body : head, context);
  replaceXmlOnlyNodes(document, clonedRoot);
  removeWhatTheArtifactMustNotTake(clonedRoot);
  const frameOwners = frameOwnerMappings(liveFrames, clonedRoot, context);
  const reservation = context.reservation;
  const written = serialiseDocumentWithRepair(document, clonedRoot, maximumDocumentBytes(budget, reservation));
  if (written.kind !== "ok") rejectPayload(budget, written.attempted);
  commitDocument(budget, reservation, written.bytes);
  return {
    frames: reservation.nestedFrames + 1,
    html: written.value,
    nodes: reservation.nodes,
    payloadBytes: written.bytes,
    selection: selection,
    subtreeNodes: reservation.nodes + reservation.nestedNodes,
    frameOwners: frameOwners,
  };
}

function firstBodyOf(root) {
  let child = nodeFirstChild(root);
  while (child !== null) {
    if (isHtmlElement(child, "body")) return child;
    child = nodeNextSibling(child);
  }
  return null;
}

function inlineSnapshot(document, request) {
  const warnings = [];
  const fallbacks = [];
  const targets = new MapCtor();
  const options = own(request, "options");
  const context = createContext(own(request, "budget"), own(request, "frameDepth"), {
    captureScope: own(options, "captureScope"),
    preservePasswordValues: own(options, "preservePasswordValues") === true,
    removeHiddenElements: own(options, "removeHiddenElements") === true,
    removeUnusedCss: own(options, "removeUnusedCss") === true,
    removeUnusedFonts: own(options, "removeUnusedFonts") === true,
    redaction: redactionRule(options),
  }, text(own(request, "visualFallbackIdPrefix")), null, warnings, fallbacks, targets);
  const result = snapshotDocument(document, context);
  result.warnings = warnings;
  result.visualFallbacks = fallbacks;
  result.visualFallbackTargets = targets;
  return result;
}

function hasHtmlRoot(document) {
  return isHtmlElement(documentElementOf(document), "html");
}

// Layout of a document's root for the same element in an HTML body: no margins, and an svg root fills the
// viewport unless it sets its own size. Zero specificity, so that the page's own rules still win.
const FOREIGN_ROOT_STYLE_TEXT = ":where(html,body){margin:0;height:100%}:where(body>svg){display:block}" +
  ":where(body>svg:not([width])){width:100%}:where(body>svg:not([height])){height:100%}";

// The artifact is HTML: a document whose root is not an HTML html element (an SVG or MathML file, XML
// styled by CSS) becomes the body of one, whose head holds the title, the root's layout, the style sheets
// of xml-stylesheet processing instructions and the render freeze rules.
function htmlDocumentAround(document, rootClone, context) {
  const html = documentCreateElement(document, "html");
  const head = documentCreateElement(document, "head");
  const body = documentCreateElement(document, "body");
  nodeAppendChild(html, head);
  nodeAppendChild(html, body);
  const title = documentTitle(document);
  if (title !== "") {
    const element = documentCreateElement(document, "title");
    nodeSetTextContent(element, title);
    nodeAppendChild(head, element);
  }
  const layout = documentCreateElement(document, "style");
  nodeSetTextContent(layout, FOREIGN_ROOT_STYLE_TEXT);
  nodeAppendChild(head, layout);
  const sheets = sheetsOf(document);
  for (let i = 0; i < sheets.length; i++) {
    const sheet = sheets[i];
    const owner = sheetOwnerNode(sheet);
    if (owner === null || nodeType(owner) !== PROCESSING_INSTRUCTION_NODE) continue;
    if (refusedSheet(sheet)) {
      warnPolicyRefused(context);
      continue;
    }
    const rules = materialiseRules(sheet, document, context, false);
    if (rules === null) {
      // Out of reach (another origin's sheet): a link, as an HTML page's linked sheet stays, so that the
      // resource resolver loads it and records how that load ended.
      const href = sheetHref(sheet);
      if (href === null || href === undefined || href === "") continue;
      const link = documentCreateElement(document, "link");
      elementSetAttribute(link, "rel", "stylesheet");
      elementSetAttribute(link, "href", href);
      markSheetState(link, sheet);
      nodeAppendChild(head, link);
      continue;
    }
    const style = documentCreateElement(document, "style");
    markSheetState(style, sheet);
    nodeSetTextContent(style, rules);
    nodeAppendChild(head, style);
  }
  // The render freeze style the root holds (an SVG one in an svg root) goes to the head as HTML.
  let frozen = false;
  let child = nodeFirstChild(rootClone);
  while (child !== null) {
    const next = nodeNextSibling(child);
    if (isElement(child) && elementLocalName(child) === "style" && elementHasAttribute(child, FREEZE_ATTRIBUTE)) {
      nodeRemoveChild(rootClone, child);
      frozen = true;
    }
    child = next;
  }
  if (frozen) {
    const style = documentCreateElement(document, "style");
    elementSetAttribute(style, FREEZE_ATTRIBUTE, "");
    nodeSetTextContent(style, FREEZE_STYLE_TEXT);
    nodeAppendChild(head, style);
  }
  nodeAppendChild(body, rootClone);
  return html;
}

// CDATA sections (an XML document's) become the text they hold and processing instructions go: HTML
// writes neither, and the serialiser would write their text raw.
function replaceXmlOnlyNodes(document, root) {
  const stack = [root];
  const found = [];
  while (stack.length > 0) {
    const node = arrayPop(stack);
    const type = nodeType(node);
    if (type === CDATA_SECTION_NODE || type === PROCESSING_INSTRUCTION_NODE) {
      append(found, node);
      continue;
    }
    if (isHtmlElement(node, "template")) append(stack, templateContent(node));
    pushChildrenReversed(stack, node);
  }
  for (let i = 0; i < found.length; i++) {
    const node = found[i];
    const parent = nodeParent(node);
    if (parent === null) continue;
    if (nodeType(node) === CDATA_SECTION_NODE) {
      nodeReplaceChild(parent, documentCreateTextNode(document, characterData(node)), node);
    } else {
      nodeRemoveChild(parent, node);
    }
  }
}
