// Identity of this collector build and the names it writes into captured documents.
const PROTOCOL_MAJOR = 1;
const PROTOCOL_MINOR = 5;
// Replaced at build time by the SHA-256 of the embedded program text (taken with this placeholder in place).
const COLLECTOR_BUILD_SHA256 = "@KESTRANE_EMBED_SHA256@";
const AVAILABLE_CAPABILITIES = [
  "adopted-stylesheets", "canvas-pixels", "closed-shadow-roots", "cssom", "form-state",
  "frame-owner-mapping", "hidden-element-removal", "media-state", "open-shadow-roots",
  "responsive-images", "selection-capture", "selector-capture", "unused-css-removal",
  "unused-font-removal",
];
const REPAIR_DATA_ID = "kestrane-repair-data";
const REPAIR_DATA_TYPE = "application/vnd.kestrane.repair+json";
const REPAIR_MARKER = "data-kestrane-node";
const SCROLL_X_ATTRIBUTE = "data-kestrane-scroll-x";
const SCROLL_Y_ATTRIBUTE = "data-kestrane-scroll-y";
const SCROLL_LEFT_ATTRIBUTE = "data-kestrane-scroll-left";
const SCROLL_TOP_ATTRIBUTE = "data-kestrane-scroll-top";
const ANIMATION_ATTRIBUTE = "data-kestrane-animation";
const ANIMATION_STYLE_ATTRIBUTE = "data-kestrane-animation-style";
const SHADOW_MODE_ATTRIBUTE = "data-kestrane-shadow-mode";
const CSS_BASE_ATTRIBUTE = "data-kestrane-css-base";
const FREEZE_ATTRIBUTE = "data-kestrane-freeze";
const FREEZE_STYLE_TEXT =
  "*,*::before,*::after{animation-play-state:paused!important;transition:none!important;caret-color:transparent!important}";
const XHTML_NS = "http://www.w3.org/1999/xhtml";
const SVG_NS = "http://www.w3.org/2000/svg";
const XLINK_NS = "http://www.w3.org/1999/xlink";
