// The blob slice reader with `fetch` answering from an in-memory blob.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const script = readFileSync(new URL("read_blob_slice.js", import.meta.url), "utf8");
const read = (fetchBlob) => new Function("fetch", "return (" + script + ");")(fetchBlob);

function servedBy(bytes, type) {
  const blob = new Blob([bytes], { type });
  return async (url) => {
    if (url !== "blob:http://127.0.0.1/one") throw new TypeError("Failed to fetch");
    return { blob: async () => blob };
  };
}

test("a slice carries the blob's size and type and exactly the bytes of [start, end)", async () => {
  // Past one 32 KiB conversion chunk, with every byte value, so chunk edges and high bytes both show.
  const bytes = new Uint8Array(70000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 8)) & 0xff;
  const slice = read(servedBy(bytes, "image/png"));
  const cases = [[0, 70000], [0, 1], [32767, 32770], [65535, 65537], [69999, 70000], [100, 100], [69990, 1e15]];
  for (const [start, end] of cases) {
    const reply = await slice("blob:http://127.0.0.1/one", start, end);
    assert.equal(reply.size, 70000);
    assert.equal(reply.type, "image/png");
    const expected = Buffer.from(bytes.subarray(start, Math.min(end, bytes.length)));
    assert.deepEqual(Buffer.from(reply.data, "base64"), expected, `[${start}, ${end})`);
  }
  assert.deepEqual(await read(servedBy(new Uint8Array(0), ""))("blob:http://127.0.0.1/one", 0, 10),
    { size: 0, type: "", data: "" });
});

test("a revoked URL rejects", async () => {
  await assert.rejects(read(servedBy(new Uint8Array(1), ""))("blob:http://127.0.0.1/gone", 0, 1), TypeError);
});
