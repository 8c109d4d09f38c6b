async function () {
  const apply = Reflect.apply;
  const bounds = Element.prototype.getBoundingClientRect;
  const scrollIntoView = Element.prototype.scrollIntoView;
  const frameOf = function (element) {
    const view = element.ownerDocument ? element.ownerDocument.defaultView : null;
    return view ? view.frameElement : null;
  };
  const chain = [];
  for (let element = this; element; element = frameOf(element)) chain.push(element);
  for (let i = chain.length - 1; i >= 0; i--) apply(scrollIntoView, chain[i], [{ block: "center", inline: "center" }]);
  const view = this.ownerDocument.defaultView;
  const requestFrame = view.requestAnimationFrame;
  await new Promise(function (resolve) {
    apply(requestFrame, view, [function () { apply(requestFrame, view, [function () { resolve(); }]); }]);
  });
  const measure = function (element) {
    const box = apply(bounds, element, []);
    const scaleX = element.offsetWidth > 0 ? box.width / element.offsetWidth : 1;
    const scaleY = element.offsetHeight > 0 ? box.height / element.offsetHeight : 1;
    return { left: box.left + element.clientLeft * scaleX, top: box.top + element.clientTop * scaleY, scaleX, scaleY };
  };
  const own = measure(this);
  let x = own.left, y = own.top, scaleX = own.scaleX, scaleY = own.scaleY;
  let rootDocument = this.ownerDocument;
  for (let frame = frameOf(this); frame; frame = frameOf(frame)) {
    const outer = measure(frame);
    x = outer.left + x * outer.scaleX;
    y = outer.top + y * outer.scaleY;
    scaleX *= outer.scaleX;
    scaleY *= outer.scaleY;
    rootDocument = frame.ownerDocument;
  }
  const rootView = rootDocument.defaultView;
  return { x, y, scaleX, scaleY, scrollX: rootView ? rootView.scrollX : 0, scrollY: rootView ? rootView.scrollY : 0 };
}
