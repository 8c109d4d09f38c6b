// Built-ins captured before any page script runs. Afterwards they are only called with an explicit
// receiver, so a page that replaces or patches them later cannot change what the collector sees.
const G = globalThis;
const ObjectCtor = Object;
const ReflectApply = Reflect.apply;
const FunctionCall = Function.prototype.call;
const FunctionBind = Function.prototype.bind;
// uncurry(f)(receiver, ...args) === f.call(receiver, ...args), with call and bind fixed now.
const uncurry = ReflectApply(FunctionBind, FunctionBind, [FunctionCall]);
const apply = ReflectApply;
const getOwnPropertyDescriptor = Reflect.getOwnPropertyDescriptor;
const getPrototypeOf = Reflect.getPrototypeOf;
const ownKeys = Reflect.ownKeys;
const objectKeys = ObjectCtor.keys;
const freeze = ObjectCtor.freeze;
const defineProperty = Reflect.defineProperty;
const defineOrThrow = ObjectCtor.defineProperty;
const isArray = Array.isArray;
const isFinite = Number.isFinite;
const isSafeInteger = Number.isSafeInteger;
const mathCeil = Math.ceil;
const mathFloor = Math.floor;
const hasOwn = uncurry(ObjectCtor.prototype.hasOwnProperty);

const arrayJoin = uncurry(Array.prototype.join);
const arrayPop = uncurry(Array.prototype.pop);
const arrayPush = uncurry(Array.prototype.push);
const arrayIncludes = uncurry(Array.prototype.includes);

const MapCtor = Map;
const SetCtor = Set;
const WeakMapCtor = WeakMap;
const WeakSetCtor = WeakSet;
const mapGet = uncurry(Map.prototype.get);
const mapSet = uncurry(Map.prototype.set);
const mapHas = uncurry(Map.prototype.has);
const mapDelete = uncurry(Map.prototype.delete);
const mapClear = uncurry(Map.prototype.clear);
const mapForEach = uncurry(Map.prototype.forEach);
const setAdd = uncurry(Set.prototype.add);
const setHas = uncurry(Set.prototype.has);
const setForEach = uncurry(Set.prototype.forEach);
const setSize = uncurry(getOwnPropertyDescriptor(Set.prototype, "size").get);
const weakMapGet = uncurry(WeakMap.prototype.get);
const weakMapSet = uncurry(WeakMap.prototype.set);
const weakMapHas = uncurry(WeakMap.prototype.has);
const weakSetAdd = uncurry(WeakSet.prototype.add);
const weakSetHas = uncurry(WeakSet.prototype.has);

const stringCharCodeAt = uncurry(String.prototype.charCodeAt);
const stringSlice = uncurry(String.prototype.slice);
const stringStartsWith = uncurry(String.prototype.startsWith);
const stringTrim = uncurry(String.prototype.trim);
const stringToLowerCase = uncurry(String.prototype.toLowerCase);
const stringToLocaleLowerCase = uncurry(String.prototype.toLocaleLowerCase);
const stringIndexOf = uncurry(String.prototype.indexOf);
const StringFromCharCode = String.fromCharCode;
const regExpExec = uncurry(RegExp.prototype.exec);
const NON_ASCII = /[^\u0000-\u007f]/;

const Uint8ArrayCtor = Uint8Array;
const Int32ArrayCtor = Int32Array;
const TypedArrayPrototype = getPrototypeOf(Uint8Array.prototype);
const typedSubarray = uncurry(TypedArrayPrototype.subarray);
const typedByteLength = uncurry(getOwnPropertyDescriptor(TypedArrayPrototype, "byteLength").get);

const StringCtor = String;
const NumberCtor = Number;
const ErrorCtor = Error;
const RangeErrorCtor = RangeError;
const TypeErrorCtor = TypeError;
const PromiseCtor = Promise;
const PromisePrototype = Promise.prototype;
const promiseResolve = uncurry(Promise.resolve);
const promiseThen = uncurry(Promise.prototype.then);

const textEncoder = typeof TextEncoder === "function" ? new TextEncoder() : null;
const textEncodeInto = textEncoder ? uncurry(TextEncoder.prototype.encodeInto) : null;

// Base64 of bytes: the typed array's own encoder where the engine has one, else btoa over binary strings.
const typedToBase64 = typeof Uint8Array.prototype.toBase64 === "function" ? uncurry(Uint8Array.prototype.toBase64) : null;
const btoaFunction = typeof G.btoa === "function" ? G.btoa : null;

// The platform's SHA-256, present in secure contexts only (an http: page has no crypto.subtle).
const subtleCrypto = (function () {
  try {
    const cryptoObject = G.crypto;
    const subtle = cryptoObject ? cryptoObject.subtle : undefined;
    return subtle && typeof subtle.digest === "function" ? subtle : null;
  } catch (error) {
    return null;
  }
})();
const subtleDigest = subtleCrypto ? uncurry(subtleCrypto.digest) : null;

// Text of a number or other primitive, without consulting any prototype.
function text(value) {
  return "" + value;
}

function append(list, value) {
  list[list.length] = value;
}

// An own data property, ignoring anything inherited (a page can add members to Object.prototype).
function own(object, key) {
  if (object === null || (typeof object !== "object" && typeof object !== "function")) return undefined;
  const descriptor = getOwnPropertyDescriptor(object, key);
  return descriptor !== undefined && hasOwn(descriptor, "value") ? descriptor.value : undefined;
}
