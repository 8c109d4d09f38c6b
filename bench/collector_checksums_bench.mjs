// The collector's per-payload work on 64 MiB under node (V8, as in the page): CRC-32 of every 1 MiB chunk,
// the payload's SHA-256 in JavaScript and through crypto.subtle, and base64 of every chunk (the typed
// array's encoder where this node has one, else the btoa fallback the collector uses). Medians of the
// rounds in milliseconds and MB/s, as JSON; every result is checked against node's own crypto and zlib.
//
//   node bench/collector_checksums_bench.mjs [ROUNDS]
import { readFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { crc32 as zlibCrc32 } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const rounds = Number(process.argv[2] ?? "5");
const here = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "chromium", "collector");
const source = ["identity", "builtins", "writers", "checksums"].map((name) => readFileSync(join(here, name + ".js"), "utf8"))
  .join("\n");
const collector = new Function(source + "\nreturn { crc32, sha256Hex, sha256HexAsync, base64Of };")();
const insecure = new Function("globalThis", source + "\nreturn { sha256HexAsync };")({ btoa });

const size = 64 << 20;
const chunk = 1 << 20;
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i++) bytes[i] = (i * 131 + (i >> 12)) & 255;

async function timed(name, run, check) {
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const start = performance.now();
    const result = await run();
    times.push(performance.now() - start);
    if (r === 0 && !check(result)) throw new Error(name + " gave a wrong result");
  }
  times.sort((a, b) => a - b);
  const ms = times[times.length >> 1];
  return { name, ms: Math.round(ms), mbPerSecond: Math.round(size / 1e6 / (ms / 1000)) };
}

const eachChunk = (fn) => {
  const out = [];
  for (let start = 0; start < size; start += chunk) out.push(fn(start, Math.min(size, start + chunk)));
  return out;
};
const digest = createHash("sha256").update(bytes).digest("hex");
const crcs = eachChunk((start, end) => zlibCrc32(bytes.subarray(start, end)));

const results = [
  await timed("crc32 per chunk", () => eachChunk((start, end) => collector.crc32(bytes, start, end)),
    (r) => r.every((crc, i) => crc === crcs[i])),
  await timed("sha256 in page", () => collector.sha256Hex(bytes), (r) => r === digest),
  await timed("sha256 subtle", () => collector.sha256HexAsync(bytes), (r) => r === digest),
  await timed("sha256 without subtle", () => insecure.sha256HexAsync(bytes), (r) => r === digest),
  await timed(typeof Uint8Array.prototype.toBase64 === "function" ? "base64 toBase64" : "base64 btoa fallback",
    () => eachChunk((start, end) => collector.base64Of(bytes.subarray(start, end))),
    (r) => r[1] === Buffer.from(bytes.subarray(chunk, 2 * chunk)).toString("base64")),
];
console.log(JSON.stringify({ bytes: size, rounds, results }, null, 1));
