async function (rect) {
  const apply = Reflect.apply;
  const scrollTo = window.scrollTo;
  const requestFrame = window.requestAnimationFrame;
  const root = document.documentElement;
  const body = document.body;
  const viewportWidth = innerWidth;
  const viewportHeight = innerHeight;
  const maximumX = Math.max(0, root ? root.scrollWidth : 0, body ? body.scrollWidth : 0) - viewportWidth;
  const maximumY = Math.max(0, root ? root.scrollHeight : 0, body ? body.scrollHeight : 0) - viewportHeight;
  const targetX = Math.min(Math.max(0, rect.x - Math.max(0, (viewportWidth - rect.width) / 2)), Math.max(0, maximumX));
  const targetY = Math.min(Math.max(0, rect.y - Math.max(0, (viewportHeight - rect.height) / 2)), Math.max(0, maximumY));
  apply(scrollTo, window, [targetX, targetY]);
  await new Promise(function (resolve) {
    apply(requestFrame, window, [function () { apply(requestFrame, window, [function () { resolve(); }]); }]);
  });
  return {
    x: rect.x - scrollX,
    y: rect.y - scrollY,
    width: rect.width,
    height: rect.height,
    viewportWidth: innerWidth,
    viewportHeight: innerHeight,
  };
}
