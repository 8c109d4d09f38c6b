// Motion: pause animations at their current phase and pin animated values, once per document.
const frozenDocuments = new WeakSetCtor();
const failedDocuments = new WeakSetCtor();
const frozenMotion = new WeakMapCtor();
const generatedMotionStyles = new WeakSetCtor();
const KEYFRAME_METADATA = ["offset", "computedOffset", "easing", "composite"];

function animationsOf(document) {
  const result = [];
  const seen = new SetCtor();
  const roots = composedRoots(document);
  for (let r = 0; r < roots.length; r++) {
    const root = roots[r];
    const list = nodeType(root) === DOCUMENT_NODE ? documentGetAnimations(root) : shadowRootGetAnimations(root);
    const length = list.length;
    for (let i = 0; i < length; i++) {
      const animation = list[i];
      if (!setHas(seen, animation)) {
        setAdd(seen, animation);
        append(result, animation);
      }
    }
  }
  return result;
}

function isPseudoSelector(value) {
  if (value.length < 3 || !stringStartsWith(value, "::")) return false;
  for (let i = 2; i < value.length; i++) {
    const unit = stringCharCodeAt(value, i);
    const letter = (unit >= 0x41 && unit <= 0x5a) || (unit >= 0x61 && unit <= 0x7a);
    if (!letter && unit !== 0x2d) return false;
  }
  return true;
}

function cssPropertyName(member) {
  if (stringStartsWith(member, "--")) return member;
  let name = "";
  for (let i = 0; i < member.length; i++) {
    const unit = stringCharCodeAt(member, i);
    name += unit >= 0x41 && unit <= 0x5a ? "-" + StringFromCharCode(unit + 32) : member[i];
  }
  return stringStartsWith(name, "webkit-") ? "-" + name : name;
}

// element -> (pseudo-element or "" -> list of property names), in first-seen order.
function animatedProperties(animations) {
  const byElement = new MapCtor();
  for (let a = 0; a < animations.length; a++) {
    let effect;
    let target;
    let pseudo;
    try {
      effect = animationEffect(animations[a]);
      if (effect === null) continue;
      target = keyframeEffectTarget(effect);
      pseudo = keyframeEffectPseudoElement(effect);
    } catch (error) {
      continue;
    }
    if (!isElement(target)) continue;
    pseudo = pseudo === null || pseudo === undefined ? "" : text(pseudo);
    if (pseudo !== "" && !isPseudoSelector(pseudo)) continue;
    const keyframes = keyframeEffectGetKeyframes(effect);
    let perPseudo = mapGet(byElement, target);
    if (perPseudo === undefined) {
      perPseudo = new MapCtor();
      mapSet(byElement, target, perPseudo);
    }
    let names = mapGet(perPseudo, pseudo);
    if (names === undefined) {
      names = [];
      mapSet(perPseudo, pseudo, names);
    }
    for (let k = 0; k < keyframes.length; k++) {
      const members = objectKeys(keyframes[k]);
      for (let m = 0; m < members.length; m++) {
        if (arrayIncludes(KEYFRAME_METADATA, members[m])) continue;
        const name = cssPropertyName(members[m]);
        if (!arrayIncludes(names, name)) append(names, name);
      }
    }
  }
  const result = new MapCtor();
  mapForEach(byElement, function (perPseudo, element) {
    let any = false;
    mapForEach(perPseudo, function (names) { if (names.length > 0) any = true; });
    if (any) mapSet(result, element, perPseudo);
  });
  return result;
}

// pseudo -> (property -> value) for one element.
function computedMotion(element, perPseudo) {
  const values = new MapCtor();
  mapForEach(perPseudo, function (names, pseudo) {
    if (names.length === 0) return;
    const style = computedStyle(element, pseudo === "" ? undefined : pseudo);
    if (style === null) return;
    const properties = new MapCtor();
    for (let i = 0; i < names.length; i++) mapSet(properties, names[i], styleGetPropertyValue(style, names[i]));
    mapSet(values, pseudo, properties);
  });
  return values;
}

