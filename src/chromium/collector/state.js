// Element state that lives only in the page's memory: form values, chosen image sources, the URLs links
// resolved to, canvas and video pixels, media flags and same-process child frames.
const visualFallbackTargets = new MapCtor();

function warn(context, code, message) {
  append(context.warnings, { code: code, message: message });
}

function setFlag(clone, name, on) {
  if (on) elementSetAttribute(clone, name, "");
  else elementRemoveAttribute(clone, name);
}

// Upper bound of the PNG data URL of a w x h bitmap, or null when it cannot be computed exactly.
function pngDataUrlBound(width, height) {
  if (!isSafeInteger(width) || width < 0 || !isSafeInteger(height) || height < 0) return null;
  const row = 4 * width + 1;
  const source = row * height;
  if (!isSafeInteger(row) || !isSafeInteger(source)) return null;
  const deflate = source + mathCeil(source / 4096) + mathCeil(source / 16384) + mathCeil(source / 33554432) + 13;
  if (!isSafeInteger(deflate)) return null;
  const png = deflate + mathCeil(deflate / 65535) * 12 + 4096;
  if (!isSafeInteger(png)) return null;
  const result = 22 + mathCeil(png / 3) * 4;
  return isSafeInteger(result) ? result : null;
}

// Encodes `canvas` as a PNG data URL charged to the budget; the caller settles on failure.
function encodeCanvas(context, canvas, width, height, allocation) {
  const bound = pngDataUrlBound(width, height);
  if (bound === null || bound > maximumPayloadAllocation(context.budget)) {
    rejectPayloadAllocation(context.budget, context.reservation, bound === null ? maximumPayloadAllocation(context.budget) + 1 : bound);
  }
  reservePayloadAllocation(context.budget, context.reservation, bound);
  allocation.reserved = bound;
  const url = canvasToDataURL(canvas, "image/png");
  const size = utf8Length(url, bound);
  if (size > bound) rejectPayloadAllocation(context.budget, context.reservation, bound + 1);
  settlePayloadAllocation(context.budget, context.reservation, bound, size);
  allocation.reserved = size;
  return url;
}

function releaseAllocation(context, allocation) {
  if (allocation.reserved > 0) {
    settlePayloadAllocation(context.budget, context.reservation, allocation.reserved, 0);
    allocation.reserved = 0;
  }
}

function copyAttributes(from, to) {
  const attributes = elementAttributes(from);
  const count = namedNodeMapLength(attributes);
  for (let i = 0; i < count; i++) {
    const attribute = namedNodeMapItem(attributes, i);
    elementSetAttribute(to, attrName(attribute), attrValue(attribute));
  }
}

function replaceClone(context, live, clone, replacement) {
  const parent = nodeParent(clone);
  if (parent !== null) nodeReplaceChild(parent, replacement, clone);
  mapSet(context.clones, live, replacement);
}

function canvasImage(live, clone) {
  const image = documentCreateElement(nodeOwnerDocument(live), "img");
  copyAttributes(clone, image);
  elementSetAttribute(image, "width", text(canvasWidth(live)));
  elementSetAttribute(image, "height", text(canvasHeight(live)));
  const label = elementGetAttribute(clone, "aria-label");
  elementSetAttribute(image, "alt", label === null ? "" : label);
  return image;
}

function videoImage(live, clone) {
  const image = documentCreateElement(nodeOwnerDocument(live), "img");
  const attributes = elementAttributes(clone);
  const count = namedNodeMapLength(attributes);
  for (let i = 0; i < count; i++) {
    const attribute = namedNodeMapItem(attributes, i);
    const name = attrName(attribute);
    if (name === "src" || name === "poster" || name === "controls") continue;
    elementSetAttribute(image, name, attrValue(attribute));
  }
  let width = videoWidth(live);
  let height = videoHeight(live);
  if (width === 0 || height === 0) {
    width = elementClientWidth(live);
    height = elementClientHeight(live);
  }
  elementSetAttribute(image, "width", text(width));
  elementSetAttribute(image, "height", text(height));
  const label = elementGetAttribute(clone, "aria-label");
  elementSetAttribute(image, "alt", label === null ? "" : label);
  elementSetAttribute(image, "data-kestrane-media", "video");
  return image;
}

function scrollOffsets(view) {
  if (view === null || view === undefined) return { x: 0, y: 0 };
  return { x: windowScrollX(view), y: windowScrollY(view) };
}

