// Error replies and the observation store read chunk by chunk.
const PAYLOAD_LIMIT_CODE = "kestrane.collector.payload_limit";
const PAYLOAD_LIMIT_MESSAGE = "collector payload exceeds the configured observation limit";

function errorReply(captureId, code, message, details) {
  const payload = { captureId: captureId, code: code, message: message };
  if (details !== undefined) payload.details = details;
  return { type: "error", payload: payload };
}

function payloadLimitReply(captureId, attempted, limit) {
  const details = attempted === undefined ? { limit: limit } : { attempted: attempted, limit: limit };
  return errorReply(captureId, PAYLOAD_LIMIT_CODE, PAYLOAD_LIMIT_MESSAGE, details);
}

function nodeLimitReply(captureId, attempted, limit) {
  return errorReply(captureId, "kestrane.frame.nodes", "captured frame exceeds the configured DOM node limit",
    { attempted: attempted, limit: limit });
}

function frameLimitReply(captureId, attempted, limit) {
  return errorReply(captureId, "kestrane.frame.limit", "captured frame graph exceeds the configured frame limit",
    { attempted: attempted, limit: limit });
}

function frameDepthReply(captureId, attempted, limit) {
  return errorReply(captureId, "kestrane.frame.depth", "captured frame graph exceeds the configured depth",
    { attempted: attempted, limit: limit });
}

const observations = new MapCtor();

function observationKey(captureId, frameId) {
  return text(captureId) + ":" + text(frameId);
}

// Stores the payload once its digest is known; the promise settles then.
function storeObservation(captureId, frameId, bytes, maximumChunkBytes) {
  const length = typedByteLength(bytes);
  const chunks = length === 0 ? 1 : mathCeil(length / maximumChunkBytes);
  return promiseThen(sha256HexAsync(bytes), function (sha256) {
    mapSet(observations, observationKey(captureId, frameId), {
      captureId: captureId,
      frameId: frameId,
      bytes: bytes,
      chunkCount: chunks,
      maximumChunkBytes: maximumChunkBytes,
      acknowledged: new SetCtor(),
      sha256: sha256,
    });
  });
}

function storedObservation(captureId, frameId) {
  const stored = mapGet(observations, observationKey(captureId, frameId));
  return stored === undefined ? null : stored;
}

function describeObservation(captureId, frameId) {
  const stored = storedObservation(captureId, frameId);
  if (stored === null) throw new TypeErrorCtor("observation is not prepared");
  return {
    captureId: captureId,
    frameId: frameId,
    chunks: stored.chunkCount,
    encodedBytes: typedByteLength(stored.bytes),
    payloadSha256: stored.sha256,
  };
}

function chunkOf(captureId, frameId, sequence) {
  const stored = storedObservation(captureId, frameId);
  if (stored === null || !isSafeInteger(sequence) || sequence < 0 || sequence >= stored.chunkCount) {
    throw new RangeErrorCtor("observation chunk is unavailable");
  }
  return stored;
}

function readChunk(captureId, frameId, sequence) {
  const stored = chunkOf(captureId, frameId, sequence);
  const length = typedByteLength(stored.bytes);
  const start = sequence * stored.maximumChunkBytes;
  const end = start + stored.maximumChunkBytes < length ? start + stored.maximumChunkBytes : length;
  const bytes = stored.bytes;
  return {
    captureId: captureId,
    frameId: frameId,
    sequence: sequence,
    total: stored.chunkCount,
    payloadLength: end - start,
    payloadCrc32: crc32(bytes, start, end),
    payload: base64Of(typedSubarray(bytes, start, end)),
  };
}

function acknowledgeChunk(captureId, frameId, sequence) {
  const stored = chunkOf(captureId, frameId, sequence);
  setAdd(stored.acknowledged, sequence);
  return true;
}

function releaseObservation(captureId, frameId) {
  mapDelete(observations, observationKey(captureId, frameId));
  return { captureId: captureId, frameId: frameId };
}