function pinStyle(style, properties) {
  mapForEach(properties, function (value, name) { styleSetProperty(style, name, value, "important"); });
  styleSetProperty(style, "animation", "none", "important");
  styleSetProperty(style, "transition", "none", "important");
}

function freezeMotion(document) {
  if (weakSetHas(frozenDocuments, document)) return;
  weakSetAdd(frozenDocuments, document);
  try {
    const animations = animationsOf(document);
    for (let i = 0; i < animations.length; i++) {
      try { animationPause(animations[i]); } catch (error) { /* an animation that cannot pause keeps running */ }
    }
    const animated = animatedProperties(animations);
    const pinned = [];
    mapForEach(animated, function (perPseudo, element) {
      const values = computedMotion(element, perPseudo);
      weakMapSet(frozenMotion, element, values);
      append(pinned, element);
    });
    for (let i = 0; i < pinned.length; i++) {
      const element = pinned[i];
      const values = weakMapGet(frozenMotion, element);
      const own = mapGet(values, "");
      if (own === undefined) continue;
      const style = styleOf(element);
      if (style !== null) pinStyle(style, own);
    }
  } catch (error) {
    weakSetAdd(failedDocuments, document);
  }
}

function snapshotMotion(document) {
  freezeMotion(document);
  const captured = new MapCtor();
  try {
    const animated = animatedProperties(animationsOf(document));
    mapForEach(animated, function (perPseudo, element) {
      if (weakMapHas(frozenMotion, element)) return;
      try {
        mapSet(captured, element, computedMotion(element, perPseudo));
      } catch (error) { /* skipped */ }
    });
  } catch (error) { /* keep what was captured */ }
  return captured;
}

function declarationText(document, properties) {
  const scratch = documentCreateElement(document, "span");
  const style = htmlElementStyle(scratch);
  pinStyle(style, properties);
  return styleCssText(style);
}

function applyMotionState(live, clone, context, rules) {
  let values = weakMapGet(frozenMotion, live);
  if (values === undefined) values = mapGet(context.motion, live);
  if (values === undefined) return;
  const ownValues = mapGet(values, "");
  if (ownValues !== undefined) {
    const style = styleOf(clone);
    if (style !== null) pinStyle(style, ownValues);
  }
  let marker = null;
  mapForEach(values, function (properties, pseudo) {
    if (pseudo === "") return;
    if (marker === null) {
      marker = text(context.nextAnimationMarker);
      context.nextAnimationMarker += 1;
      elementSetAttribute(clone, ANIMATION_ATTRIBUTE, marker);
    }
    append(rules, "[" + ANIMATION_ATTRIBUTE + "=" + jsonQuote(marker, false) + "]" + pseudo + "{" +
      declarationText(nodeOwnerDocument(live), properties) + "}");
  });
}

function appendMotionStyles(root, rules, document) {
  if (rules.length === 0) return;
  const style = documentCreateElement(document, "style");
  weakSetAdd(generatedMotionStyles, style);
  elementSetAttribute(style, ANIMATION_STYLE_ATTRIBUTE, "");
  nodeSetTextContent(style, arrayJoin(rules, "\n"));
  nodeAppendChild(root, style);
}

function freezeRender(document) {
  freezeMotion(document);
  const existing = documentQuerySelector(document, "style[" + FREEZE_ATTRIBUTE + "]");
  let style = existing;
  if (style === null) {
    // A document whose root is not HTML (an SVG file) has no head; its root holds the rules instead, in
    // an SVG style when it is an svg element (an HTML one does not apply there).
    let container = documentHead(document);
    if (container === null && !hasHtmlRoot(document)) container = documentElementOf(document);
    if (container === null) throw new TypeErrorCtor("render freeze requires an HTML head element");
    style = container !== documentHead(document) && elementNamespace(container) === SVG_NS ?
      documentCreateElementNS(document, SVG_NS, "style") : documentCreateElement(document, "style");
    elementSetAttribute(style, FREEZE_ATTRIBUTE, "");
    nodeAppendChild(container, style);
  }
  nodeSetTextContent(style, FREEZE_STYLE_TEXT);
  return true;
}
