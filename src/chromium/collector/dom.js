// DOM and CSSOM accessors, taken from the interfaces' prototypes at installation.
function findDescriptor(start, name) {
  let object = start;
  while (object !== null && object !== undefined) {
    const descriptor = getOwnPropertyDescriptor(object, name);
    if (descriptor !== undefined) return descriptor;
    object = getPrototypeOf(object);
  }
  return undefined;
}

function interfacePrototype(interfaceName) {
  const constructor = own(G, interfaceName);
  if (typeof constructor !== "function") return null;
  const prototype = own(constructor, "prototype");
  return prototype === undefined ? null : prototype;
}

function unavailable(kind, name) {
  return function () {
    throw new TypeErrorCtor("captured " + kind + " is unavailable: " + name);
  };
}

function capturedGetterOn(start, name) {
  const descriptor = findDescriptor(start, name);
  if (descriptor !== undefined && typeof descriptor.get === "function") return uncurry(descriptor.get);
  if (descriptor !== undefined && hasOwn(descriptor, "value")) {
    // A plain data property (some window members): read it from the receiver itself.
    return function (receiver) { return receiver[name]; };
  }
  return unavailable("getter", name);
}

function getter(interfaceName, name) {
  const prototype = interfacePrototype(interfaceName);
  if (prototype === null) return function (receiver) { return receiver[name]; };
  const descriptor = findDescriptor(prototype, name);
  if (descriptor !== undefined && typeof descriptor.get === "function") return uncurry(descriptor.get);
  return unavailable("getter", name);
}

function setter(interfaceName, name) {
  const prototype = interfacePrototype(interfaceName);
  if (prototype === null) return function (receiver, value) { receiver[name] = value; };
  const descriptor = findDescriptor(prototype, name);
  if (descriptor !== undefined && typeof descriptor.set === "function") return uncurry(descriptor.set);
  return unavailable("setter", name);
}

function method(interfaceName, name) {
  const prototype = interfacePrototype(interfaceName);
  if (prototype === null) {
    return function (receiver) {
      const args = [];
      for (let i = 1; i < arguments.length; i++) append(args, arguments[i]);
      return apply(receiver[name], receiver, args);
    };
  }
  const descriptor = findDescriptor(prototype, name);
  if (descriptor !== undefined && typeof descriptor.value === "function") return uncurry(descriptor.value);
  return unavailable("method", name);
}

function optionalGetter(interfaceName, name) {
  const prototype = interfacePrototype(interfaceName);
  const descriptor = prototype === null ? undefined : findDescriptor(prototype, name);
  if (descriptor !== undefined && typeof descriptor.get === "function") return uncurry(descriptor.get);
  return function () { return null; };
}

// Node
const nodeType = getter("Node", "nodeType");
const nodeParent = getter("Node", "parentNode");
const nodeFirstChild = getter("Node", "firstChild");
const nodeLastChild = getter("Node", "lastChild");
const nodeNextSibling = getter("Node", "nextSibling");
const nodePreviousSibling = getter("Node", "previousSibling");
const nodeOwnerDocument = getter("Node", "ownerDocument");
const nodeValue = getter("Node", "nodeValue");
const nodeBaseURI = getter("Node", "baseURI");
const nodeChildNodes = getter("Node", "childNodes");
const nodeSetTextContent = setter("Node", "textContent");
const nodeAppendChild = method("Node", "appendChild");
const nodeRemoveChild = method("Node", "removeChild");
const nodeReplaceChild = method("Node", "replaceChild");
const nodeCloneNode = method("Node", "cloneNode");
const nodeContains = method("Node", "contains");
const nodeListLength = getter("NodeList", "length");
const nodeListItem = method("NodeList", "item");
const characterData = getter("CharacterData", "data");

