// The visual fallback's scroll script: where it scrolls to bring a document rectangle into the viewport.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const script = readFileSync(new URL("visual_fallback_scroll.js", import.meta.url), "utf8");

async function scroll(rect, { width = 800, height = 600, documentWidth = 800, documentHeight = 5000 } = {}) {
  const context = vm.createContext({ innerWidth: width, innerHeight: height, scrollX: 0, scrollY: 0 });
  context.window = vm.runInContext("globalThis", context);
  context.scrollTo = (x, y) => { context.scrollX = x; context.scrollY = y; };
  context.requestAnimationFrame = (callback) => setImmediate(callback);
  context.document = {
    documentElement: { scrollWidth: documentWidth, scrollHeight: documentHeight },
    body: { scrollWidth: 0, scrollHeight: documentHeight - 100 },
  };
  const result = await vm.runInContext("(" + script + ")", context)(rect);
  return { scrolled: [context.scrollX, context.scrollY], ...result };
}

test("centres the rectangle where the document allows, clamped to its scroll range", async () => {
  const cases = [
    // rect, scroll position reached
    [{ x: 0, y: 2000, width: 100, height: 200 }, [0, 1800]],
    [{ x: 0, y: 100, width: 100, height: 200 }, [0, 0]],         // near the top: no negative scroll
    [{ x: 0, y: 4900, width: 100, height: 100 }, [0, 4400]],     // near the end: the last scroll position
    [{ x: 0, y: 3000, width: 100, height: 900 }, [0, 3000]],     // taller than the viewport: its top edge
    [{ x: 500, y: 0, width: 600, height: 10 }, [0, 0]],          // no horizontal scroll range
  ];
  for (const [rect, scrolled] of cases) {
    const result = await scroll(rect);
    assert.deepEqual(result.scrolled, scrolled, JSON.stringify(rect));
    assert.deepEqual(result, {
      scrolled, x: rect.x - scrolled[0], y: rect.y - scrolled[1], width: rect.width, height: rect.height,
      viewportWidth: 800, viewportHeight: 600,
    });
  }
  // A document shorter than the viewport never scrolls.
  assert.deepEqual((await scroll({ x: 10, y: 10, width: 5, height: 5 }, { documentHeight: 300 })).scrolled, [0, 0]);
});
