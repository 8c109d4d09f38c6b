(function () {
  'use strict';
  var BOUND = 1000000000;
  var MAX_DOCUMENTS = 10000;
  var MAX_ELEMENTS = 1000000;
  var OWNED = new Set(['kestrane-csp', 'kestrane-manifest', 'kestrane-repair-data', 'kestrane-repair-script', 'kestrane-state-script']);
  function coordinate(value) {
    var n = Number(value);
    return isFinite(n) && Math.abs(n) <= BOUND ? n : 0;
  }
  function topView() {
    var element = document.getElementById('kestrane-manifest');
    try {
      var manifest = JSON.parse(element ? element.textContent : '');
      var view = manifest && manifest.viewState;
      return view && typeof view === 'object' ? view : {};
    } catch (e) {
      return {};
    }
  }
  function restore(doc, view, budget) {
    if (budget.documents >= MAX_DOCUMENTS) return;
    budget.documents++;
    var roots = [doc];
    for (var r = 0; r < roots.length; r++) {
      var elements = roots[r].querySelectorAll('*');
      for (var i = 0; i < elements.length; i++) {
        var element = elements[i];
        if (!OWNED.has(element.id)) {
          if (budget.elements >= MAX_ELEMENTS) return;
          budget.elements++;
        }
        if (element.hasAttribute('data-kestrane-scroll-left') || element.hasAttribute('data-kestrane-scroll-top')) {
          element.scrollLeft = coordinate(element.getAttribute('data-kestrane-scroll-left'));
          element.scrollTop = coordinate(element.getAttribute('data-kestrane-scroll-top'));
        }
        if (element.shadowRoot) roots.push(element.shadowRoot);
        if (element.localName === 'iframe' || element.localName === 'frame') {
          try {
            var inner = element.contentDocument;
            var root = inner && inner.documentElement;
            if (root) {
              restore(inner, {
                scrollX: root.getAttribute('data-kestrane-scroll-x'),
                scrollY: root.getAttribute('data-kestrane-scroll-y')
              }, budget);
            }
          } catch (e) {}
        }
      }
    }
    var win = doc.defaultView;
    if (win) win.scrollTo(coordinate(view.scrollX), coordinate(view.scrollY));
  }
  function pass() {
    var view = topView();
    restore(document, view, { documents: 0, elements: 0 });
    requestAnimationFrame(function () {
      restore(document, view, { documents: 0, elements: 0 });
    });
  }
  if (window.history && 'scrollRestoration' in window.history) window.history.scrollRestoration = 'manual';
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', pass, { once: true });
    window.addEventListener('load', pass, { once: true });
  } else {
    pass();
  }
})();
