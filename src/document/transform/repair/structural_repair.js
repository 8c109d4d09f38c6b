(function () {
  'use strict';
  var data = document.getElementById('kestrane-repair-data');
  if (!data) return;
  var OWNED = new Set(['kestrane-csp', 'kestrane-manifest', 'kestrane-repair-data', 'kestrane-repair-script', 'kestrane-state-script']);
  var RAW = new Set(['iframe', 'noembed', 'noframes', 'plaintext', 'script', 'style', 'textarea', 'title', 'xmp']);
  var MARK = 'data-kestrane-node';
  function below(node) {
    var list = [];
    if (node.nodeType === 1 && node.localName === 'template' && node.content) list.push(node.content);
    for (var c = node.firstElementChild; c; c = c.nextElementSibling) list.push(c);
    if (node.nodeType === 1 && node.shadowRoot) list.push(node.shadowRoot);
    return list;
  }
  function buildIndex() {
    var map = new Map();
    var stack = [document];
    while (stack.length) {
      var node = stack.pop();
      if (node.nodeType === 1) {
        var marker = node.getAttribute(MARK);
        if (marker !== null && !map.has(marker)) map.set(marker, node);
      }
      var list = below(node);
      for (var i = list.length - 1; i >= 0; i--) stack.push(list[i]);
    }
    return map;
  }
  function buildList(specs, map, host) {
    var out = [];
    if (!Array.isArray(specs)) return out;
    for (var i = 0; i < specs.length; i++) {
      var spec = specs[i];
      if (spec && spec.kind === 'element' && spec.shadowMode && host && host.shadowRoot) {
        var root = host.shadowRoot;
        root.replaceChildren.apply(root, buildList(spec.templateContent, map, null));
        continue;
      }
      var node = build(spec, map);
      if (node) out.push(node);
    }
    return out;
  }
  function build(spec, map) {
    if (!spec) return null;
    if (spec.kind === 'text') return document.createTextNode(String(spec.value));
    if (spec.kind === 'comment') return document.createComment(String(spec.value));
    if (spec.kind !== 'element') return null;
    var element = map.get(String(spec.marker));
    if (!element) return null;
    if (spec.shadowMode) {
      var built = buildList(spec.templateContent, map, null);
      if (element.content) element.content.replaceChildren.apply(element.content, built);
      return element;
    }
    if (RAW.has(spec.name)) return element;
    var container = element;
    var list;
    if (spec.name === 'template' && element.content) {
      container = element.content;
      list = buildList(spec.templateContent, map, element);
    } else {
      list = buildList(spec.children, map, element);
    }
    if (spec.name === 'head') {
      for (var c = element.firstElementChild; c; c = c.nextElementSibling) {
        if (OWNED.has(c.id) && list.indexOf(c) < 0) list.push(c);
      }
    }
    container.replaceChildren.apply(container, list);
    return element;
  }
  function unmark() {
    var stack = [document.documentElement];
    while (stack.length) {
      var node = stack.pop();
      if (node.nodeType === 1) {
        node.removeAttribute(MARK);
        if (node.localName === 'option') node.selected = node.defaultSelected;
      }
      var list = below(node);
      for (var i = 0; i < list.length; i++) stack.push(list[i]);
    }
  }
  function restore() {
    var tree;
    try {
      tree = JSON.parse(data.textContent);
    } catch (e) {
      return;
    }
    if (!tree || typeof tree !== 'object') return;
    var map = buildIndex();
    var root = build(tree.documentElement, map);
    if (root && root !== document.documentElement) document.replaceChild(root, document.documentElement);
    if (document.documentElement) unmark();
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', restore, { once: true });
  } else {
    restore();
  }
})();
