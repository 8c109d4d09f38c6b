// Shadow roots: closed roots are only reachable through the recorder installed at document start, or
// when the host hands over one it found from outside the page (a closed root the HTML parser declared).
const closedShadowRoots = new WeakMapCtor();

function installShadowRecorder() {
  const prototype = interfacePrototype("Element");
  if (prototype === null) return;
  const descriptor = getOwnPropertyDescriptor(prototype, "attachShadow");
  if (descriptor === undefined || typeof descriptor.value !== "function") return;
  const original = descriptor.value;
  const recorder = {
    attachShadow(init) {
      const options = {
        clonable: init === null || init === undefined ? undefined : init.clonable,
        customElementRegistry: init === null || init === undefined ? undefined : init.customElementRegistry,
        delegatesFocus: init === null || init === undefined ? undefined : init.delegatesFocus,
        mode: init === null || init === undefined ? undefined : StringCtor(init.mode),
        serializable: init === null || init === undefined ? undefined : init.serializable,
        slotAssignment: init === null || init === undefined ? undefined : init.slotAssignment,
      };
      if (options.customElementRegistry === undefined) delete options.customElementRegistry;
      if (options.slotAssignment === undefined) delete options.slotAssignment;
      const root = apply(original, this, [options]);
      if (options.mode === "closed") weakMapSet(closedShadowRoots, this, root);
      return root;
    },
  }.attachShadow;
  defineProperty(prototype, "attachShadow", {
    value: recorder,
    writable: descriptor.writable,
    enumerable: descriptor.enumerable,
    configurable: descriptor.configurable,
  });
}

// Records a closed root handed over by the host. The native getters reject anything but a real closed
// ShadowRoot, so a page calling this can only record one of its own roots.
function recordClosedShadowRoot(root) {
  const host = shadowRootHost(root);
  if (shadowRootMode(root) !== "closed") throw new TypeErrorCtor("only closed shadow roots are recorded");
  const open = elementShadowRoot(host);
  if (open !== null && open !== undefined) throw new TypeErrorCtor("the host's shadow root is open");
  weakMapSet(closedShadowRoots, host, root);
  return true;
}

function observedShadowRoot(element) {
  const open = elementShadowRoot(element);
  if (open !== null && open !== undefined) return open;
  const closed = weakMapGet(closedShadowRoots, element);
  return closed === undefined ? null : closed;
}

// The root followed by every shadow root reachable from it, breadth first, each once.
function composedRoots(root) {
  const roots = [root];
  const seen = new SetCtor();
  setAdd(seen, root);
  for (let index = 0; index < roots.length; index++) {
    const stack = [];
    let child = nodeFirstChild(roots[index]);
    while (child !== null) {
      append(stack, child);
      child = nodeNextSibling(child);
    }
    // Walk in document order with an explicit stack (children pushed in reverse).
    const ordered = [];
    for (let i = stack.length - 1; i >= 0; i--) append(ordered, stack[i]);
    while (ordered.length > 0) {
      const node = arrayPop(ordered);
      if (nodeType(node) === ELEMENT_NODE) {
        const shadow = observedShadowRoot(node);
        if (shadow !== null && !setHas(seen, shadow)) {
          setAdd(seen, shadow);
          append(roots, shadow);
        }
        if (isHtmlElement(node, "template")) pushChildrenReversed(ordered, templateContent(node));
      }
      pushChildrenReversed(ordered, node);
    }
  }
  return roots;
}

function pushChildrenReversed(stack, node) {
  let child = nodeLastChild(node);
  while (child !== null) {
    append(stack, child);
    child = nodePreviousSibling(child);
  }
}
