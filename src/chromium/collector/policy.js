// What the page's own content security policy refused. The browser kept those styles and images from
// applying, so the capture leaves them out as well: a refused style element is written empty, a refused
// image keeps no source (it shows broken, with its alt text), and a refused linked sheet or @import keeps
// no address for the resource resolver to embed. The browser
// reports each refusal as a "securitypolicyviolation" event, recorded here from before page scripts run;
// report-only policies refuse nothing and are ignored.
const violationDirective = getter("SecurityPolicyViolationEvent", "effectiveDirective");
const violationBlockedURI = getter("SecurityPolicyViolationEvent", "blockedURI");
const violationDisposition = getter("SecurityPolicyViolationEvent", "disposition");
const eventComposedPath = method("Event", "composedPath");
const eventTargetAddListener = method("EventTarget", "addEventListener");
const imageComplete = getter("HTMLImageElement", "complete");
const imageNaturalWidth = getter("HTMLImageElement", "naturalWidth");
const importRuleStyleSheet = getter("CSSImportRule", "styleSheet");
const IMPORT_RULE = 3;
const POLICY_REFUSED_WARNING = "kestrane.csp.refused";
const POLICY_REFUSED_MESSAGE = "A style or image the page's content security policy refused is left out.";

const refusedStyleElements = new WeakSetCtor();
// Blocked URLs as the browser reports them: the URL without fragment, or only the scheme (data, blob).
const refusedStyleUrls = new SetCtor();
const refusedImageUrls = new SetCtor();

function recordViolation(event) {
  try {
    if (violationDisposition(event) !== "enforce") return;
    const directive = violationDirective(event);
    const blocked = violationBlockedURI(event);
    const path = eventComposedPath(event);
    const target = path.length > 0 ? path[0] : null;
    if (directive === "img-src") {
      setAdd(refusedImageUrls, blocked);
    } else if (directive === "style-src" || directive === "style-src-elem" || directive === "style-src-attr") {
      if (blocked !== "inline") setAdd(refusedStyleUrls, blocked);
      else if (isElement(target) && directive !== "style-src-attr" && elementLocalName(target) === "style") {
        weakSetAdd(refusedStyleElements, target);
      }
    }
  } catch (error) { /* a malformed report refuses nothing */ }
}

function installPolicyRecorder() {
  if (interfacePrototype("SecurityPolicyViolationEvent") === null || interfacePrototype("EventTarget") === null) return;
  eventTargetAddListener(G, "securitypolicyviolation", recordViolation, true);
}

function refusedUrl(urls, url) {
  if (setSize(urls) === 0 || typeof url !== "string" || url === "") return false;
  const hash = stringIndexOf(url, "#");
  const bare = hash < 0 ? url : stringSlice(url, 0, hash);
  if (setHas(urls, bare)) return true;
  const colon = stringIndexOf(bare, ":");
  return colon > 0 && setHas(urls, stringToLowerCase(stringSlice(bare, 0, colon)));
}

// A refused sheet is one the browser never read: its rules are out of reach, like a cross-origin one's.
function unreadableSheet(sheet) {
  try {
    sheetCssRules(sheet);
    return false;
  } catch (error) {
    return true;
  }
}

function warnPolicyRefused(context) {
  const warnings = context.warnings;
  for (let i = 0; i < warnings.length; i++) {
    if (warnings[i].code === POLICY_REFUSED_WARNING) return;
  }
  warn(context, POLICY_REFUSED_WARNING, POLICY_REFUSED_MESSAGE);
}

function dropRefusedStyles(live, clone, context) {
  // The collector's own render freeze style is refused on such pages too; it is no content of the page.
  if (weakSetHas(refusedStyleElements, live) && !elementHasAttribute(live, FREEZE_ATTRIBUTE)) {
    const ns = elementNamespace(live);
    const sheet = ns === XHTML_NS ? styleElementSheet(live) : ns === SVG_NS ? svgStyleElementSheet(live) : undefined;
    if (sheet === null) {
      nodeSetTextContent(clone, "");
      warnPolicyRefused(context);
    }
  }
}

// After the image state is copied: a refused image that shows broken keeps no source.
function dropRefusedImage(live, clone, context) {
  if (!isHtmlElement(live, "img") || !isHtmlElement(clone, "img")) return;
  if (!imageComplete(live) || imageNaturalWidth(live) !== 0) return;
  if (!refusedUrl(refusedImageUrls, imageCurrentSrc(live))) return;
  elementRemoveAttribute(clone, "src");
  elementRemoveAttribute(clone, "srcset");
  elementRemoveAttribute(clone, "sizes");
  warnPolicyRefused(context);
}

function refusedSheet(sheet) {
  return refusedUrl(refusedStyleUrls, sheetHref(sheet)) && unreadableSheet(sheet);
}

// An @import rule of a readable sheet whose imported sheet the policy refused.
function refusedImport(rule) {
  if (ruleType(rule) !== IMPORT_RULE) return false;
  const imported = importRuleStyleSheet(rule);
  return imported !== null && imported !== undefined && refusedSheet(imported);
}
