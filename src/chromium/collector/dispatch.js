// The methods behind the global's `call` entry point.
function handshake(captureId, hostBuildSha256, requestedCapabilities, maximumChunkBytes) {
  const available = [];
  for (let i = 0; i < AVAILABLE_CAPABILITIES.length; i++) append(available, AVAILABLE_CAPABILITIES[i]);
  return {
    protocol: { major: PROTOCOL_MAJOR, minor: PROTOCOL_MINOR },
    captureId: captureId,
    hostBuildSha256: hostBuildSha256,
    collectorBuildSha256: COLLECTOR_BUILD_SHA256,
    requestedCapabilities: requestedCapabilities,
    availableCapabilities: available,
    maximumChunkBytes: maximumChunkBytes,
  };
}

function isCount(value, minimum) {
  return isSafeInteger(value) && value >= minimum;
}

// The answer of "prepare": an error reply, or a promise of the descriptor once the payload is stored. The
// snapshot and its encoding run to completion synchronously; only the digest may wait.
function prepareObservation(options) {
  const captureId = own(options, "captureId");
  const frameId = own(options, "frameId");
  mapDelete(observations, observationKey(captureId, frameId));
  mapClear(visualFallbackTargets);
  const maximumChunkBytes = own(options, "maximumChunkBytes");
  if (!isCount(maximumChunkBytes, 1)) throw new TypeErrorCtor("maximumChunkBytes must be a positive safe integer");
  const redaction = redactionRule(options);
  const maximumPayloadBytes = own(options, "maximumPayloadBytes");
  if (!isCount(maximumPayloadBytes, 1)) return payloadLimitReply(captureId, undefined, maximumPayloadBytes);
  const maximumNodes = own(options, "maximumNodes");
  if (!isCount(maximumNodes, 0)) return nodeLimitReply(captureId, 0, maximumNodes);
  const maximumFrames = own(options, "maximumFrames");
  if (!isCount(maximumFrames, 0)) return frameLimitReply(captureId, 0, maximumFrames);
  const frameDepth = own(options, "frameDepth");
  const maximumFrameDepth = own(options, "maximumFrameDepth");
  if (!isCount(frameDepth, 0) || !isCount(maximumFrameDepth, 0)) {
    return frameDepthReply(captureId, frameDepth, maximumFrameDepth);
  }
  const budget = createBudget(captureId, maximumNodes, maximumPayloadBytes, maximumFrames, maximumFrameDepth);
  const document = windowDocument(G);
  const resolved = resolveSelector(document, captureId, own(options, "selector"));
  const selectorReply = own(resolved, "reply");
  if (selectorReply !== undefined) return selectorReply;
  const warnings = [];
  const fallbacks = [];
  const context = createContext(budget, frameDepth, {
    captureScope: own(options, "captureScope"),
    preservePasswordValues: own(options, "preservePasswordValues") === true,
    removeHiddenElements: own(options, "removeHiddenElements") === true,
    removeUnusedCss: own(options, "removeUnusedCss") === true,
    removeUnusedFonts: own(options, "removeUnusedFonts") === true,
    redaction: redaction,
  }, "", resolved.target, warnings, fallbacks, visualFallbackTargets);
  let snapshot;
  try {
    snapshot = snapshotDocument(document, context);
  } catch (error) {
    const reply = limitResponse(budget, error);
    if (reply !== null && reply !== undefined) return reply;
    throw error;
  }
  const view = windowOf(document);
  const location = locationHref(locationObject);
  const observation = {
    doctype: doctypeText(document),
    html: snapshot.html,
    requestedUrl: location,
    finalUrl: location,
    baseUrl: nodeBaseURI(document),
    title: documentTitle(document),
    encoding: documentCharacterSet(document),
    viewport: {
      width: windowInnerWidth(view),
      height: windowInnerHeight(view),
      deviceScaleFactor: text(windowDevicePixelRatio(view)),
      scrollX: text(windowScrollX(view)),
      scrollY: text(windowScrollY(view)),
    },
    frames: snapshot.frames,
    nodes: snapshot.nodes,
    subtreeNodes: snapshot.subtreeNodes,
    warnings: warnings,
    visualFallbacks: fallbacks,
    selection: snapshot.selection,
    frameOwners: snapshot.frameOwners,
  };
  const writer = createWriter(maximumPayloadBytes);
  writeJson(writer, observation, false);
  const encoded = writerEncode(writer);
  if (encoded.kind !== "ok") return payloadLimitReply(captureId, maximumPayloadBytes + 1, maximumPayloadBytes);
  return promiseThen(storeObservation(captureId, frameId, encoded.value, maximumChunkBytes), function () {
    return describeObservation(captureId, frameId);
  });
}

// A null-prototype copy, so that settling the promise cannot find a `then` a page put on Object.prototype.
function detached(record) {
  const copy = { __proto__: null };
  const keys = objectKeys(record);
  for (let i = 0; i < keys.length; i++) copy[keys[i]] = own(record, keys[i]);
  return copy;
}

function prepare(options) {
  return new PromiseCtor(function (resolve, reject) {
    try {
      const answer = prepareObservation(options);
      if (getPrototypeOf(answer) !== PromisePrototype) {
        resolve(detached(answer));
        return;
      }
      promiseThen(answer, function (descriptor) {
        resolve(detached(descriptor));
      }, reject);
    } catch (error) {
      reject(error);
    }
  });
}

function snapshotInlineMethod(request) {
  return inlineSnapshot(windowDocument(G), request);
}

function dispatch(methodName, args) {
  const a0 = own(args, 0);
  const a1 = own(args, 1);
  const a2 = own(args, 2);
  const a3 = own(args, 3);
  switch (methodName) {
    case "handshake": return handshake(a0, a1, a2, a3);
    case "prepare": return prepare(a0);
    case "describe": return describeObservation(a0, a1);
    case "read": return readChunk(a0, a1, a2);
    case "acknowledge": return acknowledgeChunk(a0, a1, a2);
    case "release": return releaseObservation(a0, a1);
    case "freeze": return freezeRender(windowDocument(G));
    case "snapshotInline": return snapshotInlineMethod(a0);
    case "positionVisualFallback": return positionVisualFallback(a0);
    case "recordClosedShadowRoot": return recordClosedShadowRoot(a0);
  }
  throw new TypeErrorCtor("collector method is unavailable");
}