// Element
const elementLocalName = getter("Element", "localName");
const elementNamespace = getter("Element", "namespaceURI");
const elementAttributes = getter("Element", "attributes");
const elementGetAttribute = method("Element", "getAttribute");
const elementGetAttributeNS = method("Element", "getAttributeNS");
const elementSetAttributeNS = method("Element", "setAttributeNS");
const elementSetAttribute = method("Element", "setAttribute");
const elementRemoveAttribute = method("Element", "removeAttribute");
const elementHasAttribute = method("Element", "hasAttribute");
const elementHasAttributes = method("Element", "hasAttributes");
const elementShadowRoot = getter("Element", "shadowRoot");
const elementBoundingRect = method("Element", "getBoundingClientRect");
const elementScrollLeft = getter("Element", "scrollLeft");
const elementScrollTop = getter("Element", "scrollTop");
const elementClientLeft = getter("Element", "clientLeft");
const elementClientTop = getter("Element", "clientTop");
const elementClientWidth = getter("Element", "clientWidth");
const elementClientHeight = getter("Element", "clientHeight");
const elementMatches = method("Element", "matches");
const elementQuerySelector = method("Element", "querySelector");
const elementQuerySelectorAll = method("Element", "querySelectorAll");
const elementScrollIntoView = method("Element", "scrollIntoView");
const elementGetAnimations = method("Element", "getAnimations");
const namedNodeMapLength = getter("NamedNodeMap", "length");
const namedNodeMapItem = method("NamedNodeMap", "item");
const attrName = getter("Attr", "name");
const attrValue = getter("Attr", "value");
const htmlOffsetWidth = getter("HTMLElement", "offsetWidth");
const htmlOffsetHeight = getter("HTMLElement", "offsetHeight");
const htmlElementStyle = getter("HTMLElement", "style");
const svgElementStyle = getter("SVGElement", "style");
const styleGetPropertyValue = method("CSSStyleDeclaration", "getPropertyValue");
const styleSetProperty = method("CSSStyleDeclaration", "setProperty");
const styleCssText = getter("CSSStyleDeclaration", "cssText");
const rectLeft = getter("DOMRectReadOnly", "left");
const rectTop = getter("DOMRectReadOnly", "top");
const rectWidth = getter("DOMRectReadOnly", "width");
const rectHeight = getter("DOMRectReadOnly", "height");

// Documents, fragments, shadow roots
const documentElementOf = getter("Document", "documentElement");
const documentHead = getter("Document", "head");
const documentBody = getter("Document", "body");
const documentDoctype = getter("Document", "doctype");
const documentTitle = getter("Document", "title");
const documentCharacterSet = getter("Document", "characterSet");
const documentDefaultView = getter("Document", "defaultView");
const documentScrollingElement = getter("Document", "scrollingElement");
const documentStyleSheets = getter("Document", "styleSheets");
const documentAdoptedStyleSheets = getter("Document", "adoptedStyleSheets");
const documentGetSelection = method("Document", "getSelection");
const documentGetAnimations = method("Document", "getAnimations");
const documentCreateElementNS = method("Document", "createElementNS");
const documentCreateTextNode = method("Document", "createTextNode");
const documentCreateFragment = method("Document", "createDocumentFragment");
const documentQuerySelector = method("Document", "querySelector");
const documentQuerySelectorAll = method("Document", "querySelectorAll");
const documentURL = getter("Document", "URL");
const fragmentQuerySelector = method("DocumentFragment", "querySelector");
const fragmentQuerySelectorAll = method("DocumentFragment", "querySelectorAll");
const shadowRootHost = getter("ShadowRoot", "host");
const shadowRootMode = getter("ShadowRoot", "mode");
const shadowRootAdoptedStyleSheets = getter("ShadowRoot", "adoptedStyleSheets");
const shadowRootGetAnimations = method("ShadowRoot", "getAnimations");
const doctypeName = getter("DocumentType", "name");
const doctypePublicId = getter("DocumentType", "publicId");
const doctypeSystemId = getter("DocumentType", "systemId");
const templateContent = getter("HTMLTemplateElement", "content");

