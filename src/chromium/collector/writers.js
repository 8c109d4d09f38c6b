// Bounded UTF-8 and JSON writers: every piece is measured against the bytes left before it is kept.

// UTF-8 length of `value` counted per UTF-16 unit (a lone surrogate counts 3, as it encodes as U+FFFD).
// Stops as soon as the count would pass `limit` and returns limit + 1 then.
function utf8Length(value, limit) {
  const length = value.length;
  // Most text is ASCII: one native scan instead of a loop over every code unit.
  if (regExpExec(NON_ASCII, value) === null) return length > limit ? limit + 1 : length;
  let bytes = 0;
  for (let i = 0; i < length; i++) {
    const unit = stringCharCodeAt(value, i);
    if (unit <= 0x7f) bytes += 1;
    else if (unit <= 0x7ff) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < length) {
      const next = stringCharCodeAt(value, i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    } else bytes += 3;
    if (bytes > limit) return limit + 1;
  }
  return bytes;
}

function createWriter(limit) {
  return { pieces: [], bytes: 0, limit: limit, overflow: false };
}

// Keeps `value` when it fits; reports whether the writer is still within its limit.
function writerWrite(writer, value) {
  if (writer.overflow) return false;
  if (value.length === 0) return true;
  const left = writer.limit - writer.bytes;
  const size = utf8Length(value, left);
  if (size > left) {
    writer.overflow = true;
    return false;
  }
  writer.bytes += size;
  append(writer.pieces, value);
  return true;
}

function writerText(writer) {
  if (writer.overflow) return { kind: "limit", attempted: writer.limit + 1 };
  return { kind: "ok", bytes: writer.bytes, value: arrayJoin(writer.pieces, "") };
}

function writerEncode(writer) {
  if (writer.overflow) return { kind: "limit", attempted: writer.limit + 1 };
  const buffer = new Uint8ArrayCtor(writer.bytes);
  let offset = 0;
  const pieces = writer.pieces;
  for (let i = 0; i < pieces.length; i++) {
    const piece = pieces[i];
    const result = textEncodeInto(textEncoder, piece, typedSubarray(buffer, offset));
    if (result.read !== piece.length) {
      throw new TypeErrorCtor("bounded UTF-8 encoding did not consume its input");
    }
    offset += result.written;
  }
  if (offset !== writer.bytes) throw new TypeErrorCtor("bounded UTF-8 encoding did not consume its input");
  return { kind: "ok", bytes: writer.bytes, value: buffer };
}

const HEX_DIGITS = "0123456789abcdef";

function jsonEscapeUnit(unit, scriptSafe) {
  switch (unit) {
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0a: return "\\n";
    case 0x0c: return "\\f";
    case 0x0d: return "\\r";
    case 0x22: return "\\\"";
    case 0x5c: return "\\\\";
  }
  if (unit < 0x20) return "\\u00" + HEX_DIGITS[unit >> 4] + HEX_DIGITS[unit & 15];
  if (scriptSafe) {
    switch (unit) {
      case 0x26: return "\\u0026";
      case 0x3c: return "\\u003c";
      case 0x3e: return "\\u003e";
      case 0x2028: return "\\u2028";
      case 0x2029: return "\\u2029";
    }
  }
  return null;
}

// The quoted JSON string for `value`.
function jsonQuote(value, scriptSafe) {
  const length = value.length;
  let parts = null;
  let start = 0;
  for (let i = 0; i < length; i++) {
    const unit = stringCharCodeAt(value, i);
    if (unit >= 0x20 && unit !== 0x22 && unit !== 0x5c && !(scriptSafe && (unit === 0x26 || unit === 0x3c ||
        unit === 0x3e || unit === 0x2028 || unit === 0x2029))) continue;
    const escaped = jsonEscapeUnit(unit, scriptSafe);
    if (escaped === null) continue;
    if (parts === null) parts = [];
    if (i > start) append(parts, stringSlice(value, start, i));
    append(parts, escaped);
    start = i + 1;
  }
  if (parts === null) return "\"" + value + "\"";
  if (start < length) append(parts, stringSlice(value, start));
  return "\"" + arrayJoin(parts, "") + "\"";
}

const JSON_RAW = 0;
const JSON_VALUE = 1;

// Writes `root` as JSON into `writer` with an explicit stack of pending tasks.
function writeJson(writer, root, scriptSafe) {
  const stack = [JSON_VALUE, root];
  while (stack.length > 0) {
    const value = arrayPop(stack);
    const kind = arrayPop(stack);
    let out;
    if (kind === JSON_RAW) {
      out = value;
    } else if (value === null) {
      out = "null";
    } else if (value === true) {
      out = "true";
    } else if (value === false) {
      out = "false";
    } else if (typeof value === "number") {
      out = isFinite(value) ? text(value) : "null";
    } else if (typeof value === "string") {
      out = jsonQuote(value, scriptSafe);
    } else if (typeof value === "object" && isArray(value)) {
      append(stack, JSON_RAW);
      append(stack, "]");
      for (let i = value.length - 1; i >= 0; i--) {
        append(stack, JSON_VALUE);
        append(stack, value[i]);
        if (i > 0) {
          append(stack, JSON_RAW);
          append(stack, ",");
        }
      }
      out = "[";
    } else if (typeof value === "object") {
      const keys = objectKeys(value);
      append(stack, JSON_RAW);
      append(stack, "}");
      for (let i = keys.length - 1; i >= 0; i--) {
        const key = keys[i];
        const descriptor = getOwnPropertyDescriptor(value, key);
        append(stack, JSON_VALUE);
        append(stack, descriptor !== undefined && hasOwn(descriptor, "value") ? descriptor.value : undefined);
        append(stack, JSON_RAW);
        append(stack, jsonQuote(key, scriptSafe) + ":");
        if (i > 0) {
          append(stack, JSON_RAW);
          append(stack, ",");
        }
      }
      out = "{";
    } else {
      out = "null";
    }
    if (!writerWrite(writer, out)) return false;
  }
  return true;
}
