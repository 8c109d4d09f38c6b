// The snapshot budget shared by a document and its same-process child frames. It is a plain record so
// that a child frame's collector (another realm) charges the same one; limit errors are recognised by
// identity through the budget's own weak set.
function createBudget(captureId, maximumNodes, maximumPayloadBytes, maximumFrames, maximumFrameDepth) {
  return {
    captureId: captureId,
    maximumFrameDepth: maximumFrameDepth,
    maximumFrames: maximumFrames,
    maximumPayloadBytes: maximumPayloadBytes,
    consumedFrames: 0,
    remainingFrames: maximumFrames,
    remainingNodes: maximumNodes,
    remainingPayloadBytes: maximumPayloadBytes,
    limitErrors: new WeakSetCtor(),
  };
}

function limitError(budget, reply) {
  const error = new ErrorCtor(reply.payload.message);
  defineProperty(error, "name", { value: "KestraneSnapshotLimitError", writable: true, configurable: true });
  defineProperty(error, "reply", { value: reply, writable: false, configurable: false });
  weakSetAdd(budget.limitErrors, error);
  return error;
}

function limitResponse(budget, error) {
  if (error === null || (typeof error !== "object" && typeof error !== "function")) return null;
  if (!weakSetHas(budget.limitErrors, error)) return null;
  return own(error, "reply");
}

function rejectPayload(budget, attempted) {
  throw limitError(budget, payloadLimitReply(budget.captureId, attempted, budget.maximumPayloadBytes));
}

function rejectPayloadAllocation(budget, reservation, attempted) {
  const used = budget.maximumPayloadBytes - budget.remainingPayloadBytes;
  rejectPayload(budget, used + attempted);
}

// Size estimate of one node in UTF-8 bytes, or -1 when it does not fit in `allowance`.
function estimateNode(node, allowance) {
  const type = nodeType(node);
  if (type === ELEMENT_NODE) {
    const name = elementLocalName(node);
    let size = utf8Length(name, allowance);
    size = size * 2 + 5;
    if (size > allowance) return -1;
    const attributes = elementAttributes(node);
    const count = namedNodeMapLength(attributes);
    for (let i = 0; i < count; i++) {
      const attribute = namedNodeMapItem(attributes, i);
      size += 4;
      if (size > allowance) return -1;
      size += utf8Length(attrName(attribute), allowance - size);
      if (size > allowance) return -1;
      size += utf8Length(attrValue(attribute), allowance - size);
      if (size > allowance) return -1;
    }
    return size;
  }
  if (type === COMMENT_NODE) {
    if (7 > allowance) return -1;
    const size = 7 + utf8Length(characterData(node), allowance - 7);
    return size > allowance ? -1 : size;
  }
  if (type === DOCUMENT_TYPE_NODE) {
    if (11 > allowance) return -1;
    const size = 11 + utf8Length(doctypeName(node), allowance - 11);
    return size > allowance ? -1 : size;
  }
  const value = nodeValue(node);
  if (value === null || value === undefined) return 0;
  const size = utf8Length(value, allowance);
  return size > allowance ? -1 : size;
}

function reserveDocument(budget, document, frameDepth) {
  if (frameDepth > budget.maximumFrameDepth) {
    throw limitError(budget, frameDepthReply(budget.captureId, frameDepth, budget.maximumFrameDepth));
  }
  if (budget.remainingFrames <= 0) {
    throw limitError(budget, frameLimitReply(budget.captureId, budget.consumedFrames + 1, budget.maximumFrames));
  }
  const nodeAllowance = budget.remainingNodes;
  const byteAllowance = budget.remainingPayloadBytes;
  let nodes = 0;
  let bytes = 0;
  const stack = [document];
  while (stack.length > 0) {
    const node = arrayPop(stack);
    const type = nodeType(node);
    if (type !== DOCUMENT_NODE && type !== DOCUMENT_FRAGMENT_NODE) {
      nodes += 1;
      if (nodes > nodeAllowance) {
        throw limitError(budget, nodeLimitReply(budget.captureId, nodes, nodeAllowance));
      }
      const size = estimateNode(node, byteAllowance - bytes);
      if (size < 0) rejectPayload(budget, budget.maximumPayloadBytes + 1);
      bytes += size;
      const sibling = nodeNextSibling(node);
      if (sibling !== null) append(stack, sibling);
    }
    const child = nodeFirstChild(node);
    if (child !== null) append(stack, child);
    if (type === ELEMENT_NODE) {
      if (isHtmlElement(node, "template")) append(stack, templateContent(node));
      const shadow = observedShadowRoot(node);
      if (shadow !== null) append(stack, shadow);
    }
  }
  budget.consumedFrames += 1;
  budget.remainingFrames -= 1;
  budget.remainingNodes -= nodes;
  budget.remainingPayloadBytes -= bytes;
  return {
    nodes: nodes,
    sourcePayloadBytes: bytes,
    allocatedPayloadBytes: 0,
    nestedFrames: 0,
    nestedNodes: 0,
    nestedPayloadBytes: 0,
  };
}

function recordNestedSnapshot(reservation, payloadBytes, nodes, frames) {
  reservation.nestedPayloadBytes += payloadBytes;
  reservation.nestedNodes += nodes;
  reservation.nestedFrames += frames;
}

function maximumDocumentBytes(budget, reservation) {
  return reservation.allocatedPayloadBytes + reservation.nestedPayloadBytes + reservation.sourcePayloadBytes +
    budget.remainingPayloadBytes;
}

function maximumPayloadAllocation(budget) {
  return budget.remainingPayloadBytes;
}

function reservePayloadAllocation(budget, reservation, bytes) {
  if (!isSafeInteger(bytes) || bytes < 0) {
    throw new TypeErrorCtor("payloadBytes must be a non-negative safe integer");
  }
  if (bytes > budget.remainingPayloadBytes) {
    rejectPayload(budget, budget.maximumPayloadBytes - budget.remainingPayloadBytes + bytes);
  }
  budget.remainingPayloadBytes -= bytes;
  reservation.allocatedPayloadBytes += bytes;
}

function settlePayloadAllocation(budget, reservation, reserved, actual) {
  if (!isSafeInteger(reserved) || reserved < 0 || !isSafeInteger(actual) || actual < 0 ||
      reserved > reservation.allocatedPayloadBytes) {
    throw new TypeErrorCtor("payload allocation settlement is invalid");
  }
  if (actual > reserved) {
    reservePayloadAllocation(budget, reservation, actual - reserved);
    return;
  }
  reservation.allocatedPayloadBytes -= reserved - actual;
  budget.remainingPayloadBytes += reserved - actual;
}

function commitDocument(budget, reservation, serialisedBytes) {
  let share = serialisedBytes - reservation.nestedPayloadBytes;
  if (share < 0) share = 0;
  const adjustment = share - reservation.sourcePayloadBytes;
  const available = budget.remainingPayloadBytes + reservation.allocatedPayloadBytes;
  if (adjustment > available) rejectPayload(budget, budget.maximumPayloadBytes - available + adjustment);
  budget.remainingPayloadBytes = available - adjustment;
  reservation.allocatedPayloadBytes = 0;
}
