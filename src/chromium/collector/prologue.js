// Kestrane's in-page collector. Runs once per document, before the page's own scripts; exposes nothing
// but the frozen global `__kestraneCollector` and the recording attachShadow.
(function () {
"use strict";
