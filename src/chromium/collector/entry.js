// Installation: the recorders first (before page scripts attach shadow roots or the page's policy refuses
// anything), then the frozen global.
installShadowRecorder();
installPolicyRecorder();
const collector = freeze({
  call: function call(methodName, args) { return dispatch(methodName, args); },
  handshake: function (a, b, c, d) { return handshake(a, b, c, d); },
  prepare: function (options) { return prepare(options); },
  describe: function (a, b) { return describeObservation(a, b); },
  read: function (a, b, c) { return readChunk(a, b, c); },
  acknowledge: function (a, b, c) { return acknowledgeChunk(a, b, c); },
  release: function (a, b) { return releaseObservation(a, b); },
  freeze: function () { return freezeRender(windowDocument(G)); },
  snapshotInline: function (request) { return snapshotInlineMethod(request); },
  positionVisualFallback: function (id) { return positionVisualFallback(id); },
});
defineOrThrow(G, "__kestraneCollector", {
  value: collector, configurable: false, enumerable: false, writable: false,
});
