// The direct-transport blocker, run in a fresh realm per case.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const script = readFileSync(new URL("block_direct_transports.js", import.meta.url), "utf8");

function realm(globals) {
  const context = vm.createContext({ DOMException, ...globals });
  return { context, block: (names) => vm.runInContext("(" + script + ")(" + JSON.stringify(names) + ");", context) };
}

test("named constructors throw SecurityError, keep their names and cannot be restored", () => {
  class Original {}
  const { context, block } = realm({ RTCPeerConnection: Original, WebSocket: Original });
  block(["RTCPeerConnection", "webkitRTCPeerConnection", "WebSocket"]);
  for (const name of ["RTCPeerConnection", "WebSocket"]) {
    const blocked = context[name];
    assert.notEqual(blocked, Original);
    assert.equal(blocked.name, name);
    assert.throws(() => new blocked("ws://127.0.0.1/"), (error) => error.name === "SecurityError" &&
      error.message === "Kestrane blocked a direct network transport.");
    assert.throws(() => blocked(), (error) => error.name === "SecurityError");
    // The page cannot put the original back, by assignment or by redefinition.
    const typeError = (error) => error.name === "TypeError";  // the realm's own TypeError
    assert.throws(() => vm.runInContext(`"use strict"; ${name} = function () {};`, context), typeError);
    assert.throws(() => vm.runInContext(`Object.defineProperty(globalThis, "${name}", { value: 1 });`, context),
      typeError);
    assert.equal(Object.keys(context).includes(name), false, "not enumerable");
  }
  // A name the realm lacks stays absent rather than appearing as a blocker.
  assert.equal(vm.runInContext(`typeof webkitRTCPeerConnection`, context), "undefined");
});

test("names not asked for are left alone", () => {
  class Original {}
  const { context, block } = realm({ RTCPeerConnection: Original, WebSocket: Original, EventSource: Original });
  block(["RTCPeerConnection", "webkitRTCPeerConnection"]);
  assert.equal(context.WebSocket, Original);
  assert.equal(context.EventSource, Original);
  assert.notEqual(context.RTCPeerConnection, Original);
});
