async function (lazy) {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const startX = scrollX, startY = scrollY;
  if (lazy !== null) {
    const maximumY = Math.max(0, document.documentElement.scrollHeight - innerHeight);
    for (let step = 0; step < lazy.maximumSteps; step++) {
      const y = Math.min(maximumY, step * lazy.stepPixels);
      scrollTo(startX, y);
      await sleep(lazy.settleMilliseconds);
      if (y >= maximumY) break;
    }
    scrollTo(startX, startY);
  }
  let fontsReady = true;
  if (document.fonts && document.fonts.ready) {
    fontsReady = await Promise.race([
      document.fonts.ready.then(() => true, () => false),
      sleep(5000).then(() => false),
    ]);
  }
  return { fontsReady };
}