// Elements with live state
const inputType = getter("HTMLInputElement", "type");
const inputValue = getter("HTMLInputElement", "value");
const inputChecked = getter("HTMLInputElement", "checked");
const textAreaValue = getter("HTMLTextAreaElement", "value");
const optionSelected = getter("HTMLOptionElement", "selected");
const detailsOpen = getter("HTMLDetailsElement", "open");
const imageCurrentSrc = getter("HTMLImageElement", "currentSrc");
const anchorHref = getter("HTMLAnchorElement", "href");
const areaHref = getter("HTMLAreaElement", "href");
const formAction = getter("HTMLFormElement", "action");
const buttonFormAction = getter("HTMLButtonElement", "formAction");
const inputFormAction = getter("HTMLInputElement", "formAction");
const canvasGetContext = method("HTMLCanvasElement", "getContext");
const canvasToDataURL = method("HTMLCanvasElement", "toDataURL");
const canvasWidth = getter("HTMLCanvasElement", "width");
const canvasHeight = getter("HTMLCanvasElement", "height");
const canvasSetWidth = setter("HTMLCanvasElement", "width");
const canvasSetHeight = setter("HTMLCanvasElement", "height");
const context2dDrawImage = method("CanvasRenderingContext2D", "drawImage");
const mediaCurrentTime = getter("HTMLMediaElement", "currentTime");
const mediaControls = getter("HTMLMediaElement", "controls");
const mediaMuted = getter("HTMLMediaElement", "muted");
const mediaCurrentSrc = getter("HTMLMediaElement", "currentSrc");
const mediaReadyState = getter("HTMLMediaElement", "readyState");
const videoWidth = getter("HTMLVideoElement", "videoWidth");
const videoHeight = getter("HTMLVideoElement", "videoHeight");
const videoPoster = getter("HTMLVideoElement", "poster");
const iframeContentDocument = getter("HTMLIFrameElement", "contentDocument");
const iframeContentWindow = getter("HTMLIFrameElement", "contentWindow");
const styleElementSheet = getter("HTMLStyleElement", "sheet");
const svgStyleElementSheet = getter("SVGStyleElement", "sheet");
const linkElementSheet = getter("HTMLLinkElement", "sheet");

// CSSOM
const styleSheetListLength = getter("StyleSheetList", "length");
const styleSheetListItem = method("StyleSheetList", "item");
const sheetOwnerNode = getter("StyleSheet", "ownerNode");
const sheetMedia = getter("StyleSheet", "media");
const sheetDisabled = getter("StyleSheet", "disabled");
const sheetHref = getter("StyleSheet", "href");
const sheetCssRules = getter("CSSStyleSheet", "cssRules");
const mediaListText = getter("MediaList", "mediaText");
const ruleListLength = getter("CSSRuleList", "length");
const ruleListItem = method("CSSRuleList", "item");
const ruleCssText = getter("CSSRule", "cssText");
const ruleType = getter("CSSRule", "type");
const styleRuleSelectorText = getter("CSSStyleRule", "selectorText");
const fontFaceRuleStyle = getter("CSSFontFaceRule", "style");

// URLs, read with the platform's own parser
const URLCtor = typeof own(G, "URL") === "function" ? own(G, "URL") : null;
const urlHref = getter("URL", "href");
const urlProtocol = getter("URL", "protocol");
const urlUsername = getter("URL", "username");
const urlPassword = getter("URL", "password");
const urlSetUsername = setter("URL", "username");
const urlSetPassword = setter("URL", "password");
const urlSearch = getter("URL", "search");
const urlHash = getter("URL", "hash");
const urlSetSearch = setter("URL", "search");
const URLSearchParamsCtor = typeof own(G, "URLSearchParams") === "function" ? own(G, "URLSearchParams") : null;
const searchParamsForEach = method("URLSearchParams", "forEach");

// Selection and ranges
const selectionRangeCount = getter("Selection", "rangeCount");
const selectionGetRangeAt = method("Selection", "getRangeAt");
const rangeCollapsed = getter("AbstractRange", "collapsed");
const rangeIntersectsNode = method("Range", "intersectsNode");

// Animations
const animationPause = method("Animation", "pause");
const animationEffect = getter("Animation", "effect");
const keyframeEffectTarget = getter("KeyframeEffect", "target");
const keyframeEffectPseudoElement = optionalGetter("KeyframeEffect", "pseudoElement");
const keyframeEffectGetKeyframes = method("KeyframeEffect", "getKeyframes");

