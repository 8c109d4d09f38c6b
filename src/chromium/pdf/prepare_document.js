function (sourceUrl) {
  const apply = Reflect.apply;
  const querySelectorAll = Document.prototype.querySelectorAll;
  const fragmentQuery = DocumentFragment.prototype.querySelectorAll;
  const matches = Element.prototype.matches;
  const getAttribute = Element.prototype.getAttribute;
  const setAttribute = Element.prototype.setAttribute;
  const removeAttribute = Element.prototype.removeAttribute;
  const getComputedStyleOf = window.getComputedStyle;
  const setProperty = CSSStyleDeclaration.prototype.setProperty;
  const URLCtor = URL;
  const allowed = ["http:", "https:", "mailto:", "tel:"];
  const XHTML = "http://www.w3.org/1999/xhtml";

  const withoutFragment = function (text) {
    const hash = text.indexOf("#");
    return hash < 0 ? text : text.slice(0, hash);
  };
  let source = String(sourceUrl);
  try { source = new URLCtor(source).href; } catch (error) {}
  source = withoutFragment(source);

  const styles = [];  // [element, {property: value}]
  const hrefs = [];   // [element, value or null]
  const planned = new Map();
  const plan = function (element, property, value) {
    let entry = planned.get(element);
    if (!entry) {
      entry = {};
      planned.set(element, entry);
      styles.push([element, entry]);
    }
    entry[property] = value;
  };

  const isMedia = function (element) { return apply(matches, element, ["img, svg, canvas, video"]); };
  const intrinsicRatioHolds = function (element, style) {
    let naturalWidth = element.naturalWidth, naturalHeight = element.naturalHeight;
    if (!(naturalWidth > 0 && naturalHeight > 0)) { naturalWidth = element.videoWidth; naturalHeight = element.videoHeight; }
    if (!(naturalWidth > 0 && naturalHeight > 0)) {
      naturalWidth = Number(apply(getAttribute, element, ["width"]));
      naturalHeight = Number(apply(getAttribute, element, ["height"]));
    }
    if (!(isFinite(naturalWidth) && isFinite(naturalHeight) && naturalWidth > 0 && naturalHeight > 0)) return false;
    const contentWidth = element.clientWidth - parseFloat(style.paddingLeft || "0") - parseFloat(style.paddingRight || "0");
    const contentHeight = element.clientHeight - parseFloat(style.paddingTop || "0") - parseFloat(style.paddingBottom || "0");
    if (!(contentWidth > 0 && contentHeight > 0)) return false;
    return Math.abs(contentWidth * naturalHeight - contentHeight * naturalWidth) <= Math.max(naturalWidth, naturalHeight);
  };

  const roots = [];
  const seen = new Set();
  const visit = function (root) {
    if (!root || seen.has(root)) return;
    seen.add(root);
    roots.push(root);
  };
  const contentDocumentOf = function (element) {
    try { return element.contentDocument; } catch (error) { return null; }
  };

  let links = 0;
  const processRoot = function (root) {
    const elements = Array.from(apply(root.nodeType === 9 ? querySelectorAll : fragmentQuery, root, ["*"]));
    const doc = root.nodeType === 9 ? root : root.ownerDocument;
    const view = doc.defaultView || window;
    const body = doc.body, documentElement = doc.documentElement;
    // Children before parents: walk in reverse document order.
    const hasText = new Map(), mediaCount = new Map(), media = new Map();
    for (let i = elements.length - 1; i >= 0; i--) {
      const element = elements[i];
      const own = isMedia(element);
      media.set(element, own);
      let text = false, count = own ? 1 : 0;
      for (const child of element.childNodes) {
        if (child.nodeType === 3 && child.data.trim() !== "") text = true;
        else if (child.nodeType === 1) {
          if (!own && hasText.get(child)) text = true;
          if (!own) count += mediaCount.get(child) || 0;
        }
      }
      hasText.set(element, own ? false : text);
      mediaCount.set(element, count);
    }
    const ids = new Set();
    for (const element of elements) if (element.id) ids.add(element.id);
    const flexPlanned = new Set();
    for (const element of elements) {
      const style = apply(getComputedStyleOf, view, [element]);
      const figure = apply(matches, element, ['figure, [role="figure"]']);
      const wrapper = (mediaCount.get(element) || 0) > 0 && !hasText.get(element) && element !== body && element !== documentElement;
      if ((figure || wrapper) && style.breakInside === "auto") plan(element, "break-inside", "avoid-page");
      if (media.get(element)) {
        if (style.maxHeight === "none") plan(element, "max-height", "100vh");
        if (style.maxWidth === "none") plan(element, "max-width", "100%");
        if (style.objectFit === "fill" && intrinsicRatioHolds(element, style)) plan(element, "object-fit", "contain");
      }
      if (element.namespaceURI === XHTML && /^h[1-6]$/.test(element.localName) && style.breakAfter === "auto") {
        plan(element, "break-after", "avoid-page");
      }
      if (figure && mediaCount.get(element) === 1 && !flexPlanned.has(element)) {
        const path = [element];
        let current = element;
        while (!media.get(current)) {
          const currentStyle = apply(getComputedStyleOf, view, [current]);
          const display = currentStyle.display;
          const passable = display === "block" || display === "flow-root" ||
              (current.localName === "picture" && (display === "inline" || display === "block" || display === "flow-root"));
          if (!passable) { current = null; break; }
          let next = null;
          for (const child of current.children) if ((mediaCount.get(child) || 0) > 0) { next = child; break; }
          if (!next) { current = null; break; }
          current = next;
          path.push(current);
        }
        if (current && apply(getComputedStyleOf, view, [current]).display === "block") {
          for (const step of path) {
            if (media.get(step)) continue;
            const stepStyle = apply(getComputedStyleOf, view, [step]);
            flexPlanned.add(step);
            plan(step, "display", "flex");
            plan(step, "flex-direction", "column");
            if (stepStyle.maxHeight === "none") {
              let deductions = "";
              if (step === element) deductions += " - " + stepStyle.marginTop + " - " + stepStyle.marginBottom;
              if (stepStyle.boxSizing === "content-box") {
                deductions += " - " + stepStyle.paddingTop + " - " + stepStyle.paddingBottom + " - " +
                    stepStyle.borderTopWidth + " - " + stepStyle.borderBottomWidth;
              }
              plan(step, "max-height", "calc(100vh" + deductions + ")");
            }
            for (const child of step.children) {
              if ((mediaCount.get(child) || 0) > 0) {
                plan(child, "flex", "0 1 auto");
                plan(child, "min-height", "0");
                if (media.get(child) && apply(getComputedStyleOf, view, [child]).alignSelf === "auto") {
                  plan(child, "align-self", "flex-start");
                }
              } else {
                plan(child, "flex", "0 0 auto");
              }
            }
          }
        }
      }
      if ((element.localName === "a" || element.localName === "area") && element.hasAttribute("href")) {
        links++;
        let resolved = null;
        try { resolved = new URLCtor(apply(getAttribute, element, ["href"]), source); } catch (error) {}
        if (!resolved || allowed.indexOf(resolved.protocol) < 0) {
          hrefs.push([element, null]);
        } else {
          let fragment = resolved.hash ? resolved.hash.slice(1) : "";
          let decoded = fragment;
          try { decoded = decodeURIComponent(fragment); } catch (error) {}
          if (fragment !== "" && withoutFragment(resolved.href) === source && (ids.has(decoded) || ids.has(fragment))) {
            hrefs.push([element, "#" + fragment]);
          } else {
            hrefs.push([element, resolved.href]);
          }
        }
      }
      if (element.shadowRoot) visit(element.shadowRoot);
      if (element.localName === "iframe" || element.localName === "frame") visit(contentDocumentOf(element));
    }
  };

  visit(document);
  for (let i = 0; i < roots.length; i++) processRoot(roots[i]);

  let styledElements = 0;
  for (const [element, properties] of styles) {
    styledElements++;
    for (const property of Object.keys(properties)) apply(setProperty, element.style, [property, properties[property]]);
  }
  for (const [element, value] of hrefs) {
    if (value === null) apply(removeAttribute, element, ["href"]);
    else apply(setAttribute, element, ["href", value]);
  }
  return { styledElements: styledElements, links: links };
}
