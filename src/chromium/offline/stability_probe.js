function (print) {
  const state = globalThis.__kestraneOfflineStability ||
      (globalThis.__kestraneOfflineStability = { records: [], images: new WeakMap() });
  const roots = [];
  const documents = [];
  const seen = new Set();
  const visit = function (root) {
    if (!root || seen.has(root)) return;
    seen.add(root);
    roots.push(root);
    if (root.nodeType === 9) documents.push(root);
    for (const element of root.querySelectorAll("*")) {
      if (element.shadowRoot) visit(element.shadowRoot);
      if (element.localName === "iframe" || element.localName === "frame") {
        let inner = null;
        try { inner = element.contentDocument; } catch (error) { inner = null; }
        visit(inner);
      }
    }
  };
  visit(document);
  state.records = state.records.filter((record) => seen.has(record.root));
  for (const root of roots) {
    if (state.records.some((record) => record.root === root)) continue;
    const record = { root, mutations: 0, observer: null };
    record.observer = new MutationObserver(() => { record.mutations += 1; });
    record.observer.observe(root, { attributes: true, childList: true, characterData: true, subtree: true });
    state.records.push(record);
  }
  const outside = function (image) {
    let element = image;
    while (element) {
      const view = element.ownerDocument ? element.ownerDocument.defaultView : null;
      const box = element.getBoundingClientRect();
      const height = view ? view.innerHeight : 0;
      const width = view ? view.innerWidth : 0;
      if (box.bottom <= 0 || box.top >= height || box.right <= 0 || box.left >= width) return true;
      try { element = view ? view.frameElement : null; } catch (error) { return false; }
    }
    return false;
  };
  let pendingImages = 0, brokenImages = 0;
  for (const root of roots) {
    for (const image of root.querySelectorAll("img")) {
      if (print && image.loading === "lazy") image.loading = "eager";
      const source = image.currentSrc || image.getAttribute("src") || "";
      if (source === "") continue;
      if (!print && image.loading === "lazy" && !image.complete && outside(image)) continue;
      if (!image.complete) { pendingImages++; continue; }
      if (image.naturalWidth === 0) { brokenImages++; continue; }
      if (!print) continue;
      let entry = state.images.get(image);
      if (!entry || entry.source !== source) {
        entry = { source, ready: false, failed: false };
        state.images.set(image, entry);
        const current = entry;
        image.decode().then(() => { current.ready = true; }, () => { current.failed = true; });
      }
      if (entry.failed) brokenImages++;
      else if (!entry.ready) pendingImages++;
    }
  }
  let ready = true, pendingFonts = 0, failedFonts = 0;
  for (const doc of documents) {
    if (doc.readyState !== "complete") ready = false;
    if (doc.fonts) {
      if (doc.fonts.status !== "loaded") pendingFonts++;
      for (const face of doc.fonts) if (face.status === "error") failedFonts++;
    }
  }
  let mutations = 0;
  for (const record of state.records) mutations += record.mutations;
  return { ready, documents: documents.length, mutations, pendingImages, brokenImages, pendingFonts, failedFonts };
}