function visualFallback(context, live, clone, kind) {
  const box = boundingBox(live);
  if (!isFinite(box.left) || !isFinite(box.top) || !isFinite(box.width) || !isFinite(box.height) ||
      box.width <= 0 || box.height <= 0) {
    if (kind === "canvas") {
      warn(context, "kestrane.canvas.empty_bounds", "The canvas bitmap has no visible capture bounds.");
    } else {
      warn(context, "kestrane.video.empty_bounds", "The video bitmap has no visible capture bounds.");
    }
    return;
  }
  const id = context.visualFallbackIdPrefix + text(context.visualFallbacks.length);
  const placeholder = kind === "canvas" ? canvasImage(live, clone) : videoImage(live, clone);
  elementSetAttribute(placeholder, "data-kestrane-visual-fallback", id);
  elementSetAttribute(placeholder, kind === "canvas" ? "data-kestrane-canvas" : "data-kestrane-video", "");
  replaceClone(context, live, clone, placeholder);
  mapSet(context.visualFallbackTargets, id, live);
  const scroll = scrollOffsets(windowOf(nodeOwnerDocument(live)));
  append(context.visualFallbacks, {
    id: id,
    kind: kind,
    x: text(box.left + scroll.x),
    y: text(box.top + scroll.y),
    width: text(box.width),
    height: text(box.height),
  });
}

function copyCanvas(context, live, clone) {
  const allocation = { reserved: 0 };
  try {
    if (canvasGetContext(live, "2d") === null) throw new TypeErrorCtor("canvas pixels require a browser screenshot");
    const url = encodeCanvas(context, live, canvasWidth(live), canvasHeight(live), allocation);
    const image = canvasImage(live, clone);
    elementSetAttribute(image, "src", url);
    elementSetAttribute(image, "data-kestrane-canvas", "");
    replaceClone(context, live, clone, image);
  } catch (error) {
    releaseAllocation(context, allocation);
    if (limitResponse(context.budget, error) !== null) throw error;
    visualFallback(context, live, clone, "canvas");
  }
}

function copyMedia(context, live, clone, isVideo) {
  elementSetAttribute(clone, "data-kestrane-current-time", text(mediaCurrentTime(live)));
  setFlag(clone, "controls", mediaControls(live));
  setFlag(clone, "muted", mediaMuted(live));
  const source = mediaCurrentSrc(live);
  if (source !== "") elementSetAttribute(clone, "src", source);
  if (!isVideo) return;
  const width = videoWidth(live);
  const height = videoHeight(live);
  if (mediaReadyState(live) >= 2 && width > 0 && height > 0) {
    const allocation = { reserved: 0 };
    try {
      const canvas = documentCreateElement(nodeOwnerDocument(live), "canvas");
      canvasSetWidth(canvas, width);
      canvasSetHeight(canvas, height);
      const drawing = canvasGetContext(canvas, "2d");
      if (drawing === null) throw new TypeErrorCtor("2D canvas context is unavailable");
      context2dDrawImage(drawing, live, 0, 0, width, height);
      const url = encodeCanvas(context, canvas, width, height, allocation);
      const image = videoImage(live, clone);
      elementSetAttribute(image, "src", url);
      elementSetAttribute(image, "data-kestrane-media-frame", "");
      replaceClone(context, live, clone, image);
      return;
    } catch (error) {
      releaseAllocation(context, allocation);
      if (limitResponse(context.budget, error) !== null) throw error;
      visualFallback(context, live, clone, "video");
      return;
    }
  }
  const poster = videoPoster(live);
  if (poster !== "") {
    const image = videoImage(live, clone);
    elementSetAttribute(image, "src", poster);
    elementSetAttribute(image, "data-kestrane-media-poster", "");
    replaceClone(context, live, clone, image);
    return;
  }
  visualFallback(context, live, clone, "video");
}

function childCollector(view) {
  const descriptor = getOwnPropertyDescriptor(view, "__kestraneCollector");
  if (descriptor === undefined || descriptor.configurable || !hasOwn(descriptor, "value")) return null;
  const collector = descriptor.value;
  if (collector === null || typeof collector !== "object") return null;
  const call = own(collector, "call");
  return typeof call === "function" ? collector : null;
}