// Window and location: taken from the objects themselves (their prototypes when absent).
const windowObject = typeof window === "object" && window !== null ? window : null;
const windowStart = windowObject !== null ? windowObject : interfacePrototype("Window");
const locationObject = windowObject !== null ? windowObject.location : undefined;
function windowAccessor(name) {
  return windowStart === null ? function (receiver) { return receiver[name]; } : capturedGetterOn(windowStart, name);
}
function windowMethod(name) {
  const descriptor = windowStart === null ? undefined : findDescriptor(windowStart, name);
  if (descriptor !== undefined && typeof descriptor.value === "function") return uncurry(descriptor.value);
  if (windowStart === null) return method("Window", name);
  return unavailable("method", name);
}
const windowScrollX = windowAccessor("scrollX");
const windowScrollY = windowAccessor("scrollY");
const windowInnerWidth = windowAccessor("innerWidth");
const windowInnerHeight = windowAccessor("innerHeight");
const windowDevicePixelRatio = windowAccessor("devicePixelRatio");
const windowFrameElement = windowAccessor("frameElement");
const windowParent = windowAccessor("parent");
const windowDocument = windowAccessor("document");
const windowGetComputedStyle = windowMethod("getComputedStyle");
const locationHref = locationObject !== undefined && locationObject !== null
  ? capturedGetterOn(locationObject, "href")
  : getter("Location", "href");

const DOMParserCtor = typeof own(G, "DOMParser") === "function" ? own(G, "DOMParser") : null;
const domParserParse = DOMParserCtor !== null ? uncurry(DOMParserCtor.prototype.parseFromString) : null;

const ELEMENT_NODE = 1;
const TEXT_NODE = 3;
const CDATA_SECTION_NODE = 4;
const PROCESSING_INSTRUCTION_NODE = 7;
const COMMENT_NODE = 8;
const DOCUMENT_NODE = 9;
const DOCUMENT_TYPE_NODE = 10;
const DOCUMENT_FRAGMENT_NODE = 11;

function isElement(node) {
  return node !== null && node !== undefined && nodeType(node) === ELEMENT_NODE;
}

// Always an HTML element: in an XML document (an SVG file) createElement would make one in no namespace.
function documentCreateElement(document, localName) {
  return documentCreateElementNS(document, XHTML_NS, localName);
}

function isHtmlElement(node, localName) {
  return isElement(node) && elementNamespace(node) === XHTML_NS &&
    (localName === undefined || elementLocalName(node) === localName);
}

function querySelectorAllOf(root, selector) {
  const type = nodeType(root);
  if (type === DOCUMENT_NODE) return documentQuerySelectorAll(root, selector);
  if (type === DOCUMENT_FRAGMENT_NODE) return fragmentQuerySelectorAll(root, selector);
  return elementQuerySelectorAll(root, selector);
}

function querySelectorOf(root, selector) {
  const type = nodeType(root);
  if (type === DOCUMENT_NODE) return documentQuerySelector(root, selector);
  if (type === DOCUMENT_FRAGMENT_NODE) return fragmentQuerySelector(root, selector);
  return elementQuerySelector(root, selector);
}

function nodeListToArray(list) {
  const result = [];
  const length = nodeListLength(list);
  for (let i = 0; i < length; i++) append(result, nodeListItem(list, i));
  return result;
}

function removeNode(node) {
  const parent = nodeParent(node);
  if (parent !== null) nodeRemoveChild(parent, node);
}

function windowOf(document) {
  return documentDefaultView(document);
}

function computedStyle(element, pseudo) {
  const document = nodeOwnerDocument(element);
  const view = document === null ? null : windowOf(document);
  if (view === null || view === undefined) return null;
  return pseudo === undefined ? windowGetComputedStyle(view, element) : windowGetComputedStyle(view, element, pseudo);
}

function boundingBox(element) {
  const rect = elementBoundingRect(element);
  return { left: rectLeft(rect), top: rectTop(rect), width: rectWidth(rect), height: rectHeight(rect) };
}

function styleOf(element) {
  const ns = elementNamespace(element);
  if (ns === XHTML_NS) return htmlElementStyle(element);
  if (ns === SVG_NS) return svgElementStyle(element);
  return null;
}
