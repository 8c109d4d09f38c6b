function (names) {
  for (const name of names) {
    if (typeof globalThis[name] === "undefined") continue;
    const blocked = function () {
      throw new DOMException("Kestrane blocked a direct network transport.", "SecurityError");
    };
    Object.defineProperty(blocked, "name", { value: name });
    Object.defineProperty(globalThis, name, {
      value: blocked, configurable: false, enumerable: false, writable: false,
    });
  }
}