function copyFrame(context, live, clone) {
  let childDocument;
  try {
    childDocument = iframeContentDocument(live);
    if (childDocument === null || documentElementOf(childDocument) === null) return;
  } catch (error) {
    return;
  }
  try {
    const options = context.options;
    const request = {
      budget: context.budget,
      frameDepth: context.frameDepth + 1,
      options: {
        captureScope: "page",
        preservePasswordValues: options.preservePasswordValues,
        removeHiddenElements: options.removeHiddenElements,
        removeUnusedCss: options.removeUnusedCss,
        removeUnusedFonts: options.removeUnusedFonts,
        sensitiveQueryNames: options.redaction.names,
        sensitiveQueryNameEndings: options.redaction.endings,
      },
      visualFallbackIdPrefix: context.visualFallbackIdPrefix + "inline-" + text(context.nextInlineFallbackNamespace) + "-",
    };
    context.nextInlineFallbackNamespace += 1;
    const childView = windowOf(childDocument);
    const collector = childView === null ? null : childCollector(childView);
    const child = collector !== null
      ? apply(own(collector, "call"), collector, ["snapshotInline", [request]])
      : inlineSnapshot(childDocument, request);
    recordNestedSnapshot(context.reservation, own(child, "payloadBytes"), own(child, "subtreeNodes"), own(child, "frames"));
    mapSet(context.inlineFrameOwners, clone, own(child, "frameOwners"));
    mergeChildFallbacks(context, live, childView, child);
    elementSetAttribute(clone, "srcdoc", own(child, "html"));
    elementSetAttribute(clone, "data-kestrane-frame-base", nodeBaseURI(childDocument));
    elementRemoveAttribute(clone, "src");
    const warnings = own(child, "warnings");
    for (let i = 0; i < warnings.length; i++) append(context.warnings, warnings[i]);
  } catch (error) {
    if (limitResponse(context.budget, error) !== null) throw error;
    warn(context, "kestrane.frame.cross_origin", "A frame requires collection through its attached target.");
  }
}

function frameScale(frame, box) {
  const offsetWidth = htmlOffsetWidth(frame);
  const offsetHeight = htmlOffsetHeight(frame);
  return {
    x: offsetWidth === 0 ? 1 : box.width / offsetWidth,
    y: offsetHeight === 0 ? 1 : box.height / offsetHeight,
  };
}

function mergeChildFallbacks(context, frame, childView, child) {
  const fallbacks = own(child, "visualFallbacks");
  if (fallbacks.length > 0) {
    const box = boundingBox(frame);
    const scale = frameScale(frame, box);
    const scroll = scrollOffsets(windowOf(nodeOwnerDocument(frame)));
    const childScroll = scrollOffsets(childView);
    const originX = box.left + scroll.x + elementClientLeft(frame) * scale.x;
    const originY = box.top + scroll.y + elementClientTop(frame) * scale.y;
    for (let i = 0; i < fallbacks.length; i++) {
      const record = fallbacks[i];
      append(context.visualFallbacks, {
        id: own(record, "id"),
        kind: own(record, "kind"),
        x: text(originX + (NumberCtor(own(record, "x")) - childScroll.x) * scale.x),
        y: text(originY + (NumberCtor(own(record, "y")) - childScroll.y) * scale.y),
        width: text(NumberCtor(own(record, "width")) * scale.x),
        height: text(NumberCtor(own(record, "height")) * scale.y),
      });
    }
  }
  mapForEach(own(child, "visualFallbackTargets"), function (element, id) {
    mapSet(context.visualFallbackTargets, id, element);
  });
}

function copyState(live, clone, context) {
  if (!isElement(live) || !isElement(clone)) return;
  const namespace = elementNamespace(live);
  if (namespace === SVG_NS) {
    if (elementLocalName(live) === "a") copySvgLink(live, clone, context);
    return;
  }
  if (namespace !== XHTML_NS || elementNamespace(clone) !== XHTML_NS) return;
  const name = elementLocalName(live);
  if (elementLocalName(clone) !== name) return;
  if (name === "input") {
    if (inputType(live) === "password" && !context.options.preservePasswordValues) {
      elementRemoveAttribute(clone, "value");
      warn(context, "kestrane.form.password_redacted", "A password value was redacted.");
    } else {
      elementSetAttribute(clone, "value", inputValue(live));
    }
    setFlag(clone, "checked", inputChecked(live));
    copyFormAction(live, clone, context, inputFormAction);
  } else if (name === "button") {
    copyFormAction(live, clone, context, buttonFormAction);
  } else if (name === "textarea") {
    nodeSetTextContent(clone, textAreaValue(live));
  } else if (name === "option") {
    setFlag(clone, "selected", optionSelected(live));
  } else if (name === "details") {
    setFlag(clone, "open", detailsOpen(live));
  } else if (name === "img") {
    const source = imageCurrentSrc(live);
    if (source !== "") {
      elementSetAttribute(clone, "src", source);
      elementRemoveAttribute(clone, "srcset");
      elementRemoveAttribute(clone, "sizes");
    }
  } else if (name === "canvas") {
    copyCanvas(context, live, clone);
  } else if (name === "video" || name === "audio") {
    copyMedia(context, live, clone, name === "video");
  } else if (name === "iframe") {
    copyFrame(context, live, clone);
  } else if (name === "a" || name === "area") {
    const href = linkHref(elementGetAttribute(live, "href"), name === "a" ? anchorHref(live) : areaHref(live),
                          nodeBaseURI(live), context.options.redaction);
    if (href !== null) elementSetAttribute(clone, "href", href);
  } else if (name === "form") {
    // Written like an href; an empty action names the form's document URL.
    const action = linkHref(elementGetAttribute(live, "action"), formAction(live), nodeBaseURI(live),
                            context.options.redaction);
    if (action !== null) elementSetAttribute(clone, "action", action);
  }
}

