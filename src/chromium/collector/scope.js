// Capture scopes: the user's selection, or the branch down to the element a selector matched.
function cloneOf(clones, live) {
  const clone = mapGet(clones, live);
  return clone === undefined ? null : clone;
}

function insideRoot(root, node) {
  return node === root || nodeContains(root, node);
}

function applySelectionScope(document, clones, clonedRoot) {
  const body = documentBody(document);
  const selection = documentGetSelection(document);
  const ranges = [];
  if (selection !== null) {
    const count = selectionRangeCount(selection);
    for (let i = 0; i < count; i++) {
      const range = selectionGetRangeAt(selection, i);
      if (!rangeCollapsed(range)) append(ranges, range);
    }
  }
  if (body === null || ranges.length === 0) return { ranges: 0, nodes: 0 };
  const nodes = [];
  const stack = [];
  pushChildrenReversed(stack, body);
  while (stack.length > 0) {
    const node = arrayPop(stack);
    const type = nodeType(node);
    if (type !== ELEMENT_NODE && type !== TEXT_NODE) continue;
    append(nodes, node);
    if (type === ELEMENT_NODE) pushChildrenReversed(stack, node);
  }
  const selected = new SetCtor();
  setAdd(selected, body);
  for (let n = 0; n < nodes.length; n++) {
    const node = nodes[n];
    if (setHas(selected, node)) continue;
    let hit = false;
    for (let r = 0; r < ranges.length && !hit; r++) {
      try {
        hit = rangeIntersectsNode(ranges[r], node);
      } catch (error) {
        hit = false;
      }
    }
    if (!hit) continue;
    let ancestor = node;
    while (ancestor !== null && ancestor !== body && !setHas(selected, ancestor)) {
      setAdd(selected, ancestor);
      ancestor = nodeParent(ancestor);
    }
  }
  for (let n = 0; n < nodes.length; n++) {
    const node = nodes[n];
    if (setHas(selected, node) || !setHas(selected, nodeParent(node))) continue;
    const clone = cloneOf(clones, node);
    if (clone !== null) removeNode(clone);
  }
  const bodyClone = cloneOf(clones, body);
  let kept = 0;
  if (bodyClone !== null) {
    elementSetAttribute(bodyClone, "data-kestrane-selection", "");
    kept = nodeListLength(elementQuerySelectorAll(bodyClone, "*"));
  }
  return { ranges: ranges.length, nodes: 1 + kept };
}

// Keeps only the path from `top` down to `target` (both clones), removing every sibling on the way.
function keepBranch(top, target) {
  let node = target;
  while (node !== top) {
    const parent = nodeParent(node);
    if (parent === null) throw new TypeErrorCtor("selector target clone is detached");
    let child = nodeFirstChild(parent);
    while (child !== null) {
      const next = nodeNextSibling(child);
      if (child !== node) nodeRemoveChild(parent, child);
      child = next;
    }
    node = parent;
  }
}

function applySelectorScope(document, clones, clonedRoot, target) {
  const targetClone = cloneOf(clones, target);
  if (targetClone === null || !insideRoot(clonedRoot, targetClone)) {
    throw new TypeErrorCtor("selector target clone is unavailable");
  }
  if (target === documentElementOf(document)) return;
  const body = documentBody(document);
  const head = documentHead(document);
  if (body !== null && nodeContains(body, target)) {
    const bodyClone = cloneOf(clones, body);
    if (bodyClone === null) throw new TypeErrorCtor("document body clone is unavailable");
    keepBranch(bodyClone, targetClone);
  } else if (head !== null && nodeContains(head, target)) {
    const headClone = cloneOf(clones, head);
    if (headClone === null) throw new TypeErrorCtor("document head clone is unavailable");
    keepBranch(headClone, targetClone);
    const bodyClone = body === null ? null : cloneOf(clones, body);
    if (bodyClone !== null) {
      while (nodeFirstChild(bodyClone) !== null) nodeRemoveChild(bodyClone, nodeFirstChild(bodyClone));
    }
  } else {
    keepBranch(clonedRoot, targetClone);
  }
}

function resolveSelector(document, captureId, selector) {
  if (selector === undefined || selector === null) return { target: null };
  let target;
  try {
    target = documentQuerySelector(document, selector);
  } catch (error) {
    return { reply: errorReply(captureId, "kestrane.selector.invalid", "DOM selector is not valid CSS selector syntax") };
  }
  if (target === null) {
    return {
      reply: errorReply(captureId, "kestrane.selector.not_found",
        "top-level document has no element matching the DOM selector"),
    };
  }
  return { target: target };
}
