// SHA-256 of a payload (the platform's where the page has it, else computed here), CRC-32 (ISO-HDLC, as
// zlib) of a chunk, and the base64 a chunk travels in.
const SHA256_K = new Int32ArrayCtor([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

function sha256Block(state, w, block, offset) {
  for (let i = 0; i < 16; i++) {
    const j = offset + i * 4;
    w[i] = (block[j] << 24) | (block[j + 1] << 16) | (block[j + 2] << 8) | block[j + 3];
  }
  for (let i = 16; i < 64; i++) {
    const a = w[i - 15];
    const b = w[i - 2];
    const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
    const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
  }
  let a = state[0], b = state[1], c = state[2], d = state[3];
  let e = state[4], f = state[5], g = state[6], h = state[7];
  for (let i = 0; i < 64; i++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const ch = (e & f) ^ (~e & g);
    const t1 = (h + S1 + ch + SHA256_K[i] + w[i]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const maj = (a & b) ^ (a & c) ^ (b & c);
    const t2 = (S0 + maj) | 0;
    h = g; g = f; f = e; e = (d + t1) | 0;
    d = c; c = b; b = a; a = (t1 + t2) | 0;
  }
  state[0] = (state[0] + a) | 0; state[1] = (state[1] + b) | 0;
  state[2] = (state[2] + c) | 0; state[3] = (state[3] + d) | 0;
  state[4] = (state[4] + e) | 0; state[5] = (state[5] + f) | 0;
  state[6] = (state[6] + g) | 0; state[7] = (state[7] + h) | 0;
}

function sha256Hex(bytes) {
  const state = new Int32ArrayCtor([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const w = new Int32ArrayCtor(64);
  const length = typedByteLength(bytes);
  const whole = length - (length % 64);
  for (let offset = 0; offset < whole; offset += 64) sha256Block(state, w, bytes, offset);
  const end = length % 64 < 56 ? 64 : 128;
  const tail = new Uint8ArrayCtor(end);
  for (let i = whole; i < length; i++) tail[i - whole] = bytes[i];
  tail[length - whole] = 0x80;
  const high = mathFloor(length / 0x20000000);
  const low = ((length % 0x20000000) * 8) >>> 0;
  tail[end - 8] = (high >>> 24) & 255; tail[end - 7] = (high >>> 16) & 255;
  tail[end - 6] = (high >>> 8) & 255; tail[end - 5] = high & 255;
  tail[end - 4] = (low >>> 24) & 255; tail[end - 3] = (low >>> 16) & 255;
  tail[end - 2] = (low >>> 8) & 255; tail[end - 1] = low & 255;
  for (let offset = 0; offset < end; offset += 64) sha256Block(state, w, tail, offset);
  let hex = "";
  for (let i = 0; i < 8; i++) {
    const word = state[i];
    for (let shift = 28; shift >= 0; shift -= 4) hex += HEX_DIGITS[(word >>> shift) & 15];
  }
  return hex;
}

// The SHA-256 of `bytes` as lower-case hexadecimal, as a promise: the platform's native digest where the
// page has one, the one above where it has not or refuses.
function sha256HexAsync(bytes) {
  if (subtleDigest !== null) {
    try {
      return promiseThen(subtleDigest(subtleCrypto, "SHA-256", bytes), hexOfBuffer, function () {
        return sha256Hex(bytes);
      });
    } catch (error) {
      // Fall through to the in-page digest.
    }
  }
  return new PromiseCtor(function (resolve) {
    resolve(sha256Hex(bytes));
  });
}

function hexOfBuffer(buffer) {
  const bytes = new Uint8ArrayCtor(buffer);
  let hex = "";
  for (let i = 0; i < typedByteLength(bytes); i++) hex += HEX_DIGITS[bytes[i] >>> 4] + HEX_DIGITS[bytes[i] & 15];
  return hex;
}

// Reflected CRC-32, polynomial 0xEDB88320, initial value and final exclusive-or all ones. Table t (0-7)
// holds at t * 256 + n the CRC of byte n followed by t zero bytes, so eight bytes are folded per step.
const CRC32_TABLE = (function () {
  const table = new Int32ArrayCtor(2048);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let bit = 0; bit < 8; bit++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = table[n];
    for (let t = 1; t < 8; t++) {
      c = table[c & 255] ^ (c >>> 8);
      table[t * 256 + n] = c;
    }
  }
  return table;
})();

function crc32(bytes, start, end) {
  const t = CRC32_TABLE;
  let crc = -1;
  let i = start;
  const whole = end - ((end - start) % 8);
  for (; i < whole; i += 8) {
    const low = crc ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24));
    crc = t[1792 + (low & 255)] ^ t[1536 + ((low >>> 8) & 255)] ^ t[1280 + ((low >>> 16) & 255)] ^
      t[1024 + (low >>> 24)] ^ t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
  }
  for (; i < end; i++) crc = t[(crc ^ bytes[i]) & 255] ^ (crc >>> 8);
  return (crc ^ -1) >>> 0;
}

// Canonical padded base64 of `bytes` (a Uint8Array). The fallback encodes slices whose length is a
// multiple of three, so the pieces join without inner padding.
const BASE64_SLICE = 3 * 8192;

function base64Of(bytes) {
  if (typedToBase64 !== null) return typedToBase64(bytes);
  if (btoaFunction === null) throw new TypeErrorCtor("base64 encoding is unavailable");
  const length = typedByteLength(bytes);
  const pieces = [];
  for (let start = 0; start < length; start += BASE64_SLICE) {
    const end = start + BASE64_SLICE < length ? start + BASE64_SLICE : length;
    append(pieces, apply(btoaFunction, G, [apply(StringFromCharCode, null, typedSubarray(bytes, start, end))]));
  }
  return arrayJoin(pieces, "");
}