// A submitter's own action overrides its form's and is written the same way, only where the page wrote one.
function copyFormAction(live, clone, context, getAction) {
  const raw = elementGetAttribute(live, "formaction");
  if (raw === null) return;
  const action = linkHref(raw, getAction(live), nodeBaseURI(live), context.options.redaction);
  if (action !== null) elementSetAttribute(clone, "formaction", action);
}

// An SVG link follows "href", else "xlink:href"; each one the page wrote is resolved against the element's
// base URL and kept under its own name.
function copySvgLink(live, clone, context) {
  if (!isElement(clone) || elementNamespace(clone) !== SVG_NS || elementLocalName(clone) !== "a") return;
  const base = nodeBaseURI(live);
  const plain = elementGetAttributeNS(live, null, "href");
  const href = linkHref(plain, resolvedText(plain, base), base, context.options.redaction);
  if (href !== null) elementSetAttributeNS(clone, null, "href", href);
  const xlink = elementGetAttributeNS(live, XLINK_NS, "href");
  const xlinkHref = linkHref(xlink, resolvedText(xlink, base), base, context.options.redaction);
  if (xlinkHref !== null) elementSetAttributeNS(clone, XLINK_NS, "xlink:href", xlinkHref);
}

// Schemes whose relative references the base URL decides; the text of any other scheme stands on its own.
const BASE_DEPENDENT_SCHEMES = ["http:", "https:", "ws:", "wss:", "ftp:", "file:"];

function parseUrl(value, base) {
  if (URLCtor === null) return null;
  try {
    return base === undefined ? new URLCtor(value) : new URLCtor(value, base);
  } catch (error) {
    return null;
  }
}

// What the platform's link getters answer: the URL `raw` resolves to against `base`, else `raw` itself.
function resolvedText(raw, base) {
  if (raw === null) return "";
  const url = parseUrl(raw, base);
  return url === null ? raw : urlHref(url);
}

// The query names whose values the host redacts in every URL it records, as the host hands them over:
// the names (ASCII lower case) and the endings that are sensitive whatever the names are. Missing lists
// refuse the request: without them a link could carry a secret out of the page unnoticed.
function redactionRule(options) {
  return { names: textList(own(options, "sensitiveQueryNames"), "sensitiveQueryNames"),
           endings: textList(own(options, "sensitiveQueryNameEndings"), "sensitiveQueryNameEndings") };
}

function textList(value, name) {
  if (!isArray(value)) throw new TypeErrorCtor(name + " must be a list of texts");
  const list = [];
  for (let i = 0; i < value.length; i++) {
    const item = own(value, i);
    if (typeof item !== "string") throw new TypeErrorCtor(name + " must be a list of texts");
    append(list, item);
  }
  return list;
}

// The host's rule for one query or fragment pair name: the ASCII-lower-cased name is a listed name, has a
// listed name as a piece between characters other than ASCII letters and digits, or ends with an ending.
function isSensitiveName(name, redaction) {
  let lowered = "";
  for (let i = 0; i < name.length; i++) {
    const code = stringCharCodeAt(name, i);
    lowered += code >= 0x41 && code <= 0x5a ? StringFromCharCode(code + 0x20) : name[i];
  }
  const names = redaction.names;
  if (names.length > 0) {
    if (arrayIncludes(names, lowered)) return true;
    let start = 0;
    for (let i = 0; i <= lowered.length; i++) {
      const code = i < lowered.length ? stringCharCodeAt(lowered, i) : -1;
      if ((code >= 0x30 && code <= 0x39) || (code >= 0x61 && code <= 0x7a)) continue;
      if (i > start && arrayIncludes(names, stringSlice(lowered, start, i))) return true;
      start = i + 1;
    }
  }
  const endings = redaction.endings;
  for (let i = 0; i < endings.length; i++) {
    const ending = endings[i];
    if (lowered.length >= ending.length && stringSlice(lowered, lowered.length - ending.length) === ending) return true;
  }
  return false;
}

// Whether form-encoded `pairs` (a query, or a fragment made only of name=value pairs) hold a value the host
// redacts.
function hasSensitivePair(pairs, redaction) {
  if (URLSearchParamsCtor === null) return true;
  let sensitive = false;
  searchParamsForEach(new URLSearchParamsCtor(pairs), function (value, name) {
    if (isSensitiveName(name, redaction)) sensitive = true;
  });
  return sensitive;
}

function fragmentHasSensitivePair(fragment, redaction) {
  let start = 0;
  while (start <= fragment.length) {
    let end = stringIndexOf(fragment, "&", start);
    if (end < 0) end = fragment.length;
    if (end > start && stringIndexOf(stringSlice(fragment, start, end), "=") < 0) return false;
    start = end + 1;
  }
  return hasSensitivePair(fragment, redaction);
}

// The href a link of the artifact carries, or null to keep its text. The artifact has no base element
// and is opened from elsewhere, so a link is written as the URL the live document resolved it to
// (`resolved`, against the document's `base`). A fragment alone points into the artifact itself and
// stays, and so does a link that did not resolve or whose scheme ignores the base (mailto:, javascript:).
// What the link's own text did not write must not bring a secret along: credentials come from its text
// only (a page read from http://user:pass@host/ resolves every relative link with them), and a link that
// takes its query or fragment from the document's URL keeps its text when that part holds a value the
// host redacts (an empty href on a page read with ?token=...), as the crawler reads it against the real URL.
function linkHref(raw, resolved, base, redaction) {
  if (raw === null) return null;
  let start = 0;
  while (start < raw.length && stringCharCodeAt(raw, start) <= 0x20) start++;
  if (start < raw.length && stringCharCodeAt(raw, start) === 0x23) return null;
  const url = parseUrl(resolved);
  if (url === null || !arrayIncludes(BASE_DEPENDENT_SCHEMES, urlProtocol(url))) return null;
  // The link's text alone, resolved against the base without credentials and query.
  const bare = parseUrl(base);
  let alone = null;
  if (bare !== null) {
    urlSetUsername(bare, "");
    urlSetPassword(bare, "");
    urlSetSearch(bare, "");
    alone = parseUrl(raw, urlHref(bare));
  }
  if (urlUsername(url) !== "" || urlPassword(url) !== "") {
    urlSetUsername(url, alone === null ? "" : urlUsername(alone));
    urlSetPassword(url, alone === null ? "" : urlPassword(alone));
  }
  const search = urlSearch(url);
  if (search !== (alone === null ? "" : urlSearch(alone)) && hasSensitivePair(stringSlice(search, 1), redaction)) {
    return null;
  }
  const hash = urlHash(url);
  if (hash !== (alone === null ? "" : urlHash(alone)) &&
      fragmentHasSensitivePair(stringSlice(hash, 1), redaction)) {
    return null;
  }
  return urlHref(url);
}

function positionVisualFallback(id) {
  const target = mapGet(visualFallbackTargets, id);
  if (target === undefined) throw new TypeErrorCtor("visual fallback target is unavailable");
  elementScrollIntoView(target, { block: "center", inline: "center" });
  const frames = [];
  let view = windowOf(nodeOwnerDocument(target));
  let outermost = view;
  while (view !== null) {
    let frame;
    try {
      frame = windowFrameElement(view);
    } catch (error) {
      frame = null;
    }
    if (frame === null || frame === undefined) break;
    elementScrollIntoView(frame, { block: "center", inline: "center" });
    append(frames, frame);
    view = windowOf(nodeOwnerDocument(frame));
    outermost = view;
  }
  const box = boundingBox(target);
  let x = box.left;
  let y = box.top;
  let width = box.width;
  let height = box.height;
  for (let i = 0; i < frames.length; i++) {
    const frame = frames[i];
    const frameBox = boundingBox(frame);
    const scale = frameScale(frame, frameBox);
    x = frameBox.left + elementClientLeft(frame) * scale.x + x * scale.x;
    y = frameBox.top + elementClientTop(frame) * scale.y + y * scale.y;
    width *= scale.x;
    height *= scale.y;
  }
  const scroll = scrollOffsets(outermost);
  return { x: text(x + scroll.x), y: text(y + scroll.y), width: text(width), height: text(height) };
}
